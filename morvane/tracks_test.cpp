/*
 * Grows short sequences of frames, keypoints and matches in a track store and checks the links,
 * lengths and object counts left by each way of taking them apart. The fixture owns the store, its
 * two counting factories and the counters they share. Frames go in oldest first, so index 0 is the
 * latest one added; keypoints are then placed in a frame and matched from the older to the newer.
 * Once placed or appended, an object belongs to the store, and a pointer to it must not be read
 * after the call that removes it.
 */
#include "morvane/tracks.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Counts every object the store makes and releases, to prove each create has its destroy.
struct counts {
    int keypoints_made = 0, keypoints_disposed = 0;
    int frames_made = 0, frames_destroyed = 0;
    int tracks_made = 0, tracks_destroyed = 0;
};

// Counts in dispose() and not in the destructor, so a keypoint deleted by another route leaves the
// disposed count short. The unlinking from grid, matches and track is left to the base destructor,
// which delete this runs.
struct counted_keypoint : tkeypoint {
    counts* c;
    explicit counted_keypoint(counts* c) : c(c) { ++c->keypoints_made; }
    void dispose() override
    {
        ++c->keypoints_disposed;
        delete this;
    }
};

struct test_frame : tframe {
    test_frame() : tframe(64, 64, 4) {}
};

// The base factory has no create(), so this one is not an override: the fixture calls it, while
// the store only gives frames back through destroy().
struct frame_factory : tframe::factory_t {
    counts* c;
    explicit frame_factory(counts* c) : c(c) {}
    tframe* create()
    {
        ++c->frames_made;
        return new test_frame();
    }
    void destroy(tframe* f) override
    {
        ++c->frames_destroyed;
        tframe::factory_t::destroy(f);
    }
};

// Both calls override the base, so tracks that the store makes for itself while matching are
// counted too.
struct track_factory : ttrack::factory_t {
    counts* c;
    explicit track_factory(counts* c) : c(c) {}
    ttrack* create(tracks* owner) override
    {
        ++c->tracks_made;
        return ttrack::factory_t::create(owner);
    }
    void destroy(ttrack* t) override
    {
        ++c->tracks_destroyed;
        ttrack::factory_t::destroy(t);
    }
};

// A store with counting factories and helpers to grow it.
struct store_fixture : testing::Test {
    counts c;
    frame_factory ff{&c};
    track_factory tf{&c};
    // The first argument is null because the tests make their keypoints themselves. The store
    // keeps pointers to both factories, and they to c, so all three must outlive it.
    tracks* store = new tracks(0, &ff, &tf);

    // This body runs before the members are destroyed, so the factories and counters are still
    // there when the store releases its contents. A test that deleted the store itself must leave
    // the pointer null.
    ~store_fixture() override { delete store; }

    tframe* add_frame()
    {
        tframe* f = ff.create();
        f->append_to(*store);
        return f;
    }

    tkeypoint* add_point(tframe* f, float u, float v)
    {
        tkeypoint* k = new counted_keypoint(&c);
        k->set(f, u, v);
        return k;
    }

    // n frames, with one track of n keypoints through all of them per position.
    std::vector<std::vector<tkeypoint*>> grow(int n, int tracks_per_frame)
    {
        // Indexed pts[frame][track] with the oldest frame first, the reverse of get_nth_frame:
        // after grow(3, 4), pts[0] lies in get_nth_frame(2).
        std::vector<std::vector<tkeypoint*>> pts(n);
        for (int i = 0; i < n; ++i) {
            tframe* f = add_frame();
            for (int t = 0; t < tracks_per_frame; ++t) {
                // Tracks lie 10 apart in u and move by 1 in v per frame. Six tracks reach u = 60,
                // still inside the 64-wide grid; a seventh would not fit.
                pts[i].push_back(add_point(f, 10.0f + 10 * t, 10.0f + i));
                // The first frame has nothing older to match, so grow(1, m) makes keypoints but no
                // tracks.
                if (i > 0)
                    store->set_match(pts[i - 1][t], pts[i][t]);
            }
        }
        return pts;
    }

    int track_count()
    {
        int n = 0;
        for (ttrack* t = store->track_list; t; t = t->tracks_link.next)
            ++n;
        return n;
    }

    int frame_count()
    {
        int n = 0;
        for (tracks::frame_iterator it(store); !it.end(); ++it)
            ++n;
        return n;
    }
};

TEST_F(store_fixture, nth_frame_at_and_past_the_end)
{
    EXPECT_EQ(store->get_nth_frame(0), nullptr);
    EXPECT_TRUE(store->get_nth_frame_it(0).end());
    tframe* oldest = add_frame();
    tframe* middle = add_frame();
    tframe* newest = add_frame();
    // A negative index gives the newest frame, as 0 does.
    EXPECT_EQ(store->get_nth_frame(-1), newest);
    EXPECT_EQ(store->get_nth_frame(0), newest);
    EXPECT_EQ(store->get_nth_frame(1), middle);
    EXPECT_EQ(store->get_nth_frame(2), oldest);
    // Past the end is null, never the oldest frame.
    EXPECT_EQ(store->get_nth_frame(3), nullptr);
    EXPECT_EQ(store->get_nth_frame(100), nullptr);
    EXPECT_TRUE(store->get_nth_frame_it(3).end());
    EXPECT_EQ(store->get_nth_frame_it(2).frame, oldest);
}

TEST_F(store_fixture, set_match_and_unset_match_keep_lengths)
{
    tframe* f0 = add_frame();
    tkeypoint* a = add_point(f0, 10, 10);
    tframe* f1 = add_frame();
    tkeypoint* b = add_point(f1, 11, 10);

    // The test is inclusive: below, a track of three keypoints passes for 3 and fails for 4. A
    // keypoint without a track passes for 0 but not for 1.
    EXPECT_TRUE(a->track_is_longer(0));
    EXPECT_FALSE(a->track_is_longer(1));

    // Neither keypoint has a track yet, so this match creates one; the next match, from b to c2,
    // extends it instead of making another.
    store->set_match(a, b);
    ttrack* t = store->track_list;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->length, 2);
    EXPECT_EQ(t->newest_point, b);
    EXPECT_EQ(a->track, t);
    EXPECT_EQ(b->track, t);
    EXPECT_EQ(a->track_length(), 0);
    EXPECT_EQ(b->track_length(), 1);

    tframe* f2 = add_frame();
    tkeypoint* c2 = add_point(f2, 12, 10);
    store->set_match(b, c2);
    EXPECT_EQ(store->track_list, t);
    EXPECT_EQ(t->length, 3);
    EXPECT_EQ(t->newest_point, c2);
    EXPECT_EQ(c2->track_length(), 2);
    EXPECT_TRUE(c2->track_is_longer(3));
    EXPECT_FALSE(c2->track_is_longer(4));

    // A second track goes to the head of the list.
    tkeypoint* d = add_point(f1, 40, 40);
    tkeypoint* e = add_point(f2, 41, 40);
    store->set_match(d, e);
    EXPECT_EQ(store->track_list, e->track);
    EXPECT_EQ(store->track_list->tracks_link.next, t);
    EXPECT_EQ(t->tracks_link.prev, e->track);

    // Undoing the newest match leaves the older keypoints on the track.
    store->unset_match(c2);
    EXPECT_EQ(t->length, 2);
    EXPECT_EQ(t->newest_point, b);
    EXPECT_EQ(c2->track, nullptr);
    EXPECT_EQ(c2->matches.prev, nullptr);
    EXPECT_EQ(b->matches.next, nullptr);
    // Only the match is undone: c2 keeps its place in f2, whose grid still holds c2 and e.
    EXPECT_EQ(c2->frame, f2);
    EXPECT_EQ(f2->points.size(), 2);

    // A 2-keypoint track undone at its newest point keeps a track of length 1.
    store->unset_match(e);
    EXPECT_EQ(d->track->length, 1);
    EXPECT_EQ(d->track->newest_point, d);
    EXPECT_EQ(e->track, nullptr);
    EXPECT_EQ(track_count(), 2);

    // Disposing the last keypoint of that track destroys it.
    int destroyed = c.tracks_destroyed;
    d->dispose();
    EXPECT_EQ(c.tracks_destroyed, destroyed + 1);
    EXPECT_EQ(track_count(), 1);
}

TEST_F(store_fixture, unlink_in_the_middle_joins_neighbours)
{
    auto pts = grow(3, 1);
    ttrack* t = pts[0][0]->track;
    // The neighbours become each other's match, so one match now spans two frames and the length
    // drops from 3 to 2.
    pts[1][0]->dispose();
    EXPECT_EQ(pts[0][0]->matches.next, pts[2][0]);
    EXPECT_EQ(pts[2][0]->matches.prev, pts[0][0]);
    EXPECT_EQ(t->length, 2);
    EXPECT_EQ(t->newest_point, pts[2][0]);
}

TEST_F(store_fixture, set_keypoint_again_moves_it)
{
    tframe* f0 = add_frame();
    tframe* f1 = add_frame();
    tkeypoint* a = add_point(f0, 10, 10);
    // Placing a keypoint that already has a frame first takes it out of the old grid, so it is
    // never found in both.
    a->set(f1, 50, 50);
    EXPECT_EQ(f0->points.size(), 0);
    EXPECT_EQ(f1->points.size(), 1);
    EXPECT_EQ(f1->points.closest_point(50, 50, 1), a);
}

TEST_F(store_fixture, remove_oldest_frame_shortens_tracks)
{
    auto pts = grow(3, 4);
    // Index 2 is pts[0], the tail of all four tracks: each loses one keypoint, 4 in total, and
    // lives on with length 2.
    store->remove_frame(store->get_nth_frame(2));
    EXPECT_EQ(frame_count(), 2);
    EXPECT_EQ(track_count(), 4);
    for (ttrack* t = store->track_list; t; t = t->tracks_link.next)
        EXPECT_EQ(t->length, 2);
    EXPECT_EQ(pts[1][0]->matches.prev, nullptr);
    EXPECT_EQ(c.keypoints_disposed, 4);
    EXPECT_EQ(c.frames_destroyed, 1);
}

TEST_F(store_fixture, remove_middle_frame_removes_its_tracks)
{
    auto pts = grow(3, 4);
    // One keypoint of the newest frame with no track through the middle.
    tkeypoint* lone = add_point(store->get_nth_frame(0), 60, 60);
    // Unlike the oldest frame, a middle one takes whole tracks with it: 4 tracks of 3 keypoints
    // give 12 disposals, spread over all three frames.
    store->remove_frame(store->get_nth_frame(1));
    EXPECT_EQ(frame_count(), 2);
    EXPECT_EQ(track_count(), 0);
    EXPECT_EQ(c.tracks_destroyed, 4);
    EXPECT_EQ(c.keypoints_disposed, 12);
    EXPECT_EQ(store->get_nth_frame(0)->points.size(), 1);
    EXPECT_EQ(store->get_nth_frame(0)->points.begin().elem(), lone);
    // The oldest frame has lost its keypoints but stays in the list: this call removes no frame
    // but the one it was given.
    EXPECT_EQ(store->get_nth_frame(1)->points.size(), 0);
    EXPECT_EQ(store->get_nth_frame(0)->frames.next, store->get_nth_frame(1));
    EXPECT_EQ(store->get_nth_frame(1)->frames.prev, store->get_nth_frame(0));
}

TEST_F(store_fixture, remove_frame_through_iterator)
{
    grow(2, 1);
    // remove_frame takes the iterator by non-const reference, so it needs a named variable. At the
    // end of the frames the call changes nothing.
    tracks::frame_iterator end = store->get_nth_frame_it(5);
    store->remove_frame(end);
    EXPECT_EQ(frame_count(), 2);
    tracks::frame_iterator it = store->get_nth_frame_it(0);
    store->remove_frame(it);
    // An older frame remains, yet the iterator is at its end, so a loop over the frames cannot go
    // on to older ones with it after a removal.
    EXPECT_TRUE(it.end());
    EXPECT_EQ(frame_count(), 1);
    store->remove_frame((tframe*)0);
    EXPECT_EQ(frame_count(), 1);
}

TEST_F(store_fixture, remove_unmatched_tracks)
{
    auto pts = grow(4, 3);
    // Track 1 ends two frames behind the newest, and a lone keypoint sits there too.
    pts[3][1]->dispose();
    // Taken from the newest end, so no neighbours are joined: track 1 keeps only pts[0][1] and
    // pts[1][1].
    pts[2][1]->dispose();
    EXPECT_EQ(pts[1][1]->matches.next, nullptr);
    add_point(store->get_nth_frame(2), 55, 55);

    // Index 2 is pts[1]. Its keypoints of tracks 0 and 2 have newer matches and stay; pts[1][1]
    // goes with its whole track, and the lone keypoint goes too.
    store->remove_unmatched_tracks(store->get_nth_frame_it(2));
    EXPECT_EQ(track_count(), 2);
    EXPECT_EQ(store->get_nth_frame(2)->points.size(), 2);
    EXPECT_EQ(store->get_nth_frame(3)->points.size(), 2);
    // Two disposed by hand above, two left on track 1, and the lone one.
    EXPECT_EQ(c.keypoints_disposed, 2 + 2 + 1);

    // Every keypoint of that frame now has a newer match: only empty frames go.
    tframe* empty = add_frame();
    EXPECT_EQ(frame_count(), 5);
    // The empty frame at the head has shifted the indices: 2 now means pts[2], whose two keypoints
    // are matched in pts[3].
    store->remove_unmatched_tracks(store->get_nth_frame_it(2));
    EXPECT_EQ(frame_count(), 4);
    EXPECT_NE(store->get_nth_frame(0), empty);
    EXPECT_EQ(track_count(), 2);

    // At the end of the frames it only removes empty frames.
    add_frame();
    store->remove_unmatched_tracks(store->get_nth_frame_it(10));
    EXPECT_EQ(frame_count(), 4);
    EXPECT_EQ(track_count(), 2);
}

TEST_F(store_fixture, dispose_only_keypoint_then_remove_empty_frames)
{
    tframe* f0 = add_frame();
    add_point(f0, 5, 5);
    tframe* f1 = add_frame();
    tkeypoint* k = add_point(f1, 5, 5);
    tframe* f2 = add_frame();
    add_point(f2, 5, 5);
    // Disposing the only keypoint of f1 leaves the frame in the list, empty, until
    // remove_empty_frames joins f2 to f0.
    k->dispose();
    store->remove_empty_frames();
    EXPECT_EQ(frame_count(), 2);
    EXPECT_EQ(store->get_nth_frame(0), f2);
    EXPECT_EQ(store->get_nth_frame(1), f0);
    EXPECT_EQ(f2->frames.next, f0);
    EXPECT_EQ(f0->frames.prev, f2);
}

TEST_F(store_fixture, destruction_releases_everything)
{
    grow(5, 6);
    // These two have no track, so the store can reach them only through their frames' grids.
    add_point(store->get_nth_frame(0), 60, 60);
    add_point(store->get_nth_frame(3), 60, 60);
    delete store;
    // The fixture's destructor deletes this pointer again, which does nothing on null.
    store = 0;
    EXPECT_EQ(c.keypoints_disposed, c.keypoints_made);
    EXPECT_EQ(c.frames_destroyed, c.frames_made);
    EXPECT_EQ(c.tracks_destroyed, c.tracks_made);
    EXPECT_EQ(c.tracks_made, 6);
}

TEST_F(store_fixture, has_point_in_is_strict)
{
    tframe* f = add_frame();
    add_point(f, 20, 20);
    // The keypoint is exactly 3 away: 3 is below 3.5 but not below 3.0.
    EXPECT_TRUE(f->has_point_in(20, 23, 3.5f));
    EXPECT_FALSE(f->has_point_in(20, 23, 3.0f));
}

TEST(tkeypoint, copy_is_unplaced)
{
    // Declared first so that it is destroyed last, after the two stack keypoints below. It owns f
    // and k, but not the copies, which are in no frame.
    tracks store;
    struct frame : tframe {
        frame() : tframe(64, 64, 4) {}
    };
    tframe* f = new frame();
    f->append_to(store);
    tkeypoint* k = new tkeypoint();
    k->set(f, 3, 4);
    tkeypoint copy(*k);
    EXPECT_EQ(copy.u, 3);
    EXPECT_EQ(copy.v, 4);
    EXPECT_EQ(copy.frame, nullptr);
    tkeypoint assigned;
    assigned = *k;
    EXPECT_EQ(assigned.frame, nullptr);
    EXPECT_EQ(assigned.v, 4);
}

using trackDeathTest = store_fixture;

// GoogleTest runs suites whose names end in DeathTest before the others.
TEST_F(trackDeathTest, preconditions)
{
    // In this style the child process runs the test again from its start up to the failing
    // statement. The parent's store is untouched, so each check builds on the state set up here.
    // The patterns quote the assertions letter for letter, spacing included, so rewording a
    // condition in the store breaks them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto pts = grow(2, 1);
    tkeypoint* lone = add_point(store->get_nth_frame(0), 50, 50);
    EXPECT_DEATH(store->set_match(pts[0][0], lone), "morvane/tracks.cpp:[0-9]+: Assertion `prev->matches.next == 0' failed");
    tkeypoint* older = add_point(store->get_nth_frame(1), 50, 50);
    EXPECT_DEATH(store->set_match(older, pts[1][0]), "Assertion `next->matches.prev == 0' failed");
    // This clears the match of pts[0][0] but leaves it on a track of length 1. With no older match
    // on it, the next call gets past the matches check and fails on the track.
    store->unset_match(pts[1][0]);
    EXPECT_DEATH(store->set_match(older, pts[0][0]), "Assertion `next->track==0' failed");
    EXPECT_DEATH(store->unset_match(lone), "Assertion `k->matches.prev != 0' failed");
    // Caught only because a second frame gives this one a neighbour: a frame alone in the store
    // has both links null and would pass the assertion.
    EXPECT_DEATH(store->get_nth_frame(0)->append_to(*store), "Assertion `frames.next ==0 && frames.prev==0' failed");
}

}
