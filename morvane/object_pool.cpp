#include "morvane/object_pool.h"

#include <cstdlib>
#include <mutex>

namespace morvane {

#if defined(__SANITIZE_ADDRESS__)

void* pool_allocate(size_t bytes)
{
    return ::operator new(bytes);
}

void pool_release(void* p, size_t) noexcept
{
    ::operator delete(p);
}

#else

namespace {

// Sizes of blocks: 16-byte steps up to 1 KB, 32-byte steps up to 4 KB (a
// keypoint wastes less than 32 bytes, no more than a heap chunk's header),
// 1 KB steps up to 64 KB (a frame's grid). Larger requests go to the heap.
enum { small_limit = 1024, medium_limit = 4096, large_limit = 65536 };
enum { small_classes = small_limit / 16, medium_classes = (medium_limit - small_limit) / 32 };
enum { class_count = small_classes + medium_classes + (large_limit - medium_limit) / 1024 };

int class_of(size_t bytes)
{
    if (bytes <= small_limit)
        return int(bytes == 0 ? 0 : (bytes - 1) / 16);
    if (bytes <= medium_limit)
        return small_classes + int((bytes - small_limit - 1) / 32);
    return small_classes + medium_classes + int((bytes - medium_limit - 1) / 1024);
}

size_t block_size(int c)
{
    if (c < small_classes)
        return size_t(c + 1) * 16;
    if (c < small_classes + medium_classes)
        return small_limit + size_t(c - small_classes + 1) * 32;
    return medium_limit + size_t(c - small_classes - medium_classes + 1) * 1024;
}

// Blocks a thread keeps of one size before it hands half of them on.
unsigned keep_limit(int c)
{
    const size_t by_bytes = (size_t(16) << 10) / block_size(c);
    return unsigned(by_bytes < 32 ? 32 : by_bytes);
}

// A free block starts with the next free block; the first block of a batch
// also holds the next batch and the batch's count.
struct block {
    block* next;
    block* next_batch;
    unsigned count;
};

// The batches no thread holds, for all threads.
struct stash {
    std::mutex lock;
    block* batches[class_count] = {};

    void put(int c, block* first, unsigned count)
    {
        first->count = count;
        std::lock_guard<std::mutex> g(lock);
        first->next_batch = batches[c];
        batches[c] = first;
    }
    block* take(int c, unsigned& count)
    {
        std::lock_guard<std::mutex> g(lock);
        block* b = batches[c];
        if (b) {
            batches[c] = b->next_batch;
            count = b->count;
        }
        return b;
    }
};

stash& shared_stash()
{
    // Never destroyed: threads may give blocks back while the process ends.
    static stash* s = new stash();
    return *s;
}

struct thread_cache {
    block* head[class_count] = {};
    unsigned count[class_count] = {};
    bool alive = true;

    // Blocks given back after this (by other objects ending with the
    // thread) go to the shared batches.
    ~thread_cache()
    {
        // What an ending thread holds goes to the others.
        for (int c = 0; c < class_count; ++c)
            if (head[c])
                shared_stash().put(c, head[c], count[c]);
        alive = false;
    }

    // Splits off the first n blocks of class c as one batch.
    block* split(int c, unsigned n)
    {
        block* first = head[c];
        block* last = first;
        for (unsigned i = 1; i < n; ++i)
            last = last->next;
        head[c] = last->next;
        last->next = 0;
        count[c] -= n;
        return first;
    }
};

thread_local thread_cache cache;

}

void* pool_allocate(size_t bytes)
{
    if (bytes > large_limit)
        return ::operator new(bytes);
    const int c = class_of(bytes);
    thread_cache& t = cache;
    if (!t.head[c] && t.alive) {
        unsigned n = 0;
        if (block* b = shared_stash().take(c, n)) {
            t.head[c] = b;
            t.count[c] = n;
        }
    }
    if (block* b = t.head[c]) {
        t.head[c] = b->next;
        --t.count[c];
        return b;
    }
    void* p = std::malloc(block_size(c));
    if (!p)
        throw std::bad_alloc();
    return p;
}

void pool_release(void* p, size_t bytes) noexcept
{
    if (!p)
        return;
    if (bytes > large_limit) {
        ::operator delete(p);
        return;
    }
    const int c = class_of(bytes);
    block* b = static_cast<block*>(p);
    thread_cache& t = cache;
    if (!t.alive) {
        b->next = 0;
        shared_stash().put(c, b, 1);
        return;
    }
    b->next = t.head[c];
    t.head[c] = b;
    const unsigned limit = keep_limit(c);
    if (++t.count[c] > limit)
        shared_stash().put(c, t.split(c, limit / 2), limit / 2);
}

#endif

}
