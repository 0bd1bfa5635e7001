#ifndef MORVANE_VISUAL_OBJECT_H
#define MORVANE_VISUAL_OBJECT_H

// A learned object of the object database: the keypoints of the view it was
// learned from (and those learned later), with their cluster ids,
// descriptors and positions in the object's stored image, its name,
// verification flags and annotations. As an id cluster it is the histogram
// of the cluster ids of its keypoints, which the database's index scores
// frames against.

#include "morvane/correspondence.h"
#include "morvane/id_cluster.h"
#include "morvane/inlier_check.h"
#include "morvane/kpttracker.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

class visual_database;

// A keypoint stored with an object, positioned in the object's stored image.
class db_keypoint : public pyr_keypoint {
public:
    int64_t img_id;  // the stored image the keypoint lies in

    // A copy of k as pyr_keypoint's copy makes it: no frame, track or match links.
    db_keypoint(const pyr_keypoint& k, int64_t img_id) : pyr_keypoint(k), img_id(img_id) {}
    db_keypoint(const db_keypoint& a) = default;
    // A default keypoint with only its cluster id set, for loading.
    db_keypoint(uint32_t cid, int64_t img_id) : img_id(img_id) { this->cid = cid; }

    bool operator<(const db_keypoint& a) const { return cid < a.cid; }
};

// The order of an object's keypoints; also compares with a bare cluster id,
// so that a lookup builds no keypoint.
struct db_keypoint_less {
    typedef void is_transparent;
    bool operator()(const db_keypoint& a, const db_keypoint& b) const { return a < b; }
    bool operator()(const db_keypoint& a, uint32_t cid) const { return a.cid < cid; }
    bool operator()(uint32_t cid, const db_keypoint& b) const { return cid < b.cid; }
};

// Whether the keypoints of f carry cluster ids: its tracker has id clusters.
// Without them the visual words stand in for cluster ids.
bool frame_has_id_clusters(const tframe* f);

class visual_object : public id_cluster {
public:
    struct annotation {
        int64_t id;  // row id in table annotations
        float x, y;
        std::string descr;
        int type;
        annotation(int64_t id, float x, float y, const std::string& descr, int type)
            : id(id), x(x), y(y), descr(descr), type(type)
        {
        }
    };

    // A stored keypoint paired with a frame keypoint; owns neither.
    using correspondence = ::correspondence;

    // Equal cluster ids keep their insertion order.
    typedef std::multiset<db_keypoint, db_keypoint_less> keypoint_set;
    typedef keypoint_set::iterator keypoint_iterator;
    typedef std::vector<annotation>::const_iterator annotation_iterator;

    enum { VERIFY_HOMOGRAPHY = 1, VERIFY_FMAT = 2 };

    int64_t img_id;  // -1 while the object has no stored image
    std::vector<annotation> annotations;
    cv::Mat verify_mat;  // 3x3 CV_64FC1, made by the first verify
    keypoint_set keypoints;
    int64_t obj_id;  // row id in table Objects; -1 after removal
    visual_database* vdb;  // not owned
    std::string comment;
    int flags;  // VERIFY_HOMOGRAPHY, VERIFY_FMAT; both set checks with a homography

    visual_object(visual_database* vdb, int64_t obj_id, const char* comment, int flags);
    ~visual_object() override {}
    visual_object(const visual_object&) = delete;
    visual_object& operator=(const visual_object&) = delete;

    // Stores the frame as the object's view: its level-0 image and every
    // keypoint with a cluster id, in one transaction. 0 on success; -1 when
    // anything failed, and then neither the file nor the object has changed.
    // Inside a transaction the caller opened, the rows join it and the
    // caller commits or rolls back; a failure then changes the object back
    // and leaves the caller's transaction open, to be rolled back.
    int add_frame(pyr_frame* f);
    // The same, with more keypoints of the view in that transaction: copies
    // out of other views of it, their positions already in its image.
    int add_frame(pyr_frame* f, const std::vector<pyr_keypoint>& more);
    // Stores one keypoint at the given image position under its cluster id
    // (its visual word when its frame's tracker has no id clusters). Null when
    // nothing was stored: no keypoint, cluster id 0, or no usable connection.
    // A failed insert is reported and the keypoint stays stored in memory.
    db_keypoint* add_keypoint(pyr_keypoint* k, int64_t image);
    // The same; *written tells whether the file has the keypoint (or there
    // was nothing to store).
    db_keypoint* add_keypoint(pyr_keypoint* k, int64_t image, bool* written);
    // Stores and lists an annotation; false, and nothing listed, when the
    // insert failed.
    bool add_annotation(float x, float y, int type, const std::string& text);
    // A copy of k into the keypoints and the histogram only (loading);
    // returns the new count of its cluster id.
    int add(const db_keypoint& k);
    // The same for a default keypoint with that cluster id and image, built
    // in place, which the database's loading then fills in.
    db_keypoint& load_keypoint(uint32_t cid, int64_t image);
    using id_cluster::add;
    // The stored keypoints with that cluster id, [begin, end).
    void find(uint32_t cid, keypoint_iterator& begin, keypoint_iterator& end);
    static void prepare() {}

    // Pairs of stored and frame keypoints sharing a cluster id (score 1.0);
    // returns the idf of the matched ids over the idf of the object's ids.
    float get_correspondences_std(pyr_frame* f, std::vector<correspondence>& out);
    // get_correspondences_std, then verify when the object has a check.
    float get_correspondences(pyr_frame* f, std::vector<correspondence>& out);
    // Keeps only the pairs that agree with a homography or fundamental matrix
    // from the model to the frame; returns the inlier ratio, or 0.
    float verify(pyr_frame* f, std::vector<correspondence>& pairs);

    int get_flags() const { return flags; }
    int64_t get_id() const { return obj_id; }
    uint32_t get_total() const { return total; }
    const std::string& get_comment() const { return comment; }
    annotation_iterator annotation_begin() const { return annotations.begin(); }
    annotation_iterator annotation_end() const { return annotations.end(); }
    int nb_points() const { return int(keypoints.size()); }

private:
    // The stored element, or end when nothing was stored; *written tells
    // whether the file has it (or had nothing to take).
    keypoint_iterator store_keypoint(pyr_keypoint* k, int64_t image, bool* written);
};

// Where the object lies in its stored image: the box of its stored keypoints.
point_box object_extent(const visual_object& o);

#endif
