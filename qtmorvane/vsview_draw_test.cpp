// What the demo viewer draws, read back from the framebuffer: the live frame
// on the left, the recognised object's stored image on the right, marks in
// the colour of their cluster id, tracks by how stable their word is, and
// the badge after an add.
#include "qtmorvane/testing/qtmorvane_program.h"

#include <QFont>
#include <QGuiApplication>
#include <QScreen>
#include <QFontMetrics>
#include <QtTest/QTest>

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace {

using morvane_test::lines_of;
using morvane_test::mean_difference;
using morvane_test::any_in;
using morvane_test::pure;
using morvane_test::VSViewTest;

const cv::Size small(384, 288);

cv::Mat blurred(const cv::Mat& im)
{
    cv::Mat b;
    cv::GaussianBlur(im, b, cv::Size(5, 5), 0);
    return b;
}

cv::Mat grey_as_bgr(const cv::Mat& bgr)
{
    cv::Mat g;
    cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
    cv::cvtColor(g, g, cv::COLOR_GRAY2BGR);
    return g;
}

TEST_F(VSViewTest, the_live_frame_is_on_the_left_and_the_recognised_objects_image_on_the_right)
{
    const std::vector<cv::Mat> frames = morvane_test::movie_frames("vtest.avi", 8, small);
    open(frames);
    ticks(3);
    ASSERT_EQ(view->size(), QSize(2 * small.width, small.height));
    const cv::Rect left(0, 0, small.width, small.height), right(small.width, 0, small.width, small.height);
    cv::Mat im = shown();
    EXPECT_LT(mean_difference(im(left), frames[2]), 1.0);
    EXPECT_EQ(cv::countNonZero(grey_as_bgr(im(right)).reshape(1)), 0);

    testing::internal::CaptureStdout();
    QTest::keyClick(view.get(), Qt::Key_A);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Adding object Interactive, no geometry checking\n");
    const std::string out = ticks(1);
    ASSERT_NE(view->current, nullptr) << out;
    // The object is frame 2's grey picture; a small translucent box, the
    // object having no annotation, darkens the top right corner.
    im = shown();
    const cv::Mat stored = grey_as_bgr(frames[2]);
    const cv::Rect corner(small.width - 60, 0, 60, 40);
    cv::Mat object = im(right).clone(), expected = stored.clone();
    object(corner).setTo(cv::Scalar::all(0));
    expected(corner).setTo(cv::Scalar::all(0));
    // Drawn through a texture with linear filtering, stretched by a pixel:
    // alike but for a blur, and grey.
    EXPECT_LT(mean_difference(blurred(object), blurred(expected)), 3.0);
    EXPECT_LT(mean_difference(object, grey_as_bgr(object)), 1.0);
    EXPECT_GT(mean_difference(im(left), grey_as_bgr(im(left))), 5.0);
    EXPECT_LT(mean_difference(im(left), frames[3]), 1.0);
    QFont font;
    font.setPointSize(12);
    const QFontMetrics metrics(font);
    const int m = metrics.xHeight() / 2, w = 2 * small.width;
    const cv::Rect box(w - 4 * m + 1, 2 * m + 1, 2 * m - 2, 2 * m + metrics.height() - metrics.lineSpacing() - 2);
    ASSERT_GT(box.area(), 0);
    EXPECT_NEAR(cv::mean(im(box))[0], cv::mean(stored(box - cv::Point(small.width, 0)))[0] / 2, 3.0);

    // Darkened, both pictures are drawn at half brightness.
    view->darken = true;
    im = shown();
    cv::Mat half = frames[3] / 2, half_stored = stored / 2;
    EXPECT_LT(mean_difference(im(left), half), 1.5);
    const cv::Rect below(0, 60, small.width, 200);
    EXPECT_LT(mean_difference(blurred(im(right)(below)), blurred(half_stored(below))), 1.5);
}

TEST_F(VSViewTest, frames_too_wide_for_the_screen_are_shown_smaller_in_the_same_proportions)
{
    // Twice the frame width is half as wide again as the screen's free area.
    const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
    const int w = room.width() * 3 / 4 / 4 * 4, h = w * 3 / 4;
    ASSERT_LE(h, room.height());
    const std::vector<cv::Mat> frames = morvane_test::movie_frames("vtest.avi", 4, cv::Size(w, h));
    open(frames);
    EXPECT_LE(view->width(), room.width());
    EXPECT_NEAR(double(view->width()) / view->height(), 2.0 * w / h, 0.01);
    ticks(2);
    testing::internal::CaptureStdout();
    QTest::keyClick(view.get(), Qt::Key_A);
    testing::internal::GetCapturedStdout();
    ticks(1);
    ASSERT_NE(view->current, nullptr);
    // Both pictures whole, each in its half.
    const cv::Mat im = shown();
    const int half = view->width() / 2;
    cv::Mat frame, stored;
    cv::resize(frames[2], frame, cv::Size(half, view->height()), 0, 0, cv::INTER_AREA);
    cv::resize(grey_as_bgr(frames[1]), stored, frame.size(), 0, 0, cv::INTER_AREA);
    const cv::Rect below_box(0, 60, half, view->height() - 60);
    EXPECT_LT(mean_difference(blurred(im(cv::Rect(0, 0, half, view->height()))), blurred(frame)), 4.0);
    EXPECT_LT(mean_difference(blurred(im(cv::Rect(half, 0, half, view->height()))(below_box)), blurred(stored(below_box))),
              4.0);
}

TEST_F(VSViewTest, marks_take_the_colour_of_their_cluster_id)
{
    open(morvane_test::movie_frames("vtest.avi", 6, small));
    ticks(4);
    const cv::Mat bare = shown();
    view->display_mode = VSView::DISPLAY_KEYPOINTS;
    std::vector<pyr_keypoint*> kps = keypoints();
    ASSERT_GT(kps.size(), 100u);
    // All ticks but three keypoints, far apart: 240 and 600 are one blue, 360 is red.
    pyr_keypoint* marked[3] = {nullptr, nullptr, nullptr};
    const cv::Point2f at[3] = {{60, 60}, {320, 80}, {190, 230}};
    for (pyr_keypoint* k : kps) {
        k->cid = 0;
        for (int i = 0; i < 3; ++i)
            if (!marked[i] || cv::norm(cv::Point2f(k->u, k->v) - at[i]) < cv::norm(cv::Point2f(marked[i]->u, marked[i]->v) - at[i]))
                marked[i] = k;
    }
    marked[0]->cid = 240;
    marked[1]->cid = 600;
    marked[2]->cid = 360;
    const cv::Mat im = shown();
    const cv::Mat blue = pure(im, 0) & ~pure(bare, 0), red = pure(im, 2) & ~pure(bare, 2);
    cv::Mat near_blue(im.size(), CV_8UC1, cv::Scalar(0)), near_red = near_blue.clone();
    for (int i = 0; i < 3; ++i) {
        pyr_keypoint* k = marked[i];
        // Spikes reach at most 3 times the level's radius.
        const int r = 3 * ((2 << k->scale) + 5) + 2;
        EXPECT_TRUE(any_in(i < 2 ? blue : red, k->u, k->v, r)) << i;
        cv::circle(i < 2 ? near_blue : near_red, cv::Point(int(k->u), int(k->v)), r, cv::Scalar(255), -1);
    }
    EXPECT_EQ(cv::countNonZero(blue & ~near_blue), 0);
    EXPECT_EQ(cv::countNonZero(red & ~near_red), 0);
}

TEST_F(VSViewTest, a_track_is_green_when_fewer_than_a_tenth_of_its_points_change_word)
{
    // A real frame moving 4 pixels a frame: keypoints keep their patch, and so their word.
    const cv::Mat base = morvane_test::movie_frames("vtest.avi", 1, cv::Size(448, 288))[0];
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 14; ++i)
        frames.push_back(base(cv::Rect(64 - 4 * i, 0, small.width, small.height)).clone());
    open(frames);
    view->display_mode = VSView::DISPLAY_TRACKS;
    auto colours = [&] {
        const cv::Mat im = shown();
        return std::make_pair(cv::countNonZero(pure(im, 1)), cv::countNonZero(pure(im, 2)));
    };
    // Ten points of one word: 1 in 10 is not below a tenth, red with a green end.
    ticks(10);
    const auto ten = colours();
    // Eleven: green.
    ticks(1);
    const auto eleven = colours();
    EXPECT_GT(ten.second, 3 * ten.first) << ten.first << " green, " << ten.second << " red";
    EXPECT_GT(eleven.first, 3 * eleven.second) << eleven.first << " green, " << eleven.second << " red";
}

TEST_F(VSViewTest, the_badge_shows_for_a_moment_after_an_object_was_added)
{
    morvane_test::install_badge(dir);
    open(morvane_test::movie_frames("vtest.avi", 4, small));
    ticks(2);
    // The plate's blue, between the plus and the end of the bar, above it.
    const cv::Rect plate(80, 18, 160, 10);
    EXPECT_LT(cv::countNonZero(pure(shown()(plate), 0)), plate.area() / 10);
    testing::internal::CaptureStdout();
    QTest::keyClick(view.get(), Qt::Key_A);
    testing::internal::GetCapturedStdout();
    // Shown while the clock is past 0 ms and short of 1.2 s: a paint that a
    // busy machine delays past that shows nothing, and is not judged.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->add_clock.elapsed() > 0; }));
    const cv::Mat with = shown();
    if (view->add_clock.elapsed() < 1200) {
        EXPECT_GT(cv::countNonZero(pure(with(plate), 0)), plate.area() * 9 / 10);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->add_clock.elapsed() >= 1200; }, 5000));
    EXPECT_LT(cv::countNonZero(pure(shown()(plate), 0)), plate.area() / 10);
}

}
