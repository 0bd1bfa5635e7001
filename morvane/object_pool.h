#ifndef MORVANE_OBJECT_POOL_H
#define MORVANE_OBJECT_POOL_H

// Memory for what every frame makes and the clean-up of the store ends:
// keypoints, tracks, frames, their grids and patches, the histograms and
// rankings of the track queries. Blocks of a few sizes are kept for reuse,
// so a warm tracker takes nothing from the heap. Each thread keeps its own
// blocks; a thread with too many hands a batch to the others, under a lock
// taken once per batch. Built with AddressSanitizer (by either compiler) the
// pool stays on and keeps its free blocks poisoned, so that a use after free
// of a pooled object is reported.

#include <cstddef>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define MORVANE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVANE_ASAN 1
#endif
#endif
#ifndef MORVANE_ASAN
#define MORVANE_ASAN 0
#endif

namespace morvane {

void* pool_allocate(size_t bytes);
// bytes: what was asked of pool_allocate for p.
void pool_release(void* p, size_t bytes) noexcept;
// The size of the block a request of that many bytes takes.
size_t pool_block_size(size_t bytes);
// The bytes the pool has taken from the system for its blocks: it keeps
// them, in use or free, for the life of the process.
size_t pool_held_bytes();

// A standard allocator over the pool.
template <class T>
struct pool_allocator {
    typedef T value_type;

    pool_allocator() noexcept {}
    template <class U>
    pool_allocator(const pool_allocator<U>&) noexcept
    {
    }
    T* allocate(size_t n) { return static_cast<T*>(pool_allocate(n * sizeof(T))); }
    void deallocate(T* p, size_t n) noexcept { pool_release(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const pool_allocator<U>&) const noexcept
    {
        return true;
    }
    template <class U>
    bool operator!=(const pool_allocator<U>&) const noexcept
    {
        return false;
    }
};

// Derive from it to have the objects of a class (and of the classes derived
// from it, whose deleting destructors pass their own size) in the pool.
struct pooled {
    static void* operator new(size_t bytes) { return pool_allocate(bytes); }
    static void operator delete(void* p, size_t bytes) noexcept { pool_release(p, bytes); }
};

}

#endif
