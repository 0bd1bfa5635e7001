// The main widget in the test's own process: ticks driven one by one, keys by
// QtTest, and what it draws read back from the framebuffer.
#include "vobj_tracker/testing/objtracker_program.h"
#include "videosource/bmpvideosource.h"
#include "videosource/dc1394vs.h"
#include "videosource/testing/dc1394_standin.h"
#include "vobj_tracker/vobj_tracker_view.h"

#include <QCoreApplication>
#include <QTimerEvent>
#include <QtTest/QTest>

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace {

using morvane_test::any_in;
using morvane_test::pure;
using morvane_test::TempDir;

// Runs in its own folder, where the program finds its files.
class view_test : public ::testing::Test {
protected:
    void SetUp() override { old_dir = std::filesystem::current_path(); std::filesystem::current_path(dir.dir); }
    void TearDown() override
    {
        view.reset();
        std::filesystem::current_path(old_dir);
    }

    // A widget on the frames, its own timer stopped: the test makes the ticks.
    template <class view_type = vobj_tracker_view>
    void open(const std::vector<cv::Mat>& frames, bool with_words = true)
    {
        morvane_test::write_sequence(dir, frames);
        if (with_words)
            morvane_test::recognition_files(dir);
        BmpVideoSource* source = new BmpVideoSource(pattern, 0, -1);
        ASSERT_TRUE(source->initialize());
        open_source<view_type>(source, with_words);
    }

    template <class view_type = vobj_tracker_view>
    void open_source(VideoSource* source, bool with_words)
    {
        testing::internal::CaptureStdout();
        view.reset(new view_type(nullptr, "GLBox", source));
        view->killTimer(view->timer_id);
        if (with_words) {
            view->tree_file = "words.tree";
            view->clusters_file = "words.clusters";
        }
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        tick();
        testing::internal::GetCapturedStdout();
    }

    void tick(int n = 1)
    {
        for (int i = 0; i < n; ++i) {
            QTimerEvent e(view->timer_id);
            QCoreApplication::sendEvent(view.get(), &e);
        }
    }

    // What the widget shows with these display flags, top row first.
    cv::Mat shown(unsigned flags)
    {
        view->display_flags = flags;
        return view->renderImage();
    }

    std::vector<vobj_keypoint*> keypoints()
    {
        std::vector<vobj_keypoint*> out;
        if (vobj_frame* f = view->newest_frame())
            for (bucket2d<tkeypoint>::iterator it = f->points.begin(); !it.end(); ++it)
                out.push_back(static_cast<vobj_keypoint*>(it.elem()));
        return out;
    }

    TempDir dir;
    std::filesystem::path old_dir;
    char pattern[16] = "frame%03d.png";
    std::unique_ptr<vobj_tracker_view> view;
};

const cv::Size small(384, 288);

TEST_F(view_test, keypoints_are_drawn_at_their_positions_and_nowhere_else)
{
    open(morvane_test::movie_frames("vtest.avi", 4, small), false);
    tick(2);
    const std::vector<vobj_keypoint*> kps = keypoints();
    ASSERT_GT(kps.size(), 100u);
    // Grey video under green ticks: no cluster ids without a vocabulary.
    const cv::Mat green = pure(shown(vobj_tracker_view::DISPLAY_KEYPOINTS), 1);
    cv::Mat near(green.size(), CV_8UC1, cv::Scalar(0));
    int at_position = 0;
    for (vobj_keypoint* k : kps) {
        EXPECT_EQ(k->cid, 0u);
        at_position += any_in(green, k->u, k->v, 1);
        const int s = (2 << k->scale) + 5;
        cv::circle(near, cv::Point(int(std::lround(k->u)), int(std::lround(k->v))), s + 2, cv::Scalar(255), -1);
    }
    EXPECT_GT(at_position, int(kps.size() * 9 / 10));
    EXPECT_EQ(cv::countNonZero(green & ~near), 0);
    // Without the bit nothing green is drawn.
    EXPECT_EQ(cv::countNonZero(pure(shown(0), 1)), 0);
}

TEST_F(view_test, tracks_run_from_each_keypoint_through_its_older_positions)
{
    open(morvane_test::movie_frames("vtest.avi", 8, small));
    tick(6);
    const cv::Mat green = pure(shown(vobj_tracker_view::DISPLAY_TRACKS), 1);
    int tracked = 0, drawn_newest = 0, drawn_oldest = 0;
    for (vobj_keypoint* k : keypoints()) {
        if (!k->track_is_longer(2))
            continue;
        tkeypoint* oldest = k;
        while (oldest->matches.prev)
            oldest = oldest->matches.prev;
        // A point that did not move draws a line of no length, which GL leaves out.
        if (k->dist(*oldest) < 3)
            continue;
        ++tracked;
        drawn_newest += any_in(green, k->u, k->v, 1);
        // GL may leave out the last pixel of a strip.
        drawn_oldest += any_in(green, oldest->u, oldest->v, 2);
    }
    ASSERT_GT(tracked, 20);
    EXPECT_GT(drawn_newest, tracked * 9 / 10);
    EXPECT_GT(drawn_oldest, tracked * 9 / 10);
}

// The tracks as they were drawn with one strip per track, vertex by vertex,
// over the same paint without them.
class strip_by_strip_view : public vobj_tracker_view {
public:
    using vobj_tracker_view::vobj_tracker_view;
    bool by_vertex = false;

protected:
    void paintGL() override
    {
        const unsigned flags = display_flags;
        if (by_vertex)
            display_flags &= ~unsigned(DISPLAY_TRACKS);
        vobj_tracker_view::paintGL();
        display_flags = flags;
        if (!by_vertex || !(flags & DISPLAY_TRACKS))
            return;
        glDisable(GL_DEPTH_TEST);
        glEnable(GL_BLEND);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        setAxisUp(false);
        setImageSpace();
        for (bucket2d<tkeypoint>::iterator it = newest_frame()->points.begin(); !it.end(); ++it) {
            if (!it.elem()->track_is_longer(2))
                continue;
            glBegin(GL_LINE_STRIP);
            int i = 0;
            for (tracks::keypoint_match_iterator m(it.elem()); !m.end() && i <= 256; --m, ++i) {
                glColor4f(0, 1, 0, 1.0f + float(i) / -256.0f);
                glVertex2f(m.elem()->u, m.elem()->v);
            }
            glEnd();
        }
        glDisable(GL_BLEND);
        glEnable(GL_DEPTH_TEST);
    }
};

// With every point kept, the strips of all tracks in one call draw the very
// pixels that a strip per track, vertex by vertex, draws; over the video,
// darkened, and with the keypoints below them. The strips go on from a paint
// after each tick, as in the program, and start anew after a tick not shown.
TEST_F(view_test, tracks_in_one_call_draw_what_strips_vertex_by_vertex_draw)
{
    open<strip_by_strip_view>(morvane_test::movie_frames("vtest.avi", 30, small));
    strip_by_strip_view* v = static_cast<strip_by_strip_view*>(view.get());
    v->track_tolerance = 0;
    for (int i = 0; i < 28; ++i) {
        tick();
        if (i != 20)
            shown(vobj_tracker_view::DISPLAY_TRACKS);
    }
    int long_tracks = 0;
    for (vobj_keypoint* k : keypoints())
        long_tracks += k->track_is_longer(10);
    ASSERT_GT(long_tracks, 50);
    tick();
    const unsigned cases[] = {vobj_tracker_view::DISPLAY_TRACKS,
                              vobj_tracker_view::DISPLAY_COLOR | vobj_tracker_view::DISPLAY_TRACKS |
                                  vobj_tracker_view::DISPLAY_DARKEN | vobj_tracker_view::DISPLAY_KEYPOINTS};
    for (unsigned flags : cases) {
        v->by_vertex = false;
        const cv::Mat arrays = shown(flags);
        v->by_vertex = true;
        const cv::Mat strips = shown(flags);
        v->by_vertex = false;
        ASSERT_EQ(arrays.size(), strips.size());
        EXPECT_GT(cv::countNonZero(pure(arrays, 1)), 1000) << flags;
        EXPECT_EQ(cv::norm(arrays, strips, cv::NORM_INF), 0) << flags;
    }
}

// Pixels of a whose colour differs by more than level, in some channel, from
// that of b at the same place and at each of its eight neighbours.
int unmatched_within_a_pixel(const cv::Mat& a, const cv::Mat& b, int level)
{
    cv::Mat padded;
    cv::copyMakeBorder(b, padded, 1, 1, 1, 1, cv::BORDER_REPLICATE);
    cv::Mat best(a.size(), CV_8UC1, cv::Scalar(255));
    for (int dy = 0; dy <= 2; ++dy)
        for (int dx = 0; dx <= 2; ++dx) {
            cv::Mat d;
            cv::absdiff(a, padded(cv::Rect(dx, dy, a.cols, a.rows)), d);
            cv::Mat channels[3];
            cv::split(d, channels);
            best = cv::min(best, cv::max(channels[0], cv::max(channels[1], channels[2])));
        }
    return cv::countNonZero(best > level);
}

// With near points left out, as the program draws them, the tracks over the
// video look as with every point: the same lines, at places a pixel aside, as
// aliased lines with ends moved by under half a pixel are; at the window's
// size and with the frame shown twice as large.
TEST_F(view_test, tracks_without_near_points_look_as_with_every_point)
{
    open<strip_by_strip_view>(morvane_test::movie_frames("vtest.avi", 150, small));
    strip_by_strip_view* v = static_cast<strip_by_strip_view*>(view.get());
    const unsigned flags = vobj_tracker_view::DISPLAY_COLOR | vobj_tracker_view::DISPLAY_TRACKS;
    for (int i = 0; i < 148; ++i) {
        tick();
        shown(flags);
    }
    int long_tracks = 0;
    for (vobj_keypoint* k : keypoints())
        long_tracks += k->track_is_longer(100);
    ASSERT_GT(long_tracks, 50);
    for (int zoom : {1, 2}) {
        if (zoom == 2) {
            view->resize(small.width * 2, small.height * 2);
            view->zoom(2, 2);
        }
        const cv::Mat drawn = shown(flags);
        v->by_vertex = true;
        const cv::Mat full = shown(flags);
        v->by_vertex = false;
        const cv::Mat video = shown(vobj_tracker_view::DISPLAY_COLOR);
        ASSERT_EQ(drawn.size(), small * zoom);
        cv::Mat on_tracks, d;
        cv::absdiff(full, video, on_tracks);
        EXPECT_GT(cv::countNonZero(on_tracks.reshape(1)), 4000) << zoom;
        EXPECT_LE(unmatched_within_a_pixel(drawn, full, 24), 8) << zoom;
        EXPECT_LE(unmatched_within_a_pixel(full, drawn, 24), 8) << zoom;
        cv::absdiff(drawn, full, d);
        EXPECT_LT(cv::mean(d)[1], 0.1) << zoom;
    }
}

// The vertices of a mark, by GL's feedback of what it would draw, as distances
// from the centre, one per line end.
std::vector<float> mark_radii(unsigned key, float r)
{
    GLint viewport[4];
    glGetIntegerv(GL_VIEWPORT, viewport);
    std::vector<float> radii;
    for (const cv::Point2f& p : morvane_test::feedback_line_ends([&] { gl_hash_mark(key, 100, 100, 0.3f, r); })) {
        // Window y grows upwards: the centre is at height - 100.
        const float dx = p.x - 100, dy = p.y - float(viewport[3] - 100);
        radii.push_back(std::sqrt(dx * dx + dy * dy));
    }
    return radii;
}

TEST_F(view_test, camera_frames_in_rgb_order_are_shown_and_tracked_in_their_colours)
{
    // The IEEE 1394 camera, through the stand-in for libdc1394, sends a real
    // picture in its RGB order.
    cv::Mat bgr = cv::imread(morvane_test::sample_path("fruits.jpg")), rgb;
    ASSERT_FALSE(bgr.empty());
    cv::resize(bgr, bgr, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    morvane_test::dc1394_standin::reset();
    morvane_test::dc1394_standin::state().listed = 1;
    morvane_test::dc1394_standin::state().camera.modes = {DC1394_VIDEO_MODE_640x480_RGB8};
    morvane_test::dc1394_standin::state().camera.frames = {std::vector<unsigned char>(rgb.data, rgb.data + rgb.total() * 3)};
    DC1394* camera = new DC1394(DC1394::Params{false, false, -1, -1, -1, -1});
    testing::internal::CaptureStdout();
    ASSERT_TRUE(camera->initialize());
    testing::internal::GetCapturedStdout();
    open_source(camera, false);
    tick(3);

    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    ASSERT_NE(view->newest_frame(), nullptr);
    EXPECT_EQ(cv::norm(view->newest_frame()->pyr->images[0], grey, cv::NORM_INF), 0);
    cv::Mat d;
    cv::absdiff(shown(vobj_tracker_view::DISPLAY_COLOR), bgr, d);
    EXPECT_LT(cv::mean(d.reshape(1))[0], 2.0);
    // Red and blue swapped would be far off.
    cv::absdiff(rgb, bgr, d);
    EXPECT_GT(cv::mean(d.reshape(1))[0], 20.0);
    view.reset();
    morvane_test::dc1394_standin::reset();
}

TEST_F(view_test, hash_marks_take_their_shape_from_the_key)
{
    open(morvane_test::movie_frames("vtest.avi", 2, small), false);
    view->makeCurrent();
    view->setImageSpace();
    const struct {
        unsigned key;
        int vertices;
        float spike;
    } cases[] = {
        {0, 4, 1.5f},            // h = 0
        {0xFF, 11, 3.0f},        // h = 0xFF: n = 11, k = 3
        {0x01020304, 8, 1.5f},   // 1 ^ 2 ^ 3 ^ 4 = 4
        {0x00001000, 4, 2.5f},   // h = 0x10: k = 1.5 + 2/2
    };
    for (const auto& c : cases) {
        const std::vector<float> radii = mark_radii(c.key, 10);
        // A strip of n + 1 vertices, spikes at the odd ones and the last back at r:
        // n segments, each reported with both ends.
        ASSERT_EQ(int(radii.size()), 2 * c.vertices) << c.key;
        auto radius = [&](int i) { return (i & 1) && i < c.vertices ? 10 * c.spike : 10.0f; };
        for (int s = 0; s < c.vertices; ++s) {
            const float from = radius(s), to = radius(s + 1);
            EXPECT_NEAR(radii[size_t(2 * s)], from, 0.01f) << c.key << " segment " << s;
            EXPECT_NEAR(radii[size_t(2 * s + 1)], to, 0.01f) << c.key << " segment " << s;
        }
    }
}

TEST_F(view_test, badge_shows_for_a_moment_after_an_object_was_added)
{
    morvane_test::install_assets(dir);
    open(morvane_test::movie_frames("vtest.avi", 4, small));
    // Before any frame is in the store, h does nothing.
    testing::internal::CaptureStdout();
    QTest::keyClick(view.get(), Qt::Key_H);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(view->add_clock.isValid());

    tick();
    testing::internal::CaptureStdout();
    QTest::keyClick(view.get(), Qt::Key_H);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Adding object Interactive, homography checking\n");
    EXPECT_EQ(int(view->database.clusters.size()), 1);
    // Shown while the clock is past 0 ms and short of 1.2 s: a paint that a
    // busy machine delays past that shows nothing, and is not judged.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->add_clock.elapsed() > 0; }));
    // The plate's green fills the badge's rectangle; the plus sign is white.
    cv::Mat with = shown(vobj_tracker_view::DISPLAY_COLOR);
    const cv::Rect plate(12, 12, 240, 10);
    if (view->add_clock.elapsed() < 1200) {
        EXPECT_GT(cv::countNonZero(pure(with(plate), 1)), plate.area() * 9 / 10);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->add_clock.elapsed() >= 1200; }, 5000));
    cv::Mat after = shown(vobj_tracker_view::DISPLAY_COLOR);
    EXPECT_LT(cv::countNonZero(pure(after(plate), 1)), plate.area() / 10);
}

TEST_F(view_test, without_a_database_the_keys_that_write_do_nothing)
{
    // A database in a folder that does not exist cannot be opened.
    morvane_test::write_sequence(dir, morvane_test::movie_frames("vtest.avi", 4, small));
    BmpVideoSource* source = new BmpVideoSource(pattern, 0, -1);
    ASSERT_TRUE(source->initialize());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    view.reset(new vobj_tracker_view(nullptr, "GLBox", source));
    view->killTimer(view->timer_id);
    view->database_file = "missing/visual.db";
    tick(3);
    QTest::keyClick(view.get(), Qt::Key_H);
    QTest::keyClick(view.get(), Qt::Key_Backspace);
    tick();
    testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Loading object db...done.\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Adding object Interactive, homography checking\n"), std::string::npos) << out;
    EXPECT_EQ(int(view->database.clusters.size()), 0);
    EXPECT_FALSE(view->add_clock.isValid());
    EXPECT_FALSE(std::filesystem::exists(dir.path("missing")));
}

TEST_F(view_test, blank_frames_leave_the_store_and_the_grey_picture_stays_valid)
{
    std::vector<cv::Mat> frames = morvane_test::movie_frames("tree.avi", 8);
    for (int i : {3, 4, 6})
        frames[size_t(i)].setTo(cv::Scalar::all(i == 6 ? 200 : 0));
    open(frames, false);
    for (int t = 2; t <= 8; ++t) {
        tick();
        // Tick t returns frame t - 2; a blank one is gone from the store after the
        // clean-up, and the widget shows its picture from the colour buffer.
        const bool blank = t - 2 == 3 || t - 2 == 4 || t - 2 == 6;
        EXPECT_EQ(view->newest_frame() && view->newest_frame()->points.size() == 0, false) << t;
        cv::Mat grey = shown(0);
        cv::Mat expected;
        cv::cvtColor(frames[size_t(t - 2)], expected, cv::COLOR_BGR2GRAY);
        cv::cvtColor(expected, expected, cv::COLOR_GRAY2BGR);
        cv::Mat d;
        cv::absdiff(blank ? frames[size_t(t - 2)] : expected, grey, d);
        EXPECT_LT(cv::mean(d.reshape(1))[0], 1.0) << "tick " << t;
    }
    // The blank frames were timed with no keypoints.
    ASSERT_TRUE(view->fps_stats.count(0));
    EXPECT_EQ(view->fps_stats[0].second, 3u);
}

}

namespace {

// The newest frame with an object added from it and found in it under a
// homography of the test's choice, and a few keypoints labelled with it.
class drawing_test : public view_test {
protected:
    void add_found_object(const float H[3][3])
    {
        open(morvane_test::movie_frames("vtest.avi", 6, small));
        tick(2);
        testing::internal::CaptureStdout();
        QTest::keyClick(view.get(), Qt::Key_H);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(view->database.clusters.size(), 1u);
        object = static_cast<visual_object*>(*view->database.clusters.begin());
        vobj_frame* f = view->newest_frame();
        f->instances.clear();
        vobj_instance inst;
        inst.object = object;
        inst.support = 100;
        std::copy(&H[0][0], &H[0][0] + 9, &inst.matrix[0][0]);
        f->instances.push_back(inst);
    }

    // Where the homography takes a model point, in widget pixels.
    static cv::Point2f mapped(const float H[3][3], float x, float y)
    {
        const float w = H[2][0] * x + H[2][1] * y + H[2][2];
        return cv::Point2f((H[0][0] * x + H[0][1] * y + H[0][2]) / w, (H[1][0] * x + H[1][1] * y + H[1][2]) / w);
    }

    // Pixels of the texture: magenta or yellow.
    static cv::Mat checker_colours(const cv::Mat& bgr)
    {
        std::vector<cv::Mat> c;
        cv::split(bgr, c);
        return (c[2] > 200) & (((c[0] > 200) & (c[1] < 60)) | ((c[1] > 200) & (c[0] < 60)));
    }

    visual_object* object = nullptr;
};

// Half size, moved and seen at a slant.
const float slanted[3][3] = {{0.5f, 0.05f, 60}, {0.02f, 0.55f, 40}, {0.0004f, 0.0002f, 1}};

TEST_F(drawing_test, a_recognised_planar_object_gets_the_grid_then_a_texture_under_its_homography)
{
    add_found_object(slanted);
    const float d = float(small.width / 9), e = float(small.height / 9);
    testing::internal::CaptureStdout();
    // No folder "textures": the grid's white lines, at i d and i e of the model
    // image, over the darkened video, which has no bright pixel of its own.
    cv::Mat grid = shown(vobj_tracker_view::DISPLAY_AUGMENT | vobj_tracker_view::DISPLAY_DARKEN);
    cv::Mat white;
    cv::inRange(grid, cv::Scalar::all(160), cv::Scalar::all(255), white);
    int on_lines = 0, lines = 0;
    for (int i = 2; i <= 7; ++i)
        for (float t : {2.5f, 4.5f, 6.5f}) {
            const cv::Point2f a = mapped(slanted, float(i) * d, t * e), b = mapped(slanted, t * d, float(i) * e);
            on_lines += any_in(white, a.x, a.y, 2) + any_in(white, b.x, b.y, 2);
            lines += 2;
        }
    EXPECT_EQ(on_lines, lines);
    // Between the lines the grey video shows through, outside them nothing is white.
    const cv::Point2f cell = mapped(slanted, 2.5f * d, 2.5f * e);
    EXPECT_FALSE(any_in(white, cell.x, cell.y, 2));
    EXPECT_EQ(cv::countNonZero(white(cv::Rect(0, 0, 50, small.height))), 0);

    // With textures, object id 1 of two files takes the second by name: magenta and yellow.
    morvane_test::install_assets(dir);
    cv::Mat tex = shown(vobj_tracker_view::DISPLAY_AUGMENT);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Found 0 dds files.\nFound 2 dds files.\n");
    const cv::Mat checker = checker_colours(tex);
    int inside = 0, samples = 0;
    for (float x = 2.2f; x < 6.9f; x += 0.5f)
        for (float y = 2.2f; y < 6.9f; y += 0.5f) {
            const cv::Point2f p = mapped(slanted, x * d, y * e);
            inside += checker.at<uchar>(cvRound(p.y), cvRound(p.x)) != 0;
            ++samples;
        }
    EXPECT_GT(inside, samples * 9 / 10);
    const cv::Point2f outside = mapped(slanted, 1.5f * d, 1.5f * e);
    EXPECT_FALSE(any_in(checker, outside.x, outside.y, 2));
    EXPECT_LT(cv::countNonZero(checker(cv::Rect(0, 0, 50, small.height))), 5);

    // An object checked with a fundamental matrix is not drawn.
    object->flags = visual_object::VERIFY_FMAT;
    cv::Mat none = shown(vobj_tracker_view::DISPLAY_AUGMENT);
    EXPECT_EQ(cv::countNonZero(checker_colours(none)), 0);
}

TEST_F(drawing_test, labelled_keypoints_are_green_when_carried_over_and_red_when_new)
{
    add_found_object(slanted);
    std::vector<vobj_keypoint*> carried, fresh;
    for (vobj_keypoint* k : keypoints()) {
        k->vobj = nullptr;
        vobj_keypoint* prev = k->prev_match_vobj();
        if (prev && carried.size() < 20 && k->u > 20 && k->u < small.width - 20) {
            k->vobj = prev->vobj = object;
            carried.push_back(k);
        } else if (!prev && fresh.size() < 20 && k->u > 20 && k->u < small.width - 20) {
            k->vobj = object;
            fresh.push_back(k);
        }
    }
    ASSERT_EQ(carried.size(), 20u);
    ASSERT_EQ(fresh.size(), 20u);
    const cv::Mat im = shown(vobj_tracker_view::DISPLAY_MATCHES);
    const cv::Mat green = pure(im, 1), red = pure(im, 2);
    // A mark of radius 3 and spikes up to 9 around each.
    int g = 0, r = 0;
    for (vobj_keypoint* k : carried)
        g += any_in(green, k->u, k->v, 9);
    for (vobj_keypoint* k : fresh)
        r += any_in(red, k->u, k->v, 9);
    EXPECT_GE(g, 18);
    EXPECT_GE(r, 18);
}

}

namespace {

TEST_F(view_test, display_keys_set_and_toggle_the_flags)
{
    open(morvane_test::movie_frames("vtest.avi", 4, small), false);
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        unsigned before, after;
    } cases[] = {
        {Qt::Key_1, Qt::NoModifier, 0x3F, 0x09}, {Qt::Key_2, Qt::NoModifier, 0, 0x31},
        {Qt::Key_3, Qt::NoModifier, 0, 0x13},    {Qt::Key_4, Qt::NoModifier, 0, 0x05},
        {Qt::Key_C, Qt::NoModifier, 0x05, 0x04}, {Qt::Key_D, Qt::NoModifier, 0x05, 0x15},
        {Qt::Key_G, Qt::NoModifier, 0x05, 0x01}, {Qt::Key_M, Qt::NoModifier, 0x05, 0x07},
        // Shift changes m alone: it switches recording and leaves the flags.
        {Qt::Key_M, Qt::ShiftModifier, 0x05, 0x05}, {Qt::Key_C, Qt::ShiftModifier, 0x01, 0x00},
    };
    for (const auto& c : cases) {
        view->display_flags = c.before;
        const bool recording = view->record_frames;
        QTest::keyClick(view.get(), c.key, c.mods);
        EXPECT_EQ(view->display_flags, c.after) << c.key;
        EXPECT_EQ(view->record_frames, recording != (c.key == Qt::Key_M && c.mods == Qt::ShiftModifier));
    }

    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(view.get(), Qt::Key_Plus);
    QTest::keyClick(view.get(), Qt::Key_Minus);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "T=0.065\nT=0.07\nT=0.075\nT=0.07\n");

    // Space stops the ticks and starts a new timer; Tab stops and plays the source.
    // The widget's timer runs again for this, but no event loop turns meanwhile.
    view->timer_id = view->startTimer(0);
    QTest::keyClick(view.get(), Qt::Key_Space);
    EXPECT_EQ(view->timer_id, 0);
    QTest::keyClick(view.get(), Qt::Key_Space);
    EXPECT_NE(view->timer_id, 0);
    view->killTimer(view->timer_id);
    EXPECT_TRUE(view->video_source->isPlaying());
    QTest::keyClick(view.get(), Qt::Key_Tab);
    EXPECT_FALSE(view->video_source->isPlaying());
    QTest::keyClick(view.get(), Qt::Key_Tab);
    EXPECT_TRUE(view->video_source->isPlaying());

    // z undoes zoom and pan.
    tick();
    view->zoom(2, 3);
    view->translate(5, 7);
    view->resize(100, 80);
    QTest::keyClick(view.get(), Qt::Key_Z);
    EXPECT_EQ(view->size(), QSize(small.width, small.height));
    float u, v;
    view->screenToImageCoord(small.width, small.height, &u, &v);
    EXPECT_FLOAT_EQ(u, float(small.width));
    EXPECT_FLOAT_EQ(v, float(small.height));

    // A letter without a meaning and F5 show the one help window.
    EXPECT_EQ(view->help_box, nullptr);
    QTest::keyClick(view.get(), Qt::Key_E);
    QWidget* help = view->help_box;
    ASSERT_NE(help, nullptr);
    EXPECT_TRUE(help->isVisible());
    EXPECT_EQ(help->windowTitle(), "Vorade Vedura Dadezoz Help");
    help->hide();
    QTest::keyClick(view.get(), Qt::Key_F5);
    EXPECT_EQ(view->help_box, help);
    EXPECT_TRUE(help->isVisible());
}

TEST_F(view_test, keys_wait_for_the_tracker)
{
    morvane_test::write_sequence(dir, morvane_test::movie_frames("vtest.avi", 2, small));
    BmpVideoSource* source = new BmpVideoSource(pattern, 0, -1);
    ASSERT_TRUE(source->initialize());
    testing::internal::CaptureStdout();
    view.reset(new vobj_tracker_view(nullptr, "GLBox", source));
    view->killTimer(view->timer_id);
    for (Qt::Key k : {Qt::Key_1, Qt::Key_Plus, Qt::Key_F1, Qt::Key_Tab})
        QTest::keyClick(view.get(), k);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Video source: 384x288, working with 4 levels.\n");
    EXPECT_EQ(view->display_flags, 0x05u);
    EXPECT_EQ(view->help_box, nullptr);
    EXPECT_TRUE(view->video_source->isPlaying());
}

TEST_F(view_test, a_click_selects_the_nearest_keypoint_and_prints_its_track)
{
    open(morvane_test::movie_frames("vtest.avi", 8, small));
    tick(5);
    vobj_keypoint* target = nullptr;
    for (vobj_keypoint* k : keypoints())
        if (k->track_is_longer(3) && (!target || k->track->length > target->track->length))
            target = k;
    ASSERT_NE(target, nullptr);
    testing::internal::CaptureStdout();
    const QPoint at(int(std::lround(target->u)), int(std::lround(target->v)));
    QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, at);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(view->selected, nullptr);
    EXPECT_LE(view->selected->dist(*target), target->dist(point2d(float(at.x()), float(at.y()))));
    EXPECT_EQ(out.rfind("Track has " + std::to_string(view->selected->track->length) + " frames:\n", 0), 0u) << out;
    EXPECT_NE(out.find("ID histogram:\n"), std::string::npos);
    EXPECT_NE(out.find("Best cluster: "), std::string::npos);
    // While one is selected, a click selects nothing new; a double click clears it.
    tkeypoint* kept = view->selected;
    testing::internal::CaptureStdout();
    QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(view->selected, kept);
    QTest::mouseDClick(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    EXPECT_EQ(view->selected, nullptr);
    // Escape clears it too.
    testing::internal::CaptureStdout();
    QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, at);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(view->selected, nullptr);
    QTest::keyClick(view.get(), Qt::Key_Escape);
    EXPECT_EQ(view->selected, nullptr);
}

}
