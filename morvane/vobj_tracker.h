#ifndef MORVANE_VOBJ_TRACKER_H
#define MORVANE_VOBJ_TRACKER_H

// The object tracker: the keypoint tracker with object recognition. After a
// frame's keypoints joined their tracks, it collects candidate objects of the
// object database, checks each geometrically, records the objects found as
// instances of the frame, labels the frame's keypoints with the object and
// the stored keypoint they match, and learns well-tracked keypoints into the
// objects found. Labels travel along tracks, which keeps an object locked
// from frame to frame without any search.

#include "morvane/found_region.h"
#include "morvane/incremental_query.h"
#include "morvane/inlier_check.h"
#include "morvane/kpttracker.h"
#include "morvane/patch_index.h"
#include "morvane/visual_database.h"
#include "morvane/visual_object.h"

#include <opencv2/core.hpp>

#include <map>
#include <memory>
#include <set>
#include <vector>

// An object found in a frame.
struct vobj_instance {
    visual_object* object;
    int support;  // inliers of its check
    // Row-major model-to-frame homography, or the fundamental matrix of an
    // object checked that way.
    float matrix[3][3];

    // A 3x3 CV_32FC1 header over matrix: writing through it writes matrix.
    cv::Mat get_transform() { return cv::Mat(3, 3, CV_32FC1, &matrix[0][0]); }
};

class vobj_keypoint : public pyr_keypoint {
public:
    visual_object* vobj;  // the object the keypoint is labelled with, or null
    db_keypoint* obj_kpt;  // the stored keypoint of that object it matches

    class vobj_keypoint_factory_t : public pyr_keypoint::pyr_keypoint_factory_t {
    public:
        vobj_keypoint* create() override { return new vobj_keypoint(); }
    };

    vobj_keypoint() : vobj(0), obj_kpt(0) {}
    // Clears the object label (obj_kpt stays), then leaves as a pyr_keypoint.
    void dispose() override;

    // Its match in the next older frame, or null.
    vobj_keypoint* prev_match_vobj() { return static_cast<vobj_keypoint*>(matches.prev); }
};

class vobj_frame : public pyr_frame {
public:
    std::vector<vobj_instance> instances;  // in the order they were accepted

    class vobj_frame_factory_t : public pyr_frame::pyr_frame_factory_t {
    public:
        vobj_frame* create(PyrImage* pyr, int shift) override { return new vobj_frame(pyr, shift); }
    };

    vobj_frame(PyrImage* pyr, int shift) : pyr_frame(pyr, shift) {}

    // The first instance of that object, or null.
    vobj_instance* find_instance(const visual_object* object);
    // The labelled keypoint nearest to (u, v), strictly closer than r; the
    // first found wins a tie.
    vobj_keypoint* find_closest_match(float u, float v, float r);
};

extern vobj_keypoint::vobj_keypoint_factory_t default_vobj_keypoint_factory;
extern vobj_frame::vobj_frame_factory_t default_vobj_frame_factory;

class vobj_tracker : public kpt_tracker {
public:
    // Candidates in identity order, so that checks, random draws and the
    // keypoints earlier acceptances take are the same from run to run.
    typedef std::set<visual_object*, id_cluster_less> candidate_set;

    visual_database* vdb;  // not owned
    std::unique_ptr<incremental_query> query;  // the frame query, made on first use
    float min_score;  // a query result is a candidate only above this score
    int nb_extra_candidates;  // query results taken beyond the previous frame's objects
    int min_h_inliers;
    int min_f_inliers;
    bool learn;
    // Of the stored keypoints that share a keypoint's ids, the pairs kept:
    // the most alike, at least that alike (correlation of the patches).
    int pairs_per_keypoint;
    float min_pair_correlation;
    // A first search of an object draws among that many best-scoring pairs.
    int guided_pairs;
    // A first search also pairs keypoints by patch likeness over all of the
    // object's stored keypoints (patch_index): the most alike when the best
    // elsewhere in the object is clearly less alike (distance ratio, the
    // distance of two patches being that of their normalised vectors).
    bool patch_pairs;
    float patch_ratio;
    // A find must lie where its object has lately been found (found_region):
    // a view added with the scene behind the object is no find of the
    // object where the scene alone shows.
    bool keep_to_found_region;
    // An object found in one of that many frames before is a candidate
    // still, so that it is searched for anew on every frame for a while
    // after it was lost.
    int recent_frames;

    // Null factories stand for the defaults; the bool goes to the keypoint tracker.
    vobj_tracker(int width, int height, int nb_levels, int max_motion, visual_database* vdb, bool b = true,
                 vobj_keypoint::vobj_keypoint_factory_t* kf = 0, vobj_frame::vobj_frame_factory_t* ff = 0,
                 pyr_track::pyr_track_factory_t* tf = 0);
    ~vobj_tracker() override;

    // The whole step for one image, objects and learning included.
    vobj_frame* process_frame(cv::Mat image) override;
    // The pipelined step: the object work and every database write run in
    // the second stage, on the frame of the previous call, which is returned.
    vobj_frame* process_frame_pipeline(cv::Mat image) override;

    // Finds the objects of f (prev: the frame before it); the number of its instances.
    int track_objects(vobj_frame* f, vobj_frame* prev);
    // The previous frame's objects and the best query results.
    void find_candidates(vobj_frame* f, candidate_set& candidates, vobj_frame* prev);
    // Pairs of stored and frame keypoints for o; returns the number carried
    // along tracks (score 100).
    int get_correspondences(vobj_frame* f, visual_object* o, std::vector<visual_object::correspondence>& out);
    // Appends to out the pairs by patch likeness of f's keypoints that no
    // object holds with o's stored keypoints, but those out has already;
    // returns how many.
    int add_patch_pairs(vobj_frame* f, visual_object* o, std::vector<visual_object::correspondence>& out);
    // Checks o in f; on success fills the instance and labels the inliers.
    bool verify(vobj_frame* f, visual_object* o, vobj_instance* inst);
    // Stores well-tracked keypoints next to a recognised planar object as new
    // keypoints of it. True when the frame has no instance, else whether
    // the closing commit succeeded; when it failed, the frame's keypoints
    // are taken back out of the objects and lose their labels, so that
    // memory matches the file. A database that cannot be written (read-only,
    // or a keypoint's row refused) switches learn off, said once per tracker;
    // what the file does not hold is not kept in memory either.
    bool incremental_learning(vobj_frame* f, int min_matches, float radius, int max_points);
    // Removes the objects found in f from the database and from memory, and
    // clears f's labels and instances.
    void remove_visible_objects_from_db(vobj_frame* f);

private:
    void learn_and_track(vobj_frame* f, vobj_frame* prev);
    void add_best_pairs(vobj_keypoint* k, std::vector<visual_object::correspondence>& out);
    // RANSAC on the first n rows of the point arrays; the support over them,
    // with the inliers packed at the front.
    int detect_homography(int n, float H[3][3]);
    // The pairs into the point arrays, tracked pairs first.
    void fill_rows(bool by_score);
    // The fit of tracking mode on the first n rows, and of a first search.
    bool fit_tracked(int n, float H[3][3]);
    bool fit_searched(int n, float H[3][3]);
    // The pairs that agree with H, one to one, marked in keep; their number.
    int homography_support(const float H[3][3], std::vector<unsigned char>& keep);
    point_box inlier_box(const std::vector<unsigned char>& keep) const;
    // The inliers marked in keep (closer than max_error by the support last
    // counted) into the point arrays; their number.
    int pack_inliers(const std::vector<unsigned char>& keep, float max_error);
    // H's support (keep, support), with H refitted to its inliers; whether
    // it is a find: enough support, plausible, corners its inliers fix.
    bool settle_homography(float H[3][3], std::vector<unsigned char>& keep, int& support, const point_box& extent);
    bool acceptable_homography(const float H[3][3], const std::vector<unsigned char>& keep, int support,
                               const point_box& extent);
    void forget_object(visual_object* o);
    // Takes a keypoint learned in this frame back out of its object.
    void unlearn(vobj_keypoint* k);
    // learn off: the database cannot be written. Said the first time only.
    void stop_learning();
    bool learning_stop_told = false;

    // Scratch kept between frames.
    candidate_set candidates;
    std::vector<visual_object::correspondence> pairs;
    std::vector<std::pair<float, db_keypoint*>> candidates_of_keypoint;
    std::vector<float> likeness;
    std::vector<uint32_t> order_of_candidates;
    std::vector<uint32_t> rows;
    std::vector<float> model_points, frame_points;
    std::vector<unsigned char> mask, other_mask, refit_mask;
    std::vector<float> errors;
    one_to_one_pairs one_to_one;
    std::vector<vobj_keypoint*> learned;  // this frame's, until its commit
    // What the tracker keeps of each object between frames: the index of
    // its patches, and where it has lately been found.
    struct object_memory {
        patch_index index;
        found_region region;
    };
    std::map<const visual_object*, object_memory> memories;
    std::vector<float> found_points;
    bool likeness_at_head = false;  // the pairs of this search lead with pairs by likeness
    // Whether the inliers marked in keep lie where o has lately been found.
    bool on_found_plane(visual_object* o, const std::vector<unsigned char>& keep);
    std::vector<vobj_keypoint*> searched;
    std::vector<patch_index::match> search_matches;
    std::vector<std::pair<const void*, const void*>> paired;
    // Objects found lately, with the frames since (0: this one).
    std::vector<std::pair<visual_object*, int>> recently_found;
    void note_found(vobj_frame* f);
};

#endif
