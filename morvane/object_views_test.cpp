#include "morvane/object_views.h"

#include "morvane/testing/planar_sequence.h"
#include "morvane/testing/temp_files.h"
#include "morvane/testing/visual_db.h"
#include "morvane/vobj_tracker.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <memory>
#include <string>
#include <vector>

using namespace morvane_test;

namespace {

const cv::Size frame_size(planar_sequence::width, planar_sequence::height);
const cv::Size texture_size(planar_sequence::texture_width, planar_sequence::texture_height);
const double focal = 300;

// The tree must be loaded before the clusters are made, as their number is taken from its leaves.
// The tracker is given vdb as a plain pointer, so the caller keeps the database alive for longer.
std::unique_ptr<vobj_tracker> object_tracker(visual_database* vdb)
{
    std::unique_ptr<vobj_tracker> t(new vobj_tracker(frame_size.width, frame_size.height, 3, 16, vdb, true));
    EXPECT_TRUE(t->load_tree(vocabulary_file().c_str()));
    t->id_clusters.reset(word_clusters(unsigned(t->tree->count_leafs())));
    return t;
}

vobj_frame* step(vobj_tracker& t, const cv::Mat& image)
{
    vobj_frame* f = t.process_frame(image);
    t.remove_unmatched_tracks(t.get_nth_frame_it(2));
    t.remove_empty_frames();
    return f;
}

// The instance's matrix starts from the stored frame, truth from the texture. Multiplying found by
// the frontal camera's map lets both start from the texture's corners, and the largest of the four
// corner distances, in pixels, is returned.
float corner_error(const cv::Matx33d& truth, const vobj_instance& inst)
{
    std::vector<cv::Point2f> corners = {cv::Point2f(0, 0), cv::Point2f(float(texture_size.width), 0),
                                        cv::Point2f(float(texture_size.width), float(texture_size.height)),
                                        cv::Point2f(0, float(texture_size.height))},
                             a, b;
    cv::Matx33d found;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            found(r, c) = inst.matrix[r][c];
    const cv::Matx33d frontal = camera_view(texture_size, frame_size, focal, 0, 0, 1);
    cv::perspectiveTransform(corners, a, cv::Mat(truth));
    cv::perspectiveTransform(corners, b, cv::Mat(found * frontal));
    float worst = 0;
    for (size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, float(cv::norm(a[i] - b[i])));
    return worst;
}

}

TEST(object_views, an_object_stored_with_its_rendered_views_is_found_far_off_its_axis)
{
    // A texture added from the front, then shown as a still camera far off
    // its axis or between two octaves of the pyramid: few of its own
    // keypoints come back with their words there, those of its rendered
    // views do. Pairs by cluster id only: the pairs by patch likeness of a
    // first search find it from its view alone too.
    const planar_sequence seq("graf1.png", 1, 1);
    ASSERT_FALSE(seq.texture.empty());
    const cv::Mat frontal =
        render_over_grey(seq.texture, camera_view(texture_size, frame_size, focal, 0, 0, 1), frame_size);
    const struct {
        const char* what;
        double tilt, scale;
    } views[] = {{"tilt 60", 60, 1}, {"scale 0.6", 0, 0.6}};
    for (const auto& v : views) {
        const cv::Matx33d truth = camera_view(texture_size, frame_size, focal, 0, v.tilt, v.scale);
        const cv::Mat shown = render_over_grey(seq.texture, truth, frame_size);
        int found[2] = {0, 0};
        for (bool with_views : {false, true}) {
            SCOPED_TRACE(std::string(v.what) + (with_views ? ", with rendered views" : ", view alone"));
            std::unique_ptr<visual_database> vdb = opened(temp_path("views.db"));
            std::unique_ptr<vobj_tracker> t = object_tracker(vdb.get());
            t->patch_pairs = false;
            visual_object* o = vdb->create_object("graf", 1);
            ASSERT_TRUE(o);
            cv::RNG rng(5);
            // What the tracker prints for its finds.
            testing::internal::CaptureStdout();
            vobj_frame* f = 0;
            for (int i = 0; i < 3; ++i)
                f = step(*t, with_noise(frontal, rng));
            const std::vector<pyr_keypoint> more =
                with_views ? object_view_keypoints(t.get(), f, default_object_views(), object_view_budget)
                           : std::vector<pyr_keypoint>();
            EXPECT_EQ(o->add_frame(f, more), 0);
            vdb->add_to_index(o);
            for (int i = 0; i < 10; ++i) {
                f = step(*t, with_noise(shown, rng));
                for (const vobj_instance& inst : f->instances) {
                    const float e = corner_error(truth, inst);
                    EXPECT_LE(e, 10.0f) << "frame " << i;
                    found[with_views] += e <= 10.0f;
                }
            }
            testing::internal::GetCapturedStdout();
        }
        EXPECT_GE(found[1], 7) << v.what;
        EXPECT_LE(found[0], 2) << v.what;
    }
}

TEST(object_views, rendered_keypoints_lie_inside_the_image_and_add_no_copies)
{
    // A real view, textured up to its border: rendered views smear the
    // border into what lies beyond it, where nothing may be taken.
    std::unique_ptr<kpt_tracker> t = view_tracker(true);
    t->process_frame(view_of("graf1.png"));
    pyr_frame* f = t->process_frame(view_of("graf1.png", 1, 0));
    // Kept as pointers: comparing them at the end shows that the same keypoint objects are still
    // in f.
    const std::vector<pyr_keypoint*> own = keypoints_of(f);
    auto frames_in_store = [&t] {
        int n = 0;
        for (tracks::frame_iterator it(t.get()); !it.end(); ++it)
            ++n;
        return n;
    };
    const int frames_before = frames_in_store();

    // The cast gives the list one type, which the enum beside an int would not. With 40 points
    // over five views the first share is only 8, so the cap is put to use.
    for (int budget : {int(object_view_budget), 40}) {
        SCOPED_TRACE(budget);
        const std::vector<pyr_keypoint> r = object_view_keypoints(t.get(), f, default_object_views(), budget);
        ASSERT_FALSE(r.empty());
        EXPECT_LE(r.size(), size_t(budget));
        for (size_t i = 0; i < r.size(); ++i) {
            const pyr_keypoint& k = r[i];
            // Unplaced copies under the cluster id of their word, which
            // with one cluster per word is the word.
            EXPECT_FALSE(k.frame);
            EXPECT_FALSE(k.patch.data);
            EXPECT_NE(k.cid, 0u);
            EXPECT_EQ(k.cid, k.id);
            // A patch reaches at least 12 px each way, and undoing a shrink only widens it, so a
            // centre cannot lie closer to an edge; view_width - 13 is the last column, view_width
            // - 1, less 12.
            EXPECT_GE(k.u, 12.0f);
            EXPECT_GE(k.v, 12.0f);
            EXPECT_LE(k.u, float(view_width - 13));
            EXPECT_LE(k.v, float(view_height - 13));
            // Nowhere the view or another rendered view already has that id.
            for (const pyr_keypoint* o : own)
                EXPECT_FALSE(o->cid == k.cid && o->dist(k) <= 2.0f) << i;
            for (size_t j = 0; j < i; ++j)
                EXPECT_FALSE(r[j].cid == k.cid && r[j].dist(k) <= 2.0f) << i << " " << j;
        }
    }
    // The tracker's store is as it was: the views were frames of their own.
    EXPECT_EQ(frames_in_store(), frames_before);
    EXPECT_EQ(t->get_nth_frame(0), f);
    EXPECT_EQ(keypoints_of(f), own);

    // No tree is loaded into this tracker, so the early return is taken.
    kpt_tracker bare(view_width, view_height, 3, 10);
    EXPECT_TRUE(object_view_keypoints(&bare, bare.process_frame(view_of("graf1.png")), default_object_views(),
                                      object_view_budget)
                    .empty());
}
