/*
 * Runs MPlayerVideoSource against real child processes: mencoder on sample movies, and short shell
 * commands that play a decoder which is late, ends early or gives no usable size. Source owns the
 * strings that the video source only points to and captures what initialize prints, while movie()
 * supplies known frames and an AVI made of them. The tests compare fetched images with known
 * frames, follow the ids over restarts, and look for folders and processes left behind. The last
 * test goes through the factory with settings from an ini file. Standard output is captured around
 * fetches too, because they relay the decoder's console there.
 */
#include "videosource/mplayer.h"

#include "morvane/testing/processes.h"
#include "morvane/testing/sample_data.h"
#include "videosource/iniparser.h"
#include "videosource/testing/video_files.h"
#include "videosource/videosourcefactory.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <filesystem>
#include <memory>

namespace {

const std::string options = morvane_test::decoder_options;

// Ten real frames, 426 pixels wide (rows of 1278 bytes, not a multiple of 4), and
// the uncompressed AVI that mencoder makes of them.
class Movie {
public:
    Movie()
    {
        frames = morvane_test::movie_frames("vtest.avi", 10, cv::Size(426, 240));
        avi = morvane_test::write_avi(dir, frames, "real frames.avi");
    }

    // Declared before the other members, so it exists when the constructor body writes the AVI
    // into it.
    morvane_test::TempDir dir;
    std::vector<cv::Mat> frames;
    std::string avi;
};

// Built at the first call and then shared by the tests of this process, which get it const because
// a change to its frames would spoil the later comparisons.
const Movie& movie()
{
    static const Movie m;
    return m;
}

// A source with its console output kept apart.
class Source {
public:
    // The video source keeps bare pointers, so it is given the members' buffers. Without this->
    // the names would mean the parameters, and a defaulted or temporary argument is gone once the
    // constructor call is over.
    Source(const std::string& input, const std::string& program = "mencoder", const std::string& opts = options)
        : input(input), program(program), opts(opts), s(&this->input[0], &this->program[0], &this->opts[0])
    {
    }
    bool initialize()
    {
        testing::internal::CaptureStdout();
        const bool ok = s.initialize();
        out = testing::internal::GetCapturedStdout();
        return ok;
    }

    // These strings must stay declared before s: members are built in this order and destroyed in
    // reverse, so the pointers inside s hold for its whole life, its destructor included.
    std::string input, program, opts;
    MPlayerVideoSource s;
    std::string out;
};

// Size and type are compared first because cv::norm throws on images that differ in them. A
// largest difference of 0 then means that each channel of each pixel is equal.
bool same(const cv::Mat& a, const cv::Mat& b)
{
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST(MPlayerVideoSource, plays_the_movie_exactly_and_loops_with_growing_ids)
{
    const Movie& m = movie();
    Source src(m.avi);
    ASSERT_TRUE(src.initialize()) << src.out;
    MPlayerVideoSource& s = src.s;
    // rfind with position 0 can only match at the start, so this checks a prefix. It stops at
    // vsmenc because mkdtemp chooses the letters that follow.
    EXPECT_EQ(src.out.rfind("Executing: mencoder " + options + " '" + m.avi + "' -o /tmp/vsmenc", 0), 0u) << src.out;
    EXPECT_NE(src.out.find("VDec: vo config request - "), std::string::npos);
    int w = 0, h = 0;
    s.getSize(w, h);
    EXPECT_EQ(w, 426);
    EXPECT_EQ(h, 240);
    // Playing with nothing delivered yet: 0 earlier frames + 0 of this run - 1 = -1, so the first
    // frame gets id 0.
    EXPECT_EQ(s.getId(), -1);

    // Each fetch into another kind of destination: the caller's image, rows with
    // gaps (a view into a wider image), another size, grey.
    cv::Mat wide(240, 500, CV_8UC3), half(120, 213, CV_8UC3), grey(240, 426, CV_8UC1), plain(240, 426, CV_8UC3);
    // Rows of this view start 1500 bytes apart but hold 1278 bytes of pixels. It is not
    // continuous, so readFrame has to fill it row by row.
    cv::Mat gaps = wide(cv::Rect(37, 0, 426, 240));
    testing::internal::CaptureStdout();
    // Two restarts of the decoder and some frames of its third run.
    for (int k = 0; k < 23; ++k) {
        const cv::Mat& f = m.frames[k % 10];
        cv::Mat expected;
        cv::Mat* dst = 0;
        switch (k % 4) {
        case 0: dst = &plain, expected = f; break;
        case 1: dst = &gaps, expected = f; break;
        case 2: dst = &half, cv::resize(f, expected, half.size(), 0, 0, cv::INTER_LINEAR); break;
        case 3: dst = &grey, cv::cvtColor(f, expected, cv::COLOR_BGR2GRAY); break;
        }
        // The pixels must arrive in the memory the caller passed. If getFrame reallocated the
        // destination, this pointer would change, and the view would no longer be part of the wide
        // image.
        const uchar* buffer = dst->data;
        ASSERT_TRUE(s.getFrame(*dst)) << k;
        EXPECT_EQ(dst->data, buffer);
        EXPECT_TRUE(same(*dst, expected)) << "fetch " << k;
        // After the tenth frame the decoder starts again, and the ids go on.
        EXPECT_EQ(s.getId(), k) << "fetch " << k;
    }

    // Stopped: nothing is read and the id is the count of frames delivered.
    s.stop();
    // A value to recognise: any byte written by the stopped source would show up as different from
    // 9. countNonZero takes one channel only, hence the reshape below.
    plain.setTo(cv::Scalar::all(9));
    EXPECT_TRUE(s.getFrame(plain));
    EXPECT_EQ(cv::countNonZero(plain.reshape(1) != 9), 0);
    // Two full runs and three frames of the third give 20 + 3, with no 1 taken off while stopped.
    // After start, the next fetch makes it 20 + 4 - 1, which is 23 again, and continues with frame
    // 3 because the decoder was kept.
    EXPECT_EQ(s.getId(), 23);
    s.start();
    ASSERT_TRUE(s.getFrame(plain));
    EXPECT_TRUE(same(plain, m.frames[3]));
    EXPECT_EQ(s.getId(), 23);
    testing::internal::GetCapturedStdout();
}

TEST(MPlayerVideoSource, tree_movie_gives_the_frames_of_opencv_capture)
{
    // mencoder's own AVI reader loses most frames of this file; FFmpeg's does not.
    cv::VideoCapture c(morvane_test::sample_path("tree.avi"));
    std::vector<cv::Mat> frames;
    // The clone is needed because read can reuse the buffer of f, which would leave the stored
    // images sharing the same pixels.
    for (cv::Mat f; c.read(f);)
        frames.push_back(f.clone());
    // Also keeps the modulo in the loop below from dividing by zero when the capture reads
    // nothing.
    ASSERT_GT(frames.size(), 60u);

    Source src(morvane_test::sample_path("tree.avi"), "mencoder", options + " -demuxer lavf");
    ASSERT_TRUE(src.initialize()) << src.out;
    cv::Mat dst(240, 320, CV_8UC3);
    testing::internal::CaptureStdout();
    // Over two restarts.
    for (size_t k = 0; k <= 2 * frames.size(); ++k) {
        ASSERT_TRUE(src.s.getFrame(dst)) << k;
        EXPECT_TRUE(same(dst, frames[k % frames.size()])) << "frame " << k;
        EXPECT_EQ(src.s.getId(), int(k));
    }
    testing::internal::GetCapturedStdout();
}

TEST(MPlayerVideoSource, movie_name_reaches_the_decoder_as_one_word)
{
    const Movie& m = movie();
    morvane_test::TempDir dir;
    const std::filesystem::path old = std::filesystem::current_path();
    // The names are relative, so the one with a dash really starts the decoder's argument, and a
    // file made by a command hidden in a name would land in this folder, where the end of the test
    // looks for it.
    std::filesystem::current_path(dir.dir);
    for (const char* name : {"it's $HOME; touch pwned; `touch pwned2`.avi", "-starts with a dash.avi",
                             "two  blanks \"and\" \\ signs.avi"}) {
        morvane_test::copyFile(m.avi, name);
        Source src(name);
        ASSERT_TRUE(src.initialize()) << name << "\n" << src.out;
        cv::Mat dst(240, 426, CV_8UC3);
        testing::internal::CaptureStdout();
        EXPECT_TRUE(src.s.getFrame(dst));
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(same(dst, m.frames[0])) << name;
    }
    // The dash brings in ./ after the opening quote. The inner quote becomes four characters: one
    // closes the quoted part, an escaped quote follows, and one opens the next part.
    EXPECT_EQ(MPlayerVideoSource::shellWord("-it's"), "'./-it'\\''s'");
    std::filesystem::current_path(old);
    EXPECT_FALSE(std::filesystem::exists(dir.path("pwned")));
    EXPECT_FALSE(std::filesystem::exists(dir.path("pwned2")));
}

TEST(MPlayerVideoSource, deletion_leaves_no_folder_and_no_decoder)
{
    // The full-size movie, stopped: the decoder blocks on the full FIFO.
    auto src = std::make_unique<Source>(morvane_test::sample_path("vtest.avi"));
    ASSERT_TRUE(src->initialize()) << src->out;
    cv::Mat dst(576, 768, CV_8UC3);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(src->s.getFrame(dst));
    src->s.stop();
    const std::string folder = src->s.tmp_dir;
    // Folder and pid are copied now, since reset destroys the object that holds them. The pid is
    // used as a process group id, to count the shell's children as well.
    const pid_t group = src->s.player.pid;
    ASSERT_TRUE(std::filesystem::is_fifo(folder + "/pipe"));
    EXPECT_GT(morvane_test::live_group_members(group), 0);
    src.reset();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("now closing mencoder.\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_TRUE(morvane_test::wait_until([&] { return morvane_test::live_group_members(group) == 0; }));
}

TEST(MPlayerVideoSource, decoder_that_connects_late_is_waited_for_without_spinning)
{
    // Two frames of 2 x 1 pixels, written after a pause, and again when started again.
    const std::string decoder = "f() { echo success: VDec: vo config request - 2 x 1; sleep 0.5; "
                                "printf abcdefABCDEF > \"$3\"; }; f";
    // The shell command ends in f 'any.avi' -o and the FIFO's path, so the path is the function's
    // third argument, $3.
    Source src("any.avi", decoder, "");
    ASSERT_TRUE(src.initialize()) << src.out;
    cv::Mat dst(1, 2, CV_8UC3);
    rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(src.s.getFrame(dst));
    getrusage(RUSAGE_SELF, &after);
    auto cpu = [](const rusage& u) { return u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1e-6 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec); };
    // The wait lasts about half a second of real time. A loop that polled without sleeping would
    // use nearly that much processor time, and RUSAGE_SELF leaves out the decoder's own.
    EXPECT_LT(cpu(after) - cpu(before), 0.2);
    const std::string expected[] = {"abcdef", "ABCDEF", "abcdef"};
    for (int k = 0; k < 3; ++k) {
        if (k) {
            ASSERT_TRUE(src.s.getFrame(dst));
        }
        EXPECT_EQ(std::string(reinterpret_cast<char*>(dst.data), 6), expected[k]);
        EXPECT_EQ(src.s.getId(), k);
    }
    testing::internal::GetCapturedStdout();
}

TEST(MPlayerVideoSource, decoder_that_ends_before_a_frame_stops_the_source)
{
    // It lists its open files first: the FIFO's read end is not among them.
    morvane_test::TempDir dir;
    // The closing true takes the movie name, -o and the FIFO path as arguments and ignores them,
    // so nothing ever opens the FIFO for writing.
    Source src("any.avi", "ls -l /proc/$$/fd > '" + dir.path("fds") + "'; echo success: VDec: vo config request - 64 x 48; true", "");
    ASSERT_TRUE(src.initialize()) << src.out;
    const std::string fds = morvane_test::readFile(dir.path("fds"));
    // Finding the shell's console pipe shows that the listing worked, which gives the missing FIFO
    // path in the next check its meaning.
    EXPECT_NE(fds.find("pipe:"), std::string::npos) << fds;
    EXPECT_EQ(fds.find(src.s.fifo_path), std::string::npos) << fds;
    cv::Mat dst(48, 64, CV_8UC3, cv::Scalar::all(5));
    testing::internal::CaptureStdout();
    // The read gives 0 bytes with frame_count at 0 and the console ended, so readFrame stops the
    // source instead of restarting the decoder. The second call finds it stopped and returns true
    // without touching dst.
    EXPECT_FALSE(src.s.getFrame(dst));
    EXPECT_FALSE(src.s.isPlaying());
    EXPECT_TRUE(src.s.getFrame(dst));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(cv::countNonZero(dst.reshape(1) != 5), 0);
}

TEST(MPlayerVideoSource, failed_start_is_reported_and_cleaned_up)
{
    const struct {
        const char* what;
        std::string program, input, err;
    } cases[] = {
        {"missing decoder", "no_such_decoder_here", movie().avi, "not found"},
        {"missing movie", "mencoder", "no such movie.avi", "File not found: 'no such movie.avi'"},
        {"no frame size", "echo success: VDec: vo config request - none; true", "any.avi",
         "Error while reading mencoder output: unable to determine image resolution.\n"},
        // Three bytes a pixel of this size would not even fit 64 bits.
        {"frame size too large", "echo success: VDec: vo config request - 2147483647 x 2147483647; true", "any.avi",
         "Error while reading mencoder output: unable to determine image resolution.\n"},
        // With its original options Debian's mencoder never says the size: it
        // writes frames, and is stopped instead of being waited for.
        {"size not said", "mencoder", movie().avi,
         "Error while reading mencoder output: unable to determine image resolution.\n"},
    };
    for (const auto& c : cases) {
        IniParser parser(0);
        VideoSourceFactory factory;
        factory.registerParameters(&parser);
        morvane_test::TempDir dir;
        // The other kinds of source are switched off, so a failure here leaves construct nothing
        // to fall back on. mplayer.options is not set and keeps its registered default.
        morvane_test::writeFile(dir.path("v.ini"), "[VIDEO]\nuseBmpFile = false\nuseDC1394 = false\nopencv.use = false\n"
                                             "mplayer.input = \"" + c.input + "\"\nmplayer.mencoder = \"" +
                                                 c.program + "\"\n");
        ASSERT_EQ(parser.parse(dir.path("v.ini").c_str()), 1) << c.what;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(factory.construct(), nullptr) << c.what;
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.err), std::string::npos) << c.what << ": " << err;
        // The failed source is deleted: the message last, and nothing left in /tmp.
        const size_t at = out.find(" -o /tmp/vsmenc");
        ASSERT_NE(at, std::string::npos) << c.what << ": " << out;
        // Skips the 4 characters of " -o " and takes as many as the template has, since mkdtemp
        // replaces the X letters without changing the length.
        const std::string folder = out.substr(at + 4, std::string("/tmp/vsmencXXXXXX").size());
        EXPECT_FALSE(std::filesystem::exists(folder)) << c.what;
        // 22 is the length of the expected text with its line break.
        EXPECT_EQ(out.substr(out.size() - 22), "now closing mencoder.\n") << c.what;
    }
}

}
