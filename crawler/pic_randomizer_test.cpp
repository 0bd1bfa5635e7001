// The crawler's working class in-process: image halving, random views and
// their homographies, point clusters and pruning, and the locked output file.

#include "crawler/pic_randomizer.h"

#include "morvane/kmeantree.h"
#include "morvane/testing/sample_data.h"
#include "morvane/testing/temp_files.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using morvane_test::sample_path;
using morvane_test::readFile;
using morvane_test::TempDir;

// drand48 as an unseeded program starts it.
void restart_drand48()
{
    // seed48 takes the low 16 bits first, so this is the state 0x1234abcd330e.
    unsigned short initial[3] = {0x330e, 0xabcd, 0x1234};
    seed48(initial);
}

// Maps a point as group_ids does, with the division by the third component. Multiplying H by a
// constant therefore changes nothing in the result.
cv::Point2f apply(const cv::Mat& H, float x, float y)
{
    float w = H.at<float>(2, 0) * x + H.at<float>(2, 1) * y + H.at<float>(2, 2);
    return cv::Point2f((H.at<float>(0, 0) * x + H.at<float>(0, 1) * y + H.at<float>(0, 2)) / w,
                       (H.at<float>(1, 0) * x + H.at<float>(1, 1) * y + H.at<float>(1, 2)) / w);
}

TEST(pic_randomizer, images_wider_than_1024_are_halved)
{
    struct image_case {
        const char* name;
        int width, height;
    };
    const image_case cases[] = {
        {"digits.png", 1000, 500},     // 2000 x 1000, halved once
        {"notes.png", 1024, 134},      // exactly 1024 wide: kept
        {"chessboard.png", 898, 930},  // 3595 x 3723, halved twice (floor sizes)
        {"box.png", 324, 223},
    };
    // One crawler loads all the cases in turn, so each load must also replace the image and grid
    // of the one before.
    pic_randomizer crawler;
    for (const image_case& c : cases) {
        ASSERT_TRUE(crawler.load_image(sample_path(c.name).c_str())) << c.name;
        EXPECT_EQ(crawler.image.cols, c.width) << c.name;
        EXPECT_EQ(crawler.image.rows, c.height) << c.name;
        EXPECT_EQ(crawler.image.type(), CV_8UC1);
        ASSERT_TRUE(crawler.grid);
        EXPECT_EQ(crawler.grid->size(), 0);
    }

    TempDir dir;
    // 16 rows are one short of the minimum of 17, while the width is ample.
    cv::imwrite(dir.path("thin.png"), cv::Mat(16, 300, CV_8UC1, cv::Scalar(128)));
    morvane_test::writeFile(dir.path("junk.png"), "not an image");
    morvane_test::writeFile(dir.path("empty.png"), "");
    testing::internal::CaptureStderr();
    // Four different ways to fail: the open, the decoder, the empty buffer that never reaches the
    // decoder, and the read of a directory.
    EXPECT_FALSE(crawler.load_image(dir.path("missing.png").c_str()));
    EXPECT_FALSE(crawler.load_image(dir.path("junk.png").c_str()));
    EXPECT_FALSE(crawler.load_image(dir.path("empty.png").c_str()));
    EXPECT_FALSE(crawler.load_image(dir.dir.c_str()));
    // One line each, saying why.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              dir.path("missing.png") + ": No such file or directory\n" + dir.path("junk.png") +
                  ": not an image file\n" + dir.path("empty.png") + ": not an image file\n" + dir.dir +
                  ": Is a directory\n");
    // A failed load leaves no image behind.
    EXPECT_TRUE(crawler.image.empty());
    // box.png was loaded successfully just before, so an empty grid pointer shows that the failed
    // loads cleared it.
    EXPECT_FALSE(crawler.grid);

    // Too small for the 16-pixel grids: refused, with a reason.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(crawler.load_image(dir.path("thin.png").c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), dir.path("thin.png") + ": image too small (300x16)\n");
}

TEST(pic_randomizer, random_homography_draws_corners_and_maps_the_view_onto_the_image)
{
    float storage[3][3];
    cv::Mat H(3, 3, CV_32FC1, storage);

    // No rotation, no scaling, no insets: the identity, sizes rounded up to 8.
    int w = 100, h = 50;
    // Equal bounds take the chance out of the draws. The sizes follow from (100 + 7) & ~7 = 104
    // and (50 + 7) & ~7 = 56.
    random_homography(H, &w, &h, 0, 0, 1, 1, 0, 0);
    EXPECT_EQ(w, 104);
    EXPECT_EQ(h, 56);
    // A homography is defined only up to a factor, so the entries are compared after division by
    // the last one.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(storage[i][j] / storage[2][2], float(i == j), 1e-5) << i << "," << j;

    // The crawler's ranges: replay the ten draws (angle, scale, then x before
    // y for each corner) and check where the view's corners land.
    for (int round = 0; round < 20; ++round) {
        unsigned short state[3] = {(unsigned short)(round * 7 + 1), 0x1234, 0x5678};
        seed48(state);
        std::vector<double> draws(10);
        for (double& d : draws)
            d = drand48();
        // Setting the same state again makes random_homography see exactly the ten numbers just
        // recorded.
        seed48(state);
        const int iw = 512, ih = 384;
        const float dx = float(0.2 * iw), dy = float(0.2 * ih);
        w = iw;
        h = ih;
        random_homography(H, &w, &h, 0, 6.2831855f, 0.5f, 2.0f, dx, dy);
        EXPECT_EQ(w % 8, 0);
        EXPECT_EQ(h % 8, 0);

        // Repeats the formula of rand_range on a recorded draw; lo must not exceed hi here, as the
        // bounds are not sorted.
        auto r = [&](int i, float lo, float hi) { return float(lo + draws[i] * (hi - lo)); };
        float angle = r(0, 0, 6.2831855f), scale = r(1, 0.5f, 2.0f);
        // The corners run top left, top right, bottom right, bottom left, the same order as rect
        // below. With iw = 512 the inset reaches 102.4, so the left corners have x from 0 to 102.4
        // and the right ones from 409.6 to 512.
        float c[4][2] = {{r(2, 0, dx), r(3, 0, dy)},
                         {r(4, iw - dx, iw), r(5, 0, dy)},
                         {r(6, iw - dx, iw), r(7, ih - dy, ih)},
                         {r(8, 0, dx), r(9, ih - dy, ih)}};
        // Scaling and rotation are about the mean of the four corners, which becomes the origin.
        float cx = (c[0][0] + c[1][0] + c[2][0] + c[3][0]) / 4, cy = (c[0][1] + c[1][1] + c[2][1] + c[3][1]) / 4;
        std::vector<cv::Point2f> view(4);
        float min_x = 1e8f, min_y = 1e8f, max_x = -1e8f, max_y = -1e8f;
        for (int i = 0; i < 4; ++i) {
            float x = (c[i][0] - cx) * scale, y = (c[i][1] - cy) * scale;
            view[i] = cv::Point2f(std::cos(angle) * x - std::sin(angle) * y, std::sin(angle) * x + std::cos(angle) * y);
            min_x = std::min(min_x, view[i].x);
            min_y = std::min(min_y, view[i].y);
            max_x = std::max(max_x, view[i].x);
            max_y = std::max(max_y, view[i].y);
        }
        // The extent is cut to whole pixels before it is rounded up: 300.9 becomes 300, then 304,
        // while 304 stays 304.
        EXPECT_EQ(w, (int(max_x - min_x) + 7) & ~7);
        EXPECT_EQ(h, (int(max_y - min_y) + 7) & ~7);
        const cv::Point2f rect[4] = {{0, 0}, {float(iw), 0}, {float(iw), float(ih)}, {0, float(ih)}};
        for (int i = 0; i < 4; ++i) {
            // Subtracting the minimum puts the bounding box at the view's origin. Each drawn
            // corner must then land on the matching corner of the image.
            cv::Point2f p = apply(H, view[i].x - min_x, view[i].y - min_y);
            EXPECT_NEAR(p.x, rect[i].x, 0.05) << "round " << round << " corner " << i;
            EXPECT_NEAR(p.y, rect[i].y, 0.05) << "round " << round << " corner " << i;
        }
    }
    // Tests run in one process share the drand48 state, so the default sequence is put back for
    // those that follow.
    restart_drand48();
}

TEST(pic_randomizer, a_view_samples_the_image_through_its_homography)
{
    pic_randomizer crawler;
    ASSERT_TRUE(crawler.load_image(sample_path("home.jpg").c_str()));
    const cv::Mat image = crawler.image;
    for (int round = 0; round < 5; ++round) {
        cv::Mat& view = crawler.gen_view();
        ASSERT_EQ(view.type(), CV_8UC1);
        EXPECT_EQ(view.cols % 8, 0);
        EXPECT_EQ(view.rows % 8, 0);
        // Scale 0.5 to 2 of a rotated 512 x 384 image.
        EXPECT_GE(view.cols, 128);
        // The diagonal of 512 x 384 is 640, the longest extent a rotation can give. Scale 2
        // doubles it, and 8 leaves room for rounding up.
        EXPECT_LE(view.cols, 2 * 640 + 8);
        int inside = 0, same = 0, black_outside = 0, outside = 0;
        for (int y = 0; y < view.rows; y += 7) {
            for (int x = 0; x < view.cols; x += 7) {
                cv::Point2f p = apply(crawler.H_mat, float(x), float(y));
                // Nearest-neighbour sampling takes the closest pixel, so rounding the mapped point
                // names the pixel the view should show.
                int ix = int(std::lround(p.x)), iy = int(std::lround(p.y));
                // Away from pixel centres' rounding edges and the image border.
                if (std::fabs(p.x - std::floor(p.x) - 0.5f) < 0.05f || std::fabs(p.y - std::floor(p.y) - 0.5f) < 0.05f)
                    continue;
                // Points on the border belong to neither count: an ix of -1 or 0 is too close to
                // the edge to tell which side the warp chose.
                if (ix >= 1 && iy >= 1 && ix < image.cols - 1 && iy < image.rows - 1) {
                    ++inside;
                    same += view.at<uchar>(y, x) == image.at<uchar>(iy, ix);
                } else if (ix < -1 || iy < -1 || ix > image.cols || iy > image.rows) {
                    ++outside;
                    black_outside += view.at<uchar>(y, x) == 0;
                }
            }
        }
        // Without a minimum number of samples the ratio below could pass with nothing compared.
        EXPECT_GT(inside, 100);
        // One percent may differ, to allow for rounding in the warp's own coordinates: of 250
        // samples, 247 must match.
        EXPECT_GE(same, inside * 99 / 100) << "round " << round;
        EXPECT_EQ(black_outside, outside);
    }
}

// A tracker frame with keypoints placed by hand, grouped with the identity homography.
TEST(pic_randomizer, keypoints_within_3_pixels_share_a_cluster)
{
    pic_randomizer crawler;
    // load_image is not used here, so the grid is made by hand and H is still the constructor's
    // identity.
    crawler.grid.reset(new pic_randomizer::cluster_grid(64, 64, 4));
    crawler.tracker.reset(new kpt_tracker(64, 64, 4, 10, false, 0, 0, 0));
    // group_ids asserts that a tree is present. An empty node is enough, because the words are set
    // by hand below.
    crawler.tracker->tree.reset(new kmean_tree::node_t());
    pyr_frame* frame = crawler.tracker->add_frame(cv::Mat(64, 64, CV_8UC1, cv::Scalar(0)));
    ASSERT_TRUE(frame);
    struct placed {
        float u, v;
        uint32_t word;
    };
    // Two keypoints 2 apart join one cluster; (30, 30) and (33, 30) are
    // exactly 3 apart and make two.
    const placed points[] = {{10, 10, 5}, {12, 10, 5}, {30, 30, 7}, {33, 30, 8}};
    for (const placed& p : points) {
        pyr_keypoint* k = new pyr_keypoint();
        // set enters the keypoint into the frame, where group_ids finds it; nothing else hands it
        // over.
        k->set(frame, p.u, p.v);
        k->id = p.word;
    }
    crawler.group_ids();
    // Grouping uses the frame up, so the next view's frame will again be number 0.
    EXPECT_EQ(crawler.tracker->get_nth_frame(0), nullptr);

    ASSERT_EQ(crawler.grid->size(), 3);
    // The pair sits at the mean of 10 and 12. Finding it there with a radius of 0.5 shows that the
    // grid moved the cluster along with its coordinates.
    pic_randomizer::point_cluster* pair = crawler.find_cluster(point2d(11, 10), 0.5f);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->nb_kpts, 2);
    EXPECT_FLOAT_EQ(pair->u, 11);
    EXPECT_FLOAT_EQ(pair->v, 10);
    EXPECT_EQ(pair->total, 2u);
    EXPECT_EQ(pair->get_freq(5), 2u);
    EXPECT_EQ(crawler.find_cluster(point2d(30, 30), 0.5f)->get_freq(7), 1u);
    EXPECT_EQ(crawler.find_cluster(point2d(33, 30), 0.5f)->get_freq(8), 1u);
    // Strictly closer than the radius.
    EXPECT_EQ(crawler.find_cluster(point2d(14, 10), 3.0f), nullptr);
    // Distances count from the mean at 11: 14 is exactly 3 away and misses, 13.9 is 2.9 away and
    // hits.
    EXPECT_EQ(crawler.find_cluster(point2d(13.9f, 10), 3.0f), pair);
}

TEST(pic_randomizer, pruning_threshold)
{
    struct prune_case {
        int views;
        float rate;
        const char* message;
    };
    const prune_case cases[] = {
        {1000, 0.3f, "Removed 2 clusters with less than 300 views. 2 points left (2)\n"},
        {1000, 0.0f, "Removed 0 clusters with less than 0 views. 4 points left (4)\n"},
        {1000, -0.5f, "Removed 0 clusters with less than 0 views. 4 points left (4)\n"},
        {0, 0.3f, "Removed 0 clusters with less than 0 views. 4 points left (4)\n"},
        {10, 0.35f, "Removed 1 clusters with less than 3 views. 3 points left (3)\n"},
    };
    for (const prune_case& c : cases) {
        // Pruning deletes clusters, so each case starts with its own crawler and four new ones.
        pic_randomizer crawler;
        crawler.nb_views = c.views;
        crawler.min_view_rate = c.rate;
        crawler.grid.reset(new pic_randomizer::cluster_grid(64, 64, 4));
        // The totals lie around the threshold of 300: 299 goes and 300 stays. With a threshold of
        // 3 only the total of 1 goes.
        const unsigned totals[] = {1, 299, 300, 301};
        for (int i = 0; i < 4; ++i) {
            pic_randomizer::point_cluster* p = new pic_randomizer::point_cluster();
            p->u = float(10 * i + 5);
            p->v = 5;
            // prune looks at total alone, so nb_kpts can stay 0.
            p->add(1, int(totals[i]));
            crawler.grid->add_pt(p);
        }
        testing::internal::CaptureStdout();
        crawler.prune();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    }
}

// An output that cannot be opened stops the image's run and leaves nothing
// behind: no view frame in the tracker, no cluster once the grid goes.
TEST(pic_randomizer, runs_whose_output_cannot_be_opened)
{
    TempDir dir;
    // Append mode creates a missing file but not a missing directory, so this path cannot be
    // opened.
    const std::string missing = dir.path("nowhere/out");
    const std::string tree = dir.path("tree.bin");
    // A single leaf is a complete tree, enough for cluster mode to load.
    kmean_tree::node_t leaf;
    leaf.id = 1;
    ASSERT_TRUE(leaf.save(tree.c_str()));
    for (bool raw : {true, false}) {
        pic_randomizer crawler;
        crawler.descriptors_only = raw;
        crawler.output_file = missing.c_str();
        crawler.tree_file = tree.c_str();
        crawler.nb_views = 3;
        // A threshold of 0 keeps every cluster, so the grid still has some to count after the
        // failed save.
        crawler.min_view_rate = 0;
        // Raw mode gives up at its first view that fits the grid, cluster mode only after all
        // three. The second image shows that the crawler can go on after either failure.
        for (int image = 0; image < 2; ++image) {
            ASSERT_TRUE(crawler.load_image(sample_path("box.png").c_str()));
            testing::internal::CaptureStdout();
            EXPECT_FALSE(crawler.run());
            testing::internal::GetCapturedStdout();
            ASSERT_TRUE(crawler.tracker);
            EXPECT_EQ(crawler.tracker->frame_list, nullptr) << (raw ? "raw" : "cluster") << " mode";
        }
        if (!raw) {
            // save_points returned before the collection took the clusters, so they are still the
            // grid's and go with the crawler.
            ASSERT_TRUE(crawler.grid);
            EXPECT_GT(crawler.grid->size(), 0);
        }
    }
}

TEST(pic_randomizer, failed_opens_free_the_lock_and_blocks_append)
{
    TempDir dir;
    const std::string missing = dir.path("nowhere/out.bin");
    // Were the in-process lock still held, the next open would wait forever.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(open_and_lock(missing.c_str()), nullptr);

    const std::string out = dir.path("out.bin");
    // Existing content shows that the block is added after it and replaces nothing.
    morvane_test::writeFile(out, "head");
    FILE* f = open_and_lock(out.c_str());
    ASSERT_TRUE(f);
    std::string block(10000, 'x');
    std::fwrite(block.data(), 1, block.size(), f);
    EXPECT_TRUE(unlock_and_close(f, out.c_str()));
    EXPECT_EQ(readFile(out), "head" + block);

    // A full device: the block is reported and nothing of it stays.
    f = open_and_lock("/dev/full");
    // The device opens and locks like a file and fails only when data is written to it.
    ASSERT_TRUE(f);
    std::fwrite(block.data(), 1, block.size(), f);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(unlock_and_close(f, "/dev/full"));
    std::string err = testing::internal::GetCapturedStderr();
    // Only the start is compared, as a second line may follow when the device refuses the
    // truncation.
    EXPECT_EQ(err.rfind("/dev/full: No space left on device, block not appended\n", 0), 0u) << err;
}

}
