#include "vobj_tracker/track_strips.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

struct grid_frame : tframe {
    grid_frame() : tframe(640, 480, 4) {}
};

// A store of a few tracks given frame by frame: a still point that jitters
// within the tolerance, a slow drift, a walk of two pixels a frame, one that ends
// and one that starts later.
struct strips_fixture : testing::Test {
    tracks store;
    std::vector<tkeypoint*> last = std::vector<tkeypoint*>(5, nullptr);
    int frame_count = 0;

    static bool alive(int track, int i) { return (track != 3 || i < 150) && (track != 4 || i >= 100); }

    static point2d position(int track, int i)
    {
        const float t = float(i);
        switch (track) {
        case 0: return {100 + 0.15f * std::sin(t * 1.7f), 100 + 0.15f * std::cos(t * 2.3f)};
        case 1: return {200 + 0.05f * t, 100 + 0.02f * t};
        case 2: return {300 + 80 * std::sin(t / 40), 200 + 2 * t / 5};
        default: return {float(50 + 100 * track) + 0.7f * t, 400 - 0.4f * t};
        }
    }

    tframe* add_frame()
    {
        tframe* f = new grid_frame();
        f->append_to(store);
        for (int t = 0; t < 5; ++t) {
            if (!alive(t, frame_count)) {
                last[size_t(t)] = nullptr;
                continue;
            }
            tkeypoint* k = new tkeypoint();
            const point2d p = position(t, frame_count);
            k->set(f, p.u, p.v);
            if (last[size_t(t)])
                store.set_match(last[size_t(t)], k);
            last[size_t(t)] = k;
        }
        ++frame_count;
        return f;
    }
};

// Points shown at their own coordinates, one unit a window pixel.
const std::array<float, 6> in_pixels = {1, 0, 0, 0, 1, 0};

float age_of(const track_strips& s, size_t vertex) { return (1 - s.colours[vertex * 4 + 3]) * 256; }

// With every point kept, strips that go on from frame to frame are the
// strips walked anew from the store: past 256 frames, where the oldest drop
// out, after a track ends or starts, and after frames that were not drawn.
TEST_F(strips_fixture, strips_that_go_on_are_the_strips_walked_anew)
{
    track_strips going_on;
    uint64_t frames = 0;
    for (int i = 0; i < 320; ++i) {
        tframe* f = add_frame();
        ++frames;
        if (i % 97 == 50)
            continue;
        going_on.update(f, frames, in_pixels, 0, 16);
        track_strips anew;
        anew.update(f, frames, in_pixels, 0, 16);
        ASSERT_EQ(going_on.sizes, anew.sizes) << i;
        ASSERT_EQ(going_on.first, anew.first) << i;
        ASSERT_EQ(going_on.points, anew.points) << i;
        ASSERT_EQ(going_on.colours, anew.colours) << i;
        ASSERT_EQ(going_on.last_age, anew.last_age) << i;
    }
    // The long tracks end 256 frames back, at alpha 0.
    ASSERT_EQ(going_on.sizes.size(), 4u);
    EXPECT_EQ(going_on.sizes[0], 257);
    EXPECT_EQ(age_of(going_on, 256), 256);
    EXPECT_EQ(going_on.colours[3], 1);
}

float distance_to_segment(const point2d& p, const float* a, const float* b)
{
    const float dx = b[0] - a[0], dy = b[1] - a[1];
    const float len2 = dx * dx + dy * dy;
    float t = len2 > 0 ? ((p.u - a[0]) * dx + (p.v - a[1]) * dy) / len2 : 0;
    t = std::max(0.0f, std::min(1.0f, t));
    return std::hypot(a[0] + t * dx - p.u, a[1] + t * dy - p.v);
}

// Near points left out, whether the strips went on or were walked anew: each
// strip starts at its newest point and passes within the tolerance of every
// point of the last 256 frames, and its vertices, points of the track, lie at
// most age_step frames apart, so that the alpha stays near the full strip's.
TEST_F(strips_fixture, points_left_out_lie_within_the_tolerance_of_the_strip)
{
    const float tol = 0.5f;
    const int step = 16;
    track_strips going_on;
    uint64_t frames = 0;
    for (int i = 0; i < 300; ++i) {
        tframe* f = add_frame();
        going_on.update(f, ++frames, in_pixels, tol, step);
        track_strips anew;
        anew.update(f, frames, in_pixels, tol, step);
        for (const track_strips* s : {&going_on, &anew}) {
            size_t k = 0;
            for (bucket2d<tkeypoint>::iterator it = f->points.begin(); !it.end(); ++it) {
                if (!it.elem()->track_is_longer(2))
                    continue;
                ASSERT_LT(k, s->first.size());
                const float* v = &s->points[size_t(s->first[k]) * 2];
                const size_t c0 = size_t(s->first[k]);
                const int n = s->sizes[k];
                ASSERT_GE(n, 2);
                EXPECT_EQ(v[0], it.elem()->u);
                EXPECT_EQ(v[1], it.elem()->v);
                EXPECT_EQ(age_of(*s, c0), 0);
                for (int j = 1; j < n; ++j)
                    EXPECT_LE(age_of(*s, c0 + size_t(j)) - age_of(*s, c0 + size_t(j) - 1), float(step)) << i;
                int age = 0;
                for (tkeypoint* p = it.elem(); p && age <= 256; p = p->matches.prev, ++age) {
                    float d = 1e9f;
                    for (int j = 1; j < n; ++j)
                        d = std::min(d, distance_to_segment(*p, v + 2 * (j - 1), v + 2 * j));
                    EXPECT_LT(d, tol + 1e-4f) << "frame " << i << " age " << age;
                }
                // The still track takes a segment per age_step frames.
                if (it.elem() == last[0] && i == 299) {
                    EXPECT_LE(n, 256 / step + 2);
                }
                ++k;
            }
            EXPECT_EQ(k, s->first.size());
        }
    }
}

}
