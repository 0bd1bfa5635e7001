// The object tracker's core without a window, stepped on real frames beside
// the program's tick made by hand with the library (the pipelined call, the
// store's clean-up, the add of the h key): the same frames come back with
// the same keypoints, tracks and finds, and it prints what the program prints.
#include "appcore/object_tracker_core.h"

#include "appcore/object_add.h"
#include "appcore/track_store.h"
#include "morvane/testing/sample_data.h"
#include "morvane/testing/temp_files.h"
#include "morvane/testing/visual_db.h"
#include "videosource/bmpvideosource.h"
#include "videosource/testing/video_files.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using morvane_test::TempDir;

const int nb_frames = 30;
// The step after which the current view is added, as the h key would.
const int add_after = 8;

// What a frame that came back holds.
struct frame_result {
    unsigned keypoints = 0;
    std::vector<int> track_lengths;  // of its keypoints' tracks, in grid order
    std::vector<std::string> finds;  // object, support and transform of each instance

    bool operator==(const frame_result& o) const
    {
        return keypoints == o.keypoints && track_lengths == o.track_lengths && finds == o.finds;
    }
};

frame_result result_of(vobj_frame* f)
{
    frame_result r;
    r.keypoints = unsigned(f->points.size());
    for (bucket2d<tkeypoint>::iterator it = f->points.begin(); !it.end(); ++it)
        r.track_lengths.push_back(it.elem()->track ? it.elem()->track->length : 0);
    for (vobj_instance& inst : f->instances) {
        std::ostringstream s;
        s << inst.object->get_comment() << " " << inst.support;
        for (int i = 0; i < 9; ++i)
            s << " " << inst.matrix[i / 3][i % 3];
        r.finds.push_back(s.str());
    }
    return r;
}

// A run starts as a new process would: the C library's generators unseeded.
void fresh_generators()
{
    std::srand(1);
    srand48(0x1234ABCD);
}

// The program's tick by hand: each frame's grey picture through the
// pipelined call, the store trimmed, the h key's add after add_after frames
// and, at the end, the frame held back taken out; what it printed in *out.
std::vector<frame_result> by_hand(const std::vector<cv::Mat>& frames, const TempDir& dir, std::string* out)
{
    fresh_generators();
    visual_database db(morvane_test::db_rules);
    const std::string path = dir.path("by_hand.db");
    EXPECT_TRUE(db.open(path.c_str()));
    vobj_tracker tracker(frames[0].cols, frames[0].rows, 4, 16, &db, true, nullptr, nullptr, nullptr);
    EXPECT_TRUE(tracker.load_tree(dir.path("words.tree").c_str()));
    EXPECT_TRUE(tracker.load_clusters(dir.path("words.clusters").c_str()));
    std::vector<frame_result> results;
    testing::internal::CaptureStdout();
    for (size_t i = 0; i <= frames.size(); ++i) {
        cv::Mat grey;
        if (i < frames.size())
            cv::cvtColor(frames[i], grey, cv::COLOR_BGR2GRAY);
        vobj_frame* f = tracker.process_frame_pipeline(std::move(grey));
        trim_track_store(&tracker);
        if (f)
            results.push_back(result_of(static_cast<vobj_frame*>(tracker.get_nth_frame(0))));
        if (i + 1 == add_after) {
            EXPECT_TRUE(add_view_as_object(db, tracker, static_cast<pyr_frame*>(tracker.get_nth_frame(0)),
                                           "Interactive, homography checking", 1, path.c_str(), "words.tree",
                                           default_object_views()));
        }
    }
    *out = testing::internal::GetCapturedStdout();
    return results;
}

TEST(object_tracker_core, a_step_gives_what_the_programs_tick_gives)
{
    TempDir dir;
    const std::vector<cv::Mat> frames = morvane_test::movie_frames("vtest.avi", nb_frames, cv::Size(384, 288));
    morvane_test::write_sequence(dir, frames);
    morvane_test::recognition_files(dir);
    std::string printed_by_hand;
    const std::vector<frame_result> expected = by_hand(frames, dir, &printed_by_hand);
    ASSERT_EQ(expected.size(), frames.size());

    fresh_generators();
    std::string pattern = dir.path("frame%03d.png");
    const std::string tree = dir.path("words.tree"), clusters = dir.path("words.clusters"),
                      db = dir.path("core.db");
    testing::internal::CaptureStdout();
    BmpVideoSource* source = new BmpVideoSource(&pattern[0], 0, -1);
    ASSERT_TRUE(source->initialize());
    object_tracker_core core(source);
    core.tree_file = tree.c_str();
    core.clusters_file = clusters.c_str();
    core.database_file = db.c_str();
    core.createTracker();
    const std::string start = testing::internal::GetCapturedStdout();
    EXPECT_EQ(start, "Video source: 384x288, working with 4 levels.\nLoading object db...done.\n" + tree +
                         ": tree has " + std::to_string(core.tracker->tree->count_leafs()) + " leafs.\n" + clusters +
                         ": clusters loaded.\nReady. Press F1 for help.\n");

    std::vector<frame_result> results;
    fps_table by_keypoints;
    int adds = 0;
    core.on_object_added = [&] { ++adds; };
    core.key_record_frames = true;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 2 * nb_frames; ++i) {
        const frame_step s = core.step();
        if (s.processed) {
            ASSERT_NE(s.frame, nullptr) << i;
            EXPECT_EQ(s.frame, core.newest_frame());
            // Shown in grey, as the frame's own level 0; recorded once it came back.
            EXPECT_EQ(s.image, &s.frame->pyr->images[0]);
            EXPECT_TRUE(s.record);
            results.push_back(result_of(core.newest_frame()));
            add_fps_stat(by_keypoints, s.ms, s.frame->points.size());
        } else {
            // The first step: the first frame goes in, none comes back.
            EXPECT_EQ(i, 0);
            EXPECT_FALSE(s.record);
        }
        EXPECT_EQ(s.fetched, !s.ended) << i;
        if (int(results.size()) + 1 == add_after && s.processed) {
            EXPECT_EQ(core.add_current_frame_to_db("Interactive, homography checking", 1), viewer_core::ADDED);
        }
        if (s.ended)
            break;
    }
    // The add's lines and the learning's, as the program prints them.
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, printed_by_hand);
    EXPECT_NE(printed.find("Adding object Interactive, homography checking\n"), std::string::npos);
    EXPECT_EQ(adds, 1);
    ASSERT_EQ(results.size(), expected.size());
    int found = 0;
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_TRUE(results[i] == expected[i]) << "frame " << i;
        found += !results[i].finds.empty();
    }
    EXPECT_GT(found, 10);

    // The summary: a line per bucket of the keypoints of the frames that came back.
    testing::internal::CaptureStdout();
    core.summary();
    const std::string summary = testing::internal::GetCapturedStdout();
    std::ostringstream buckets;
    buckets << "FPS vs number of features:\n";
    for (const auto& b : by_keypoints)
        buckets << b.first * 20 << ".." << b.first * 20 + 19 << ": " << core.fps_stats.at(b.first).first
                << " ms (count=" << b.second.second << ")\n";
    EXPECT_EQ(summary, buckets.str() + "\n");
}

}
