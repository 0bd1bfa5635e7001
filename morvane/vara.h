#ifndef MORVANE_VARA_H
#define MORVANE_VARA_H

#include "morvane/keypoint.h"
#include "morvane/pyrimage.h"

#include <opencv2/core.hpp>

#include <cstddef>
#include <memory>
#include <vector>

struct DistortParams;

// Circle keypoint detector for 8-bit grey images of one size. A pixel whose
// circle of radius R forms a corner or blob pattern gets the response
// nb * centre - sum of the circle; keypoints are local extrema of the response,
// spread over a grid of bins and refined to sub-pixel position.
class vara {
public:
    int minimal_neighbor_number;
    int width, height;
    int radius;
    int tau;
    // Circle offset tables: dirs[R] holds dirs_nb[R] byte offsets of circle
    // points from the centre, plus two repeating the first two. They are valid
    // for images of row step *dirs_step and are rebuilt when an image of another
    // step is scanned.
    short (*dirs)[1024];
    int* dirs_nb;
    size_t* dirs_step;
    std::vector<keypoint> tmp_points;
    bool use_bins;
    std::vector<keypoint> bins[10][10];
    int bins_u, bins_v;
    bool use_subpixel;
    cv::Mat scores;    // CV_16SC1 responses
    cv::Mat filtered;  // CV_8UC1 smoothed input of single-image detection

    vara(int width, int height);
    vara(const vara&) = delete;
    vara& operator=(const vara&) = delete;
    virtual ~vara();

    void set_radius(int r) { radius = r; }
    void set_tau(int t) { tau = t; }
    void set_minimal_neighbor_number(int n) { minimal_neighbor_number = n; }
    void set_use_bins(bool b) { use_bins = b; }
    void activate_bins() { use_bins = true; }
    void set_bins_number(int nb_u, int nb_v)
    {
        bins_u = nb_u;
        bins_v = nb_v;
    }
    void set_use_subpixel(bool b) { use_subpixel = b; }
    void disactivate_subpixel() { use_subpixel = false; }

    // Single-image detection of at most max keypoints into points; smoothed,
    // when not empty, is the image to compute responses on.
    int detect(const cv::Mat& im, keypoint* points, int max, const cv::Mat& smoothed = cv::Mat());
    static int static_detect(const cv::Mat& im, keypoint* points, int max, int radius, int tau);

    // The steps of a detection.
    void reserve_tmp_arrays();
    void raw_detect(const cv::Mat& im);
    int get_local_maxima(const cv::Mat& im, int radius, float scale);

    int pick_best_points(keypoint* points, unsigned max);
    void subpix_refine(const cv::Mat& im, keypoint* p);

    bool double_check(const cv::Mat& im, int x, int y, const short* dirs, unsigned char nb) const;

    // Largest row step whose circle offsets of radius r fit 16 bits.
    static size_t max_step(int r) { return 32767 / r - 1; }
    // Fills dirs[r] and dirs_nb[r] with the circle of radius r for row step step.
    static void precompute_directions(size_t step, short* dirs, int* dirs_nb, int r);

protected:
    static void build_tables(short (*d)[1024], int* nb, size_t step);
    // Makes the current tables those of images with row step step.
    void fit_tables(size_t step);
    // Candidates found in a level whose score image is w x h, in scan order:
    // into their bins (at most 1000 each), or the list without bins.
    void keep_candidates(const std::vector<keypoint>& found, unsigned w, unsigned h);

private:
    std::vector<keypoint> found;  // scratch of get_local_maxima
    std::unique_ptr<short[][1024]> own_dirs;
    std::unique_ptr<int[]> own_dirs_nb;
    size_t own_step;
};

// The detector run on every level of a pyramid, the candidates of all levels
// sharing one set of bins.
class pyr_vara : public vara {
public:
    enum { max_levels = 12 };

    const DistortParams* distortion;  // not owned
    std::unique_ptr<PyrImage> blur_pyramid;
    std::unique_ptr<PyrImage> score_pyramid;
    short (*level_dirs[max_levels])[1024];
    int* level_dirs_nb[max_levels];
    size_t* level_dirs_step[max_levels];

    pyr_vara(int width, int height, int nbLev);
    ~pyr_vara() override;

    void select_level(int level);
    // Detection over all levels of a built pyramid of the detector's size.
    int detect(PyrImage* pim, keypoint* points, int max);
    int pyramidBlurDetect(const cv::Mat& im, keypoint* points, int max, PyrImage* caller_pim = 0);
    void stat_points(const keypoint* points, int n) const;
    static void cmp_orientation(const PyrImage* pim, keypoint* points, int n);

private:
    // Rows of one level scanned together: detection shares strips among the
    // threads of a pipelined frame call.
    enum { strip_rows = 16 };
    struct strip {
        int level, y0, y1;
    };
    std::vector<strip> strips;
    // level0_u and level0_v of a refined keypoint.
    void place_in_level0(keypoint& k) const;
    std::vector<std::vector<keypoint>> strip_points;  // each strip's candidates
    std::unique_ptr<short[][1024]> level_dirs_own[max_levels];
    std::unique_ptr<int[]> level_dirs_nb_own[max_levels];
    size_t level_steps[max_levels];
};

#endif
