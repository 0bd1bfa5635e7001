// Keypoint marks and patch icons, by what GL would draw (its feedback) and
// what it drew (read back).
#include "gldisplay/keypoint_drawing.h"
#include "gldisplay/testing/gl_support.h"

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace {

using morvane_test::TestBox;

TEST(keypoint_drawing, cluster_ids_take_the_colour_of_their_hue)
{
    const struct {
        unsigned id;
        float r, g, b;
    } cases[] = {
        {0, 1, 0, 0}, {60, 1, 1, 0}, {120, 0, 1, 0}, {480, 0, 1, 0},  // 480 is 120 again
        {240, 0, 0, 1}, {300, 1, 0, 1}, {90, 0.5f, 1, 0}, {359, 1, 0, 1.0f / 60},
    };
    TestBox box(64, 64);
    for (const auto& c : cases) {
        gl_hash_color(c.id);
        GLfloat rgba[4];
        glGetFloatv(GL_CURRENT_COLOR, rgba);
        EXPECT_NEAR(rgba[0], c.r, 1e-3) << c.id;
        EXPECT_NEAR(rgba[1], c.g, 1e-3) << c.id;
        EXPECT_NEAR(rgba[2], c.b, 1e-3) << c.id;
        EXPECT_EQ(rgba[3], 1.0f) << c.id;
    }
    float r, g, b;
    HSVtoRGB(&r, &g, &b, 200, 0, 0.25f);
    EXPECT_EQ(r, 0.25f);
    EXPECT_EQ(g, 0.25f);
    EXPECT_EQ(b, 0.25f);
}

TEST(keypoint_drawing, a_keypoint_is_its_clusters_star_or_a_tick_along_its_orientation)
{
    TestBox box(200, 200);
    box.setImageSpace();
    GLint viewport[4];
    glGetIntegerv(GL_VIEWPORT, viewport);
    // Window coordinates back to image space (no image: 640 x 480 over the widget).
    auto image_point = [&](const cv::Point2f& p) {
        return cv::Point2f(p.x * 640.0f / float(viewport[2]), (float(viewport[3]) - p.y) * 480.0f / float(viewport[3]));
    };
    pyr_keypoint k;
    k.u = 300;
    k.v = 200;
    k.scale = 2;
    k.descriptor.orientation = 0;

    // No cluster id: a 13-pixel tick along the orientation and a cross bar of
    // a quarter of that, in the colour already set.
    glColor4f(0.25f, 0.5f, 0.75f, 1);
    std::vector<cv::Point2f> ends = morvane_test::feedback_line_ends([&] { draw_keypoint(&k, true); });
    ASSERT_EQ(ends.size(), 4u);
    const cv::Point2f tick[] = {{300, 200}, {313, 200}, {300, 203.25f}, {300, 196.75f}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(image_point(ends[i]).x, tick[i].x, 0.05f) << i;
        EXPECT_NEAR(image_point(ends[i]).y, tick[i].y, 0.05f) << i;
    }
    GLfloat rgba[4];
    glGetFloatv(GL_CURRENT_COLOR, rgba);
    EXPECT_EQ(rgba[0], 0.25f);

    // Cluster id 0x01020304: its bytes XOR to 4, so 8 vertices with spikes at
    // 1.5 times the 13 pixels; coloured by the id, which stays set.
    k.cid = 0x01020304;
    ends = morvane_test::feedback_line_ends([&] { draw_keypoint(&k, true); });
    ASSERT_EQ(ends.size(), 16u);
    for (size_t i = 0; i < ends.size(); i += 2) {
        const size_t vertex = i / 2;
        const float radius = (vertex & 1) ? 19.5f : 13.0f;
        EXPECT_NEAR(cv::norm(image_point(ends[i]) - cv::Point2f(300, 200)), radius, 0.05) << vertex;
    }
    float r, g, b;
    HSVtoRGB(&r, &g, &b, std::fmod(float(0x01020304u), 360.0f), 1, 1);
    glGetFloatv(GL_CURRENT_COLOR, rgba);
    EXPECT_NEAR(rgba[0], r, 1e-6);
    EXPECT_NEAR(rgba[1], g, 1e-6);
    EXPECT_NEAR(rgba[2], b, 1e-6);
    // The object tracker's marks keep the colour they are given.
    glColor4f(0, 1, 0, 1);
    draw_keypoint(&k, false);
    glGetFloatv(GL_CURRENT_COLOR, rgba);
    EXPECT_EQ(rgba[0], 0.0f);
    EXPECT_EQ(rgba[1], 1.0f);
}

TEST(keypoint_drawing, icons_fill_rows_and_their_textures_are_reused)
{
    TestBox box(640, 480);
    const cv::Mat grey = morvane_test::sampleImage("fruits.jpg", cv::IMREAD_GRAYSCALE);
    cv::Mat patch;
    cv::resize(grey, patch, cv::Size(16, 16));
    patch.convertTo(patch, CV_32F, 1.0 / 255);
    IconPool pool;
    std::vector<point2d> drawn;
    box.overlay = [&] {
        pool.recycle();
        point2d pos(0, 400);
        drawn.clear();
        for (int i = 0; i < 5; ++i) {
            drawn.push_back(pos);
            pool.draw_icon(&pos, &patch, 16, 16, 40, 4, 8);
        }
        pool.draw_icon(&pos, nullptr, 16, 16, 40, 4, 8);
    };
    const cv::Mat shot = box.renderImage();
    // Two 20-pixel steps reach 40: a new row 24 pixels lower, and nothing for a null patch.
    const std::vector<point2d> expected = {{0, 400}, {20, 400}, {0, 424}, {20, 424}, {0, 448}};
    ASSERT_EQ(drawn.size(), expected.size());
    for (size_t i = 0; i < drawn.size(); ++i) {
        EXPECT_EQ(drawn[i].u, expected[i].u) << i;
        EXPECT_EQ(drawn[i].v, expected[i].v) << i;
        // The patch's pixels are there, not the black of the cleared widget.
        EXPECT_GT(cv::mean(shot(cv::Rect(int(drawn[i].u) + 2, int(drawn[i].v) + 2, 12, 12)))[0], 30) << i;
    }
    EXPECT_EQ(cv::mean(shot(cv::Rect(40, 400, 20, 16)))[0], 0);
    EXPECT_EQ(pool.icons_in_use.size(), 5u);
    box.renderImage();
    EXPECT_EQ(pool.icons_in_use.size() + pool.free_icons.size(), 5u);
    pool.clear();
}

}
