#ifndef MORVANE_BUCKET2D_H
#define MORVANE_BUCKET2D_H

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>

#include "morvane/massert.h"
#include "morvane/mlist.h"
#include "morvane/object_pool.h"

// Spatial index of points in square buckets of 2^shift pixels, each bucket an
// intrusive list through T::bucket_link. T provides float u, v. The grid does
// not own its elements.
// The iterator's bound checks compare its signed index with the unsigned bucket count.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"

template <class T>
class bucket2d {
    // A new grid comes with every frame: its heads live in the pool.
    struct heads_deleter {
        size_t bytes;
        void operator()(T** p) const { morvane::pool_release(p, bytes); }
    };

public:
    unsigned shift;
    unsigned buckets_max_u;
    unsigned buckets_max_v;
    std::unique_ptr<T*[], heads_deleter> buckets;
    int nb_elements;

    class iterator {
    public:
        bucket2d* b;
        int cur_idx;
        unsigned u_min, u_max;
        unsigned v_min, v_max;
        unsigned u_cur, v_cur;
        T* current;

        iterator() : b(0), cur_idx(-1), u_min(0), u_max(0), v_min(1), v_max(0),
                     u_cur(0), v_cur(1), current(0) {}

        // The whole grid.
        explicit iterator(bucket2d* grid)
            : b(grid), u_min(0), u_max(grid->buckets_max_u), v_min(0), v_max(grid->buckets_max_v),
              u_cur(0), v_cur(0)
        {
            cur_idx = 0;
            current = b->buckets[cur_idx];
            next();
        }

        // A rectangle of buckets, bounds inclusive.
        iterator(bucket2d* grid, unsigned umin, unsigned umax, unsigned vmin, unsigned vmax)
            : b(grid), u_min(umin), u_max(umax), v_min(vmin), v_max(vmax), u_cur(umin), v_cur(vmin)
        {
            cur_idx = v_cur * (b->buckets_max_u + 1) + u_cur;
            MORVANE_ASSERT(cur_idx<(b->buckets_max_u+1)*(b->buckets_max_v+1));
            current = b->buckets[cur_idx];
            next();
        }

        // Moves to the first element of the next non-empty bucket, unless standing on one.
        void next()
        {
            while (current == 0) {
                ++u_cur;
                if (u_cur > u_max) {
                    u_cur = u_min;
                    ++v_cur;
                    if (v_cur > v_max) {
                        cur_idx = -1;
                        return;
                    }
                }
                cur_idx = v_cur * (b->buckets_max_u + 1) + u_cur;
                MORVANE_ASSERT(cur_idx<(b->buckets_max_u+1)*(b->buckets_max_v+1));
                current = b->buckets[cur_idx];
            }
        }

        iterator& operator++()
        {
            current = current->bucket_link.next;
            next();
            return *this;
        }

        bool end() const { return v_cur > v_max; }
        T* elem() const { return current; }
        T* operator->() const { return current; }
        T* operator*() const { return current; }
    };

    bucket2d(unsigned width, unsigned height, unsigned shift) : nb_elements(0)
    {
        setup(width, height, shift);
    }
    virtual ~bucket2d() {}

    // The grid owns its bucket heads: a copy would share them.
    bucket2d(const bucket2d&) = delete;
    bucket2d& operator=(const bucket2d&) = delete;

    void setup(unsigned width, unsigned height, unsigned shift)
    {
        this->shift = shift;
        // 64-bit counts: a width of 0 (or near UINT_MAX) must not wrap past the check.
        uint64_t size = uint64_t(1) << shift;
        uint64_t count_u = (uint64_t(width) + size - 1) >> shift;
        uint64_t count_v = (uint64_t(height) + size - 1) >> shift;
        buckets_max_u = count_u > 1 ? unsigned(count_u - 1) : 0;
        buckets_max_v = count_v > 1 ? unsigned(count_v - 1) : 0;
        MORVANE_ASSERT(buckets_max_u>0 && buckets_max_v>0);
        const size_t count = size_t(buckets_max_u + 1) * (buckets_max_v + 1);
        T** heads = static_cast<T**>(morvane::pool_allocate(count * sizeof(T*)));
        std::fill_n(heads, count, nullptr);
        buckets = std::unique_ptr<T*[], heads_deleter>(heads, heads_deleter{count * sizeof(T*)});
        nb_elements = 0;
    }

    unsigned idxu(unsigned x) const
    {
        unsigned i = x >> shift;
        return i < buckets_max_u ? i : buckets_max_u;
    }
    unsigned idxu(int x) const { return x < 0 ? 0 : idxu(unsigned(x)); }
    unsigned idxv(unsigned y) const
    {
        unsigned i = y >> shift;
        return i < buckets_max_v ? i : buckets_max_v;
    }
    unsigned idxv(int y) const { return y < 0 ? 0 : idxv(unsigned(y)); }
    unsigned idx(int u, int v) const { return idxv(v) * (buckets_max_u + 1) + idxu(u); }
    unsigned idx(float u, float v) const { return idx(truncate(u), truncate(v)); }

    T* add_pt(T* p)
    {
        MORVANE_ASSERT(p);
        ++nb_elements;
        push_front(idx(p->u, p->v), p);
        return p;
    }

    void rm_pt(T* p)
    {
        --nb_elements;
        unlink_from(idx(p->u, p->v), p);
    }

    void move_pt(T* p, float u, float v)
    {
        unsigned from = idx(p->u, p->v);
        unsigned to = idx(u, v);
        if (from != to) {
            unlink_from(from, p);
            push_front(to, p);
        }
        p->u = u;
        p->v = v;
    }

    int size() const { return nb_elements; }

    iterator begin() { return iterator(this); }

    // Every bucket that overlaps the square of half-side r around (u, v); no distance test.
    iterator search(float u, float v, float r)
    {
        return iterator(this,
                        idxu(truncate(std::floor(u - r))), idxu(truncate(std::ceil(u + r))),
                        idxv(truncate(std::floor(v - r))), idxv(truncate(std::ceil(v + r))));
    }

    // The nearest element strictly closer than r, the first in grid order among equals.
    T* closest_point(float u, float v, float r)
    {
        return closest_point(u, v, r, [](const T*) { return false; });
    }

    // The same among the elements that skip leaves in.
    template <class Skip>
    T* closest_point(float u, float v, float r, Skip skip)
    {
        float best = r * r;
        T* result = 0;
        for (iterator it = search(u, v, r); !it.end(); ++it) {
            T* e = it.elem();
            if (skip(e))
                continue;
            float du = e->u - u;
            float du2 = du * du;
            if (du2 > r * r)
                continue;
            float dv = e->v - v;
            float d = du2 + dv * dv;
            if (d < best) {
                best = d;
                result = e;
            }
        }
        return result;
    }

private:
    // Truncation toward zero; values beyond int (and NaN) go to the border buckets
    // instead of being undefined behaviour.
    static int truncate(float x)
    {
        if (!(x > -2147483648.f))
            return INT_MIN;
        if (!(x < 2147483648.f))
            return INT_MAX;
        return int(x);
    }

    void push_front(unsigned i, T* p)
    {
        T*& head = buckets[i];
        p->bucket_link.prev = 0;
        p->bucket_link.next = head;
        if (head)
            head->bucket_link.prev = p;
        head = p;
    }

    void unlink_from(unsigned i, T* p)
    {
        mlist_rm(link_of(p->bucket_link.prev, &T::bucket_link), &p->bucket_link,
                 link_of(p->bucket_link.next, &T::bucket_link), p, &buckets[i]);
    }
};

#pragma GCC diagnostic pop

#endif
