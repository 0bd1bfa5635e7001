#include "morvane/kpttracker.h"

#include "morvane/descfile.h"
#include "morvane/handles.h"
#include "morvane/testing/repeatable_tree.h"
#include "morvane/testing/sample_data.h"
#include "morvane/testing/temp_files.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

cv::Mat grey_sample(const char* name)
{
    cv::Mat im = morvane_test::grey_sample_image(name);
    EXPECT_FALSE(im.empty()) << name;
    return im;
}

std::vector<cv::Mat> movie_frames(const char* name, int n, bool halve = false)
{
    std::vector<cv::Mat> out = morvane_test::grey_movie_frames(name, n, halve);
    EXPECT_EQ((int)out.size(), n) << name;
    return out;
}

using morvane_test::temp_path;

std::vector<pyr_keypoint*> keypoints_of(tframe* f)
{
    std::vector<pyr_keypoint*> out;
    for (bucket2d<tkeypoint>::iterator it = f->points.begin(); !it.end(); ++it)
        out.push_back(static_cast<pyr_keypoint*>(it.elem()));
    return out;
}

pyr_frame* frame_at(kpt_tracker& t, int n)
{
    return static_cast<pyr_frame*>(t.get_nth_frame(n));
}

// What the programs do after every frame (without the 512-frame limit).
void clean_up(kpt_tracker& t)
{
    t.remove_unmatched_tracks(t.get_nth_frame_it(2));
}

// A keypoint placed by hand at a level-0 position.
pyr_keypoint* place(kpt_tracker& t, pyr_frame* f, float u, float v)
{
    pyr_keypoint* k = t.recycler.get_new();
    k->set(f, u, v, 0, t.patch_size);
    return k;
}

// Everything matching and scoring leave in a store, frame by frame in grid order.
typedef std::tuple<float, float, uint32_t, uint32_t, float, float, float, int, int> kpt_record;

std::vector<kpt_record> store_contents(kpt_tracker& t)
{
    std::vector<kpt_record> out;
    for (tracks::frame_iterator it(&t); !it.end(); ++it) {
        for (pyr_keypoint* k : keypoints_of(it.frame)) {
            const tkeypoint* o = k->matches.prev;
            pyr_track* tr = static_cast<pyr_track*>(k->track);
            out.emplace_back(k->u, k->v, k->id, k->cid, k->cid ? k->cid_score : 0.0f, o ? o->u : -1.0f,
                             o ? o->v : -1.0f, tr ? tr->length : 0, tr ? tr->nb_lk : 0);
        }
        out.emplace_back(-1.0f, -1.0f, 0, 0, 0.0f, 0.0f, 0.0f, -1, -1);  // end of frame
    }
    return out;
}

// Crops of one big image moving by (dx, dy) per frame, so that a point at
// level-0 position p in frame 0 is at p - i (dx, dy) in frame i.
std::vector<cv::Mat> moving_crops(int n, int dx, int dy, cv::Size size)
{
    cv::Mat big = grey_sample("building.jpg");
    std::vector<cv::Mat> out;
    for (int i = 0; i < n; ++i)
        out.push_back(big(cv::Rect(40 + i * dx, 40 + i * dy, size.width, size.height)).clone());
    return out;
}

}

// ---- keypoint types ----

TEST(pyr_keypoint, patch_is_a_view_inside_and_a_clamped_copy_at_the_border)
{
    cv::Mat im = grey_sample("graf1.png");
    kpt_tracker t(im.cols, im.rows, 3, 10);
    pyr_frame* f = t.add_frame(im);
    const cv::Mat& level0 = f->pyr->images[0];

    pyr_keypoint* inside = place(t, f, 50.0f, 40.0f);
    EXPECT_EQ(inside->data, nullptr);
    EXPECT_EQ(inside->patch.data, level0.ptr(32) + 42);
    EXPECT_EQ(inside->patch.rows, 17);
    EXPECT_EQ(inside->patch.cols, 17);

    pyr_keypoint* border = place(t, f, 3.2f, 40.7f);
    ASSERT_NE(border->data, nullptr);
    EXPECT_EQ(border->patch.data, border->data);
    EXPECT_EQ(border->patch.step, 20);
    EXPECT_EQ(border->patch.rows, 17);
    for (int r = 0; r < 17; ++r) {
        const unsigned char* src = level0.ptr(32 + r);  // rows int(40.7 + i), i = -8 .. 8
        for (int c = 0; c < 17; ++c)
            ASSERT_EQ(border->patch.at<unsigned char>(r, c), src[std::max(0, int(3.2f + c - 8))]) << r << "," << c;
    }

    // Copies: a view is shared, own pixels are copied.
    pyr_keypoint view_copy(*inside);
    EXPECT_EQ(view_copy.patch.data, inside->patch.data);
    EXPECT_EQ(view_copy.frame, nullptr);
    EXPECT_EQ(view_copy.stdev, inside->stdev);
    pyr_keypoint own_copy(*border);
    ASSERT_NE(own_copy.data, nullptr);
    EXPECT_NE(own_copy.data, border->data);
    EXPECT_EQ(cv::norm(own_copy.patch.mat(), border->patch.mat(), cv::NORM_INF), 0);
    EXPECT_EQ(own_copy.descriptor.total, border->descriptor.total);

    // Assignment reuses the own buffer, and frees it for a view.
    pyr_keypoint target(own_copy);
    unsigned char* buffer = target.data;
    target = *border;
    EXPECT_EQ(target.data, buffer);
    target = *inside;
    EXPECT_EQ(target.data, nullptr);
    EXPECT_EQ(target.patch.data, inside->patch.data);
}

TEST(pyr_keypoint, flat_patches_have_no_descriptor_and_no_nan)
{
    for (int grey : {0, 1, 77, 128, 200, 254, 255}) {
        cv::Mat im(60, 60, CV_8UC1, cv::Scalar(grey));
        kpt_tracker t(im.cols, im.rows, 3, 10);
        pyr_frame* f = t.add_frame(im);
        pyr_keypoint* k = place(t, f, 30.3f, 30.6f);
        k->id = 5;
        EXPECT_FALSE(k->prepare_patch(t.patch_size));
        EXPECT_EQ(k->stdev, 0.0f) << grey;
        EXPECT_EQ(k->mean, float(grey));
        EXPECT_EQ(k->id, 0u);
        EXPECT_EQ(k->cid, 0u);
        EXPECT_EQ(k->descriptor.total, 0u);
    }
    // One pixel apart: the root of the summed squared deviations.
    cv::Mat im(60, 60, CV_8UC1, cv::Scalar(100));
    im.at<unsigned char>(30, 30) = 117;
    kpt_tracker t(im.cols, im.rows, 3, 10);
    pyr_keypoint* k = place(t, t.add_frame(im), 30.0f, 30.0f);
    EXPECT_NEAR(k->stdev, std::sqrt(17.0 * 17.0 * 288.0 / 289.0), 0.05);  // in single precision
}

TEST(pyr_keypoint, set_at_a_level_beyond_the_pyramid)
{
    cv::Mat im = grey_sample("graf1.png");
    kpt_tracker t(im.cols, im.rows, 3, 10);
    pyr_frame* f = t.add_frame(im);
    pyr_keypoint* k = t.recycler.get_new();
    k->set(f, 10.0f, 7.5f, 5, t.patch_size);
    EXPECT_EQ(k->scale, 2);
    EXPECT_EQ(k->u, 320.0f);
    EXPECT_EQ(k->v, 240.0f);
    EXPECT_EQ(k->level_pos.u, 10.0f);
    EXPECT_EQ(k->level_pos.v, 7.5f);
    EXPECT_EQ(k->score, 0.0f);
    EXPECT_EQ(k->node, nullptr);

    // Disposing a keypoint in no frame deletes it (the leak check sees it).
    pyr_keypoint* loose = t.recycler.get_new();
    loose->dispose();
}

TEST(pyr_track, words_without_clusters_leave_the_query_empty)
{
    cv::Mat im = grey_sample("graf1.png");
    kpt_tracker t(im.cols, im.rows, 3, 10);
    pyr_frame* a = t.add_frame(im);
    pyr_frame* b = t.add_frame(im);
    pyr_keypoint* ka = place(t, a, 100, 100);
    pyr_keypoint* kb = place(t, b, 100, 100);
    ka->id = 4;
    kb->id = 0;
    ka->cid = kb->cid = 9;
    t.set_match(ka, kb);
    pyr_track* tr = static_cast<pyr_track*>(kb->track);
    EXPECT_EQ(tr->length, 2);
    EXPECT_EQ(tr->query.collection, nullptr);
    EXPECT_EQ(tr->query.words.total, 0u);
    EXPECT_EQ(kb->cid, 0u);
    EXPECT_EQ(ka->cid, 9u);  // a word without clusters keeps the cid prepare_patch gave
    t.unset_match(kb);
    EXPECT_EQ(tr->length, 1);
}

// ---- loading ----

namespace {

// A small vocabulary built from the tracker's own keypoints on real images,
// and clusters gathered from its tracks over a real movie.
struct vocabulary {
    std::string tree_file, cluster_file;
    size_t descriptors = 0;
    size_t clusters = 0;
};

vocabulary* shared_vocabulary()
{
    static vocabulary* v = 0;
    if (v)
        return v;
    v = new vocabulary;
    v->tree_file = temp_path("tree.bin");
    v->cluster_file = temp_path("clusters.bin");
    std::string desc_file = temp_path("desc.dat");
    {
        morvane::file_ptr out(std::fopen(desc_file.c_str(), "wb"));
        for (const char* name : {"graf1.png", "box_in_scene.png", "fruits.jpg", "building.jpg", "baboon.jpg"}) {
            cv::Mat im = grey_sample(name);
            kpt_tracker t(im.cols, im.rows, 3, 10);
            for (pyr_keypoint* k : keypoints_of(t.process_frame(im)))
                v->descriptors += morvane::write_descriptor(out.get(), k->descriptor, -1);
        }
        EXPECT_TRUE(morvane::close_file(out));
    }
    testing::internal::CaptureStdout();
    std::unique_ptr<kmean_tree::node_t> tree(morvane_test::build_repeatable_tree(desc_file.c_str(), 4, 20, 0));
    testing::internal::GetCapturedStdout();
    std::remove(desc_file.c_str());
    EXPECT_TRUE(tree && tree->save(v->tree_file.c_str()));

    // One cluster per track of at least 4 words.
    std::vector<cv::Mat> frames = movie_frames("tree.avi", 30);
    kpt_tracker t(frames[0].cols, frames[0].rows, 3, 10);
    EXPECT_TRUE(t.load_tree(v->tree_file.c_str()));
    id_cluster_collection c(id_cluster_collection::QUERY_NORMALIZE);
    for (size_t i = 0; i < frames.size(); ++i) {
        t.process_frame(frames[i]);
        tracks::frame_iterator old = t.get_nth_frame_it(2);
        if (old.end())
            continue;
        // Tracks that end in the frame about to be cleaned up.
        for (pyr_keypoint* k : keypoints_of(old.frame)) {
            if (k->matches.next || !k->track_is_longer(4))
                continue;
            id_cluster* cl = new id_cluster();
            for (tkeypoint* p = k; p; p = p->matches.prev)
                if (static_cast<pyr_keypoint*>(p)->id)
                    cl->add(static_cast<pyr_keypoint*>(p)->id, 1);
            if (cl->total)
                c.add_cluster(cl);
            else
                delete cl;
        }
        clean_up(t);
    }
    v->clusters = c.clusters.size();
    EXPECT_GT(v->clusters, 20u);
    EXPECT_TRUE(c.save(v->cluster_file.c_str()));
    return v;
}

typedef std::vector<std::vector<kpt_record>> store_history;

void load(kpt_tracker& t, const vocabulary* voc)
{
    ASSERT_TRUE(t.load_tree(voc->tree_file.c_str()));
    ASSERT_TRUE(t.load_clusters(voc->cluster_file.c_str()));
}

}

TEST(kpt_tracker_loading, tree_gives_words_and_clusters_give_cluster_ids)
{
    vocabulary* voc = shared_vocabulary();
    std::vector<cv::Mat> frames = movie_frames("tree.avi", 6);
    kpt_tracker t(frames[0].cols, frames[0].rows, 3, 10);
    load(t, voc);
    ASSERT_NE(t.id_clusters, nullptr);
    EXPECT_EQ(t.id_clusters->rules, id_cluster_collection::QUERY_NORMALIZE);
    int with_cid = 0, linked = 0;
    for (const cv::Mat& im : frames) {
        pyr_frame* f = t.process_frame(im);
        for (pyr_keypoint* k : keypoints_of(f)) {
            if (!k->node) {
                // Made by the flow after the words were given: no word.
                ASSERT_NE(k->track, nullptr);
                EXPECT_GT(static_cast<pyr_track*>(k->track)->nb_lk, 0);
                EXPECT_EQ(k->id, 0u);
                continue;
            }
            kmean_tree::node_t* leaf = 0;
            ASSERT_EQ(k->id, t.tree->get_id(&k->descriptor.norm_patch[0][0], &leaf, 0));
            EXPECT_EQ(k->node, leaf);
            linked += k->matches.prev != 0;
            with_cid += k->cid != 0;
            // Nothing changed its track after it joined in this frame: its
            // cluster id is what the track's query ranks first now.
            if (k->track) {
                incremental_query& q = static_cast<pyr_track*>(k->track)->query;
                incremental_query::iterator best = q.sort_results_min_ratio(0.98f);
                ASSERT_EQ(k->cid, best == q.end() ? 0u : best->cluster->id);
                if (k->cid) {
                    EXPECT_EQ(k->cid_score, best->score);
                }
            }
        }
        clean_up(t);
    }
    EXPECT_GT(linked, 500);
    EXPECT_GT(with_cid, 100);

    // Without a tree every word stays 0.
    kpt_tracker bare(frames[0].cols, frames[0].rows, 3, 10);
    for (pyr_keypoint* k : keypoints_of(bare.process_frame(frames[0])))
        EXPECT_EQ(k->id, 0u);
}

TEST(kpt_tracker_loading, failures_are_reported_and_leave_no_collection)
{
    kpt_tracker t(320, 240, 3, 10);
    std::string missing = temp_path("missing.bin");

    testing::internal::CaptureStderr();
    EXPECT_FALSE(t.load_clusters(missing.c_str()));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(missing + ": failed to load id clusters.\n"), std::string::npos) << err;
    EXPECT_EQ(t.id_clusters, nullptr);

    testing::internal::CaptureStdout();
    EXPECT_FALSE(t.load_tree(missing.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), missing + ": failed to load tree.\n");
    EXPECT_FALSE(t.load_from_db(missing.c_str()));  // cannot be opened read-only

    // A database without tree tables: the tree fails, the clusters are not tried.
    std::string db_path = temp_path("empty.db");
    sqlite3* raw = 0;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &raw), SQLITE_OK);
    morvane::sqlite_db db(raw);
    ASSERT_EQ(sqlite3_exec(db.get(), "create table other (x integer);", 0, 0, 0), SQLITE_OK);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(t.load_from_db(db.get()));
    std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Failed to load tree from database.\n"), std::string::npos) << out;
    EXPECT_EQ(t.tree, nullptr);

    // With a tree but no clusters table, id_clusters stays null.
    vocabulary* voc = shared_vocabulary();
    std::unique_ptr<kmean_tree::node_t> tree(kmean_tree::load(voc->tree_file.c_str()));
    ASSERT_TRUE(tree && tree->save_to_database(db.get()));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(t.load_from_db(db.get()));
    testing::internal::GetCapturedStderr();
    EXPECT_NE(t.tree, nullptr);
    EXPECT_EQ(t.id_clusters, nullptr);

    // Both tables: the file form of load_from_db reads them read-only.
    id_cluster_collection c(id_cluster_collection::QUERY_NORMALIZE);
    ASSERT_TRUE(c.load(voc->cluster_file.c_str()));
    ASSERT_TRUE(c.save(db.get()));
    db.reset();
    EXPECT_TRUE(t.load_from_db(db_path.c_str()));
    ASSERT_NE(t.id_clusters, nullptr);
    EXPECT_EQ(t.id_clusters->clusters.size(), voc->clusters);
    EXPECT_EQ(t.tree->count_leafs(), tree->count_leafs());
    std::remove(db_path.c_str());
}

// ---- frame processing ----

TEST(kpt_tracker, direct_and_pipelined_calls_return_their_frames)
{
    std::vector<cv::Mat> frames = movie_frames("vtest.avi", 2, true);
    kpt_tracker t(frames[0].cols, frames[0].rows, 3, 10);
    pyr_frame* a = t.process_frame(frames[0]);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(t.frame_list, a);
    EXPECT_EQ(a->tracker, &t);
    for (pyr_keypoint* k : keypoints_of(a))
        EXPECT_EQ(k->track, nullptr);
    pyr_frame* b = t.process_frame(frames[1]);
    int linked = 0;
    for (pyr_keypoint* k : keypoints_of(b))
        linked += k->matches.prev && k->matches.prev->frame == a;
    EXPECT_GT(linked, b->points.size() / 2);

    kpt_tracker p(frames[0].cols, frames[0].rows, 3, 10);
    EXPECT_EQ(p.process_frame_pipeline(cv::Mat()), nullptr);  // nothing held, nothing made
    EXPECT_EQ(p.frame_list, nullptr);
    EXPECT_EQ(p.process_frame_pipeline(frames[0]), nullptr);
    EXPECT_EQ(p.frame_list, nullptr);
    pyr_frame* pa = p.process_frame_pipeline(frames[1]);
    ASSERT_NE(pa, nullptr);
    EXPECT_EQ(p.frame_list, pa);
    EXPECT_EQ(pa->points.size(), a->points.size());
    pyr_frame* pb = p.process_frame_pipeline(cv::Mat());
    ASSERT_NE(pb, nullptr);
    EXPECT_EQ(p.frame_list, pb);
    EXPECT_EQ(pb->frames.next, pa);
    EXPECT_EQ(p.pipeline_stage, nullptr);
    EXPECT_EQ(p.process_frame_pipeline(cv::Mat()), nullptr);

    // A tracker destroyed while holding a frame disposes of it (the leak check sees it).
    kpt_tracker held(frames[0].cols, frames[0].rows, 3, 10);
    held.process_frame_pipeline(frames[0]);
    held.process_frame_pipeline(frames[1]);
    EXPECT_NE(held.pipeline_stage, nullptr);
}

TEST(kpt_tracker, refuses_images_it_cannot_take)
{
    kpt_tracker t(64, 48, 3, 10);
    struct bad_image {
        cv::Mat image;
        const char* message;
    } cases[] = {
        {cv::Mat(48, 65, CV_8UC1, cv::Scalar(9)), "kpt_tracker: image of 65x48 pixels, the tracker works on 64x48; ignored.\n"},
        {cv::Mat(48, 64, CV_8UC3, cv::Scalar(9)), "kpt_tracker: not an 8-bit grey image; ignored.\n"},
        {cv::Mat(16, 64, CV_8UC1, cv::Scalar(9)), "kpt_tracker: image of 64x16 pixels is smaller than 17x17; ignored.\n"},
    };
    for (bad_image& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(t.process_frame(c.image), nullptr);
        EXPECT_EQ(t.add_frame(c.image), nullptr);
        EXPECT_EQ(t.process_frame_pipeline(c.image), nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, std::string(c.message) + c.message + c.message);
        EXPECT_EQ(t.frame_list, nullptr);
        EXPECT_EQ(t.pipeline_stage, nullptr);
    }
    // A tracker for 16-pixel images takes none.
    kpt_tracker tiny(16, 16, 1, 10);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tiny.process_frame(cv::Mat(16, 16, CV_8UC1, cv::Scalar(3))), nullptr);
    testing::internal::GetCapturedStderr();

    // The smallest image the grid holds goes through.
    kpt_tracker small(17, 17, 3, 10);
    EXPECT_NE(small.process_frame(grey_sample("graf1.png")(cv::Rect(100, 100, 17, 17)).clone()), nullptr);

    // After set_size, images of the new size are taken and old pyramids are not reused.
    kpt_tracker resized(64, 48, 3, 10);
    cv::Mat im = grey_sample("graf1.png");
    for (int i = 0; i < 4; ++i)
        ASSERT_NE(resized.add_frame(im(cv::Rect(0, 0, 64, 48)).clone()), nullptr);
    resized.set_size(80, 60, 2);
    pyr_frame* f = resized.add_frame(im(cv::Rect(0, 0, 80, 60)).clone());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->pyr->nbLev, 2);
    EXPECT_EQ(f->pyr->images[1].cols, 40);
    resized.detect_keypoints(f);
}

TEST(kpt_tracker, pyramids_pass_from_the_fourth_frame_to_the_new_one)
{
    std::vector<cv::Mat> frames = movie_frames("tree.avi", 9);
    kpt_tracker t(frames[0].cols, frames[0].rows, 3, 10);
    std::vector<pyr_frame*> made;
    std::set<const unsigned char*> level_buffers;
    for (int i = 0; i < 4; ++i) {
        made.push_back(t.process_frame(frames[i]));
        for (int l = 1; l < 3; ++l)
            level_buffers.insert(made.back()->pyr->images[l].data);
    }
    PyrImage* first = made[0]->pyr.get();
    made.push_back(t.process_frame(frames[4]));
    EXPECT_EQ(made[0]->pyr, nullptr);
    EXPECT_EQ(made[4]->pyr.get(), first);
    EXPECT_EQ(first->images[0].data, frames[4].data);  // the image itself, not a copy
    for (int i = 1; i < 5; ++i)
        EXPECT_NE(made[i]->pyr, nullptr);

    // From now on no level buffer is allocated: they go round.
    for (int i = 5; i < 9; ++i) {
        pyr_frame* f = t.process_frame(frames[i]);
        for (int l = 1; l < 3; ++l)
            EXPECT_TRUE(level_buffers.count(f->pyr->images[l].data)) << i << " level " << l;
        int with_pyramid = 0;
        for (tracks::frame_iterator it(&t); !it.end(); ++it)
            with_pyramid += static_cast<pyr_frame*>(it.frame)->pyr != nullptr;
        EXPECT_EQ(with_pyramid, 4);
    }
}

TEST(kpt_tracker, keypoints_have_contrast_and_black_frames_are_bridged)
{
    std::vector<cv::Mat> frames = movie_frames("vtest.avi", 4);
    kpt_tracker t(frames[0].cols, frames[0].rows, 3, 10);
    for (int i = 0; i < 3; ++i) {
        pyr_frame* f = t.process_frame(frames[i]);
        EXPECT_LE(t.nb_detected, 800);
        EXPECT_GT(f->points.size(), 300);
        EXPECT_LE(f->points.size(), t.nb_detected);
        for (pyr_keypoint* k : keypoints_of(f)) {
            ASSERT_GE(k->stdev, 100.0f);
            ASSERT_GT(k->descriptor.total, 0u);
        }
        clean_up(t);
    }
    pyr_frame* before = frame_at(t, 0);
    pyr_frame* black = t.process_frame(cv::Mat(frames[0].size(), CV_8UC1, cv::Scalar(0)));
    EXPECT_EQ(black->points.size(), 0);
    EXPECT_EQ(frame_at(t, 0), black);
    clean_up(t);
    EXPECT_EQ(frame_at(t, 0), before);
    pyr_frame* after = t.process_frame(frames[3]);
    int bridged = 0;
    for (pyr_keypoint* k : keypoints_of(after))
        bridged += k->matches.prev && k->matches.prev->frame == before;
    EXPECT_GT(bridged, after->points.size() / 2);
}

// ---- the pipelined call against the direct one ----

namespace {

store_history run_direct(const std::vector<cv::Mat>& frames, const vocabulary* voc)
{
    kpt_tracker t(frames[0].cols, frames[0].rows, 3, 10);
    load(t, voc);
    store_history states;
    for (const cv::Mat& im : frames) {
        t.process_frame(im);
        clean_up(t);
        states.push_back(store_contents(t));
    }
    return states;
}

store_history run_pipelined(const std::vector<cv::Mat>& frames, const vocabulary* voc)
{
    kpt_tracker t(frames[0].cols, frames[0].rows, 3, 10);
    load(t, voc);
    store_history states;
    for (size_t i = 0; i <= frames.size(); ++i) {
        pyr_frame* f = t.process_frame_pipeline(i < frames.size() ? frames[i] : cv::Mat());
        if (!f)
            continue;
        // Pyramids: the four newest frames of the store and the one held
        // back, which the flush appends as the fifth.
        int with_pyramid = 0, frames_in_store = 0;
        for (tracks::frame_iterator it(&t); !it.end(); ++it, ++frames_in_store)
            with_pyramid += static_cast<pyr_frame*>(it.frame)->pyr != nullptr;
        EXPECT_EQ(with_pyramid, std::min(frames_in_store, t.pipeline_stage ? 4 : 5));
        EXPECT_TRUE(!t.pipeline_stage || t.pipeline_stage->pyr);
        clean_up(t);
        states.push_back(store_contents(t));
    }
    return states;
}

}

TEST(kpt_tracker_pipeline, gives_what_the_direct_call_gives)
{
    vocabulary* voc = shared_vocabulary();
    std::vector<cv::Mat> frames = movie_frames("vtest.avi", 10, true);
    store_history direct = run_direct(frames, voc);
    ASSERT_EQ(direct.size(), frames.size());
    size_t linked = 0, with_cid = 0;
    for (const kpt_record& r : direct.back()) {
        linked += std::get<5>(r) >= 0;
        with_cid += std::get<3>(r) != 0;
    }
    EXPECT_GT(linked, 1000u);
    EXPECT_GT(with_cid, 100u);

    // Inside the stages the loops are shared among the call's threads; the
    // store must come out the same whatever their number.
    const int all = omp_get_max_threads();
    for (int threads : {1, 2, 4, all}) {
        omp_set_num_threads(threads);
        for (int run = 0; run < (threads == 1 ? 1 : 4); ++run)
            ASSERT_TRUE(run_pipelined(frames, voc) == direct) << threads << " threads, run " << run;
    }
    omp_set_num_threads(all);
}

namespace {

// Every allocation of cv::Mat on pages of its own, so that a test can make
// an image unreadable.
class page_allocator : public cv::MatAllocator {
public:
    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data0, size_t* step, cv::AccessFlag,
                           cv::UMatUsageFlags) const override
    {
        size_t total = CV_ELEM_SIZE(type);
        for (int i = dims - 1; i >= 0; i--) {
            if (step) {
                if (data0 && step[i] != cv::Mat::AUTO_STEP)
                    total = step[i];
                else
                    step[i] = total;
            }
            total *= sizes[i];
        }
        cv::UMatData* u = new cv::UMatData(this);
        u->size = total;
        if (data0) {
            u->data = u->origdata = static_cast<uchar*>(data0);
            u->flags |= cv::UMatData::USER_ALLOCATED;
        } else {
            void* p = mmap(0, rounded(total), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            CV_Assert(p != MAP_FAILED);
            u->data = u->origdata = static_cast<uchar*>(p);
        }
        return u;
    }
    bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != 0; }
    void deallocate(cv::UMatData* u) const override
    {
        if (!u)
            return;
        if (!(u->flags & cv::UMatData::USER_ALLOCATED))
            munmap(u->origdata, rounded(u->size));
        delete u;
    }

    static size_t rounded(size_t n)
    {
        size_t page = size_t(sysconf(_SC_PAGESIZE));
        return (std::max<size_t>(n, 1) + page - 1) / page * page;
    }
    static void protect(const cv::Mat& m, int prot)
    {
        ASSERT_EQ(mprotect(m.u->origdata, rounded(m.u->size), prot), 0);
    }
};

}

TEST(kpt_tracker_pipeline, stages_touch_disjoint_data)
{
    // Stage 2 runs on the frame held back while the new frame's pyramid is
    // unreadable; stage 1 runs while the store is recorded before and after.
    // The stages are the ones the pipelined call runs at the same time.
    static page_allocator pages;  // outlives every Mat it made
    cv::MatAllocator* usual = cv::Mat::getDefaultAllocator();
    cv::Mat::setDefaultAllocator(&pages);
    {
        vocabulary* voc = shared_vocabulary();
        std::vector<cv::Mat> frames = movie_frames("tree.avi", 12);
        store_history direct = run_direct(frames, voc);
        kpt_tracker t(frames[0].cols, frames[0].rows, 3, 10);
        load(t, voc);
        store_history states;
        pyr_frame* held = 0;
        for (size_t i = 0; i <= frames.size(); ++i) {
            pyr_frame* fresh = i < frames.size() ? t.create_frame(frames[i].clone()) : 0;
            if (fresh) {
                std::vector<kpt_record> before = store_contents(t);
                // Nor does stage 1 read the pyramids stage 2 works on.
                std::vector<const cv::Mat*> theirs;
                for (tracks::frame_iterator it(&t); !it.end(); ++it)
                    if (static_cast<pyr_frame*>(it.frame)->pyr)
                        for (const cv::Mat& level : static_cast<pyr_frame*>(it.frame)->pyr->images)
                            theirs.push_back(&level);
                if (held)
                    for (const cv::Mat& level : held->pyr->images)
                        theirs.push_back(&level);
                for (const cv::Mat* level : theirs)
                    page_allocator::protect(*level, PROT_NONE);
                t.prepare_frame(fresh);
                for (const cv::Mat* level : theirs)
                    page_allocator::protect(*level, PROT_READ | PROT_WRITE);
                ASSERT_EQ(store_contents(t), before);
                ASSERT_EQ(fresh->frames.next, nullptr);
                ASSERT_EQ(fresh->frames.prev, nullptr);
                ASSERT_GT(fresh->points.size(), 0);
            }
            if (held) {
                if (fresh)
                    for (const cv::Mat& level : fresh->pyr->images)
                        page_allocator::protect(level, PROT_NONE);
                t.finish_frame(held);
                if (fresh)
                    for (const cv::Mat& level : fresh->pyr->images)
                        page_allocator::protect(level, PROT_READ | PROT_WRITE);
                clean_up(t);
                states.push_back(store_contents(t));
            }
            held = fresh;
        }
        EXPECT_TRUE(states == direct);
    }
    cv::Mat::setDefaultAllocator(usual);
}

// ---- frame-to-frame matching ----

namespace {

// Two appended frames of the same real image, with no keypoints.
struct frame_pair {
    cv::Mat image = grey_sample("building.jpg")(cv::Rect(0, 0, 320, 240)).clone();
    kpt_tracker t{image.cols, image.rows, 3, 10};
    pyr_frame* lf = t.add_frame(image);
    pyr_frame* f = t.add_frame(image);
};

}

TEST(track_ncclk, a_contested_candidate_goes_to_neither_claimant)
{
    frame_pair p;
    pyr_keypoint* first = place(p.t, p.lf, 100, 100);
    pyr_keypoint* second = place(p.t, p.lf, 120, 100);
    pyr_keypoint* c = place(p.t, p.f, 110, 100);
    for (pyr_keypoint* k : {first, second, c})
        k->id = 7;  // same word: 0.95 whatever the pixels
    p.t.track_ncclk(p.f, p.lf);
    EXPECT_EQ(first->matches.next, nullptr);
    EXPECT_EQ(second->matches.next, nullptr);
    EXPECT_EQ(c->matches.prev, nullptr);
    EXPECT_EQ(c->track, nullptr);
    ASSERT_NE(first->track, nullptr);  // the last keypoint left keeps the track
    EXPECT_EQ(first->track->length, 1);

    // A third claimant, later in grid order, takes the released candidate.
    pyr_keypoint* third = place(p.t, p.lf, 115, 120);
    third->id = 7;
    p.t.track_ncclk(p.f, p.lf);
    EXPECT_EQ(c->matches.prev, third);
    EXPECT_EQ(first->matches.next, nullptr);
}

TEST(track_ncclk, a_released_candidate_ends_with_the_cluster_of_the_track_that_keeps_it)
{
    // In one pass: first takes c, second releases it, third takes it. The
    // tracks of first and third rank different clusters once c joins.
    cv::Mat image = grey_sample("building.jpg")(cv::Rect(0, 0, 320, 240)).clone();
    kpt_tracker t(image.cols, image.rows, 3, 10);
    id_cluster_collection* clusters = new id_cluster_collection(id_cluster_collection::QUERY_NORMALIZE);
    id_cluster* a = new id_cluster();
    a->add(1, 5);
    a->add(7, 1);
    id_cluster* b = new id_cluster();
    b->add(2, 5);
    b->add(7, 1);
    clusters->add_cluster(a);
    clusters->add_cluster(b);
    t.id_clusters.reset(clusters);
    pyr_frame* older = t.add_frame(image);
    pyr_frame* lf = t.add_frame(image);
    pyr_frame* f = t.add_frame(image);
    pyr_keypoint* first = place(t, lf, 100, 100);
    pyr_keypoint* second = place(t, lf, 120, 100);
    pyr_keypoint* third = place(t, lf, 115, 120);
    pyr_keypoint* c = place(t, f, 110, 100);
    for (pyr_keypoint* k : {first, second, third, c})
        k->id = 7;
    pyr_keypoint* before_first = place(t, older, 100, 100);
    pyr_keypoint* before_third = place(t, older, 115, 120);
    before_first->id = 1;
    before_third->id = 2;
    t.set_match(before_first, first);
    t.set_match(before_third, third);
    ASSERT_EQ(first->cid, a->id);
    ASSERT_EQ(third->cid, b->id);

    t.track_ncclk(f, lf);
    EXPECT_EQ(first->matches.next, nullptr);
    EXPECT_EQ(second->matches.next, nullptr);
    ASSERT_EQ(c->matches.prev, third);
    EXPECT_EQ(c->cid, b->id);
    EXPECT_EQ(static_cast<pyr_track*>(first->track)->query.words.get_freq(7), 1u);
    EXPECT_EQ(static_cast<pyr_track*>(third->track)->query.words.get_freq(7), 2u);
}

TEST(track_ncclk, same_word_stops_the_scan_and_flat_patches_never_match)
{
    frame_pair p;
    pyr_keypoint* k = place(p.t, p.lf, 150, 100);
    pyr_keypoint* word = place(p.t, p.f, 140, 100);    // earlier bucket: scanned first
    pyr_keypoint* pixels = place(p.t, p.f, 150, 100);  // the very same patch
    k->id = word->id = 3;
    EXPECT_GT(cmp_ncc(k, pixels), 0.99f);
    EXPECT_EQ(cmp_ncc(k, word), 0.95f);
    ncc_calls = 0;
    EXPECT_EQ(p.t.best_match(k, p.f->points.search(k->u, k->v, 10.0f)), word);
    EXPECT_EQ(ncc_calls, 1);
    p.t.track_ncclk(p.f, p.lf);
    EXPECT_EQ(k->matches.next, word);

    // Below 1, a spread counts as none, even for the same word.
    frame_pair q;
    pyr_keypoint* a = place(q.t, q.lf, 150, 100);
    pyr_keypoint* b = place(q.t, q.f, 150, 100);
    a->id = b->id = 3;
    a->stdev = 0.99f;
    EXPECT_EQ(cmp_ncc(a, b), 0.0f);
    q.t.track_ncclk(q.f, q.lf);
    EXPECT_EQ(a->matches.next, nullptr);
}

TEST(track_ncclk, threshold_is_exclusive)
{
    frame_pair p;
    pyr_keypoint* k = place(p.t, p.lf, 150, 100);
    pyr_keypoint* c = place(p.t, p.f, 150, 100);
    int32_t sum = 0;
    for (int r = 0; r < 17; ++r)
        for (int x = 0; x < 17; ++x)
            sum += (k->patch.at<unsigned char>(r, x) - int(k->mean)) * (c->patch.at<unsigned char>(r, x) - int(c->mean));
    for (float target : {0.88f, 0.8801f}) {
        // The spread of c for which the correlation rounds to the target exactly.
        c->stdev = float(sum) / (k->stdev * target);
        for (int i = 0; i < 1000 && cmp_ncc(k, c) != target; ++i)
            c->stdev = std::nextafter(c->stdev, cmp_ncc(k, c) > target ? 1e30f : 0.0f);
        ASSERT_EQ(cmp_ncc(k, c), target);
        pyr_keypoint* m = p.t.best_match(k, p.f->points.search(k->u, k->v, 10.0f));
        EXPECT_EQ(m, target > 0.88f ? c : nullptr) << target;
    }
    EXPECT_EQ(p.t.best_match(k, bucket2d<tkeypoint>::iterator()), nullptr);
}

namespace {

// Tracks over frames moving by (-2, -1) per frame, their keypoints at the
// true positions, placed frame by frame while each frame keeps its pyramid;
// the frame after the last one is appended with no keypoints.
struct track_spec {
    float u, v;  // in the last frame
    int length;
};

struct moving_tracks {
    std::vector<cv::Mat> images;
    kpt_tracker t;
    pyr_frame* lf = 0;
    std::vector<pyr_keypoint*> newest;  // one per track, in the last frame

    moving_tracks(int nb_frames, const std::vector<track_spec>& specs)
        : images(moving_crops(nb_frames + 1, 2, 1, cv::Size(640, 480))), t(640, 480, 3, 10),
          newest(specs.size(), nullptr)
    {
        for (int i = 0; i < nb_frames; ++i) {
            lf = t.add_frame(images[i]);
            const int back = nb_frames - 1 - i;
            for (size_t s = 0; s < specs.size(); ++s) {
                if (back >= specs[s].length)
                    continue;
                pyr_keypoint* k = place(t, lf, specs[s].u + 2 * back, specs[s].v + back);
                if (newest[s])
                    t.set_match(newest[s], k);
                newest[s] = k;
            }
        }
    }
    pyr_frame* next_frame() { return t.add_frame(images.back()); }
};

pyr_track* track_of(pyr_keypoint* k)
{
    return static_cast<pyr_track*>(k->track);
}

}

TEST(track_ncclk, flow_follows_long_tracks_only)
{
    moving_tracks m(6, {{100, 100, 3}, {300, 100, 4}, {100, 300, 6}, {300, 300, 6}, {500, 400, 2}, {450, 400, 5},
                        {200, 200, 5}});
    pyr_keypoint *three = m.newest[0], *four = m.newest[1], *six_tired = m.newest[2], *six_fresh = m.newest[3];
    pyr_keypoint *other = m.newest[4], *blocked = m.newest[5], *joins = m.newest[6];
    track_of(six_tired)->nb_lk = 3;  // more than 5 / 2
    track_of(six_fresh)->nb_lk = 2;
    // A keypoint where blocked's flow ends, already matched to another
    // track's keypoint and without contrast for the correlation pass.
    pyr_frame* f = m.next_frame();
    pyr_keypoint* taken = place(m.t, f, 448.3f, 399.6f);
    m.t.set_match(other, taken);
    taken->stdev = 0.5f;
    // A free keypoint where joins's flow ends, which correlation cannot
    // take: the flow links it as it is, without making a new one.
    pyr_keypoint* free_one = place(m.t, f, 198.6f, 199.3f);
    free_one->stdev = 0.5f;

    m.t.track_ncclk(f, m.lf);
    EXPECT_EQ(joins->matches.next, free_one);
    EXPECT_EQ(track_of(joins)->nb_lk, 1);
    EXPECT_EQ(three->matches.next, nullptr);
    EXPECT_EQ(six_tired->matches.next, nullptr);
    EXPECT_EQ(blocked->matches.next, nullptr);
    EXPECT_EQ(taken->matches.prev, other);
    for (pyr_keypoint* k : {four, six_fresh}) {
        pyr_keypoint* n = static_cast<pyr_keypoint*>(k->matches.next);
        ASSERT_NE(n, nullptr);
        EXPECT_NEAR(n->u, k->u - 2, 0.1);
        EXPECT_NEAR(n->v, k->v - 1, 0.1);
        EXPECT_EQ(n->id, 0u);
        EXPECT_EQ(n->score, k->score);
        EXPECT_GT(cmp_ncc(k, n), 0.88f);
    }
    EXPECT_EQ(track_of(four)->nb_lk, 1);
    EXPECT_EQ(track_of(six_fresh)->nb_lk, 3);
    EXPECT_EQ(f->points.size(), 4);  // taken, free_one and the two new keypoints
}

TEST(track_ncclk, a_keypoint_made_by_the_flow_is_found_by_the_points_after_it)
{
    // Two tracks a pixel apart whose flows end a pixel apart, where no
    // keypoint is: the first in grid order makes one, the second finds it
    // taken and adds nothing.
    moving_tracks m(5, {{300, 200, 5}, {301, 200, 5}});
    pyr_frame* f = m.next_frame();
    m.t.track_ncclk(f, m.lf);
    std::vector<pyr_keypoint*> order = keypoints_of(m.lf);
    ASSERT_EQ(order.size(), 2u);
    ASSERT_EQ(f->points.size(), 1);
    pyr_keypoint* made = keypoints_of(f)[0];
    EXPECT_EQ(made->matches.prev, order[0]);
    EXPECT_EQ(order[1]->matches.next, nullptr);
    EXPECT_EQ(track_of(order[0])->nb_lk, 1);
    EXPECT_EQ(track_of(order[1])->nb_lk, 0);
    EXPECT_EQ(ncc_calls, 1);
}

TEST(track_ncclk, flow_takes_at_most_512_keypoints_in_grid_order)
{
    std::vector<track_spec> grid;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 30; ++x)
            grid.push_back({30.0f + x * 20, 40.0f + y * 20, 4});
    moving_tracks m(4, grid);
    ASSERT_EQ(m.lf->points.size(), 600);
    pyr_frame* f = m.next_frame();
    m.t.track_ncclk(f, m.lf);
    std::vector<pyr_keypoint*> order = keypoints_of(m.lf);
    int followed = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        if (i >= 512) {
            EXPECT_EQ(order[i]->matches.next, nullptr) << i;
        }
        followed += order[i]->matches.next != nullptr;
    }
    // One correlation per point the flow followed: every one of the 512 on a
    // clean shift; flat ones then fail the threshold.
    EXPECT_EQ(ncc_calls, 512);
    EXPECT_GT(followed, 350);
    EXPECT_EQ(f->points.size(), followed);
}

TEST(kpt_tracker, real_movie_is_tracked)
{
    // A still camera: the background tracks, the walkers come and go.
    std::vector<cv::Mat> frames = movie_frames("vtest.avi", 100, true);
    kpt_tracker t(frames[0].cols, frames[0].rows, 3, 10);
    double matched = 0, kept = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        pyr_frame* f = t.process_frame(frames[i]);
        if (i > 0) {
            pyr_frame* lf = frame_at(t, 1);
            for (pyr_keypoint* k : keypoints_of(lf))
                matched += k->matches.next != nullptr;
            kept += lf->points.size();
        }
        (void)f;
        clean_up(t);
    }
    std::vector<int> lengths;
    for (ttrack* tr = t.track_list; tr; tr = tr->tracks_link.next)
        lengths.push_back(tr->length);
    std::sort(lengths.begin(), lengths.end());
    ASSERT_FALSE(lengths.empty());
    int median = lengths[lengths.size() / 2];
    std::printf("vtest.avi, %zu frames: %.1f%% of a frame's keypoints matched in the next, "
                "median track length %d over %zu live tracks\n",
                frames.size(), 100 * matched / kept, median, lengths.size());
    EXPECT_GT(matched / kept, 0.7);
    EXPECT_GT(median, 20);
}
