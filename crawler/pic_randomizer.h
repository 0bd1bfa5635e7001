#ifndef CRAWLER_PIC_RANDOMIZER_H
#define CRAWLER_PIC_RANDOMIZER_H

// The crawler's working class: for one training image it renders random
// perspective views, detects and quantises their keypoints with the keypoint
// tracker, and either gathers the keypoints that land on the same image point
// into point clusters (word histograms appended to a cluster file) or appends
// every view keypoint's raw descriptor to a descriptor file. Appends are
// serialised within the process and between processes, so that several
// crawlers can share one output file.

#include "morvane/bucket2d.h"
#include "morvane/id_cluster.h"
#include "morvane/kpttracker.h"
#include "morvane/mlist.h"
#include "morvane/point2d.h"

#include <opencv2/core.hpp>

#include <cstdio>
#include <memory>

class pic_randomizer {
public:
    // The keypoints of all views that landed within 3 pixels of one image
    // point: their mean position and the histogram of their words.
    class point_cluster : public point2d, public id_cluster {
    public:
        int nb_kpts;
        mlist_elem<point_cluster> bucket_link;

        point_cluster() : nb_kpts(0) {}
    };
    typedef bucket2d<point_cluster> cluster_grid;

    int nb_views;
    float min_view_rate;
    bool descriptors_only;
    const char* tree_file;
    const char* output_file;
    const char* database;
    float H[3][3];  // view pixel -> image pixel
    cv::Mat H_mat;  // 3x3 CV_32FC1 header over H
    cv::Mat image;  // the training image, 8-bit grey; empty before load_image
    // From gen_view until detect_kpts hands it to the tracker; empty otherwise.
    cv::Mat view;
    // The current image's clusters; the grid does not own them, but whoever
    // drops the grid with clusters in it deletes them.
    std::unique_ptr<cluster_grid> grid;
    std::unique_ptr<kpt_tracker> tracker;  // made on the first view, kept for every image

    pic_randomizer();
    ~pic_randomizer();
    pic_randomizer(const pic_randomizer&) = delete;
    pic_randomizer& operator=(const pic_randomizer&) = delete;

    // Makes the file the current training image, halved while wider than
    // 1024 pixels; false when it cannot be loaded or is too small to crawl.
    bool load_image(const char* name);
    // All views of the current image, then the output; false when the
    // output could not be written.
    bool run();

    cv::Mat& gen_view();
    void detect_kpts();
    void group_ids();
    point_cluster* find_cluster(const point2d& p, float radius);
    void prune();
    bool save_points();
    bool save_keypoints();

private:
    void drop_grid();
};

// Uniform between the smaller and the larger bound.
float rand_range(float a, float b);

// Draws a random view of a w x h image: rotated, scaled and perspectively
// distorted by moving each corner inwards by up to (dx, dy). Writes the map
// from view pixels to image pixels into H (3x3 CV_32FC1) and the view's size,
// a multiple of 8, into *w and *h.
void random_homography(cv::Mat& H, int* w, int* h, float angle_min, float angle_max, float scale_min,
                       float scale_max, float dx, float dy);

// Appends the keypoint's descriptor as one descriptor-file record; false,
// with the message of the descriptor writers, when it has none.
bool write_descriptor(FILE* f, pyr_keypoint* k, long link);

// Opens the shared output file for appending one block and holds it under
// the in-process lock and an exclusive file lock; null (both locks free)
// when it cannot be opened or locked.
FILE* open_and_lock(const char* path);
// Ends the block: it is flushed while the file lock is still held, so that
// no other crawler appends inside it. A block that did not land whole is
// reported and truncated away, and false is returned.
bool unlock_and_close(FILE* f, const char* path);

#endif
