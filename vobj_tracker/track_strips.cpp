#include "vobj_tracker/track_strips.h"

#include <algorithm>
#include <cstring>

#include <xmmintrin.h>

namespace {

// Points 256 frames old or more have alpha 0 or below, as have the lines
// between them: a strip stops at the first, which draws the same.
const int strip_points = 257;
// Room for a strip and 63 new points before it is moved back to the slot's end.
const int slot_size = 320;
// Tracks walked at once: their older points, spread over the store, arrive
// from memory together instead of one after the other.
const int walked_together = 64;

// The diamonds around pixel centres and pixel corners tile the window; in
// the coordinates x + y and x - y they are the unit squares around integers.
int diamond(float s)
{
    const float r = s + 0.5f;
    const int i = int(r);
    return i - (r < float(i));
}

size_t hash_of(const tkeypoint* k) { return size_t((uintptr_t(k) >> 4) * 0x9E3779B97F4A7C15ull); }

}

void track_strips::update(tframe* newest, uint64_t frames, const std::array<float, 6>& to_window, float tolerance,
                          int age_step)
{
    const float t2 = tolerance > 0 ? tolerance * tolerance : 0;
    const int s = std::max(1, age_step);
    const bool same_rule = t2 == tol2 && s == step && to_window == window;
    tol2 = t2;
    step = s;
    window = to_window;
    if (same_rule && newest == last_frame && frames == last_frames)
        return;
    // Only the newest frame's keypoints are new: the store drops no point
    // less than 257 frames old from a track that goes on. The frame painted
    // last is alive, and its keypoints with it, as the next frame's older
    // one: their addresses name the strips safely.
    const bool one_more = same_rule && newest && last_frame && frames == last_frames + 1 &&
                          newest->frames.next == last_frame;
    last_frame = newest;
    last_frames = frames;
    if (!one_more) {
        rebuild_all(newest);
        return;
    }
    next.clear();
    to_walk.clear();
    continued.assign(strips.size(), 0);
    // In passes, so that the tracks and the strips, spread over memory, are
    // fetched together rather than one after the other.
    newest_points.clear();
    for (bucket2d<tkeypoint>::iterator it = newest->points.begin(); !it.end(); ++it) {
        _mm_prefetch(reinterpret_cast<const char*>(it.elem()->track), _MM_HINT_T0);
        newest_points.push_back(it.elem());
    }
    for (tkeypoint* k : newest_points) {
        if (!k->track_is_longer(2))
            continue;
        const int e = k->matches.prev ? find(k->matches.prev) : -1;
        if (e >= 0 && !continued[size_t(e)]) {
            continued[size_t(e)] = 1;
            const strip& st = strips[size_t(e)];
            next.push_back(strip{k, st.slot, st.begin, st.end, st.head_along});
            const vertex* head = &vertices[size_t(st.slot) * slot_size + size_t(st.begin)];
            _mm_prefetch(reinterpret_cast<const char*>(head), _MM_HINT_T0);
        } else {
            to_walk.push_back(int(next.size()));
            next.push_back(strip{k, -1, 0, 0, 0});
        }
    }
    for (strip& st : next)
        if (st.slot >= 0)
            add_point(st, st.head->u, st.head->v);
    for (size_t e = 0; e < strips.size(); ++e)
        if (!continued[e])
            free_slots.push_back(strips[e].slot);
    walk_new_strips();
    strips.swap(next);
    index_heads();
    fill_arrays();
}

void track_strips::rebuild_all(tframe* newest)
{
    for (const strip& st : strips)
        free_slots.push_back(st.slot);
    strips.clear();
    next.clear();
    to_walk.clear();
    if (newest)
        for (bucket2d<tkeypoint>::iterator it = newest->points.begin(); !it.end(); ++it)
            if (it.elem()->track_is_longer(2)) {
                to_walk.push_back(int(next.size()));
                next.push_back(strip{it.elem(), -1, 0, 0, 0});
            }
    walk_new_strips();
    strips.swap(next);
    index_heads();
    fill_arrays();
}

void track_strips::walk_new_strips()
{
    walked.resize(size_t(walked_together) * strip_points * 2);
    for (size_t w0 = 0; w0 < to_walk.size(); w0 += walked_together) {
        const int group = int(std::min(to_walk.size() - w0, size_t(walked_together)));
        tkeypoint* at[walked_together];
        int n[walked_together] = {};
        for (int g = 0; g < group; ++g)
            at[g] = next[size_t(to_walk[w0 + size_t(g)])].head;
        for (int i = 0; i < strip_points; ++i) {
            bool any = false;
            for (int g = 0; g < group; ++g)
                if (tkeypoint* k = at[g]) {
                    float* p = &walked[(size_t(g) * strip_points + size_t(i)) * 2];
                    p[0] = k->u;
                    p[1] = k->v;
                    at[g] = k->matches.prev;
                    n[g] = i + 1;
                    any = true;
                }
            if (!any)
                break;
        }
        // Oldest first, as the points came.
        for (int g = 0; g < group; ++g) {
            strip& st = next[size_t(to_walk[w0 + size_t(g)])];
            st.slot = take_slot();
            st.begin = st.end = slot_size;
            st.head_along = -1;
            for (int i = n[g] - 1; i >= 0; --i) {
                const float* p = &walked[(size_t(g) * strip_points + size_t(i)) * 2];
                add_point(st, p[0], p[1]);
            }
        }
    }
}

void track_strips::add_point(strip& s, float u, float v)
{
    vertex* slot = &vertices[size_t(s.slot) * slot_size];
    const int along = s.head_along + 1;
    s.head_along = along;
    if (s.end - s.begin >= 2) {
        // The newest point so far gives way to the new one when it lies near
        // the next older point kept, in the same diamond of the window: a
        // line makes a pixel when it leaves the diamond around the pixel's
        // centre, and lines that stay within one diamond make none.
        const vertex& h = slot[s.begin];
        const vertex& o = slot[s.begin + 1];
        const float* m = window.data();
        const float hx = m[0] * h.u + m[1] * h.v + m[2], hy = m[3] * h.u + m[4] * h.v + m[5];
        const float ox = m[0] * o.u + m[1] * o.v + m[2], oy = m[3] * o.u + m[4] * o.v + m[5];
        const float dx = hx - ox, dy = hy - oy;
        if (along - o.along <= step && dx * dx + dy * dy < tol2 && diamond(hx + hy) == diamond(ox + oy) &&
            diamond(hx - hy) == diamond(ox - oy))
            ++s.begin;
    }
    if (s.begin == 0) {
        const int n = s.end - s.begin;
        std::memmove(slot + slot_size - n, slot, size_t(n) * sizeof(vertex));
        s.begin = slot_size - n;
        s.end = slot_size;
    }
    slot[--s.begin] = vertex{u, v, along};
    while (s.end - s.begin >= 2 && along - slot[s.end - 2].along >= strip_points - 1)
        --s.end;
}

int track_strips::take_slot()
{
    if (!free_slots.empty()) {
        const int s = free_slots.back();
        free_slots.pop_back();
        return s;
    }
    const int s = int(vertices.size() / slot_size);
    vertices.resize(vertices.size() + slot_size);
    return s;
}

int track_strips::find(const tkeypoint* head) const
{
    if (heads.empty())
        return -1;
    const size_t mask = heads.size() - 1;
    for (size_t i = hash_of(head) & mask;; i = (i + 1) & mask) {
        if (heads[i].first == head)
            return heads[i].second;
        if (!heads[i].first)
            return -1;
    }
}

void track_strips::index_heads()
{
    size_t size = 16;
    while (size < strips.size() * 2)
        size *= 2;
    heads.assign(size, std::make_pair(nullptr, 0));
    const size_t mask = size - 1;
    for (size_t e = 0; e < strips.size(); ++e) {
        size_t i = hash_of(strips[e].head) & mask;
        while (heads[i].first)
            i = (i + 1) & mask;
        heads[i] = std::make_pair(strips[e].head, int(e));
    }
}

void track_strips::fill_arrays()
{
    first.resize(strips.size());
    sizes.resize(strips.size());
    size_t total = 0;
    for (size_t k = 0; k < strips.size(); ++k) {
        first[k] = int(total);
        sizes[k] = strips[k].end - strips[k].begin;
        total += size_t(sizes[k]);
    }
    points.resize(total * 2);
    colours.resize(total * 4);
    float* p = points.data();
    float* c = colours.data();
    for (const strip& st : strips) {
        const vertex* slot = &vertices[size_t(st.slot) * slot_size];
        for (int i = st.begin; i < st.end; ++i, p += 2, c += 4) {
            last_age = std::min(st.head_along - slot[i].along, strip_points - 1);
            p[0] = slot[i].u;
            p[1] = slot[i].v;
            c[0] = 0;
            c[1] = 1;
            c[2] = 0;
            c[3] = 1.0f + float(last_age) / -256.0f;
        }
    }
}
