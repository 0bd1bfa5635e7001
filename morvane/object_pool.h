#ifndef MORVANE_OBJECT_POOL_H
#define MORVANE_OBJECT_POOL_H

// Memory for what every frame makes and the clean-up of the store ends:
// keypoints, tracks, frames, their grids and patches, the histograms and
// rankings of the track queries. Blocks of a few sizes are kept for reuse,
// so a warm tracker takes nothing from the heap. Each thread keeps its own
// blocks; a thread with too many hands a batch to the others, under a lock
// taken once per batch. Built with AddressSanitizer, every block comes from
// the heap, so that it still sees each use after free.

#include <cstddef>
#include <new>

namespace morvane {

void* pool_allocate(size_t bytes);
// bytes: what was asked of pool_allocate for p.
void pool_release(void* p, size_t bytes) noexcept;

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
