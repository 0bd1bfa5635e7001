#include "morvane/object_pool.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <sys/mman.h>

#if MORVANE_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace morvane {

namespace {

// Sizes of blocks: 16-byte steps up to 4 KB (a keypoint takes a block of
// its own size), 512-byte steps up to 64 KB (a frame's grid). Larger
// requests go to the heap.
enum { small_limit = 4096, large_limit = 65536, small_step = 16, large_step = 512 };
enum { small_classes = small_limit / small_step };
enum { class_count = small_classes + (large_limit - small_limit) / large_step };

constexpr int class_of(size_t bytes)
{
    if (bytes <= small_limit)
        return int(bytes == 0 ? 0 : (bytes - 1) / small_step);
    return small_classes + int((bytes - small_limit - 1) / large_step);
}

constexpr size_t block_size(int c)
{
    if (c < small_classes)
        return size_t(c + 1) * small_step;
    return small_limit + size_t(c - small_classes + 1) * large_step;
}

// Blocks are cut from chunks mapped for the pool alone, so that a block
// costs no heap header and the pool leaves no holes in the heap. A thread's
// first chunk of a size is a page, each next one twice the last, up to 256
// KB, so that a size a thread rarely takes costs it little. Under
// AddressSanitizer every block is a chunk of its own from the heap, between
// its red zones, where the leak check sees it.
const size_t page_bytes = 4096, max_chunk_bytes = size_t(256) << 10;

size_t chunk_bytes(int c, unsigned chunks_made)
{
    if (MORVANE_ASAN)
        return block_size(c);
    size_t bytes = chunks_made < 6 ? page_bytes << chunks_made : max_chunk_bytes;
    if (bytes < block_size(c))
        bytes = block_size(c);
    return (bytes + page_bytes - 1) / page_bytes * page_bytes;
}

char* new_chunk(size_t bytes)
{
    if (MORVANE_ASAN)
        return static_cast<char*>(std::malloc(bytes));
    void* p = mmap(0, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? 0 : static_cast<char*>(p);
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
    // What is left of the last chunk of each class, not yet cut into blocks.
    char* uncut[class_count] = {};
    char* uncut_end[class_count] = {};
    unsigned chunks_made[class_count] = {};
    bool alive = true;

    // Blocks given back after this (by other objects ending with the
    // thread) go to the shared batches.
    ~thread_cache()
    {
        // What an ending thread holds goes to the others.
        for (int c = 0; c < class_count; ++c) {
            if (head[c])
                shared_stash().put(c, head[c]);
            if (uncut[c] != uncut_end[c]) {
                block* first = 0;
                for (char* p = uncut_end[c]; p != uncut[c];) {
                    p -= block_size(c);
                    block* b = reinterpret_cast<block*>(p);
                    set_next(b, first);
                    first = b;
                }
                shared_stash().put(c, first);
                uncut[c] = uncut_end[c];
            }
        }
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

std::atomic<size_t> held_bytes{0};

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
    const size_t size = block_size(c);
    if (t.uncut[c] == t.uncut_end[c] || !t.alive) {
        // A thread that has ended takes single blocks.
        const size_t bytes_of_chunk = t.alive ? chunk_bytes(c, t.chunks_made[c]++) : size;
        char* chunk = t.alive ? new_chunk(bytes_of_chunk) : static_cast<char*>(std::malloc(size));
        if (!chunk)
            throw std::bad_alloc();
        held_bytes.fetch_add(bytes_of_chunk, std::memory_order_relaxed);
        poison(chunk, bytes_of_chunk);
        if (!t.alive) {
            unpoison(chunk, bytes);
            return chunk;
        }
        t.uncut[c] = chunk;
        // What is left after the last whole block stays unused.
        t.uncut_end[c] = chunk + bytes_of_chunk / size * size;
    }
    void* p = t.uncut[c];
    t.uncut[c] += size;
    unpoison(p, bytes);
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

size_t pool_held_bytes()
{
    return held_bytes.load(std::memory_order_relaxed);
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
