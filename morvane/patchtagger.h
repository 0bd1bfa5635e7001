#ifndef MORVANE_PATCHTAGGER_H
#define MORVANE_PATCHTAGGER_H

// The patch descriptor: orientation histograms of a 17x17 grey patch, its
// dominant gradient orientation, and a 16x16 float patch resampled along that
// orientation and normalised around 0.5. The 256 floats of that patch are the
// descriptor vector the rest of the system quantises, stores and records.

#include <opencv2/core.hpp>

#include <cstdint>

class patch_tagger {
public:
    enum { nb_zone = 4, nb_bin = 16, patch_side = 16 };

    // What a keypoint keeps once described: whether the descriptor is valid,
    // the dominant orientation and the descriptor vector.
    struct compact_descriptor {
        uint64_t total;  // 0 marks an invalid descriptor
        float orientation;  // radians, in [0, 2pi)
        float norm_patch[patch_side][patch_side];

        compact_descriptor() : total(0), orientation(0) {}

        // A 16x16 CV_32FC1 header over this descriptor's own norm_patch.
        cv::Mat norm_patch_mat() { return cv::Mat(patch_side, patch_side, CV_32FC1, norm_patch); }
        const cv::Mat norm_patch_mat() const
        {
            return cv::Mat(patch_side, patch_side, CV_32FC1, const_cast<float*>(&norm_patch[0][0]));
        }

        // The descriptor vector: the 256 floats of norm_patch, row-major.
        void array(float* dst) const;
        // Normalised correlation of the two patches around 0.5.
        float correl(const compact_descriptor& other) const;
    };

    // The whole description, with the gradient histograms it was found from.
    struct descriptor : compact_descriptor {
        // 64-bit sums: a high-contrast patch overflows 32 bits and would
        // give a wrong dominant orientation.
        uint64_t hist[nb_zone][nb_bin];
        uint64_t orientation_hist[nb_bin];  // hist summed over the zones; total is their sum
    };

    struct spatial_entry {
        uint32_t w0, w1;
        uint8_t zone, zone2;
    };
    struct gradient_entry {
        uint32_t w0, w1;
        uint8_t bin, bin2;
    };
    struct pair_entry {
        uint8_t zone_a, bin_a, zone_b, bin_b;
    };

    spatial_entry spatial[patch_side][patch_side];
    // Indexed [dy + 255][dx + 255]; row and column 511 stay unused.
    gradient_entry gradient[512][512];
    pair_entry pairs[16];
    uint8_t mask_data[patch_side][patch_side];
    cv::Mat mask;

    static float _weight[patch_side][patch_side];

    // The process-wide instance, its tables built once on first use; safe to
    // call from several threads at once.
    static patch_tagger* singleton();

    void precalc();

    // Describes an 8-bit single-channel 17x17 patch; fu and fv move the
    // resampling centre right and down from the centre pixel. Reads the
    // tables only and writes only *d, so threads may share the instance.
    void cmp_descriptor(const cv::Mat& patch, descriptor* d, float fu, float fv) const;
    // The same without the zone histograms, which a keypoint does not keep:
    // the same total, orientation and norm_patch, for half the sums.
    void cmp_descriptor(const cv::Mat& patch, compact_descriptor* d, float fu, float fv) const;

    // A 16-bit code of the histogram, rotated by the dominant orientation.
    int project(const descriptor* d) const;

    // The dominant orientation in [0, 2pi) of a 16-bin histogram, refined
    // by a parabola through the peak and its neighbours.
    static float dominant_orientation(const uint64_t* orientation_hist);

    // Rotated sub-pixel sampling of an 8-bit image into a win_w x win_h float
    // window, bit for bit as cvGetQuadrangleSubPix: m (2x3, row-major) maps
    // offsets from the window's centre to image coordinates; pixels outside
    // the image repeat the border.
    static void quadrangle_subpix(const cv::Mat& src, float* dst, int win_w, int win_h, const float* m);

    // Mean and standard deviation of a 16x16 float patch under the mask,
    // bit for bit as cv::meanStdDev with that mask.
    void masked_mean_sdv(const float* p, double* mean, double* sd) const;

    // A 128-value gradient-histogram descriptor of a float patch.
    static void compute_sift_descriptor(float* out, const cv::Mat& patch);

private:
    // The entries of the gradient table that 8-bit patches can reach (both
    // components in -127..127): magnitudes are below 2^16 there. Eight bytes,
    // so that an index addresses an entry without a multiplication.
    struct packed_gradient {
        uint16_t w0, w1;
        uint8_t boff, boff2;  // byte offsets of bin and bin2 in a zone's 16 sums
        uint16_t unused;
    };
    packed_gradient packed[255 * 255];
    // The spatial table with byte offsets of the zones' sums.
    struct spatial_cell {
        uint32_t w0, w1;
        uint16_t zoff, zoff2;
    };
    spatial_cell spatial_cells[patch_side][patch_side];
    // s.w0 + s.w1 of every pixel: what it weighs summed over its two zones,
    // all that the orientation histogram needs.
    uint32_t spatial_sums[patch_side][patch_side];
    // The pixels under the mask, in row order.
    uint8_t mask_index[patch_side * patch_side];
    int mask_count;

    patch_tagger();
    patch_tagger(const patch_tagger&) = delete;
    patch_tagger& operator=(const patch_tagger&) = delete;
};

#endif
