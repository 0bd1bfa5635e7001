// The adaptive-threshold detector on drawn and real images: blob centroids,
// the two-pass labelling against OpenCV's, the order and count of the output,
// and images with more components than a fixed label table would hold.

#include "crawler/adaptive_threshold.h"

#include "morvane/testing/sample_data.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <vector>

namespace {

// Reads one output row back as doubles, so tests can check CV_32FC1 and CV_64FC1 matrices alike.
// Columns past the second are ignored; the row must exist and have at least two columns.
cv::Point2d row_of(const cv::Mat& keypoints, int i)
{
    cv::Mat_<double> r;
    keypoints.row(i).colRange(0, 2).convertTo(r, CV_64F);
    return cv::Point2d(r(0), r(1));
}

// A mask with the given rectangles set.
cv::Mat mask_of(cv::Size size, const std::vector<cv::Rect>& rects)
{
    cv::Mat m(size, CV_8UC1, cv::Scalar(0));
    // Every rectangle must lie inside the mask, since a submatrix beyond it is an OpenCV error.
    // Overlaps do no harm.
    for (const cv::Rect& r : rects)
        m(r).setTo(255);
    return m;
}

TEST(adaptive_threshold, a_dark_disc_gives_one_keypoint_at_its_centre)
{
    struct disc_case {
        cv::Point centre;
        int radius;
        int type;
    };
    // The cases run both output types. A disc of radius 10 comes out as a ring: in its middle the
    // 9 x 9 window is all 40, the threshold is 40 - 5 = 35, and 40 is not below it. By symmetry
    // the ring's centroid is still the disc's centre.
    const disc_case cases[] = {
        {{60, 50}, 10, CV_32FC1},
        {{25, 71}, 10, CV_64FC1},
        {{90, 30}, 6, CV_32FC1},
    };
    for (const disc_case& c : cases) {
        cv::Mat im(100, 120, CV_8UC1, cv::Scalar(200));
        cv::circle(im, c.centre, c.radius, cv::Scalar(40), cv::FILLED);
        // The third column and the -1 fill are there to reveal stray writes; the spare rows leave
        // room for a wrong extra blob to be counted.
        cv::Mat keypoints(5, 3, c.type, cv::Scalar(-1));
        ASSERT_EQ(detectAdaptiveTresholdKeypoints(im, keypoints), 1) << c.centre;
        EXPECT_NEAR(row_of(keypoints, 0).x, c.centre.x, 0.05) << c.centre;
        EXPECT_NEAR(row_of(keypoints, 0).y, c.centre.y, 0.05) << c.centre;
        EXPECT_EQ(cv::countNonZero(keypoints.col(2) != -1), 0) << "only x and y are written";
    }

    cv::Mat keypoints(5, 2, CV_32FC1);
    // On a flat image each pixel, 120, stays above its threshold of 115, so nothing is marked. The
    // output matrix has a valid shape, so this 0 means no blobs and not a refusal.
    EXPECT_EQ(detectAdaptiveTresholdKeypoints(cv::Mat(80, 80, CV_8UC1, cv::Scalar(120)), keypoints), 0);
    cv::Mat mask;
    ASSERT_TRUE(ExtractKptArea(cv::Mat(80, 80, CV_8UC1, cv::Scalar(120)), mask));
    EXPECT_EQ(cv::countNonZero(mask), 0);
}

TEST(adaptive_threshold, components_their_size_order_and_the_output_rows)
{
    const cv::Size size(60, 40);
    struct mask_case {
        const char* what;
        std::vector<cv::Rect> rects;
        int rows;
        std::vector<cv::Point2d> expected;
        int label_count;  // 0: not checked
    };
    // The label count includes the background, and components too small for a keypoint still
    // count: the block of 10 pixels gives 2 labels and no centroid. For 11 pixels the x sum is 2 *
    // 60 + 10 = 130 and the y sum 50 + 55 + 12 = 117.
    const mask_case cases[] = {
        {"10 pixels", {{10, 10, 5, 2}}, 4, {}, 2},
        {"11 pixels", {{10, 10, 5, 2}, {10, 12, 1, 1}}, 4, {{130 / 11.0, 117 / 11.0}}, 2},
        // Two arms labelled apart and joined by the bottom stroke.
        {"a U", {{10, 10, 2, 8}, {20, 10, 2, 8}, {10, 18, 12, 2}}, 4, {{15.5, 876 / 56.0}}, 2},
        // Only the interior counts: 4 x 4 of a 5 x 5 corner block, 2 x 4 of a
        // 3 x 4 block on the right edge.
        {"a corner block", {{0, 0, 5, 5}}, 4, {{2.5, 2.5}}, 2},
        {"an edge block", {{57, 10, 3, 4}}, 4, {}, 2},
        {"top row first, then left to right",
         {{30, 5, 4, 4}, {40, 20, 4, 4}, {10, 20, 4, 4}},
         4,
         {{31.5, 6.5}, {11.5, 21.5}, {41.5, 21.5}},
         4},
        {"more blobs than rows", {{30, 5, 4, 4}, {40, 20, 4, 4}, {10, 20, 4, 4}}, 2, {{31.5, 6.5}, {11.5, 21.5}}, 4},
        {"nothing", {}, 4, {}, 1},
    };
    for (const mask_case& c : cases) {
        cv::Mat labels;
        const int count = Labeling(mask_of(size, c.rects), labels);
        EXPECT_EQ(count, c.label_count) << c.what;
        // The outermost rows and columns are background.
        cv::Mat inner = labels(cv::Rect(1, 1, size.width - 2, size.height - 2)).clone();
        // With the interior cleared, a non-zero count over the whole matrix can come only from the
        // border. The interior was cloned first because a submatrix shares its pixels with labels,
        // and it is put back below for ExtractKpt.
        labels(cv::Rect(1, 1, size.width - 2, size.height - 2)).setTo(0);
        EXPECT_EQ(cv::countNonZero(labels), 0) << c.what;
        inner.copyTo(labels(cv::Rect(1, 1, size.width - 2, size.height - 2)));

        cv::Mat keypoints(c.rows, 2, CV_32FC1, cv::Scalar(-1));
        // The expected size is also the cap: three blobs into two rows must return 2, with the
        // third dropped.
        ASSERT_EQ(ExtractKpt(labels, count, keypoints), int(c.expected.size())) << c.what;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_NEAR(row_of(keypoints, int(i)).x, c.expected[i].x, 1e-4) << c.what << " " << i;
            EXPECT_NEAR(row_of(keypoints, int(i)).y, c.expected[i].y, 1e-4) << c.what << " " << i;
        }
    }
}

TEST(adaptive_threshold, labels_like_opencv_on_real_images)
{
    for (const char* name : {"home.jpg", "fruits.jpg", "sudoku.png", "box_in_scene.png"}) {
        const cv::Mat im = morvane_test::grey_sample_image(name);
        ASSERT_FALSE(im.empty());
        cv::Mat mask;
        ASSERT_TRUE(ExtractKptArea(im, mask));
        EXPECT_EQ(cv::countNonZero(mask) + cv::countNonZero(mask == 0), int(mask.total()));
        EXPECT_EQ(cv::countNonZero((mask != 0) & (mask != 255)), 0);

        // OpenCV's components of the interior, in the order of their first pixel.
        cv::Mat inner = mask.clone();
        // Draws a one-pixel black outline over the outermost rows and columns, which Labeling
        // leaves out. Without it OpenCV would count border pixels and the two results could
        // differ.
        cv::rectangle(inner, cv::Rect(0, 0, im.cols, im.rows), cv::Scalar(0));
        cv::Mat cv_labels, stats, centroids;
        // n counts the background as well, the same convention as Labeling's return value, so the
        // two compare directly.
        const int n = cv::connectedComponentsWithStats(inner, cv_labels, stats, centroids, 8, CV_32S);
        std::vector<int> first(n, -1);
        std::vector<int> order;
        // OpenCV's label numbers are not relied on for order. This row-by-row scan lists labels as
        // their first pixel turns up, which is the order the detector writes its rows in.
        for (int i = 0; i < int(cv_labels.total()); ++i) {
            int l = cv_labels.at<int>(i);
            if (l && first[l] < 0) {
                first[l] = i;
                order.push_back(l);
            }
        }
        std::vector<cv::Point2d> expected;
        std::vector<double> tolerance;
        for (int l : order) {
            const int area = stats.at<int>(l, cv::CC_STAT_AREA);
            if (area > 10) {
                expected.push_back(cv::Point2d(centroids.at<double>(l, 0), centroids.at<double>(l, 1)));
                // Float sums of pixel positions are exact up to 2^24.
                tolerance.push_back(double(area) * std::max(im.cols, im.rows) < (1 << 24) ? 1e-3 : 0.1);
            }
        }

        cv::Mat labels;
        EXPECT_EQ(Labeling(mask, labels), n) << name;
        // Ten spare rows let surplus keypoints show up in the count instead of being cut off at
        // the expected number.
        cv::Mat keypoints(int(expected.size()) + 10, 2, CV_64FC1);
        const int found = detectAdaptiveTresholdKeypoints(im, keypoints);
        ASSERT_EQ(found, int(expected.size())) << name;
        // Keeps the comparison from passing on an almost empty result.
        EXPECT_GT(found, 50) << name;
        for (int i = 0; i < found; ++i) {
            ASSERT_NEAR(row_of(keypoints, i).x, expected[i].x, tolerance[i]) << name << " " << i;
            ASSERT_NEAR(row_of(keypoints, i).y, expected[i].y, tolerance[i]) << name << " " << i;
        }
    }
}

TEST(adaptive_threshold, many_isolated_components_fit_the_label_table)
{
    // The most labels an interior can start: every other pixel of every other row.
    const int W = 603, H = 451;
    cv::Mat mask(H, W, CV_8UC1, cv::Scalar(0));
    for (int y = 1; y < H - 1; y += 2)
        for (int x = 1; x < W - 1; x += 2)
            mask.at<uchar>(y, x) = 1;
    // 301 per row times 225 rows makes 67725 components, exactly the number of labels the table
    // has room for besides the background.
    const int per_row = (W - 1) / 2, rows = (H - 1) / 2;
    cv::Mat labels;
    std::vector<int> table;
    ASSERT_EQ(Labeling(mask, labels, &table), per_row * rows + 1);
    // The last interior pixel starts the last component, so a table one entry short would leave it
    // at 0.
    EXPECT_EQ(labels.at<int>(H - 2, W - 2), per_row * rows);
    int wrong = 0;
    // No two pixels touch, so labels simply count up in scan order: y = 3, x = 5 gives 1 * 301 + 2
    // + 1 = 304.
    for (int y = 1; y < H - 1; y += 2)
        for (int x = 1; x < W - 1; x += 2)
            wrong += labels.at<int>(y, x) != (y / 2) * per_row + x / 2 + 1;
    EXPECT_EQ(wrong, 0);

    // A large image of isolated dark pixels, each grown into a blob: all of
    // them, well beyond 50000, come out at their pixel.
    const int step = 8, side = 2000;
    // Blurring spreads a dark pixel over 3 x 3 and dilation grows that to 5 x 5: 25 pixels, enough
    // for a keypoint. At a spacing of 8, three clear pixels remain between blobs, and the
    // outermost blobs still end inside the interior.
    cv::Mat im(side, side, CV_8UC1, cv::Scalar(200));
    int spots = 0;
    for (int y = step / 2; y < side; y += step)
        for (int x = step / 2; x < side; x += step, ++spots)
            im.at<uchar>(y, x) = 0;
    ASSERT_GT(spots, 60000);
    cv::Mat keypoints(spots + 1, 2, CV_32FC1);
    adaptive_threshold_scratch scratch;
    ASSERT_EQ(detectAdaptiveTresholdKeypoints(im, keypoints, scratch), spots);
    const int last = spots - 1;
    // Exact equality holds because the blobs are symmetric and their sums are small whole numbers
    // that a float represents exactly.
    EXPECT_EQ(row_of(keypoints, last), cv::Point2d(side - step / 2, side - step / 2));
    int off = 0;
    for (int i = 0; i < spots; ++i) {
        cv::Point2d p = row_of(keypoints, i);
        // There are 250 spots to a row, so keypoint 251 is column 1 of row 1, at (12, 12).
        off += p != cv::Point2d(step / 2 + step * (i % (side / step)), step / 2 + step * (i / (side / step)));
    }
    EXPECT_EQ(off, 0);
}

TEST(adaptive_threshold, outputs_of_the_wrong_shape_are_not_written)
{
    cv::Mat im(100, 120, CV_8UC1, cv::Scalar(200));
    cv::circle(im, cv::Point(60, 50), 10, cv::Scalar(40), cv::FILLED);
    // One column too few, an integer type and two channels are refused outright. The matrix
    // without rows has an accepted type and width, but no row to write to.
    for (cv::Mat out : {cv::Mat(4, 1, CV_32FC1, cv::Scalar(-1)), cv::Mat(4, 2, CV_8UC1, cv::Scalar(7)),
                        cv::Mat(4, 2, CV_32FC2, cv::Scalar(-1)), cv::Mat(0, 2, CV_32FC1)}) {
        cv::Mat before = out.clone();
        EXPECT_EQ(detectAdaptiveTresholdKeypoints(im, out), 0);
        if (!out.empty()) {
            EXPECT_EQ(cv::norm(out, before, cv::NORM_INF), 0);
        }
    }
    cv::Mat keypoints(4, 2, CV_32FC1);
    EXPECT_EQ(detectAdaptiveTresholdKeypoints(cv::Mat(), keypoints), 0);
    EXPECT_EQ(detectAdaptiveTresholdKeypoints(cv::Mat(im.size(), CV_8UC3), keypoints), 0);

    // One mask is a column too wide, the other 16-bit. Both must be refused before the blur, which
    // would otherwise reallocate or overwrite them.
    for (cv::Mat mask : {cv::Mat(im.rows, im.cols + 1, CV_8UC1, cv::Scalar(3)),
                         cv::Mat(im.size(), CV_16UC1, cv::Scalar(3))}) {
        cv::Mat before = mask.clone();
        EXPECT_FALSE(ExtractKptArea(im, mask));
        EXPECT_EQ(cv::norm(mask, before, cv::NORM_INF), 0);
    }

    // Scratch kept across images of two sizes.
    adaptive_threshold_scratch scratch;
    // The second, smaller image finds the larger one's buffers in the scratch; leftover labels or
    // sums must not leak into its result. The crop starts at (30, 20), which moves the disc's
    // centre from (60, 50) to (30, 30).
    EXPECT_EQ(detectAdaptiveTresholdKeypoints(im, keypoints, scratch), 1);
    cv::Mat small = im(cv::Rect(30, 20, 60, 60)).clone();
    EXPECT_EQ(detectAdaptiveTresholdKeypoints(small, keypoints, scratch), 1);
    EXPECT_NEAR(keypoints.at<float>(0, 0), 30, 0.05);
    EXPECT_NEAR(keypoints.at<float>(0, 1), 30, 0.05);
}

}
