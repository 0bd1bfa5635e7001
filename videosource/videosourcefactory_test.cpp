#include "videosource/videosourcefactory.h"

#include "morvane/testing/sample_data.h"
#include "videosource/bmpvideosource.h"
#include "videosource/dc1394vs.h"
#include "videosource/iniparser.h"
#include "videosource/mplayer.h"
#include "videosource/opencvvideosource.h"
#include "videosource/testing/dc1394_standin.h"
#include "videosource/testing/video_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace {

using morvane_test::TempDir;
using morvane_test::example_ini;

// The members' order matters: the factory is declared last and so goes first, while the parser
// that points to its section still exists.
class FactoryTest : public testing::Test {
protected:
    FactoryTest() : parser(0) { factory.registerParameters(&parser); }
    ~FactoryTest() override { morvane_test::dc1394_standin::reset(); }

    // An IEEE 1394 camera that opens: the stand-in for libdc1394 lists one.
    static void plugCamera()
    {
        // Starting from a fresh state also empties the list of calls, which a test may then
        // inspect. The one mode has no entry in the rates, so it offers every rate.
        morvane_test::dc1394_standin::reset();
        morvane_test::dc1394_standin::state().listed = 1;
        morvane_test::dc1394_standin::state().camera.modes = {DC1394_VIDEO_MODE_640x480_RGB8};
    }

    // The unchecked casts in these four accessors rely on the order in which the
    // VideoSourceFactory constructor registers the kinds; a change there must be repeated here.
    BmpFactory& bmp() { return static_cast<BmpFactory&>(*factory.factories.at(0)); }
    DC1394Factory& dc1394() { return static_cast<DC1394Factory&>(*factory.factories.at(1)); }
    MPlayerFactory& mplayer() { return static_cast<MPlayerFactory&>(*factory.factories.at(2)); }
    OpenCVFactory& opencv() { return static_cast<OpenCVFactory&>(*factory.factories.at(3)); }

    // Returns the parser's result: 1 for a file read completely, 0 for one with an error, -1 for
    // one that cannot be opened.
    int parseText(const std::string& text)
    {
        morvane_test::writeFile(tmp.path("videosource.ini"), text);
        return parser.parse(tmp.path("videosource.ini").c_str());
    }
    // Two frames of the chessboard views as "img0.jpg", "img1.jpg".
    std::string makeSequence()
    {
        // The samples count from 1, the copies from 0, so the pattern finds its first file at
        // number 0.
        for (int i = 0; i < 2; ++i)
            morvane_test::copyFile(morvane_test::sample_path("left0" + std::to_string(i + 1) + ".jpg"),
                             tmp.path("img" + std::to_string(i) + ".jpg"));
        return tmp.path("img%d.jpg");
    }

    TempDir tmp;
    IniParser parser;
    VideoSourceFactory factory;
};

TEST_F(FactoryTest, video_keys_and_defaults_in_registration_order)
{
    ASSERT_EQ(factory.factories.size(), 4u);
    // The names confirm that the accessors' casts reach the kinds they claim, before other tests
    // use the members behind them.
    EXPECT_STREQ(bmp().name, "Bmp");
    EXPECT_STREQ(dc1394().name, "DC1394");
    EXPECT_STREQ(mplayer().name, "MPlayer");
    EXPECT_STREQ(opencv().name, "OpenCV");
    ASSERT_EQ(parser.sections.size(), 1u);
    EXPECT_STREQ(parser.sections[0]->name, "VIDEO");

    const std::string ini = tmp.path("example.ini");
    ASSERT_TRUE(parser.dumpExampleFile(ini.c_str()));
    EXPECT_EQ(morvane_test::readFile(ini), example_ini);
    EXPECT_EQ(parser.parse(ini.c_str()), 1);
    // Reading the file back must not rewrite it.
    EXPECT_EQ(morvane_test::readFile(ini), example_ini);
}

TEST_F(FactoryTest, a_file_overrides_only_what_it_names)
{
    // One key is given; the checks that follow show that the others keep their defaults, including
    // those in the same section and those of the same kind.
    EXPECT_EQ(parseText("[VIDEO]\nopencv.source = \"movie.mpg\"\n"), 1);
    EXPECT_STREQ(opencv().source, "movie.mpg");
    EXPECT_STREQ(bmp().pattern, "default%04d.bmp");
    EXPECT_TRUE(bmp().use);
    EXPECT_EQ(bmp().first, -1);
    EXPECT_EQ(bmp().last, -1);
    const DC1394::Params& p = dc1394().params;
    EXPECT_TRUE(dc1394().use);
    EXPECT_FALSE(p.debug);
    EXPECT_FALSE(p.gray);
    EXPECT_EQ(p.width, -1);
    EXPECT_EQ(p.height, -1);
    EXPECT_EQ(p.framerate, -1);
    EXPECT_EQ(p.bus_speed, -1);
    EXPECT_STREQ(mplayer().input, "movie.avi");
    EXPECT_TRUE(mplayer().use);
    EXPECT_STREQ(mplayer().mencoder, "mencoder");
    EXPECT_STREQ(mplayer().options, "-ovc raw -of rawvideo -vf format=bgr24 -quiet");
    EXPECT_TRUE(opencv().use);
    EXPECT_EQ(opencv().width, -1);
    EXPECT_EQ(opencv().height, -1);
}

TEST_F(FactoryTest, every_kind_disabled_gives_nothing_and_prints_nothing)
{
    // A sequence, a camera and movies that would open: none is touched.
    plugCamera();
    const std::string movie = morvane_test::sample_path("vtest.avi");
    // The settings would work for every kind, so the switches alone can be what keeps them from
    // opening.
    ASSERT_EQ(parseText("[VIDEO]\nbmpFile = \"" + makeSequence() + "\"\nuseBmpFile = false\nuseDC1394 = false\n"
                        "mplayer.input = \"" + movie + "\"\nmplayer.options = \"" + morvane_test::decoder_options +
                        "\"\nmplayer.use = false\nopencv.source = \"" + movie + "\"\nopencv.use = false\n"),
              1);
    // Capturing starts after the parse, so the two empty texts speak for construct alone.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(factory.construct(), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(morvane_test::dc1394_standin::state().calls.empty());
}

TEST_F(FactoryTest, first_enabled_kind_that_opens_wins)
{
    const std::string seq = makeSequence(), movie = morvane_test::sample_path("vtest.avi");
    // No kind is switched off, and the images, the decoder and OpenCV all have something to open,
    // so the order of the tries decides.
    ASSERT_EQ(parseText("[VIDEO]\nbmpFile = \"" + seq + "\"\nmplayer.input = \"" + movie +
                        "\"\nmplayer.options = \"" + morvane_test::decoder_options + "\"\nopencv.source = \"" + movie +
                        "\"\n"),
              1);
    std::unique_ptr<VideoSource> s(factory.construct());
    ASSERT_TRUE(s);
    EXPECT_STREQ(s->getStreamType(), "BmpVideoSource");
    // For two char pointers EXPECT_EQ compares addresses and not text, which is how the sharing is
    // proved.
    EXPECT_EQ(s->getStreamName(), bmp().pattern); // points into the factory's string

    // Without the sequence's files the image kind fails and the camera opens;
    // without a camera the decoder plays the movie, and without the decoder
    // OpenCV opens it.
    std::filesystem::remove(tmp.path("img0.jpg"));
    std::filesystem::remove(tmp.path("img1.jpg"));
    plugCamera();
    // The decoder kind prints to standard output when it is tried; the text is captured to keep
    // the test's own output readable and is then dropped.
    testing::internal::CaptureStdout();
    s.reset(factory.construct());
    ASSERT_TRUE(s);
    EXPECT_STREQ(s->getStreamType(), "DC1394");
    s.reset();
    morvane_test::dc1394_standin::reset();
    s.reset(factory.construct());
    ASSERT_TRUE(s);
    EXPECT_STREQ(s->getStreamType(), "MPlayerVideoSource");
    EXPECT_EQ(s->getStreamName(), mplayer().input);
    // construct reads the switch anew each time, so setting the variable works without another
    // parse.
    mplayer().use = false;
    // The argument is evaluated first, so the new source is opened while the old one still exists;
    // the old one is deleted afterwards.
    s.reset(factory.construct());
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(s);
    EXPECT_STREQ(s->getStreamType(), "OpenCVVideoSource");
    int w, h;
    s->getSize(w, h);
    EXPECT_EQ(w, 768);
    EXPECT_EQ(h, 576);
}

// A kind of source that tells when it is built, initialised and deleted.
struct Probe : VideoSource {
    // The string is borrowed and written to again by the destructor, so it must outlive the probe.
    Probe(bool opens, std::string* log) : opens(opens), log(log) {}
    ~Probe() override { *log += " deleted"; }
    bool initialize() override
    {
        *log += " initialize";
        return opens;
    }
    bool getFrame(cv::Mat&) override { return false; }
    void getSize(int& w, int& h) override { w = h = 0; }
    void start() override { playing = true; }
    void stop() override { playing = false; }
    bool isPlaying() override { return playing; }
    const char* getStreamName() const override { return "probe"; }
    const char* getStreamType() const override { return "Probe"; }
    bool opens, playing = false;
    std::string* log;
};

// Builds on ParticularVSFactory directly and therefore has no switch: it is asked whether or not
// parameters were registered. It shares its string with the probes it makes, so one text shows the
// order of events in both.
struct ProbeFactory : ParticularVSFactory {
    ProbeFactory(bool opens, std::string* log)
        : ParticularVSFactory("Probe"), opens(opens), log(log) {}
    ~ProbeFactory() override { *log += " factory deleted"; }
    void registerParameters(ParamSection*) override {}
    VideoSource* construct() override
    {
        *log += " construct";
        return initialized(new Probe(opens, log));
    }
    bool opens;
    std::string* log;
};

TEST(VideoSourceFactory, failed_source_is_deleted_and_later_kinds_are_not_tried)
{
    // The built-in kinds, never registered, stay disabled; the probes come after them.
    std::string failing, opening, after;
    // The strings are declared before the factory because the probe factories append to them when
    // they are deleted.
    VideoSourceFactory factory;
    factory.registerFactory(new ProbeFactory(false, &failing));
    factory.registerFactory(new ProbeFactory(true, &opening));
    factory.registerFactory(new ProbeFactory(true, &after));
    std::unique_ptr<VideoSource> s(factory.construct());
    ASSERT_TRUE(s);
    EXPECT_STREQ(s->getStreamType(), "Probe");
    // A source that does not initialise is deleted inside construct, before the next kind is
    // asked.
    EXPECT_EQ(failing, " construct initialize deleted");
    // No deletion is recorded yet, since the opened source now belongs to s.
    EXPECT_EQ(opening, " construct initialize");
    EXPECT_EQ(after, "");

    // The defaults of the interface.
    EXPECT_EQ(s->getId(), -1);
    EXPECT_EQ(s->getChannels(), 3);
    EXPECT_EQ(s->getInternalPointer(), nullptr);
    EXPECT_FALSE(s->deliversRgb());
    s->postProcess(0);
    // The probe starts out not playing and does not override restart, so a true answer below shows
    // that the default restart calls start.
    s->restart();
    EXPECT_TRUE(s->isPlaying());
    s.reset();
    // The deletion appears as soon as the caller lets go, while the factory is still alive.
    EXPECT_EQ(opening, " construct initialize deleted");
}

TEST(VideoSourceFactory, unregistered_factory_tries_nothing_and_deletes_its_kinds)
{
    // Declared outside the block so that it can still be read, and written to, when the factory
    // goes at the block's end.
    std::string log;
    {
        VideoSourceFactory f;
        f.registerFactory(new ProbeFactory(false, &log));
        // The built-in kinds are disabled until registered; the probe is asked.
        EXPECT_EQ(f.construct(), nullptr);
    }
    // The source was deleted during construct, its factory only when f left the block; the order
    // of the words shows both.
    EXPECT_EQ(log, " construct initialize deleted factory deleted");
}

TEST(VideoSourceFactory, one_instance_per_process)
{
    VideoSourceFactory* f = VideoSourceFactory::instance();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(VideoSourceFactory::instance(), f);
    // The static member holds the same object, so code that reads it directly shares the instance
    // once it has been made.
    EXPECT_EQ(VideoSourceFactory::factory, f);
}

}
