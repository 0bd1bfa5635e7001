#ifndef MORVANE_PATCHTAGGER_H
#define MORVANE_PATCHTAGGER_H

// The patch descriptor: orientation histograms of a 17x17 grey patch, its
// dominant gradient orientation, and a 16x16 float patch resampled along that
// orientation and normalised around 0.5. The 256 floats of that patch are the
// descriptor vector the rest of the system quantises, stores and records.

#include <opencv2/core.hpp>

#include <atomic>
#include <cstdint>

class patch_tagger {
public:
    enum { nb_zone = 4, nb_bin = 16, patch_side = 16 };

    struct descriptor {
        // 64-bit sums: a high-contrast patch overflows 32 bits and would
        // give a wrong dominant orientation.
        uint64_t hist[nb_zone][nb_bin];
        uint64_t total;  // 0 marks an invalid descriptor
        uint64_t orientation_hist[nb_bin];
        float orientation;  // radians, in [0, 2pi)
        float norm_patch[patch_side][patch_side];
        cv::Mat norm_patch_mat;  // 16x16 CV_32FC1 header over this descriptor's own norm_patch

        descriptor();
        descriptor(const descriptor& a);
        descriptor& operator=(const descriptor& a);

        // The descriptor vector: the 256 floats of norm_patch, row-major.
        void array(float* dst) const;
        // Normalised correlation of the two patches around 0.5.
        float correl(const descriptor& other) const;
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

    // True makes every call take the baseline SSE2 kernels even where wider
    // ones run: for tests that hold both to the same bits.
    static std::atomic<bool> baseline_kernels;

    // The process-wide instance, its tables built once on first use; safe to
    // call from several threads at once.
    static patch_tagger* singleton();

    void precalc();

    // Describes an 8-bit single-channel 17x17 patch; fu and fv move the
    // resampling centre right and down from the centre pixel. Reads the
    // tables only and writes only *d, so threads may share the instance.
    void cmp_descriptor(const cv::Mat& patch, descriptor* d, float fu, float fv) const;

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
    // components in -127..127), packed small enough to stay in cache:
    // magnitudes are below 2^16 there.
    struct packed_gradient {
        uint16_t w0, w1;
        uint8_t boff, boff2;  // byte offsets of bin and bin2 in a zone's 16 sums
    };
    packed_gradient packed[255 * 255];
    // The spatial table with byte offsets of the zones' sums.
    struct spatial_cell {
        uint32_t w0, w1;
        uint16_t zoff, zoff2;
    };
    spatial_cell spatial_cells[patch_side][patch_side];
    // The pixels under the mask, in row order.
    uint8_t mask_index[patch_side * patch_side];
    int mask_count;

    static void gradient_indices(const uint8_t* row, int ps, const cv::Mat& patch, int y, uint16_t* idx);
    static void accumulate(uint64_t* h, const packed_gradient& g, const spatial_cell& s)
    {
        unsigned char* z = reinterpret_cast<unsigned char*>(h) + s.zoff;
        unsigned char* z2 = reinterpret_cast<unsigned char*>(h) + s.zoff2;
        uint32_t w0 = g.w0, w1 = g.w1;
        *reinterpret_cast<uint64_t*>(z + g.boff) += w0 * s.w0;
        *reinterpret_cast<uint64_t*>(z + g.boff2) += w1 * s.w0;
        *reinterpret_cast<uint64_t*>(z2 + g.boff) += w0 * s.w1;
        *reinterpret_cast<uint64_t*>(z2 + g.boff2) += w1 * s.w1;
    }

    patch_tagger();
    patch_tagger(const patch_tagger&) = delete;
    patch_tagger& operator=(const patch_tagger&) = delete;
};

#endif
