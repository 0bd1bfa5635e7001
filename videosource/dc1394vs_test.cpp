// The camera source against the stand-in for libdc1394: one scripted camera.
#include "videosource/dc1394vs.h"

#include "morvane/testing/sample_data.h"
#include "videosource/testing/dc1394_standin.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <memory>

namespace {

// One state serves the whole test program: the tests write the camera's script and failures into
// it and read back what the library calls left there.
morvane_test::dc1394_standin::State& camera()
{
    return morvane_test::dc1394_standin::state();
}

// Frames as the camera sends them: rows of RGB bytes.
std::vector<unsigned char> rgbBytes(const cv::Mat& bgr)
{
    // cvtColor allocates rgb afresh, so its rows lie without gaps and one range covers the
    // picture: 640x480 gives 307200 pixels, 921600 bytes.
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return std::vector<unsigned char>(rgb.data, rgb.data + rgb.total() * 3);
}

cv::Mat sampleFrame(const char* name, cv::Size size)
{
    cv::Mat f = cv::imread(morvane_test::sample_path(name));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
    // return a picture.
    EXPECT_FALSE(f.empty()) << name;
    cv::resize(f, f, size, 0, 0, cv::INTER_AREA);
    return f;
}

// Tests with a table call SetUp and TearDown around each row, inside the pair the framework runs,
// so both must bear being run twice in a row. Neither puts params back: a row keeps what an
// earlier one set unless it sets it again.
class CameraTest : public testing::Test {
protected:
    void SetUp() override
    {
        morvane_test::dc1394_standin::reset();
        camera().listed = 1;
        // The largest RGB mode is neither first nor last, and a YUV mode of 640x480 stands before
        // the RGB one, so choosing by position or by size alone gives a wrong mode.
        camera().camera.modes = {DC1394_VIDEO_MODE_640x480_YUV422, DC1394_VIDEO_MODE_640x480_RGB8,
                                 DC1394_VIDEO_MODE_1024x768_RGB8,  DC1394_VIDEO_MODE_FORMAT7_0,
                                 DC1394_VIDEO_MODE_800x600_RGB8,   DC1394_VIDEO_MODE_640x480_MONO8};
    }
    void TearDown() override
    {
        // The source goes first, so that what its destructor releases is counted in the checks
        // below.
        source.reset();
        // Whatever happened, nothing is left open and the library was used as it must be.
        EXPECT_EQ(camera().cameras, 0);
        EXPECT_EQ(camera().contexts, 0);
        EXPECT_EQ(camera().buffers, 0u);
        EXPECT_FALSE(camera().transmitting);
        // The message is built only when the check fails, so front() is not called on an empty
        // list.
        EXPECT_TRUE(camera().faults.empty()) << camera().faults.front();
        morvane_test::dc1394_standin::reset();
    }

    // The source initialised with these settings; out and err hold what it printed.
    bool open()
    {
        source.reset(new DC1394(params));
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // The constructor ran before the capture, so out and err hold the output of initialize
        // alone.
        const bool ok = source->initialize();
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        return ok;
    }

    // -1 is no wish: size, frame rate and bus speed are then the source's choice.
    DC1394::Params params{false, false, -1, -1, -1, -1};
    std::unique_ptr<DC1394> source;
    std::string out, err;
};

// With a width of -1 or 0 the height is ignored: 0x480 gives the largest RGB mode without a
// message. With a real width, a height of -1 matches any, so 640 alone finds 640x480. A wish that
// fits no mode is reported, yet the source still opens: 800x480 gives 1024x768.
TEST_F(CameraTest, mode_of_the_wanted_size_or_the_highest)
{
    const struct {
        int width, height;
        dc1394video_mode_t mode;
        const char* err;
    } cases[] = {
        {-1, -1, DC1394_VIDEO_MODE_1024x768_RGB8, ""},
        {0, 480, DC1394_VIDEO_MODE_1024x768_RGB8, ""},
        {640, -1, DC1394_VIDEO_MODE_640x480_RGB8, ""},
        {800, 600, DC1394_VIDEO_MODE_800x600_RGB8, ""},
        {800, 480, DC1394_VIDEO_MODE_1024x768_RGB8, "Video mode 800x480 not found!\n"},
        // A height of 0 is a wish too, which no mode meets.
        {640, 0, DC1394_VIDEO_MODE_1024x768_RGB8, "Video mode 640x0 not found!\n"},
        {1600, -1, DC1394_VIDEO_MODE_1024x768_RGB8, "Video mode 1600x-1 not found!\n"},
    };
    for (const auto& c : cases) {
        SetUp();
        params.width = c.width;
        params.height = c.height;
        ASSERT_TRUE(open()) << c.width << "x" << c.height << err;
        EXPECT_EQ(camera().mode, c.mode) << c.width << "x" << c.height;
        EXPECT_EQ(err, c.err);
        int w = 0, h = 0;
        source->getSize(w, h);
        const std::string size = std::to_string(w) + "x" + std::to_string(h);
        // The size comes from getSize, so this also checks that it agrees with the mode reported.
        EXPECT_EQ(out, "DC1394: Video mode: " + size + " rgb8 at 240 fps. bus speed: 800 Mbps.\n");
        EXPECT_TRUE(source->isPlaying());
        EXPECT_TRUE(camera().transmitting);
        TearDown();
    }
}

// A rate at most 1 away from the wish is taken: 14 and 16 both give 15, and 2 gives 1.875. For 20
// the closest, 15, is 5 away, so the highest, 30, is used.
TEST_F(CameraTest, frame_rate_within_one_of_the_wish_or_the_highest)
{
    using R = std::vector<dc1394framerate_t>;
    const R usual = {DC1394_FRAMERATE_7_5, DC1394_FRAMERATE_15, DC1394_FRAMERATE_30};
    const R slow = {DC1394_FRAMERATE_1_875, DC1394_FRAMERATE_7_5};
    const struct {
        R offered;
        int wish;
        dc1394framerate_t rate;
        const char* shown;
    } cases[] = {
        {usual, 14, DC1394_FRAMERATE_15, "15"},
        {usual, 16, DC1394_FRAMERATE_15, "15"},
        {usual, 20, DC1394_FRAMERATE_30, "30"},
        {usual, -1, DC1394_FRAMERATE_30, "30"},
        {usual, 0, DC1394_FRAMERATE_30, "30"},
        {slow, 2, DC1394_FRAMERATE_1_875, "1.875"},
        {slow, 30, DC1394_FRAMERATE_7_5, "7.5"},
    };
    for (const auto& c : cases) {
        SetUp();
        // Rates belong to a mode, and without a wish for a size the source picks 1024x768, so they
        // must be entered under that one.
        camera().camera.rates[DC1394_VIDEO_MODE_1024x768_RGB8] = c.offered;
        params.framerate = c.wish;
        ASSERT_TRUE(open()) << c.wish;
        EXPECT_EQ(camera().framerate, c.rate) << c.wish;
        EXPECT_EQ(out, std::string("DC1394: Video mode: 1024x768 rgb8 at ") + c.shown +
                            " fps. bus speed: 800 Mbps.\n");
        TearDown();
    }
}

// 800 needs both the 1394b operation mode and the ISO speed; if either call fails, the source
// falls back to 400 and still opens. A wish of 1600 goes straight to 400.
TEST_F(CameraTest, bus_at_800_only_when_both_settings_take)
{
    const struct {
        int bus_speed;
        const char* failing;
        bool tries_1394b;
        int speed, shown;
    } cases[] = {
        {-1, "", true, DC1394_ISO_SPEED_800, 800},
        {800, "", true, DC1394_ISO_SPEED_800, 800},
        {400, "", false, DC1394_ISO_SPEED_400, 400},
        {1600, "", false, DC1394_ISO_SPEED_400, 400},
        {-1, "dc1394_video_set_operation_mode", true, DC1394_ISO_SPEED_400, 400},
        {800, "dc1394_video_set_iso_speed 800", true, DC1394_ISO_SPEED_400, 400},
    };
    for (const auto& c : cases) {
        SetUp();
        params.bus_speed = c.bus_speed;
        // A name with an argument fails only that call: with "dc1394_video_set_iso_speed 800" the
        // later request for 400 still works. The empty name matches no call.
        camera().failing.insert(c.failing);
        ASSERT_TRUE(open()) << c.bus_speed << " " << c.failing;
        EXPECT_EQ(camera().called("dc1394_video_set_operation_mode"), c.tries_1394b) << c.bus_speed;
        EXPECT_EQ(camera().iso_speed, c.speed) << c.bus_speed << " " << c.failing;
        EXPECT_EQ(out, "DC1394: Video mode: 1024x768 rgb8 at 240 fps. bus speed: " + std::to_string(c.shown) +
                           " Mbps.\n");
        // The fallback is silent; only the speed in the report shows it.
        EXPECT_EQ(err, "");
        TearDown();
    }
}

TEST_F(CameraTest, every_failure_to_open_says_why_and_releases_the_camera)
{
    using M = std::vector<dc1394video_mode_t>;
    // A copy, taken after the framework's SetUp has filled the list, because the rows put their
    // own modes in its place.
    const M usual = camera().camera.modes;
    const M no_rgb = {DC1394_VIDEO_MODE_640x480_YUV422, DC1394_VIDEO_MODE_640x480_MONO8, DC1394_VIDEO_MODE_FORMAT7_1};
    const struct {
        int listed;
        M modes;
        const char* failing;
        const char* err;
    } cases[] = {
        {0, usual, "", ""},
        {1, usual, "dc1394_new", ""},
        {1, usual, "dc1394_camera_enumerate", ""},
        // Through the library's error log.
        {1, usual, "dc1394_camera_new", "libdc1394 error: Failed to initialize camera\n"},
        {1, no_rgb, "", "No RGB video mode found for camera!\n"},
        {1, usual, "dc1394_video_get_supported_modes", "Could not get modelist\n"},
        {1, usual, "dc1394_get_color_coding_from_video_mode", "Error in get_color_coding_from_video_mode\n"},
        {1, usual, "dc1394_video_get_supported_framerates", "Could not query supported framerates\n"},
        {1, usual, "dc1394_video_set_iso_speed 400", "Could not set ISO speed.\n"},
        {1, usual, "dc1394_video_set_mode", "Could not set video mode\n"},
        {1, usual, "dc1394_video_set_framerate", "Could not set frame-rate\n"},
        {1, usual, "dc1394_capture_setup",
         "Could not setup camera-\nmake sure that the video mode and framerate are\nsupported by your camera\n\n"},
    };
    for (const auto& c : cases) {
        SetUp();
        camera().listed = c.listed;
        camera().camera.modes = c.modes;
        camera().failing.insert(c.failing);
        // The row that fails "dc1394_video_set_iso_speed 400" needs this: if 800 were tried and
        // accepted, that call would not be made and opening would succeed.
        params.bus_speed = 400;
        EXPECT_FALSE(open()) << c.failing;
        EXPECT_EQ(err, c.err) << c.failing;
        // Capture is set up once the mode is chosen and reported.
        EXPECT_EQ(out, std::string(c.failing) == "dc1394_capture_setup"
                           ? "DC1394: Video mode: 1024x768 rgb8 at 240 fps. bus speed: 400 Mbps.\n"
                           : "")
            << c.failing;
        // A failed initialize leaves nothing for the destructor.
        EXPECT_EQ(camera().cameras, 0) << c.failing;
        // Checked while the source still exists, since TearDown destroys it and would hide a
        // release left to the destructor.
        EXPECT_EQ(camera().contexts, 0) << c.failing;
        TearDown();
    }
}

// The script has two frames and starts again after the last, so the fetches give one, two, one
// and, after the restart, two.
TEST_F(CameraTest, frames_come_in_rgb_order_and_each_buffer_goes_back)
{
    const cv::Mat one = sampleFrame("fruits.jpg", cv::Size(640, 480)), two = sampleFrame("baboon.jpg", {640, 480});
    camera().camera.frames = {rgbBytes(one), rgbBytes(two)};
    params.width = 640;
    ASSERT_TRUE(open()) << err;
    EXPECT_EQ(source->getId(), -1);
    EXPECT_TRUE(source->deliversRgb());
    EXPECT_EQ(source->getInternalPointer(), static_cast<void*>(source->camera));
    EXPECT_STREQ(source->getStreamName(), "DC1394 live stream");
    EXPECT_STREQ(source->getStreamType(), "DC1394");

    cv::Mat rgb_one, rgb_two, dst(480, 640, CV_8UC3), grey(480, 640, CV_8UC1), half(240, 320, CV_8UC3), expected;
    cv::cvtColor(one, rgb_one, cv::COLOR_BGR2RGB);
    cv::cvtColor(two, rgb_two, cv::COLOR_BGR2RGB);
    ASSERT_TRUE(source->getFrame(dst));
    EXPECT_EQ(cv::norm(dst, rgb_one, cv::NORM_INF), 0);
    // The buffer of the last frame stays with the source until the next fetch gives it back, so
    // the count is 1 after each fetch and does not grow.
    EXPECT_EQ(camera().held, 1);
    // The grey picture is that of the colours as they are, red and blue not swapped.
    ASSERT_TRUE(source->getFrame(grey));
    cv::cvtColor(two, expected, cv::COLOR_BGR2GRAY);
    EXPECT_EQ(cv::norm(grey, expected, cv::NORM_INF), 0);
    EXPECT_EQ(camera().held, 1);
    ASSERT_TRUE(source->getFrame(half));
    // Only the size differs here, so the frame is scaled. An exact match needs the same
    // interpolation as the source uses.
    cv::resize(rgb_one, expected, half.size(), 0, 0, cv::INTER_LINEAR);
    EXPECT_EQ(cv::norm(half, expected, cv::NORM_INF), 0);
    EXPECT_EQ(source->getId(), -1);

    // Stopped: the held frame again, nothing dequeued.
    source->stop();
    EXPECT_FALSE(camera().transmitting);
    // Comparing the number of calls catches any recorded library call, not only a dequeue.
    const size_t calls = camera().calls.size();
    ASSERT_TRUE(source->getFrame(dst));
    EXPECT_EQ(cv::norm(dst, rgb_one, cv::NORM_INF), 0);
    EXPECT_EQ(camera().calls.size(), calls);
    source->start();
    ASSERT_TRUE(source->getFrame(dst));
    EXPECT_EQ(cv::norm(dst, rgb_two, cv::NORM_INF), 0);
    EXPECT_EQ(source->getId(), -1);

    // Destinations it cannot fill.
    cv::Mat small_grey(240, 320, CV_8UC1), bgra(480, 640, CV_8UC4);
    // The first destination differs from the frame in both size and channels, the second has four
    // channels. What worked above was grey at full size and colour at another size.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(source->getFrame(small_grey));
    EXPECT_FALSE(source->getFrame(bgra));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "DC1394: image format conversion not implemented !\nTrying 320x240x1 against 640x480x3\n"
              "DC1394: image format conversion not implemented !\nTrying 640x480x4 against 640x480x3\n");
}

TEST_F(CameraTest, a_failed_dequeue_holds_no_buffer)
{
    ASSERT_TRUE(open()) << err;
    // cv::Mat takes rows before columns, so this matches the 1024x768 mode and needs no
    // conversion.
    cv::Mat dst(768, 1024, CV_8UC3);
    ASSERT_TRUE(source->getFrame(dst));
    camera().failing.insert("dc1394_capture_dequeue");
    EXPECT_FALSE(source->getFrame(dst));
    // The buffer went back to the camera before the dequeue: none is held now,
    // so a stopped source has nothing to show.
    EXPECT_EQ(camera().held, 0);
    // A pointer left here would name a buffer that the camera already has back.
    EXPECT_EQ(source->frame, nullptr);
    source->stop();
    EXPECT_FALSE(source->getFrame(dst));
    camera().failing.clear();
    source->start();
    EXPECT_TRUE(source->getFrame(dst));
    // The second fetch has to give back the buffer of the first, so the count below is 1 and not
    // 2.
    EXPECT_TRUE(source->getFrame(dst));
    EXPECT_EQ(camera().held, 1);
}

TEST_F(CameraTest, transmission_that_does_not_start_leaves_it_stopped)
{
    // Only switching on fails. initialize still succeeds, because the camera is set up and start()
    // can be tried again.
    camera().failing.insert("dc1394_video_set_transmission on");
    ASSERT_TRUE(open());
    EXPECT_EQ(err, "unable to start camera iso transmission\n");
    EXPECT_FALSE(source->isPlaying());
    cv::Mat dst(768, 1024, CV_8UC3);
    // A stopped source can only show a held frame, and none has been fetched yet.
    EXPECT_FALSE(source->getFrame(dst));
    // The programs start the source after their first fetch: this time it works.
    camera().failing.clear();
    source->start();
    EXPECT_TRUE(source->isPlaying());
    EXPECT_TRUE(source->getFrame(dst));
}

// The list holds every mode of fixed size, YUV and mono too, though an RGB one is chosen. The
// rates are those of the chosen mode alone, and with no wish the highest, 15, is used.
TEST_F(CameraTest, debug_lists_the_modes_the_rates_and_the_features)
{
    params.debug = true;
    params.width = 800;
    camera().camera.rates[DC1394_VIDEO_MODE_800x600_RGB8] = {DC1394_FRAMERATE_3_75, DC1394_FRAMERATE_7_5,
                                                             DC1394_FRAMERATE_15};
    ASSERT_TRUE(open()) << err;
    // Format_7 has no fixed size and is not listed.
    EXPECT_EQ(out, "DC1394: possible video modes:\n"
                   "\t640x480 yuv422\n\t640x480 rgb8\n\t1024x768 rgb8\n\t800x600 rgb8\n\t640x480 mono8\n"
                   "Possible framerates for video mode 800x600 rgb8: 3.75, 7.5, 15\n"
                   "DC1394: Video mode: 800x600 rgb8 at 15 fps. bus speed: 800 Mbps.\n"
                   "(the stand-in camera's features)\n");
    EXPECT_TRUE(camera().warnings_silenced);
    // TearDown expects 0 here, so destroying the source must release all four.
    EXPECT_EQ(camera().buffers, 4u);
    EXPECT_EQ(camera().flags, DC1394_CAPTURE_FLAGS_DEFAULT);
}

TEST(DC1394, colour_coding_names)
{
    // Plain numbers tie the names to the values themselves, not to the library's enumerators. 363
    // and 0 lie outside the named range 352 to 362 and must give the fallback text.
    const struct {
        int coding;
        const char* name;
    } cases[] = {{352, "mono8"},  {353, "yuv411"}, {354, "yuv422"}, {355, "yuv444"},
                 {356, "rgb8"},   {357, "mono16"}, {358, "rgb16"},  {359, "mono16s"},
                 {360, "rgb16s"}, {361, "raw8"},   {362, "raw16"},  {363, "unknown color coding"},
                 {0, "unknown color coding"}};
    for (const auto& c : cases)
        EXPECT_STREQ(color_coding_name(dc1394color_coding_t(c.coding)), c.name);
}

}
