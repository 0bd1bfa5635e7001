#include "morvane/vobj_tracker.h"

#include "morvane/object_views.h"

#include "morvane/descfile.h"
#include "morvane/testing/planar_sequence.h"
#include "morvane/testing/repeatable_tree.h"
#include "morvane/testing/sample_data.h"
#include "morvane/testing/temp_files.h"
#include "morvane/testing/visual_db.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <cstring>
#include <cmath>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

using namespace morvane_test;
using morvane_test::planar_sequence;

namespace {

const int frames_in_sequence = 60;
const int added_at = 5;

// A vocabulary of the textures' own descriptors, fine enough that a visual
// word rarely stands for more than one point of an object; the coarse one
// has 16 words, so that every word pairs many points, as a vocabulary made
// from other images does.
const std::string& texture_vocabulary(bool coarse = false)
{
    static std::string paths[2];
    std::string& path = paths[coarse];
    if (!path.empty())
        return path;
    const std::string records = temp_path("textures.desc");
    {
        morvane::file_ptr out(std::fopen(records.c_str(), "wb"));
        for (const char* name : {"graf1.png", "building.jpg", "box.png", "fruits.jpg"}) {
            const planar_sequence seq(name, 8, 9);
            kpt_tracker t(planar_sequence::width, planar_sequence::height, 3, 16);
            for (const cv::Mat& im : seq.frames)
                for (pyr_keypoint* k : keypoints_of(t.process_frame(im.clone())))
                    morvane::write_descriptor(out.get(), k->descriptor, -1);
        }
        EXPECT_TRUE(morvane::close_file(out));
    }
    testing::internal::CaptureStdout();
    std::unique_ptr<kmean_tree::node_t> tree(morvane_test::build_repeatable_tree(records.c_str(), coarse ? 2 : 6, 5, 0));
    testing::internal::GetCapturedStdout();
    std::remove(records.c_str());
    path = temp_path(coarse ? "coarse.tree" : "textures.tree");
    EXPECT_TRUE(tree && tree->save(path.c_str()));
    return path;
}

std::unique_ptr<vobj_tracker> object_tracker(visual_database* vdb, bool coarse = false)
{
    std::unique_ptr<vobj_tracker> t(
        new vobj_tracker(planar_sequence::width, planar_sequence::height, 3, 16, vdb, true));
    EXPECT_TRUE(t->load_tree(texture_vocabulary(coarse).c_str()));
    t->id_clusters.reset(word_clusters(unsigned(t->tree->count_leafs())));
    return t;
}

visual_object* add_object(visual_database& vdb, const char* name, pyr_frame* f)
{
    visual_object* o = vdb.create_object(name, 1);
    EXPECT_TRUE(o);
    EXPECT_EQ(o->add_frame(f), 0);
    vdb.add_to_index(o);
    return o;
}

// Runs the pipelined call over the sequence, as the application does,
// flushing the last frame; each returned frame goes to seen with its index.
void run(vobj_tracker& t, const planar_sequence& seq, int first, int last,
         const std::function<void(int, vobj_frame*)>& seen)
{
    for (int i = first; i <= last + 1; ++i) {
        vobj_frame* f = t.process_frame_pipeline(i <= last ? seq.frames[i].clone() : cv::Mat());
        if (f)
            seen(i - 1, f);
        t.remove_unmatched_tracks(t.get_nth_frame_it(2));
        t.remove_empty_frames();
    }
}

// The largest distance between the object's corners mapped by the instance
// and where the sequence put them.
float corner_error(const planar_sequence& seq, vobj_instance* inst, int t)
{
    std::vector<cv::Point2f> model = seq.corners(added_at), mapped;
    cv::Mat H;
    inst->get_transform().convertTo(H, CV_64F);
    cv::perspectiveTransform(model, mapped, H);
    std::vector<cv::Point2f> truth = seq.corners(t);
    float worst = 0;
    for (size_t i = 0; i < truth.size(); ++i)
        worst = std::max(worst, float(cv::norm(mapped[i] - truth[i])));
    return worst;
}

// Pairs the frame inherits along tracks from the previous frame's labels.
int tracked_pairs(vobj_frame* f, visual_object* o)
{
    int n = 0;
    for (bucket2d<tkeypoint>::iterator it = f->points.begin(); !it.end(); ++it) {
        vobj_keypoint* q = static_cast<vobj_keypoint*>(it.elem())->prev_match_vobj();
        n += q && q->vobj == o && q->obj_kpt;
    }
    return n;
}

// What the tracker writes to standard output, kept apart from the test's own report.
struct cout_capture {
    std::ostringstream text;
    std::streambuf* old;
    cout_capture() : old(std::cout.rdbuf(text.rdbuf())) {}
    ~cout_capture() { std::cout.rdbuf(old); }
    std::string str() const { return text.str(); }
};

int64_t keypoint_rows(sqlite3* db, const visual_object* o)
{
    return count(db, "select count(*) from Keypoints where obj_id=" + std::to_string(o->get_id()));
}

}

TEST(vobj_tracker, follows_a_planar_texture_added_as_an_object)
{
    const planar_sequence seq("graf1.png", frames_in_sequence, 1);
    ASSERT_EQ(int(seq.frames.size()), frames_in_sequence);
    for (bool learn : {false, true}) {
        SCOPED_TRACE(learn ? "learning" : "not learning");
        const std::string path = temp_path(learn ? "learn.db" : "still.db");
        std::unique_ptr<visual_database> vdb = opened(path);
        std::unique_ptr<vobj_tracker> t = object_tracker(vdb.get());
        t->learn = learn;
        visual_object* o = 0;
        int first_found = -1, changes = 0, stored = 0, placed = 0, within_2px = 0;
        std::unique_ptr<cout_capture> capture(new cout_capture);
        run(*t, seq, 0, frames_in_sequence - 1, [&](int i, vobj_frame* f) {
            if (i < added_at) {
                EXPECT_TRUE(f->instances.empty()) << i;
            } else if (i == added_at) {
                o = add_object(*vdb, "graf1", f);
                stored = o->nb_points();
                changes = sqlite3_total_changes(vdb->get_sqlite3_db());
            } else {
                vobj_instance* inst = f->find_instance(o);
                // Without learning the inliers, counted one to one, dwindle
                // from 100 to under 20 by frame 54, too few to fix the
                // object's corners: the last frames may lose the object.
                if (!learn && i > 50 && !inst)
                    return;
                ASSERT_TRUE(inst) << "frame " << i;
                EXPECT_EQ(f->instances.size(), 1u) << i;
                // One label per stored keypoint, as many as the support
                // (learning labels more after the check).
                std::set<const db_keypoint*> matched;
                int labelled = 0;
                for (bucket2d<tkeypoint>::iterator it = f->points.begin(); !it.end(); ++it) {
                    vobj_keypoint* k = static_cast<vobj_keypoint*>(it.elem());
                    if (k->vobj == o) {
                        ++labelled;
                        matched.insert(k->obj_kpt);
                    }
                }
                EXPECT_EQ(int(matched.size()), labelled) << i;
                if (!learn) {
                    EXPECT_EQ(labelled, inst->support) << i;
                }
                // The inliers' frame positions lie about 0.7 px (rms) from
                // where the object puts their stored points at first and
                // 1.7 px at 0.6 times the stored size, without bias; the fit
                // over inliers inside the object carries that to its corners.
                // Without learning, past frame 44 the corners stray by up to
                // 10 px while the object stays found and tracked.
                if (i <= 44 || learn) {
                    const float e = corner_error(seq, inst, i);
                    EXPECT_LT(e, 3.5f) << "frame " << i;
                    ++placed;
                    within_2px += e < 2.0f;
                }
                if (first_found >= 0) {
                    EXPECT_GT(tracked_pairs(f, o), 9) << "frame " << i << " is not tracked";
                }
                else
                    first_found = i;
            }
        });
        const std::string out = capture->str();
        capture.reset();
        EXPECT_EQ(first_found, added_at + 1);
        // A frame now and then lands a little beyond 2 px (up to 2.7 px
        // without learning, where the inliers dwindle).
        EXPECT_GE(within_2px * 20, placed * 17) << within_2px << " of " << placed << " frames within 2 px";
        EXPECT_NE(out.find("Matched "), std::string::npos);
        ASSERT_TRUE(o);
        sqlite3* db = vdb->get_sqlite3_db();
        if (!learn) {
            EXPECT_EQ(sqlite3_total_changes(db), changes);
            EXPECT_EQ(o->nb_points(), stored);
            EXPECT_EQ(out.find("Adding keypoint at "), std::string::npos);
            continue;
        }
        EXPECT_GT(o->nb_points(), stored);
        EXPECT_EQ(keypoint_rows(db, o), o->nb_points());
        const int learned = o->nb_points();
        t.reset();
        vdb.reset();
        std::unique_ptr<visual_database> again = opened(path);
        ASSERT_EQ(again->clusters.size(), 1u);
        EXPECT_EQ(static_cast<visual_object*>(*again->clusters.begin())->nb_points(), learned);
    }
}

TEST(vobj_tracker, an_object_lost_from_view_is_found_in_the_first_frame_it_is_back)
{
    // The texture is added, then another picture fills the view for 10
    // frames, then the view cuts back to the texture, turned and smaller
    // than it was added: that first frame has no tracks, so no cluster ids.
    // The object found lately is a candidate still (the frame query is left
    // out here), and pairs by patch likeness need no track.
    const planar_sequence seq("graf1.png", frames_in_sequence, 1);
    const planar_sequence other("baboon.jpg", 10, 2);
    ASSERT_EQ(int(seq.frames.size()), frames_in_sequence);
    ASSERT_EQ(other.frames.size(), 10u);
    const int back_at = 30;
    const struct {
        bool patch_pairs;
        int recent_frames;
        bool found;
    } cases[] = {{true, 30, true}, {false, 30, false}, {true, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.patch_pairs ? "pairs by likeness" : "pairs by cluster id") + ", recent " +
                     std::to_string(c.recent_frames));
        std::unique_ptr<visual_database> vdb = opened(temp_path("back.db"));
        std::unique_ptr<vobj_tracker> t = object_tracker(vdb.get());
        t->patch_pairs = c.patch_pairs;
        t->recent_frames = c.recent_frames;
        cout_capture capture;
        vobj_frame* f = 0;
        for (int i = 0; i <= added_at; ++i)
            f = t->process_frame(seq.frames[i].clone());
        visual_object* o = add_object(*vdb, "graf1", f);
        for (int i = added_at + 1; i < added_at + 5; ++i)
            EXPECT_TRUE(t->process_frame(seq.frames[i].clone())->find_instance(o)) << i;
        // No candidates from the frame query now: those of the frames before only.
        t->min_score = 1e9f;
        for (const cv::Mat& im : other.frames)
            EXPECT_TRUE(t->process_frame(im.clone())->instances.empty());
        f = t->process_frame(seq.frames[back_at].clone());
        vobj_instance* inst = f->find_instance(o);
        EXPECT_EQ(inst != 0, c.found);
        if (inst) {
            EXPECT_LE(corner_error(seq, inst, back_at), 10.0f);
        }
    }
}

namespace {

// A photo held before a scene that lies farther off: both planes in the
// view added as an object, moving against each other as the camera moves;
// then the photo is taken away, and the scene stays in view.
struct photo_before_scene {
    std::vector<cv::Mat> frames;
    std::vector<bool> photo_shown;

    explicit photo_before_scene(int n, int taken_from)
    {
        // The photo holds most of the view's points.
        cv::Mat photo = grey_sample_image("graf1.png"), scene = grey_sample_image("fruits.jpg");
        cv::resize(photo, photo, cv::Size(220, 165), 0, 0, cv::INTER_AREA);
        cv::resize(scene, scene, cv::Size(480, 360), 0, 0, cv::INTER_AREA);
        cv::RNG rng(4);
        for (int t = 0; t < n; ++t) {
            // Moving on to the end: while both planes stand still no view
            // tells them apart.
            const double a = std::max(0.0, (t - added_at) / 40.0);
            // The photo turns and shrinks; the scene behind slides less and the other way.
            const double s = 1 - 0.25 * a, r = 0.3 * a;
            const double hw = photo.cols / 2.0, hh = photo.rows / 2.0;
            const cv::Matx33d P(s * std::cos(r), -s * std::sin(r), 160 - hw * s * std::cos(r) + hh * s * std::sin(r),
                                s * std::sin(r), s * std::cos(r), 120 - hw * s * std::sin(r) - hh * s * std::cos(r),
                                0, 0, 1);
            const cv::Matx33d S(1, 0, -80 - 40 * a, 0, 1, -60 + 20 * a, 0, 0, 1);
            cv::Mat frame(planar_sequence::height, planar_sequence::width, CV_8UC1, cv::Scalar(128));
            cv::warpPerspective(scene, frame, cv::Mat(S), frame.size(), cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
            photo_shown.push_back(t < taken_from);
            if (photo_shown.back())
                cv::warpPerspective(photo, frame, cv::Mat(P), frame.size(), cv::INTER_LINEAR,
                                    cv::BORDER_TRANSPARENT);
            frames.push_back(with_noise(frame, rng));
        }
    }
};

}

TEST(vobj_tracker, the_scene_behind_an_object_taken_away_is_no_find_of_it)
{
    // Once the camera has moved, the object's finds follow the photo, which
    // most of its points lie on; with the photo gone the scene's points of
    // the added view still agree with one homography, which the object's
    // check would take but for where its finds have lain.
    const int taken_from = 45, n = 75;
    const photo_before_scene seq(n, taken_from);
    ASSERT_EQ(int(seq.frames.size()), n);
    for (bool region : {true, false}) {
        SCOPED_TRACE(region ? "kept to where it was found" : "any plane");
        std::unique_ptr<visual_database> vdb = opened(temp_path(region ? "photo_scene_kept.db" : "photo_scene.db"));
        std::unique_ptr<vobj_tracker> t = object_tracker(vdb.get());
        t->keep_to_found_region = region;
        // The same random draws for both.
        std::srand(1);
        cout_capture capture;
        visual_object* o = 0;
        int held = 0, after = 0;
        for (int i = 0; i < n; ++i) {
            vobj_frame* f = t->process_frame(seq.frames[size_t(i)].clone());
            t->remove_unmatched_tracks(t->get_nth_frame_it(2));
            t->remove_empty_frames();
            if (i == added_at) {
                // As objtracker's h adds it: with the views rendered of it.
                o = vdb->create_object("photo", 1);
                ASSERT_TRUE(o);
                EXPECT_EQ(o->add_frame(f, object_view_keypoints(t.get(), f, default_object_views(), object_view_budget)),
                          0);
                vdb->add_to_index(o);
            } else if (o && i < taken_from) {
                held += f->find_instance(o) != 0;
            } else if (o) {
                after += f->find_instance(o) != 0;
            }
        }
        EXPECT_GE(held, taken_from - added_at - 4);
        if (region) {
            EXPECT_EQ(after, 0);
        } else {
            EXPECT_GT(after, 0);
        }
    }
}

TEST(vobj_tracker, tells_two_objects_apart)
{
    const planar_sequence graf("graf1.png", frames_in_sequence, 2), building("building.jpg", frames_in_sequence, 3);
    const planar_sequence* seqs[2] = {&graf, &building};
    for (int shown = 0; shown < 2; ++shown) {
        SCOPED_TRACE(shown);
        const planar_sequence& other = *seqs[1 - shown];
        std::unique_ptr<visual_database> vdb = opened(temp_path("two.db"));
        visual_object* absent = 0;
        {
            // The other texture's object, added from a tracker of its own.
            std::unique_ptr<vobj_tracker> t = object_tracker(vdb.get());
            t->learn = false;
            cout_capture quiet;
            run(*t, other, 0, added_at, [&](int i, vobj_frame* f) {
                if (i == added_at)
                    absent = add_object(*vdb, "other", f);
            });
        }
        std::unique_ptr<vobj_tracker> t = object_tracker(vdb.get());
        visual_object* o = 0;
        cout_capture quiet;
        run(*t, *seqs[shown], 0, frames_in_sequence - 1, [&](int i, vobj_frame* f) {
            EXPECT_FALSE(f->find_instance(absent)) << "frame " << i;
            if (i == added_at)
                o = add_object(*vdb, "shown", f);
            else if (i > added_at) {
                EXPECT_TRUE(f->find_instance(o)) << "frame " << i;
            }
        });
    }
}

namespace {

// Frames of a sample movie halved and cut to the sequences' size.
std::vector<cv::Mat> movie_frames(const char* name, int n, int first)
{
    std::vector<cv::Mat> frames = morvane_test::grey_movie_frames(name, n, true, first);
    for (cv::Mat& f : frames)
        f = f(cv::Rect((f.cols - planar_sequence::width) / 2, (f.rows - planar_sequence::height) / 2,
                       planar_sequence::width, planar_sequence::height))
                .clone();
    return frames;
}

}

TEST(vobj_tracker, movies_that_never_show_the_object_find_nothing)
{
    // With coarse words a frame keypoint pairs with dozens of stored
    // keypoints: counted per pair, a model that folds the object onto a few
    // frame points would pass.
    const planar_sequence graf("graf1.png", added_at + 1, 1);
    for (bool coarse : {false, true})
        for (const char* movie : {"Megamind.avi", "vtest.avi"}) {
            SCOPED_TRACE(std::string(movie) + (coarse ? ", coarse words" : ""));
            const std::vector<cv::Mat> frames = movie_frames(movie, 120, 0);
            ASSERT_EQ(frames.size(), 120u);
            std::unique_ptr<visual_database> vdb = opened(temp_path("absent.db"));
            std::unique_ptr<vobj_tracker> t = object_tracker(vdb.get(), coarse);
            visual_object* o = 0;
            cout_capture quiet;
            run(*t, graf, 0, added_at, [&](int i, vobj_frame* f) {
                if (i == added_at)
                    o = add_object(*vdb, "graf1", f);
            });
            ASSERT_TRUE(o);
            int found = 0;
            for (size_t i = 0; i <= frames.size(); ++i) {
                vobj_frame* f = t->process_frame_pipeline(i < frames.size() ? frames[i].clone() : cv::Mat());
                if (f && !f->instances.empty() && found++ < 3)
                    ADD_FAILURE() << "frame " << i << ": support " << f->instances[0].support;
                t->remove_unmatched_tracks(t->get_nth_frame_it(2));
                t->remove_empty_frames();
            }
            EXPECT_EQ(found, 0);
        }
}

namespace {

std::vector<float> norms_of(const visual_database& vdb)
{
    std::vector<float> n;
    for (const id_cluster* c : vdb.clusters)
        n.push_back(c->norm);
    return n;
}

typedef std::vector<std::pair<id_cluster*, float>> ranking;

// A query built afresh from the histogram: its scores and its five best.
std::pair<incremental_query::score_map, ranking> fresh_query(visual_database& vdb, const id_cluster& words)
{
    incremental_query q(&vdb);
    q.set(&words);
    ranking r;
    for (incremental_query::iterator it = q.sort_results(5); it != q.end(); ++it)
        r.emplace_back(it->cluster, it->score);
    return {q.scores, r};
}

}

TEST(vobj_tracker, learning_keeps_norms_and_scores_as_a_full_recomputation_gives)
{
    const planar_sequence graf("graf1.png", frames_in_sequence, 5);
    std::unique_ptr<visual_database> vdb = opened(temp_path("norms.db"));
    const id_cluster_collection::query_flags rules = vdb->rules;
    cout_capture quiet;
    for (const char* name : {"building.jpg", "box.png", "fruits.jpg"}) {
        const planar_sequence other(name, added_at + 1, 6);
        std::unique_ptr<vobj_tracker> t = object_tracker(vdb.get());
        t->learn = false;
        run(*t, other, 0, added_at, [&](int i, vobj_frame* f) {
            if (i == added_at)
                add_object(*vdb, name, f);
        });
    }
    std::unique_ptr<vobj_tracker> t = object_tracker(vdb.get());
    visual_object* o = 0;
    std::map<const id_cluster*, std::pair<id_cluster::histogram, float>> last;
    int learning_frames = 0, idf_moved = 0;
    run(*t, graf, 0, frames_in_sequence - 1, [&](int i, vobj_frame* f) {
        if (i == added_at)
            o = add_object(*vdb, "graf1", f);
        if (i <= added_at)
            return;
        SCOPED_TRACE(i);
        const int points = o->nb_points();
        vdb->set_query_rules(rules);
        const std::vector<float> kept = norms_of(*vdb);
        const auto kept_query = fresh_query(*vdb, t->query->words);
        // Other rules and back: every norm computed again from scratch.
        vdb->set_query_rules(id_cluster_collection::QUERY_NORMALIZE);
        vdb->set_query_rules(rules);
        EXPECT_EQ(kept, norms_of(*vdb));
        const auto full_query = fresh_query(*vdb, t->query->words);
        EXPECT_EQ(kept_query.first, full_query.first);
        EXPECT_EQ(kept_query.second, full_query.second);
        EXPECT_FALSE(full_query.second.empty());
        // The norms follow the index, row by row.
        for (const id_cluster* c : vdb->clusters) {
            float norm = 0;
            for (const auto& wc : c->histo) {
                const auto row = vdb->index.find(wc.first);
                ASSERT_NE(row, vdb->index.end());
                EXPECT_EQ(row->second.find(const_cast<id_cluster*>(c))->second, float(wc.second));
                norm += float(wc.second) * logf(float(vdb->clusters.size() / row->second.size()));
            }
            EXPECT_EQ(c->norm, norm);
            auto seen = last.find(c);
            if (c != o && seen != last.end() && seen->second.first == c->histo && seen->second.second != c->norm)
                ++idf_moved;
            last[c] = {c->histo, c->norm};
        }
        learning_frames += points > 0 && t->query->version != uint32_t(vdb->get_version());
    });
    EXPECT_GT(learning_frames, 10);
    // Learning into one object moved the idf, and so the norms, of others.
    EXPECT_GT(idf_moved, 0);
}

TEST(vobj_tracker, visible_objects_leave_memory_and_file_only_when_removed)
{
    const planar_sequence seq("graf1.png", 40, 4);
    const std::string path = temp_path("remove.db");
    std::unique_ptr<visual_database> vdb = opened(path);
    sqlite3* db = vdb->get_sqlite3_db();
    std::unique_ptr<vobj_tracker> t = object_tracker(vdb.get());
    visual_object* o = 0;
    morvane::sqlite_db other = connect(path);
    cout_capture quiet;
    run(*t, seq, 0, 39, [&](int i, vobj_frame* f) {
        if (i == added_at)
            o = add_object(*vdb, "graf1", f);
        if (i > added_at && i < 20) {
            EXPECT_TRUE(f->find_instance(o)) << "frame " << i;
        }
        if (i == 15) {
            // Another connection holds the file: the removal fails and is undone.
            exec(other.get(), "begin exclusive");
            sqlite3_busy_timeout(db, 0);
            t->remove_visible_objects_from_db(f);
            exec(other.get(), "rollback");
            EXPECT_TRUE(f->instances.empty());
            for (pyr_keypoint* k : keypoints_of(f))
                EXPECT_FALSE(static_cast<vobj_keypoint*>(k)->vobj || static_cast<vobj_keypoint*>(k)->obj_kpt);
            EXPECT_EQ(vdb->clusters.count(o), 1u);
            EXPECT_EQ(count(db, "select count(*) from Objects"), 1);
            EXPECT_GT(keypoint_rows(db, o), 0);
        }
        if (i == 20) {
            ASSERT_TRUE(f->find_instance(o));
            t->remove_visible_objects_from_db(f);
            EXPECT_TRUE(vdb->clusters.empty());
            EXPECT_TRUE(vdb->index.empty());
            EXPECT_EQ(count(db, "select count(*) from Objects"), 0);
            EXPECT_EQ(count(db, "select count(*) from Keypoints"), 0);
            EXPECT_EQ(count(db, "select count(*) from images"), 0);
        }
        if (i > 20) {
            EXPECT_TRUE(f->instances.empty()) << "frame " << i;
        }
    });
    EXPECT_EQ(opened(path)->clusters.size(), 0u);
}

// ---- the check at its thresholds, on pairs placed by hand ----

namespace {

// One pair: a stored keypoint at model, a frame keypoint at frame; tracked
// pairs inherit their match from a labelled predecessor, the others meet
// through a visual word of their own.
struct pair_spec {
    point2d model, frame;
    bool tracked;
    uint32_t word = 0;  // 0: a word of its own
    float unlike = 0;   // share of another patch in the frame keypoint's
};

// A patch of its own for each seed, blended with the patch of another.
void ramp(pyr_keypoint& k, uint32_t seed, float unlike = 0)
{
    cv::RNG a(seed), b(seed + 100000);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            k.descriptor.norm_patch[y][x] = (1 - unlike) * a.uniform(0.0f, 1.0f) + unlike * b.uniform(0.0f, 1.0f);
}

// A tracker without id clusters over two frames whose keypoints are linked
// one to one, and an object with one stored keypoint per pair.
struct hand_pairs {
    visual_database vdb;
    vobj_tracker t;
    visual_object* o;
    vobj_frame* f;
    std::vector<vobj_keypoint*> frame_kpts;

    hand_pairs(int flags, const std::vector<pair_spec>& specs)
        : vdb(db_rules), t(planar_sequence::width, planar_sequence::height, 3, 16, &vdb)
    {
        EXPECT_TRUE(vdb.open(":memory:"));
        o = vdb.create_object("pairs", flags);
        const cv::Mat black(planar_sequence::height, planar_sequence::width, CV_8UC1, cv::Scalar(0));
        vobj_frame* older = static_cast<vobj_frame*>(t.add_frame(black.clone()));
        f = static_cast<vobj_frame*>(t.add_frame(black.clone()));
        for (size_t i = 0; i < specs.size(); ++i) {
            const uint32_t word = specs[i].word ? specs[i].word : uint32_t(i + 1);
            // Both sides of a pair share one patch, unless told otherwise.
            db_keypoint d(word, -1);
            d.u = specs[i].model.u;
            d.v = specs[i].model.v;
            ramp(d, uint32_t(i + 1));
            o->add(d);
            visual_object::keypoint_iterator b, e;
            o->find(word, b, e);
            while (std::next(b) != e)
                ++b;  // the one just added
            vobj_keypoint* before = static_cast<vobj_keypoint*>(t.recycler.get_new());
            before->set(older, specs[i].frame.u, specs[i].frame.v);
            vobj_keypoint* k = static_cast<vobj_keypoint*>(t.recycler.get_new());
            k->set(f, specs[i].frame.u, specs[i].frame.v);
            ramp(*k, uint32_t(i + 1), specs[i].unlike);
            if (specs[i].tracked) {
                before->vobj = o;
                before->obj_kpt = const_cast<db_keypoint*>(&*b);
            } else {
                k->id = word;
            }
            t.set_match(before, k);
            frame_kpts.push_back(k);
        }
        vdb.add_to_index(o);
    }

    bool verify(vobj_instance* inst)
    {
        testing::internal::CaptureStdout();
        bool ok = t.verify(f, o, inst);
        testing::internal::GetCapturedStdout();
        return ok;
    }
};

// Model points spread over the frame; i picks a repeatable one.
point2d model_point(int i)
{
    return point2d(float(17 + (i * 37) % 260), float(13 + (i * 53) % 190));
}

// n pairs that agree with a shift of (20, 10).
void add_shifted(std::vector<pair_spec>& s, int n, bool tracked, int from)
{
    for (int i = from; i < from + n; ++i) {
        point2d m = model_point(i);
        s.push_back({m, point2d(m.u + 20, m.v + 10), tracked});
    }
}

// n pairs that agree with nothing.
void add_outliers(std::vector<pair_spec>& s, int n, int from)
{
    for (int i = from; i < from + n; ++i) {
        point2d m = model_point(i);
        s.push_back({m, point2d(float((i * 71) % 290 + 10), float((i * 29) % 210 + 10)), false});
    }
}

}

TEST(vobj_verify, homography_inliers_at_their_thresholds)
{
    struct {
        const char* what;
        int tracked, others, outliers;
        float probe;  // distance of one more untracked pair from the shift; 0 = none
        bool accepted;
        int support;
    } cases[] = {
        // Tracking mode: the estimation sees the 10 tracked pairs and 2 others,
        // the count every pair.
        {"14 in tracking", 10, 4, 20, 0, false, 14},
        {"15 in tracking", 10, 5, 20, 0, true, 15},
        {"distance exactly 6", 10, 4, 20, 6.0f, false, 14},
        {"distance below 6", 10, 4, 20, 5.5f, true, 15},
        // Detection mode: the RANSAC support itself must reach 15.
        {"14 in detection", 9, 5, 10, 0, false, -1},
        {"15 in detection", 9, 6, 10, 0, true, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<pair_spec> s;
        add_shifted(s, c.tracked, true, 0);
        add_outliers(s, c.outliers, 100);
        add_shifted(s, c.others, false, 200);
        if (c.probe > 0) {
            point2d m = model_point(300);
            s.push_back({m, point2d(m.u + 20 + c.probe, m.v + 10), false});
        }
        hand_pairs p(1, s);
        vobj_instance inst;
        inst.support = -1;
        EXPECT_EQ(p.verify(&inst), c.accepted);
        EXPECT_EQ(inst.support, c.support);
        EXPECT_EQ(inst.object, c.accepted ? p.o : nullptr);
        int labelled = 0;
        for (vobj_keypoint* k : p.frame_kpts)
            labelled += k->vobj == p.o;
        EXPECT_EQ(labelled, c.accepted ? c.support : 0);
        if (c.accepted) {
            EXPECT_NEAR(inst.matrix[0][2], 20.0f, 1e-3f);
            EXPECT_NEAR(inst.matrix[1][2], 10.0f, 1e-3f);
            if (c.probe > 0) {
                EXPECT_EQ(p.frame_kpts.back()->vobj, c.probe < 6.0f ? p.o : nullptr);
            }
        }
    }
}

TEST(vobj_verify, a_keypoint_pairs_with_the_two_most_alike_of_its_stored_keypoints)
{
    // Five stored keypoints share word 7; the frame keypoint of each pair
    // carries the pair's own patch, mixed with another by `unlike`:
    // correlation about 1, 0.9, 0.7 and 0.4 with its own stored keypoint,
    // near 0 with the others.
    std::vector<pair_spec> s;
    const float unlike[] = {0, 0.3f, 0.5f, 0.7f, 0};
    for (int i = 0; i < 5; ++i)
        s.push_back({model_point(i), model_point(i), false, 7, unlike[i]});
    hand_pairs p(1, s);
    // The fifth stored keypoint's patch is the first one's: the first frame
    // keypoint finds two alike.
    visual_object::keypoint_iterator b, e;
    p.o->find(7, b, e);
    std::vector<db_keypoint*> stored;
    for (; b != e; ++b)
        stored.push_back(const_cast<db_keypoint*>(&*b));
    ASSERT_EQ(stored.size(), 5u);
    std::memcpy(stored[4]->descriptor.norm_patch, stored[0]->descriptor.norm_patch,
                sizeof(stored[0]->descriptor.norm_patch));
    std::vector<visual_object::correspondence> pairs;
    EXPECT_EQ(p.t.get_correspondences(p.f, p.o, pairs), 0);
    std::map<const pyr_keypoint*, std::vector<std::pair<const db_keypoint*, float>>> of;
    for (const auto& c : pairs)
        of[c.frame_kpt].emplace_back(c.obj_kpt, c.score);
    // Below 0.5 nothing pairs; at most two pairs per keypoint, scored by
    // likeness, the most alike first.
    ASSERT_EQ(of[p.frame_kpts[0]].size(), 2u);
    EXPECT_FLOAT_EQ(of[p.frame_kpts[0]][0].second, 0.1f);
    EXPECT_FLOAT_EQ(of[p.frame_kpts[0]][1].second, 0.1f);
    ASSERT_EQ(of[p.frame_kpts[1]].size(), 1u);
    EXPECT_EQ(of[p.frame_kpts[1]][0].first, stored[1]);
    EXPECT_NEAR(of[p.frame_kpts[1]][0].second, 0.1f * 0.92f, 0.01f);
    ASSERT_EQ(of[p.frame_kpts[2]].size(), 1u);
    EXPECT_EQ(of[p.frame_kpts[2]][0].first, stored[2]);
    EXPECT_EQ(of.count(p.frame_kpts[3]), 0u);
    EXPECT_EQ(of.count(p.frame_kpts[4]), 0u);
}

TEST(vobj_verify, a_first_search_draws_among_the_most_alike_pairs)
{
    // 20 pairs agree with a shift; 600 others, each a little less alike,
    // agree with nothing. Four uniform draws out of 620 almost never take
    // four of the 20; among the 100 most alike they often do.
    std::vector<pair_spec> s;
    add_shifted(s, 20, false, 0);
    cv::RNG rng(11);
    for (int i = 0; i < 600; ++i)
        s.push_back({point2d(rng.uniform(10.0f, 300.0f), rng.uniform(10.0f, 220.0f)),
                     point2d(rng.uniform(10.0f, 300.0f), rng.uniform(10.0f, 220.0f)), false, 0, 0.3f});
    hand_pairs p(1, s);
    vobj_instance inst;
    ASSERT_TRUE(p.verify(&inst));
    EXPECT_GE(inst.support, 20);
    EXPECT_NEAR(inst.matrix[0][2], 20.0f, 1e-2f);
    EXPECT_NEAR(inst.matrix[1][2], 10.0f, 1e-2f);
}

TEST(vobj_verify, a_model_few_tracked_pairs_carry_gives_way_to_one_more_pairs_agree_with)
{
    // Tracked pairs that agree with a shift of (-15, 5), as keypoints
    // matched wrongly across a jump of the view carry it; untracked pairs
    // agree with (20, 10). Held by few pairs, the carried model meets a first
    // search over all pairs, which wins with more of them; held by many, it
    // is followed as it is.
    struct {
        const char* what;
        int tracked, others;
        float shift_u;  // of the model found
        int support;
    } cases[] = {
        {"12 tracked, 40 others", 12, 40, 20, 40},
        {"35 tracked, 40 others", 35, 40, -15, 35},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<pair_spec> s;
        for (int i = 0; i < c.tracked; ++i) {
            const point2d m = model_point(i);
            s.push_back({m, point2d(m.u - 15, m.v + 5), true});
        }
        add_shifted(s, c.others, false, 100);
        hand_pairs p(1, s);
        vobj_instance inst;
        ASSERT_TRUE(p.verify(&inst));
        EXPECT_EQ(inst.support, c.support);
        EXPECT_NEAR(inst.matrix[0][2], c.shift_u, 1e-2f);
        int labelled_tracked = 0;
        for (int i = 0; i < c.tracked; ++i)
            labelled_tracked += p.frame_kpts[size_t(i)]->vobj == p.o;
        EXPECT_EQ(labelled_tracked, c.shift_u < 0 ? c.tracked : 0);
    }
}

TEST(vobj_verify, inliers_bunched_in_one_corner_are_no_find_unless_many)
{
    // Pairs that agree with a shift of (20, 10) within a pixel or so, and 20
    // that agree with nothing spread the object's extent over 260 x 190.
    // Inliers in a 90 x 70 corner cover an eighth of it, which the spread
    // rule lets pass; 16 of them fix a homography near them only, its far
    // corners loose: no find. As many spread over the object, or many more
    // in the corner, are one.
    struct {
        const char* what;
        int n;
        bool bunched, accepted;
    } cases[] = {
        {"16 spread", 16, false, true},
        {"16 in a corner", 16, true, false},
        {"200 in a corner", 200, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cv::RNG rng(3);
        std::vector<pair_spec> s;
        for (int i = 0; i < c.n; ++i) {
            const point2d m = c.bunched ? point2d(rng.uniform(20.0f, 110.0f), rng.uniform(15.0f, 85.0f))
                                        : model_point(i);
            s.push_back({m, point2d(m.u + 20 + rng.gaussian(1.0), m.v + 10 + rng.gaussian(1.0)), false});
        }
        add_outliers(s, 20, 100);
        hand_pairs p(1, s);
        vobj_instance inst;
        EXPECT_EQ(p.verify(&inst), c.accepted);
        EXPECT_EQ(inst.object, c.accepted ? p.o : nullptr);
        if (c.accepted) {
            EXPECT_GE(inst.support, c.n - 1);
        }
    }
}

TEST(vobj_verify, too_few_pairs_or_no_check_end_before_any_estimation)
{
    struct {
        const char* what;
        int flags, pairs;
        bool draws;
    } cases[] = {
        {"9 pairs", 1, 9, false},
        {"10 pairs", 1, 10, true},
        {"no check", 0, 40, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<pair_spec> s;
        add_shifted(s, c.pairs, false, 0);
        hand_pairs p(c.flags, s);
        vobj_instance inst;
        std::srand(1);
        EXPECT_FALSE(p.verify(&inst));
        const int next = std::rand();
        std::srand(1);
        EXPECT_EQ(next != std::rand(), c.draws);
    }
}

TEST(vobj_verify, fundamental_matrix_inliers_at_their_thresholds)
{
    // Frame points lie on the epipolar lines of F = [0 0 0; 0 0 1; 0 -1 1],
    // anywhere along them: no homography explains them, and the residual
    // of a point is its vertical distance from its line.
    struct {
        const char* what;
        int inliers;
        float probe;  // residual of one more pair; 0 = none
        bool accepted;
    } cases[] = {
        {"19", 19, 0, false},
        {"20", 20, 0, true},
        {"residual exactly 3", 19, 3.0f, false},
        {"residual below 3", 19, 2.5f, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<pair_spec> s;
        for (int i = 0; i < c.inliers + 1; ++i) {
            point2d m = model_point(i);
            const float u = float((i * 97) % 280 + 20);
            if (i < c.inliers)
                s.push_back({m, point2d(u, m.v - 1), false});
            else if (c.probe > 0)
                s.push_back({m, point2d(u, m.v - 1 + c.probe), false});
        }
        for (int i = 0; i < 8; ++i) {
            point2d m = model_point(100 + i);
            const float off = m.v < 150 ? 25.0f + 3 * i : -40.0f - 3 * i;
            s.push_back({m, point2d(float(30 + 31 * i), m.v + off), false});
        }
        hand_pairs p(2, s);
        vobj_instance inst;
        testing::internal::CaptureStdout();
        const bool ok = p.t.verify(p.f, p.o, &inst);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, c.accepted);
        EXPECT_NE(out.find("F-Mat checking.\n"), std::string::npos);
        EXPECT_EQ(inst.support, c.accepted ? 20 : 19);
        if (c.probe > 0) {
            EXPECT_EQ(p.frame_kpts[size_t(c.inliers)]->vobj, c.accepted ? p.o : nullptr);
        }
    }
}

TEST(vobj_frame, closest_match_sees_labelled_keypoints_strictly_inside_the_radius)
{
    std::vector<pair_spec> s = {{point2d(0, 0), point2d(100, 100), false},
                                {point2d(0, 0), point2d(130, 100), false},
                                {point2d(0, 0), point2d(110, 110), false}};
    hand_pairs p(1, s);
    EXPECT_FALSE(p.f->find_closest_match(100, 100, 30));
    p.frame_kpts[1]->vobj = p.o;
    EXPECT_FALSE(p.f->find_closest_match(100, 100, 30));
    EXPECT_EQ(p.f->find_closest_match(100, 100, 30.5f), p.frame_kpts[1]);
    p.frame_kpts[2]->vobj = p.o;
    EXPECT_EQ(p.f->find_closest_match(100, 100, 30), p.frame_kpts[2]);
}

// ---- learning on a track placed by hand ----

namespace {

const uint32_t learned_cid = 7;

// Frames 0 (oldest) to 5 (newest), each with an instance of one object that
// moves 3 px right per frame; keypoints are placed where the object puts a
// model point, give or take a deviation.
struct learning_chain {
    enum { nb_frames = 6 };
    std::string path;
    std::unique_ptr<visual_database> vdb;
    vobj_tracker t;
    visual_object* o;
    vobj_frame* frames[nb_frames];

    explicit learning_chain(int flags)
        : path(temp_path("chain.db")), vdb(opened(path)),
          t(planar_sequence::width, planar_sequence::height, 3, 16, vdb.get())
    {
        o = vdb->create_object("chain", flags);
        vdb->add_to_index(o);
        const cv::Mat black(planar_sequence::height, planar_sequence::width, CV_8UC1, cv::Scalar(0));
        for (int j = 0; j < nb_frames; ++j) {
            frames[j] = static_cast<vobj_frame*>(t.add_frame(black.clone()));
            frames[j]->instances.push_back({o, 20, {{1, 0, shift(j)}, {0, 1, 5}, {0, 0, 1}}});
        }
    }

    static float shift(int j) { return 3.0f * float(j); }

    vobj_keypoint* keypoint(int j, float u, float v)
    {
        vobj_keypoint* k = static_cast<vobj_keypoint*>(t.recycler.get_new());
        k->set(frames[j], u, v);
        return k;
    }

    // A track of the model point m through the last older+1 frames; off
    // moves its keypoint in frame off_frame. Returns the newest keypoint.
    vobj_keypoint* track(point2d m, int older, float off = 0, int off_frame = -1)
    {
        vobj_keypoint* prev = 0;
        for (int j = nb_frames - 1 - older; j < nb_frames; ++j) {
            vobj_keypoint* k = keypoint(j, m.u + shift(j) + (j == off_frame ? off : 0.0f), m.v + 5);
            if (prev)
                t.set_match(prev, k);
            prev = k;
        }
        prev->cid = learned_cid;
        return prev;
    }

    // A keypoint of the newest frame labelled with the object.
    vobj_keypoint* labelled(float u, float v)
    {
        vobj_keypoint* k = keypoint(nb_frames - 1, u, v);
        k->vobj = o;
        return k;
    }

    bool learn(std::string* out = 0)
    {
        testing::internal::CaptureStdout();
        const bool ok = t.incremental_learning(frames[nb_frames - 1], 5, 30.0f, 3000);
        const std::string text = testing::internal::GetCapturedStdout();
        if (out)
            *out = text;
        return ok;
    }

    int64_t rows() { return keypoint_rows(vdb->get_sqlite3_db(), o); }
};

}

TEST(vobj_learning, keypoints_learned_only_when_tracked_near_a_planar_object_and_confirmed)
{
    struct {
        const char* what;
        int flags, older;
        float neighbour;  // distance of the labelled keypoint
        float off;  // deviation in frame 2 from where the object puts the point
        bool object_missing_in_frame_2;
        int stored;  // keypoints the object holds already
        uint32_t cid;
        bool matched;  // obj_kpt already set
        bool learned;
    } cases[] = {
        {"5 older matches", 1, 5, 10, 0, false, 0, learned_cid, false, true},
        {"4 older matches", 1, 4, 10, 0, false, 0, learned_cid, false, false},
        {"neighbour 30 px away", 1, 5, 30, 0, false, 0, learned_cid, false, false},
        {"object checked by fundamental matrix", 2, 5, 10, 0, false, 0, learned_cid, false, false},
        {"budget reached", 1, 5, 10, 0, false, 3000, learned_cid, false, false},
        {"a frame without the object", 1, 5, 10, 0, true, 0, learned_cid, false, false},
        {"3 px from the mapped point", 1, 5, 10, 3.0f, false, 0, learned_cid, false, true},
        {"beyond 3 px", 1, 5, 10, 3.25f, false, 0, learned_cid, false, false},
        {"no cluster id", 1, 5, 10, 0, false, 0, 0, false, false},
        {"already matched", 1, 5, 10, 0, false, 0, learned_cid, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        learning_chain ch(c.flags);
        for (int i = 0; i < c.stored; ++i)
            ch.o->add(db_keypoint(uint32_t(1000 + i), -1));
        const point2d model(100, 80);
        vobj_keypoint* k = ch.track(model, c.older, c.off, 2);
        k->cid = c.cid;
        db_keypoint marker(learned_cid, -1);
        if (c.matched)
            k->obj_kpt = &marker;
        ch.labelled(k->u + c.neighbour, k->v);
        if (c.object_missing_in_frame_2)
            ch.frames[2]->instances.clear();
        std::string out;
        EXPECT_TRUE(ch.learn(&out));
        EXPECT_EQ(ch.o->nb_points(), c.stored + int(c.learned));
        EXPECT_EQ(ch.rows(), int(c.learned));
        EXPECT_EQ(out.find("Adding keypoint at ") != std::string::npos, c.learned) << out;
        if (!c.learned) {
            EXPECT_FALSE(k->vobj);
            continue;
        }
        EXPECT_EQ(k->vobj, ch.o);
        ASSERT_TRUE(k->obj_kpt);
        visual_object::keypoint_iterator b, e;
        ch.o->find(learned_cid, b, e);
        ASSERT_NE(b, e);
        EXPECT_EQ(&*b, k->obj_kpt);
        EXPECT_NEAR(k->obj_kpt->u, model.u, 1e-4f);
        EXPECT_NEAR(k->obj_kpt->v, model.v, 1e-4f);
        EXPECT_NE(out.find("backproj at 100,80, nbkpt: 0/3000\n"), std::string::npos) << out;
    }
}

TEST(vobj_learning, a_learned_keypoint_is_a_neighbour_for_the_next)
{
    // The second track is 50 px from the labelled keypoint but 26 px from
    // the first track, which the grid visits before it.
    learning_chain ch(1);
    vobj_keypoint* first = ch.track(point2d(69, 80), 5);
    vobj_keypoint* second = ch.track(point2d(95, 80), 5);
    ch.labelled(first->u - 24, first->v);
    EXPECT_TRUE(ch.learn());
    EXPECT_EQ(first->vobj, ch.o);
    EXPECT_EQ(second->vobj, ch.o);
    EXPECT_EQ(ch.o->nb_points(), 2);
}

TEST(vobj_learning, failed_writes_are_reported_and_the_file_stays_sound)
{
    learning_chain ch(1);
    sqlite3* db = ch.vdb->get_sqlite3_db();
    sqlite3_busy_timeout(db, 0);
    morvane::sqlite_db other = connect(ch.path);

    // Without an instance nothing is opened, even on a locked file.
    exec(other.get(), "begin exclusive");
    ch.frames[5]->instances.clear();
    std::string out;
    EXPECT_TRUE(ch.learn(&out));
    EXPECT_EQ(out, "");
    exec(other.get(), "rollback");
    ch.frames[5]->instances = ch.frames[4]->instances;
    ch.frames[5]->instances[0].matrix[0][2] = learning_chain::shift(5);

    // A reader keeps its lock: the commit fails, is rolled back and
    // reported, and memory is taken back to match the file.
    ch.vdb->update_cluster(ch.o, learned_cid + 1, 1);  // something of the object to keep
    vobj_keypoint* k = ch.track(point2d(100, 80), 5);
    vobj_keypoint* k1 = ch.track(point2d(120, 100), 5);
    ch.labelled(k->u + 10, k->v);
    const id_cluster::histogram histo = ch.o->histo;
    const int points = ch.o->nb_points();
    exec(other.get(), "begin");
    {
        morvane::sqlite_stmt read = morvane::prepare(other.get(), "select count(*) from Objects");
        ASSERT_EQ(sqlite3_step(read.get()), SQLITE_ROW);
        EXPECT_FALSE(ch.learn(&out));
    }
    // Both were learned, then taken back.
    EXPECT_NE(out.find("Adding keypoint at ", out.find("Adding keypoint at ") + 1), std::string::npos) << out;
    EXPECT_NE(out.find("Error message: database is locked\n"), std::string::npos) << out;
    EXPECT_TRUE(sqlite3_get_autocommit(db));
    EXPECT_EQ(ch.rows(), 0);
    EXPECT_EQ(ch.o->nb_points(), points);
    EXPECT_EQ(ch.o->histo, histo);
    EXPECT_EQ(ch.o->total, 1u);
    EXPECT_EQ(ch.vdb->index.count(learned_cid), 0u);
    for (vobj_keypoint* l : {k, k1})
        EXPECT_FALSE(l->vobj || l->obj_kpt);
    // Once the reader is gone, the same frame learns and stores them.
    exec(other.get(), "commit");
    EXPECT_TRUE(ch.learn(&out));
    EXPECT_EQ(k->vobj, ch.o);
    EXPECT_EQ(k1->vobj, ch.o);
    EXPECT_EQ(ch.o->nb_points(), points + 2);
    EXPECT_EQ(ch.rows(), 2);

    // A refused insert is reported, and learning stops, which is said once:
    // no more rows are tried, and what the file does not hold the object
    // does not hold either.
    const std::string stop = ch.path + ": can't be written: learning is off\n";
    for (const char* refusal : {"create trigger refuse before insert on Keypoints begin select raise(abort, "
                                "'refused'); end",
                                "pragma query_only = 1"}) {
        SCOPED_TRACE(refusal);
        exec(db, refusal);
        vobj_keypoint* k2 = ch.track(point2d(200, 80), 5);
        vobj_keypoint* k3 = ch.track(point2d(220, 80), 5);
        ch.labelled(k2->u + 10, k2->v);
        const int before = ch.o->nb_points();
        ch.t.learn = true;
        EXPECT_FALSE(ch.learn(&out));
        EXPECT_EQ(out.find("Adding keypoint at "), out.rfind("Adding keypoint at ")) << out;
        const std::string message = refusal[0] == 'c' ? "refused" : "attempt to write a readonly database";
        EXPECT_EQ(out.substr(out.find('\n') + 1), "Error message: " + message + "\n" + (refusal[0] == 'c' ? stop : ""));
        EXPECT_FALSE(ch.t.learn);
        for (vobj_keypoint* l : {k2, k3})
            EXPECT_FALSE(l->vobj || l->obj_kpt);
        EXPECT_EQ(ch.o->nb_points(), before);
        EXPECT_EQ(ch.vdb->index.count(learned_cid), 1u);
        EXPECT_TRUE(sqlite3_get_autocommit(db));
        exec(db, refusal[0] == 'c' ? "drop trigger refuse" : "pragma query_only = 0");
        EXPECT_EQ(ch.rows(), 2);
        for (vobj_keypoint* l : {k2, k3})
            l->cid = 0;
    }

    // Once the file takes writes again, learning switched on stores the next keypoint.
    vobj_keypoint* k4 = ch.track(point2d(150, 150), 5);
    ch.labelled(k4->u + 10, k4->v);
    ch.t.learn = true;
    EXPECT_TRUE(ch.learn(&out));
    EXPECT_EQ(k4->vobj, ch.o);
    EXPECT_EQ(ch.rows(), 3);
    EXPECT_TRUE(ch.t.learn);
}

TEST(vobj_tracker, an_object_found_in_the_frame_before_is_tried_whatever_the_query_says)
{
    std::vector<pair_spec> s;
    add_shifted(s, 12, false, 0);
    hand_pairs p(1, s);
    // No keypoint of the frame has this object's word: it scores 0.
    visual_object* other = p.vdb.create_object("other", 1);
    other->add(db_keypoint(999, -1));
    p.vdb.add_to_index(other);
    vobj_frame* prev = static_cast<vobj_frame*>(p.t.get_nth_frame(1));
    typedef std::vector<visual_object*> list;
    auto candidates = [&](vobj_frame* before) {
        vobj_tracker::candidate_set set;
        p.t.find_candidates(p.f, set, before);
        return list(set.begin(), set.end());
    };

    EXPECT_EQ(candidates(0), list({p.o}));
    ASSERT_TRUE(p.t.query && !p.t.query->results.empty());
    const float top = p.t.query->results.begin()->score;
    EXPECT_GT(top, 0.0f);
    prev->instances.push_back({other, 20, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}});
    EXPECT_EQ(candidates(prev), list({p.o, other}));
    // A result must score strictly above the minimum.
    p.t.min_score = top;
    EXPECT_EQ(candidates(prev), list({other}));
    EXPECT_EQ(candidates(0), list());
    // The query's share is the extra candidates plus the previous frame's objects.
    p.t.min_score = 0;
    p.t.nb_extra_candidates = 0;
    EXPECT_EQ(candidates(0), list());
    EXPECT_EQ(candidates(prev), list({p.o, other}));
}
