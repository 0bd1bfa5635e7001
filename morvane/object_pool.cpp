#include "morvane/object_pool.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#if MORVANE_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace morvane {

namespace {

// Sizes of blocks: 16-byte steps up to 1 KB, 32-byte steps up to 4 KB (a
// keypoint wastes less than 32 bytes, no more than a heap chunk's header),
// 1 KB steps up to 64 KB (a frame's grid). Larger requests go to the heap.
enum { small_limit = 1024, medium_limit = 4096, large_limit = 65536 };
enum { small_classes = small_limit / 16, medium_classes = (medium_limit - small_limit) / 32 };
enum { class_count = small_classes + medium_classes + (large_limit - medium_limit) / 1024 };

constexpr int class_of(size_t bytes)
{
    if (bytes <= small_limit)
        return int(bytes == 0 ? 0 : (bytes - 1) / 16);
    if (bytes <= medium_limit)
        return small_classes + int((bytes - small_limit - 1) / 32);
    return small_classes + medium_classes + int((bytes - medium_limit - 1) / 1024);
}

constexpr size_t block_size(int c)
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
// in the shared stash also holds the next batch. A batch's length is counted
// when a thread takes it, so that the header fits the smallest block.
struct block {
    block* next;
    block* next_batch;
};

constexpr bool every_class_holds_a_header()
{
    for (int c = 0; c < class_count; ++c)
        if (block_size(c) < sizeof(block) || class_of(block_size(c)) != c)
            return false;
    return true;
}
static_assert(every_class_holds_a_header(), "a block class too small for the free-list header");
static_assert(block_size(class_count - 1) == large_limit, "the classes end at the heap's limit");

#if MORVANE_ASAN
// A free block is poisoned whole, so that a use after free of a pooled
// object is reported; the pool opens its header only while it reads or
// writes it. A block handed out is open for the bytes asked, not its tail.
void poison(void* p, size_t bytes)
{
    ASAN_POISON_MEMORY_REGION(p, bytes);
}
void unpoison(void* p, size_t bytes)
{
    ASAN_UNPOISON_MEMORY_REGION(p, bytes);
}
#else
void poison(void*, size_t) {}
void unpoison(void*, size_t) {}
#endif

block* next_of(block* b)
{
    unpoison(b, sizeof(block));
    block* n = b->next;
    poison(b, sizeof(block));
    return n;
}

void set_next(block* b, block* next)
{
    unpoison(b, sizeof(block));
    b->next = next;
    poison(b, sizeof(block));
}

// The batches no thread holds, for all threads.
struct stash {
    std::mutex lock;
    block* batches[class_count] = {};

    void put(int c, block* first)
    {
        std::lock_guard<std::mutex> g(lock);
        unpoison(first, sizeof(block));
        first->next_batch = batches[c];
        poison(first, sizeof(block));
        batches[c] = first;
    }
    block* take(int c)
    {
        std::lock_guard<std::mutex> g(lock);
        block* b = batches[c];
        if (b) {
            unpoison(b, sizeof(block));
            batches[c] = b->next_batch;
            poison(b, sizeof(block));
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
                shared_stash().put(c, head[c]);
        alive = false;
    }

    // Splits off the first n blocks of class c as one batch.
    block* split(int c, unsigned n)
    {
        block* first = head[c];
        block* last = first;
        for (unsigned i = 1; i < n; ++i)
            last = next_of(last);
        head[c] = next_of(last);
        set_next(last, 0);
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
        if (block* b = shared_stash().take(c)) {
            unsigned n = 1;
            for (block* k = next_of(b); k; k = next_of(k))
                ++n;
            t.head[c] = b;
            t.count[c] = n;
        }
    }
    if (block* b = t.head[c]) {
        t.head[c] = next_of(b);
        --t.count[c];
        unpoison(b, bytes);
        return b;
    }
    void* p = std::malloc(block_size(c));
    if (!p)
        throw std::bad_alloc();
    poison(static_cast<char*>(p) + bytes, block_size(c) - bytes);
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
#if MORVANE_ASAN
    // No stale pointer of the object may keep what it pointed to from
    // the leak check, which looks into free blocks for their links.
    unpoison(b, block_size(c));
    std::memset(b, 0, block_size(c));
#endif
    poison(b, block_size(c));
    thread_cache& t = cache;
    if (!t.alive) {
        set_next(b, 0);
        shared_stash().put(c, b);
        return;
    }
    set_next(b, t.head[c]);
    t.head[c] = b;
    const unsigned limit = keep_limit(c);
    if (++t.count[c] > limit)
        shared_stash().put(c, t.split(c, limit / 2));
}

size_t pool_block_size(size_t bytes)
{
    return bytes > large_limit ? bytes : block_size(class_of(bytes));
}

}

#if MORVANE_ASAN
// The free blocks' links lie in poisoned memory, which the leak check skips
// unless told otherwise: without this every pooled block would be a leak.
extern "C" const char* __lsan_default_options()
{
    return "use_poisoned=1";
}
#endif
