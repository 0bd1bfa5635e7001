#ifndef MORVANE_KPTTRACKER_H
#define MORVANE_KPTTRACKER_H

// The keypoint tracker: a track store fed with grey images. Every image gets
// a pyramid, up to 800 described keypoints and their visual words, and its
// keypoints are linked to those of the previous frame, by correlation around
// their predicted positions and, for long tracks, by Lucas-Kanade flow. Each
// track scores the words of its keypoints against the id clusters.

#include "morvane/id_cluster.h"
#include "morvane/incremental_query.h"
#include "morvane/keypoint.h"
#include "morvane/kmeantree.h"
#include "morvane/patchtagger.h"
#include "morvane/point2d.h"
#include "morvane/pyrimage.h"
#include "morvane/tracks.h"

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class kpt_tracker;
class pyr_vara;
struct sqlite3;

// The header of an 8-bit patch: rows of cols pixels, step bytes apart, over
// pixels it does not own. A sixth of a cv::Mat header, which every stored
// keypoint would carry.
struct patch_view {
    unsigned char* data;
    int32_t step;
    int16_t rows, cols;

    patch_view() : data(0), step(0), rows(0), cols(0) {}
    patch_view(int rows, int cols, unsigned char* data, size_t step)
        : data(data), step(int32_t(step)), rows(int16_t(rows)), cols(int16_t(cols))
    {
    }
    unsigned char* ptr(int row) const { return data + std::ptrdiff_t(row) * step; }
    template <class T>
    T& at(int row, int col) const
    {
        return reinterpret_cast<T*>(ptr(row))[col];
    }
    // A cv::Mat header over the same pixels.
    cv::Mat mat() const { return cv::Mat(rows, cols, CV_8UC1, data, size_t(step)); }
};

// A keypoint of the tracker: its pyramid level, the 17x17 grey patch around
// it, the patch's descriptor, visual word and cluster id.
class pyr_keypoint : public tkeypoint {
public:
    int scale;           // pyramid level it was found at
    point2d level_pos;   // position in the pixels of level scale
    // A view of the level image, or of data near the border. A view stays
    // readable while the frame keeps its pyramid.
    patch_view patch;
    float score;
    unsigned char* data;  // own patch pixels when the patch crosses the border
    float mean;
    // Root of the summed squared deviations of the patch (not divided by
    // the pixel count); 0 marks a keypoint without a usable descriptor.
    float stdev;
    uint32_t id;   // visual word, 0 = none
    uint32_t cid;  // best cluster of its track when it joined it, 0 = none
    float cid_score;
    patch_tagger::compact_descriptor descriptor;
    kmean_tree::node_t* node;  // leaf the descriptor reached; null before the tree was asked

    class pyr_keypoint_factory_t;

    pyr_keypoint();
    // A copy is unplaced and unlinked; it owns a copy of own pixels, or
    // shares the view. score and cid_score are not copied.
    pyr_keypoint(const pyr_keypoint& a);
    pyr_keypoint& operator=(const pyr_keypoint& a);
    // Hands the keypoint to its frame's tracker; a keypoint in no frame is deleted.
    void dispose() override;
    ~pyr_keypoint() override;

    using tkeypoint::set;
    // A fresh detection, placed at its level-0 position. f must be a pyr_frame.
    void set(tframe* f, const keypoint& k, int patch_size);
    // The two set operations without prepare_patch, which may then run on
    // another thread.
    void place(tframe* f, const keypoint& k);
    void place(tframe* f, float u, float v, int scale);
    // A position (u, v) at a given level, placed at (u, v) * 2^scale; the
    // level kept is clamped to the frame's pyramid.
    void set(tframe* f, float u, float v, int scale, int patch_size);
    // Cuts the patch, computes mean, stdev and the descriptor; false when the
    // keypoint has no usable descriptor.
    bool prepare_patch(int patch_size);

private:
    void free_data();
};

// A frame of the tracker, with the pyramid of its image.
class pyr_frame : public tframe {
public:
    // Owned; null once the tracker handed it to a newer frame.
    std::unique_ptr<PyrImage> pyr;
    // Null until the tracker detects keypoints on the frame or appends it.
    kpt_tracker* tracker;

    class pyr_frame_factory_t : public tframe::factory_t {
    public:
        // The frame takes the pyramid.
        virtual pyr_frame* create(PyrImage* pyr, int shift) { return new pyr_frame(pyr, shift); }
    };

    pyr_frame(PyrImage* pyr, int shift);
    // Only ever appended to the store of a kpt_tracker.
    void append_to(tracks& t) override;
    ~pyr_frame() override;
};

// A track with the histogram of its keypoints' words, scored against the
// tracker's id clusters.
class pyr_track : public ttrack {
public:
    incremental_query query;
    int nb_lk;  // keypoints that joined by optical flow

    class pyr_track_factory_t;

    explicit pyr_track(tracks* owner) : ttrack(owner), nb_lk(0) {}
    // The keypoint's cid becomes the best cluster of the track with it.
    void point_added(tkeypoint* k) override;
    void point_removed(tkeypoint* k) override;

private:
    friend class kpt_tracker;
    // The query's part of point_added: true when it was ranked, and then the
    // best cluster's id (0 for none) and score.
    bool score_added(const pyr_keypoint* k, uint32_t& cid, float& cid_score);
};

// Defined after their products, which a covariant create needs complete.
class pyr_keypoint::pyr_keypoint_factory_t : public tkeypoint::factory_t {
public:
    pyr_keypoint* create() override { return new pyr_keypoint(); }
};

class pyr_track::pyr_track_factory_t : public ttrack::factory_t {
public:
    pyr_track* create(tracks* owner) override { return new pyr_track(owner); }
};

extern pyr_keypoint::pyr_keypoint_factory_t default_pyr_keypoint_factory;
extern pyr_frame::pyr_frame_factory_t default_pyr_frame_factory;
extern pyr_track::pyr_track_factory_t default_pyr_track_factory;

// Correlation comparisons made since the last track_ncclk began.
extern int ncc_calls;

// Normalised cross-correlation of the patches of a (older) and b; 0.95 for two
// keypoints of the same visual word, 0 for a patch without contrast.
float cmp_ncc(pyr_keypoint* a, pyr_keypoint* b);

class kpt_tracker : public tracks {
public:
    // Where the tracker's keypoints come from and go. It keeps nothing, so
    // both stages of the pipelined call use it at once.
    class recycler_t {
    public:
        explicit recycler_t(pyr_keypoint::pyr_keypoint_factory_t* factory) : factory(factory) {}
        pyr_keypoint* get_new() { return factory->create(); }
        void recycle(pyr_keypoint* k) { delete k; }

        pyr_keypoint::pyr_keypoint_factory_t* factory;
    };

    enum { detected_capacity = 10000, max_keypoints = 800 };

    std::unique_ptr<pyr_vara> detector;
    std::unique_ptr<keypoint[]> detected;
    std::unique_ptr<kmean_tree::node_t> tree;  // null until loaded
    std::unique_ptr<id_cluster_collection> id_clusters;  // null until loaded
    int nb_detected;
    int max_detected;  // keypoints asked of the detector per frame: max_keypoints
    int max_motion;  // search radius in level-0 pixels
    int nb_levels;
    int patch_size;
    float ncc_threshold;
    float ncc_good;
    recycler_t recycler;
    pyr_frame* pipeline_stage;  // the frame the pipelined call holds back

    // Null factories stand for the defaults. The bool is not used.
    kpt_tracker(int width, int height, int nb_levels, int max_motion, bool = false,
                pyr_keypoint::pyr_keypoint_factory_t* kf = 0, pyr_frame::pyr_frame_factory_t* ff = 0,
                pyr_track::pyr_track_factory_t* tf = 0);
    virtual ~kpt_tracker();
    kpt_tracker(const kpt_tracker&) = delete;
    kpt_tracker& operator=(const kpt_tracker&) = delete;

    // The whole step for one 8-bit grey image, which the tracker takes (the
    // caller must not write to its pixels afterwards): returns the new frame,
    // the newest of the store. An image the tracker cannot take (another
    // size, another type, smaller than 17x17) is refused with a message and
    // null is returned.
    virtual pyr_frame* process_frame(cv::Mat image);
    // The two-stage form: builds and detects the new image while the frame of
    // the previous call is finished; returns that frame, or null. An empty
    // image flushes the frame held back; a refused image changes nothing.
    virtual pyr_frame* process_frame_pipeline(cv::Mat image);

    // Keeps nb_levels and makes a new detector for images of the new size.
    void set_size(int width, int height, int nb_levels, int = 0);

    bool load_tree(const char* path);
    bool load_tree(sqlite3* db);
    bool load_clusters(const char* path);
    bool load_clusters(sqlite3* db);
    bool load_from_db(sqlite3* db);
    // Opens the file read-only.
    bool load_from_db(const char* path);
    // Without id clusters the visual words stand in for cluster ids.
    void drop_clusters() { replace_clusters(0); }

    // A new frame over the image, outside the store; null when refused.
    pyr_frame* create_frame(cv::Mat image);
    // create_frame, pyramid built, appended; no detection.
    pyr_frame* add_frame(cv::Mat image);
    void detect_keypoints(pyr_frame* f);
    void traverse_tree(pyr_frame* f);

    // The two stages of a frame. Stage 1 touches only f (not in the store)
    // and its pyramid: pyramid, detection, descriptors. Stage 2 alone touches
    // the store: visual words, append, matching against the frame before.
    void prepare_frame(pyr_frame* f);
    void finish_frame(pyr_frame* f);

    // Links keypoints of lf (older) to those of f (new, appended).
    void track_ncclk(pyr_frame* f, pyr_frame* lf);
    pyr_keypoint* best_match(pyr_keypoint* k, bucket2d<tkeypoint>::iterator candidates);

    // Whether the tracker can take the image; prints why not.
    bool accepts(const cv::Mat& image) const;

protected:
    typedef std::function<void(pyr_frame*)> stage_fn;
    // The pipelined call with its stages given: stage1 on the new frame on
    // thread 0, stage2 on the frame held back by the first thread to reach it.
    // Derived trackers extend the second stage through it.
    pyr_frame* run_pipeline(cv::Mat image, const stage_fn& stage1, const stage_fn& stage2);

private:
    friend class pyr_track;

    void clear();
    void dispose_frame(pyr_frame* f);

    // A matching pass only records what joins and leaves each track; at its
    // end every track brings its query up to date on any thread, with the
    // changes in the order they were made, and the keypoints get their
    // cluster ids in that order too.
    struct track_change {
        pyr_track* track;
        pyr_keypoint* k;
        int delta;
        bool ranked;  // the query was ranked after the keypoint joined
        uint32_t cid;
        float cid_score;
    };
    bool recording_track_changes;
    std::vector<track_change> track_changes;
    std::vector<std::pair<pyr_track*, int>> changes_by_track;
    std::vector<int> track_groups;
    // False when not recording: the track applies the change itself.
    bool record_track_change(pyr_track* t, pyr_keypoint* k, int delta);
    void apply_track_changes();
    void replace_tree(kmean_tree::node_t* t);
    void replace_clusters(id_cluster_collection* c);

    // Scratch kept between frames: the keypoints being described, and the
    // keypoints of the older frame with their best candidates in matching.
    std::vector<pyr_keypoint*> described;
    std::vector<pyr_keypoint*> ncc_from;
    std::vector<pyr_keypoint*> ncc_best;
    pyr_keypoint* best_candidate(pyr_keypoint* k, bucket2d<tkeypoint>::iterator candidates, int& calls) const;

    // Scratch of traverse_tree, kept between frames.
    std::vector<pyr_keypoint*> tree_points;
    std::vector<const float*> tree_descriptors;
    std::vector<unsigned> tree_words;
    std::vector<kmean_tree::node_t*> tree_leaves;
};

#endif
