// objtracker runs as a process: on image sequences from a sample movie to their
// end, and on the movie itself with keys pressed on its window.
#include "vobj_tracker/testing/objtracker_program.h"
#include "vobj_tracker/testing/readme.h"

#include "morvane/visual_database.h"

#include <opencv2/videoio.hpp>

#include <signal.h>

#include <cmath>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using Program = morvane_test::ObjtrackerProgram;
using morvane_test::code_blocks;
using morvane_test::occurrences;
using morvane_test::readme_section;
using morvane_test::TempDir;

// The summary's bucket lines; the frames counted in them.
int summary_count(const std::string& out, std::string* zero_bucket = nullptr)
{
    const size_t at = out.find("FPS vs number of features:\n");
    EXPECT_NE(at, std::string::npos) << out;
    if (at == std::string::npos)
        return -1;
    std::istringstream lines(out.substr(at));
    std::string line;
    std::getline(lines, line);
    const std::regex bucket("([0-9]+)\\.\\.([0-9]+): [0-9.e+-]+ ms \\(count=([0-9]+)\\)");
    int total = 0;
    while (std::getline(lines, line) && !line.empty()) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, bucket)) << line;
        if (m.empty())
            continue;
        EXPECT_EQ(std::stoi(m[2]), std::stoi(m[1]) + 19) << line;
        EXPECT_EQ(std::stoi(m[1]) % 20, 0) << line;
        if (zero_bucket && m[1] == "0")
            *zero_bucket = line;
        total += std::stoi(m[3]);
    }
    // The summary ends with an empty line, and "bye bye" comes last.
    EXPECT_EQ(line, "");
    std::getline(lines, line);
    EXPECT_EQ(line, "bye bye");
    EXPECT_FALSE(std::getline(lines, line)) << line;
    return total;
}

double mean_difference(const cv::Mat& a, const cv::Mat& b)
{
    cv::Mat d;
    cv::absdiff(a, b, d);
    return cv::mean(d.reshape(1))[0];
}

std::string recorded(const TempDir& dir, int i)
{
    char name[32];
    std::snprintf(name, sizeof name, "out/frame%04d.bmp", i);
    return dir.path(name);
}

TEST(objtracker_run, records_one_upright_frame_per_processed_frame_and_ends_at_the_wrap)
{
    TempDir dir;
    const int n = 24;
    const std::vector<cv::Mat> frames = morvane_test::movie_frames("vtest.avi", n, cv::Size(384, 288));
    morvane_test::write_sequence(dir, frames);
    std::filesystem::create_directory(dir.path("out"));
    Program p(dir, {"-r"});
    EXPECT_EQ(p.wait(), 0);
    const std::string out = p.output();
    // A new database holds no tree and no clusters: the tracker runs without them.
    EXPECT_NE(out.find("Loading tree from db...Failed to load tree from database.\nfailed\n"
                       "Loading clusters from db...failed.\nvisual.db: no vocabulary tree, so recognition is off. "),
              std::string::npos)
        << out;

    // Every fetched frame went to the tracker, came back and was recorded
    // once; the last one comes out of the pipelined call when the sequence wraps.
    EXPECT_EQ(morvane_test::count_files(dir.path("out"), "frame"), n);
    EXPECT_EQ(summary_count(out), n);
    EXPECT_TRUE(std::filesystem::exists(recorded(dir, n - 1)));
    // A tick shows the frame fetched on the tick before, in colour, with no object
    // to draw: the picture itself, the right way up.
    for (int i : {0, 5, n - 1}) {
        cv::Mat rec = cv::imread(recorded(dir, i));
        ASSERT_EQ(rec.size(), frames[0].size()) << i;
        const cv::Mat& shown = frames[i];
        cv::Mat flipped;
        cv::flip(shown, flipped, 0);
        EXPECT_LT(mean_difference(rec, shown), 1.0) << i;
        EXPECT_GT(mean_difference(rec, flipped), 10.0) << i;
    }
}

// opencv-doc's six pictures pic1.png to pic6.png: each one is processed,
// drawn and recorded once, in order, the first and the last included. The
// end of the sequence takes the last picture out of the pipelined call
// before the run ends. bmp.last is exclusive: at 6 the sequence is 1 to 5.
TEST(objtracker_run, every_picture_of_a_sequence_is_recorded_once_in_order)
{
    std::vector<cv::Mat> pictures;
    for (int i = 1; i <= 6; ++i)
        pictures.push_back(morvane_test::sampleImage(("pic" + std::to_string(i) + ".png").c_str()));
    const struct {
        const char* last;
        int shown;
    } cases[] = {{"", 6}, {"bmp.last = 6\n", 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last);
        TempDir dir;
        for (int i = 1; i <= 6; ++i)
            morvane_test::copyFile(morvane_test::sample_path("pic" + std::to_string(i) + ".png"),
                                   dir.path("pic" + std::to_string(i) + ".png"));
        morvane_test::writeFile(dir.path("videosource.ini"),
                                std::string("[VIDEO]\nbmpFile = \"pic%d.png\"\nopencv.use = false\n") + c.last);
        Program p(dir, {"-r"});
        EXPECT_EQ(p.wait(), 0);
        // Picture by picture: the recorded frame is the picture, and no other.
        std::string seen;
        for (int i = 0; i < morvane_test::count_files(dir.path("out"), "frame"); ++i) {
            const cv::Mat rec = cv::imread(recorded(dir, i));
            ASSERT_EQ(rec.size(), pictures[0].size()) << i;
            int best = 0;
            for (int k = 1; k < 6; ++k)
                if (mean_difference(rec, pictures[k]) < mean_difference(rec, pictures[best]))
                    best = k;
            EXPECT_LT(mean_difference(rec, pictures[best]), 1.0) << i;
            seen += std::to_string(best + 1);
        }
        EXPECT_EQ(seen, std::string("123456").substr(0, c.shown));
        // Every picture went through the tracker and is counted once.
        EXPECT_EQ(summary_count(p.output()), c.shown) << p.output();
    }
}

// Ctrl-C, a closed terminal or kill: the run ends as when its window closes,
// and the decoder, in a group of its own and blocked on its full pipe, goes
// with the source, and its folder too.
TEST(objtracker_run, a_signal_ends_the_run_and_stops_the_decoder)
{
    TempDir dir;
    // The movie over and over, so that it lasts longer than the test; under a
    // short name, as an ini value holds 255 characters.
    morvane_test::copyFile(morvane_test::sample_path("tree.avi"), dir.path("m.avi"));
    std::string more;
    for (int i = 0; i < 20; ++i)
        more += " m.avi";
    morvane_test::writeFile(dir.path("videosource.ini"), std::string("[VIDEO]\nmplayer.input = m.avi\nmplayer.options = \"") +
                                                             morvane_test::decoder_options + " -demuxer lavf" + more +
                                                             "\"\n");
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        Program p(dir, {});
        ASSERT_TRUE(p.wait_for("Ready. Press F1 for help.\n")) << p.output();
        const std::string out = p.output();
        const size_t at = out.find(" -o /tmp/vsmenc");
        ASSERT_NE(at, std::string::npos) << out;
        const std::string folder = out.substr(at + 4, std::string("/tmp/vsmencXXXXXX").size());
        const pid_t group = morvane_test::child_group(p.pid);
        ASSERT_GT(group, 0) << p.output();
        kill(p.pid, sig);
        const int status = p.wait();
        const bool stopped = morvane_test::wait_until([&] { return morvane_test::live_group_members(group) == 0; },
                                                      5000);
        if (!stopped)
            killpg(group, SIGKILL);
        EXPECT_EQ(status, 128 + sig);
        EXPECT_TRUE(stopped) << sig;
        EXPECT_FALSE(std::filesystem::exists(folder)) << sig;
        std::filesystem::remove_all(folder);
        const std::string end = p.output();
        EXPECT_NE(end.find("\nbye bye\nnow closing mencoder.\n"), std::string::npos) << end;
    }
}

TEST(objtracker_run, blank_frames_leave_the_store_and_are_counted_without_keypoints)
{
    TempDir dir;
    std::vector<cv::Mat> frames = morvane_test::movie_frames("tree.avi", 20);
    // Blank frames have no keypoint: the clean-up removes them from the store.
    for (int i : {0, 6, 7, 8, 14})
        frames[i] = cv::Mat(frames[i].size(), frames[i].type(), cv::Scalar::all(i == 14 ? 255 : 0));
    morvane_test::write_sequence(dir, frames);
    std::filesystem::create_directory(dir.path("out"));
    Program p(dir, {"-r", "-l"});
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(morvane_test::count_files(dir.path("out"), "frame"), 20);
    std::string zero;
    EXPECT_EQ(summary_count(p.output(), &zero), 20);
    // Every blank frame came back, counted with no keypoint.
    EXPECT_NE(zero.find("(count=5)"), std::string::npos) << zero;
    // A blank frame is drawn as it is.
    cv::Mat rec = cv::imread(recorded(dir, 7));
    EXPECT_LT(mean_difference(rec, frames[7]), 1.0);
}

// Frames of one colour that carry their index in blue and green, in steps of 4.
cv::Mat numbered_frame(int i)
{
    return cv::Mat(96, 128, CV_8UC3, cv::Scalar((i % 64) * 4, (i / 64) * 4, 128));
}
int frame_number(const cv::Mat& im)
{
    const cv::Vec3b c = im.at<cv::Vec3b>(im.rows / 2, im.cols / 2);
    return int(std::lround(c[0] / 4.0)) + 64 * int(std::lround(c[1] / 4.0));
}

// A movie read by OpenCV: its first frame (read for the size, then taken by
// the fetch before the first tick) and its last are processed and recorded
// like every other, once each, in order.
TEST(objtracker_run, every_frame_of_a_movie_is_recorded_once_in_order)
{
    TempDir dir;
    const int n = 12;
    {
        cv::VideoWriter movie(dir.path("numbers.avi"), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10,
                              numbered_frame(0).size());
        ASSERT_TRUE(movie.isOpened());
        for (int i = 0; i < n; ++i)
            movie.write(numbered_frame(i));
    }
    morvane_test::writeFile(dir.path("videosource.ini"),
                            "[VIDEO]\nuseBmpFile = false\nmplayer.use = false\nopencv.source = \"numbers.avi\"\n");
    Program p(dir, {"-r", "-l"});
    EXPECT_EQ(p.wait(), 0);
    std::string seen;
    for (int i = 0; i < morvane_test::count_files(dir.path("out"), "frame"); ++i)
        seen += " " + std::to_string(frame_number(cv::imread(recorded(dir, i))));
    EXPECT_EQ(seen, " 0 1 2 3 4 5 6 7 8 9 10 11");
    EXPECT_EQ(summary_count(p.output()), n);
}

TEST(objtracker_run, every_switch_records_into_one_numbering)
{
    TempDir dir;
    const int n = 400;
    std::vector<cv::Mat> frames;
    for (int i = 0; i < n; ++i)
        frames.push_back(numbered_frame(i));
    morvane_test::write_sequence(dir, frames);
    std::filesystem::create_directory(dir.path("out"));
    const auto recorded_count = [&] { return morvane_test::count_files(dir.path("out"), "frame"); };

    // "-r" records from the start; the r key joins it, and Shift+m then stops
    // the "-r" recording while the key's goes on. The program is held while
    // each key goes to its window, so that the keys land before the end.
    Program p(dir, {"-r"});
    ASSERT_TRUE(p.wait_for("Ready. Press F1 for help.\n")) << p.output();
    const std::string window = p.window();
    kill(p.pid, SIGSTOP);
    const int before_r = recorded_count();
    ASSERT_LT(before_r, n - 40);
    p.key_on(window, "r");
    kill(p.pid, SIGCONT);
    ASSERT_TRUE(morvane_test::wait_until([&] { return recorded_count() >= before_r + 20; }));
    kill(p.pid, SIGSTOP);
    ASSERT_LT(recorded_count(), n);
    p.key_on(window, "shift+m");
    kill(p.pid, SIGCONT);
    EXPECT_EQ(p.wait(), 0);

    // One picture per processed frame, numbered without a gap, none written
    // over: picture i shows frame i.
    EXPECT_EQ(recorded_count(), n);
    for (int i = 0; i < n; ++i) {
        cv::Mat rec = cv::imread(recorded(dir, i));
        ASSERT_FALSE(rec.empty()) << i;
        EXPECT_EQ(frame_number(rec), i) << i;
    }
}

// The movie played, stopped and paused, with keys on the real window.
class objtracker_keys : public ::testing::Test {
protected:
    void SetUp() override
    {
        morvane_test::install_assets(dir);
        std::filesystem::create_directory(dir.path("out"));
        morvane_test::writeFile(dir.path("videosource.ini"), "[VIDEO]\nuseBmpFile = false\nmplayer.use = false\n"
                                                       "opencv.source = \"" + morvane_test::sample_path("vtest.avi") + "\"\n");
        words = morvane_test::recognition_files(dir);
    }

    std::vector<std::string> with_words(std::vector<std::string> args) const
    {
        args.insert(args.end(), words.begin(), words.end());
        return args;
    }

    int recorded_count() const { return morvane_test::count_files(dir.path("out"), "frame"); }

    TempDir dir;
    std::vector<std::string> words;
};


// The README's settings for mencoder, as written and with "-demuxer lavf"
// added, on a short movie instead of its example: the movie loops over
// restarts of the decoder, with the frame numbers going on, until q.
TEST(objtracker_run, a_movie_through_the_external_decoder_loops_until_q)
{
    const std::string readme = code_blocks(readme_section("### Playing a movie through mencoder")).at(0);
    const std::string example = "mplayer.input = \"" + morvane_test::sample_path("vtest.avi") + "\"\n";
    ASSERT_NE(readme.find(example), std::string::npos) << readme;
    const int n = 12;
    std::vector<cv::Mat> frames;
    for (int i = 0; i < n; ++i)
        frames.push_back(numbered_frame(i));
    for (const char* more : {"", " -demuxer lavf"}) {
        TempDir dir;
        morvane_test::write_avi(dir, frames, "short.avi");
        std::string ini = readme;
        ini.replace(ini.find(example), example.size(), "mplayer.input = \"short.avi\"\n");
        const size_t options_end = ini.find("\"\n", ini.find("mplayer.options = \""));
        ASSERT_NE(options_end, std::string::npos) << ini;
        ini.insert(options_end, more);
        morvane_test::writeFile(dir.path("videosource.ini"), ini);
        std::filesystem::create_directory(dir.path("out"));
        Program p(dir, {"-r"});
        // The decoder's first run and two restarts at the movie's end, with the program still running.
        ASSERT_TRUE(morvane_test::wait_until([&] {
            return occurrences(p.output(), "\nExecuting: mencoder ") >= 3 || p.printed("\nbye bye\n");
        }));
        ASSERT_TRUE(p.wait_for("VDec: vo config request - 128 x 96"));
        ASSERT_FALSE(p.printed("\nbye bye\n")) << more << "\n" << p.output();
        p.key("q");
        EXPECT_EQ(p.wait(), 0) << more;
        const std::string out = p.output();
        EXPECT_NE(out.find("Video source: 128x96, working with 2 levels.\n"), std::string::npos) << out;
        const size_t bye = out.find("\nbye bye\n");
        ASSERT_NE(bye, std::string::npos) << out;
        EXPECT_GE(summary_count(out.substr(0, bye + 9)), 2 * n) << more;
        EXPECT_EQ(out.find("now closing mencoder.\n", bye), bye + 9) << out.substr(bye);

        // One picture per tick, the movie over and over: picture i shows the
        // movie's frame i % n, frame 0 being the one fetched before the first tick.
        const int recorded_count = morvane_test::count_files(dir.path("out"), "frame");
        EXPECT_GE(recorded_count, 2 * n + 1) << more;
        for (int i = 0; i < recorded_count; ++i)
            EXPECT_EQ(frame_number(cv::imread(recorded(dir, i))), i % n) << more << " picture " << i;
    }
}

// The main job as the README gives it, run from the source tree: on a display
// the movie loops until q; without one it runs on a private Xvfb and ends with
// the movie. It runs the Release build in build/, which it brings up to date.
TEST(objtracker_demo, the_main_job_as_the_readme_says)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the demo runs the Release build, which the tests of that build run";
#endif
    const std::vector<std::string> commands = code_blocks(readme_section("## Set-up on a fresh Debian 12 machine"));
    ASSERT_EQ(commands.size(), 2u);
    ASSERT_EQ(commands[0], "bash scripts/demo.sh\n");
    ASSERT_EQ(commands[1], "bash scripts/demo.sh qtmorvane\n");
    const auto as_written = [](const std::string& command) {
        return std::vector<std::string>{"/bin/bash", "-c", "cd " + std::string(MORVANE_SOURCE_DIR) + " && " + command};
    };
    const std::string hints = "== objtracker on vtest.avi\n"
                              "   1: tracks   2: keypoints   h: add the view as an object   Tab: stop/play the movie\n"
                              "   4: augmented reality   i: learning on/off   Backspace: forget the objects in view\n"
                              "   F1: all keys   q: quit\n";
    const std::string alone = "   (no display: the movie plays once on a private Xvfb)\n";
    const std::string start = "Video source: 768x576, working with 5 levels.\nLoading object db...done.\ntree.bin: tree has ";

    TempDir dir;
    morvane_test::ProcessOptions no_display;
    no_display.environment = {"DISPLAY", "XDG_RUNTIME_DIR=" + dir.dir};
    morvane_test::ProcessResult r = morvane_test::runProcess(dir.dir, as_written(commands[0]), no_display);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const size_t ran = r.out.find(hints + alone + start);
    ASSERT_NE(ran, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("clusters.bin: clusters loaded.\n", ran), std::string::npos) << r.out;
    EXPECT_GT(summary_count(r.out.substr(ran)), 700);

    // The demo viewer: its hints, and the timing table and scores at the movie's end.
    r = morvane_test::runProcess(dir.dir, as_written(commands[1]), no_display);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("== qtmorvane on vtest.avi: "), std::string::npos) << r.out;
    const size_t shown = r.out.find(alone + "Video source: 768x576, working with 5 levels.\n");
    EXPECT_NE(shown, std::string::npos) << r.out;
    EXPECT_LT(r.out.find("\nFPS vs number of features:\n", shown), r.out.find("\nbye bye\n", shown)) << r.out;
    EXPECT_NE(r.out.find("\nbye bye\n", shown), std::string::npos) << r.out;

    const std::vector<std::string> words = as_written(commands[0]);
    // On the test's display the window takes keys: the program is the
    // script's own process, which the scripts leave to it. Two restarts of the
    // decoder: the second comes after frames of the first.
    morvane_test::WindowProgram looping(dir, "/bin/bash", "Vorade Vedura Dadezoz, ", {words.begin() + 1, words.end()});
    ASSERT_TRUE(morvane_test::wait_until([&] {
        return occurrences(looping.output(), "\nExecuting: mencoder ") >= 3 || looping.printed("\nbye bye\n");
    }));
    ASSERT_TRUE(looping.wait_for("VDec: vo config request - 768 x 576"));
    ASSERT_FALSE(looping.printed("\nbye bye\n")) << looping.output();
    looping.key("q");
    EXPECT_EQ(looping.wait(), 0);
    const std::string out = looping.output();
    // The decoder's console comes first, and goes on among the program's lines.
    const size_t loops = out.find(hints + "   (the movie loops; q quits)\nExecuting: mencoder ");
    ASSERT_NE(loops, std::string::npos) << out;
    EXPECT_NE(out.find("\nVideo source: 768x576, working with 5 levels.\n", loops), std::string::npos) << out;
    EXPECT_NE(out.find("\ntree.bin: tree has ", loops), std::string::npos) << out;
    const size_t bye = out.find("\nbye bye\n", loops);
    ASSERT_NE(bye, std::string::npos) << out;
    // vtest.avi has 795 frames; the last fetched is still held back.
    EXPECT_GE(summary_count(out.substr(loops, bye + 9 - loops)), 2 * 795 - 1);
}

TEST_F(objtracker_keys, screenshots_pause_stop_help_and_quit)
{
    Program p(dir, with_words({}));
    ASSERT_TRUE(p.wait_for("Ready. Press F1 for help.\n")) << p.output();
    EXPECT_NE(p.output().find("words.tree: tree has "), std::string::npos) << p.output();
    EXPECT_NE(p.output().find("words.clusters: clusters loaded.\n"), std::string::npos) << p.output();

    // Tab stops the source: the ticks go on over the same frame.
    p.key("Tab");
    p.key("s");
    p.key("s");
    EXPECT_TRUE(morvane_test::wait_until([&] { return std::filesystem::exists(dir.path("shot0001.png")); }));
    EXPECT_TRUE(std::filesystem::exists(dir.path("shot0000.png")));
    EXPECT_FALSE(std::filesystem::exists(dir.path("shot0002.png")));

    // r records every tick; Space pauses the ticks, so nothing is recorded.
    p.key("r");
    ASSERT_TRUE(morvane_test::wait_until([&] { return recorded_count() >= 4; }));
    p.key("space");
    // Keys are taken in order: once the screenshot after it is written, the
    // pause has begun.
    p.key("s");
    ASSERT_TRUE(morvane_test::wait_until([&] { return std::filesystem::exists(dir.path("shot0002.png")); }));
    const int paused = recorded_count();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(recorded_count(), paused);
    p.key("space");
    EXPECT_TRUE(morvane_test::wait_until([&] { return recorded_count() >= paused + 4; }));
    p.key("r");
    // While the source was stopped, every recorded picture was the same frame.
    const int stopped = recorded_count();
    cv::Mat a = cv::imread(recorded(dir, 2)), b = cv::imread(recorded(dir, stopped - 2));
    EXPECT_EQ(mean_difference(a, b), 0.0);

    // Tab again: the movie plays on and the pictures change.
    p.key("Tab");
    p.key("r");
    ASSERT_TRUE(morvane_test::wait_until([&] { return recorded_count() >= stopped + 6; }));
    p.key("r");
    p.key("Tab");
    cv::Mat c = cv::imread(recorded(dir, stopped + 5));
    EXPECT_GT(mean_difference(a, c), 0.5);
    cv::Mat shot = cv::imread(dir.path("shot0000.png"));
    EXPECT_EQ(shot.size(), cv::Size(768, 576));

    // F1 opens the help window, which leaves the program running; Escape on it hides it.
    auto help = [&] {
        const std::string id = morvane_test::xdotool(dir, {"search", "--onlyvisible", "--name", "^Vorade Vedura Dadezoz Help$"});
        return id.substr(0, id.find('\n'));
    };
    p.key("F1");
    ASSERT_TRUE(morvane_test::wait_until([&] { return !help().empty(); }));
    p.key_on(help(), "Escape");
    EXPECT_TRUE(morvane_test::wait_until([&] { return help().empty(); }));
    p.key("q");
    EXPECT_EQ(p.wait(), 0);
    EXPECT_GT(summary_count(p.output()), 0);
}

}

namespace {

// h on a frame that cannot become an object: a line after "Adding object"
// (and the database's own message, when it has one) says why, and nothing is added.
TEST_F(objtracker_keys, h_says_why_it_adds_nothing)
{
    {
        visual_database objects(id_cluster_collection::QUERY_NORMALIZE);
        ASSERT_TRUE(objects.open(dir.path("objects.db").c_str()));
    }
    morvane_test::writeFile(dir.path("notes.db"), "not a database\n");
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{}, "visual.db: no vocabulary tree, so recognition is off: nothing added\n"},
        {with_words({"-v", "notes.db"}), "notes.db: the object database is not open: nothing added\n"},
        {with_words({"-v", "file:objects.db?mode=ro"}),
         "Error message: attempt to write a readonly database\n"
         "file:objects.db?mode=ro: can't add the object: nothing added\n"},
    };
    for (const auto& c : cases) {
        Program p(dir, c.args);
        ASSERT_TRUE(p.wait_running()) << p.output();
        p.key("h");
        EXPECT_TRUE(p.wait_for("Adding object Interactive, homography checking\n" + c.line)) << p.output();
        p.key("q");
        EXPECT_EQ(p.wait(), 0);
    }
    EXPECT_EQ(morvane_test::sql_count(dir, "select count(*) from Objects"), 0);
    EXPECT_EQ(morvane_test::readFile(dir.path("notes.db")), "not a database\n");
}

TEST_F(objtracker_keys, the_view_added_with_h_is_recognised_learned_and_removed)
{
    Program p(dir, with_words({}));
    ASSERT_TRUE(p.wait_running()) << p.output();
    auto count = [&](const char* sql) { return morvane_test::sql_count(dir, sql); };
    auto keypoints = [&] { return count("select count(*) from Keypoints"); };

    // The source stopped, every frame shows the scene the object was taken from.
    p.key("Tab");
    p.key("h");
    ASSERT_TRUE(p.wait_for("Adding object Interactive, homography checking\n"));
    ASSERT_TRUE(morvane_test::wait_until([&] { return count("select count(*) from Objects") == 1; }));
    // The object's row comes with its keypoints, in one transaction.
    EXPECT_GT(keypoints(), 0);
    EXPECT_EQ(count("select flags from Objects"), 1);
    EXPECT_EQ(count("select comment = 'Interactive, homography checking' from Objects"), 1);
    const long long added = keypoints();
    EXPECT_GT(added, 50);
    EXPECT_EQ(count("select count(*) from Keypoints where obj_id != (select obj_id from Objects)"), 0);

    // The following frames find it. A still frame holds nothing new to
    // learn: once the movie plays on, learning stores more of its keypoints.
    EXPECT_TRUE(p.wait_for("Matched "));
    p.key("Tab");
    EXPECT_TRUE(p.wait_for("Adding keypoint at "));
    p.key("Tab");
    EXPECT_TRUE(morvane_test::wait_until([&] { return keypoints() > added; }));

    // i switches learning off: the object is still followed, and stays as it is.
    p.key("i");
    // The screenshot after it says that the key has been taken.
    p.key("s");
    ASSERT_TRUE(morvane_test::wait_until([&] { return std::filesystem::exists(dir.path("shot0000.png")); }));
    const long long learned = keypoints();
    const size_t matched = p.output().rfind("Matched ");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(keypoints(), learned);
    EXPECT_GT(p.output().rfind("Matched "), matched) << p.output().substr(matched);

    // Backspace deletes the objects in view from the file.
    p.key("BackSpace");
    EXPECT_TRUE(morvane_test::wait_until([&] { return count("select count(*) from Objects") == 0; }));
    EXPECT_EQ(keypoints(), 0);
    p.key("q");
    EXPECT_EQ(p.wait(), 0);
}

// Without textures the object gets a grid, and the folder's count is said
// once, not at every paint; textures put there later are found and said once.
TEST_F(objtracker_keys, the_count_of_textures_is_said_when_it_changes)
{
    const std::string textures = dir.path("textures");
    const std::string kept = dir.path("kept-textures");
    std::filesystem::rename(textures, kept);
    Program p(dir, with_words({}));
    ASSERT_TRUE(p.wait_running()) << p.output();
    p.key("Tab");
    p.key("h");
    ASSERT_TRUE(p.wait_for("Found 0 dds files.\n")) << p.output();
    // Many paints of the object later.
    ASSERT_TRUE(p.wait_for("Matched "));
    const size_t matched = occurrences(p.output(), "Matched ");
    ASSERT_TRUE(morvane_test::wait_until([&] { return occurrences(p.output(), "Matched ") >= matched + 20; }));
    std::filesystem::rename(kept, textures);
    EXPECT_TRUE(p.wait_for("Found 2 dds files.\n")) << p.output();
    p.key("q");
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(occurrences(p.output(), "Found 0 dds files.\n"), 1u);
    EXPECT_EQ(occurrences(p.output(), "Found 2 dds files.\n"), 1u);
}

// What a kill leaves of the object being added: the file as the next start
// finds it holds the objects it held before, or one more and whole (its row,
// its image, its keypoints), never a part of one.
void expect_whole_objects(const TempDir& dir, long long before, const std::string& when)
{
    auto count = [&](const char* sql) { return morvane_test::sql_count(dir, sql); };
    const long long objects = count("select count(*) from Objects");
    EXPECT_TRUE(objects == before || objects == before + 1) << when << ": " << objects;
    EXPECT_EQ(count("select count(*) from Objects where obj_id not in (select obj_id from Keypoints)"), 0) << when;
    EXPECT_EQ(count("select count(*) from Keypoints where obj_id not in (select obj_id from Objects)"), 0) << when;
    EXPECT_EQ(count("select count(*) from images"), objects) << when;
    EXPECT_EQ(count("select count(*) from Objects o where not exists (select 1 from Keypoints k join images i on "
                    "k.img_id = i.img_id where k.obj_id = o.obj_id)"),
              0)
        << when;
}

// The time from the line "Adding object" to the next line the program prints
// after it, through the output file (ms): the add and the tick after it.
long long add_duration(const Program& p, size_t& after)
{
    const auto seen = [&](const char* text, size_t from) {
        const auto start = std::chrono::steady_clock::now();
        while (p.output().find(text, from) == std::string::npos) {
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60))
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    };
    if (!seen("Adding object ", after))
        return -1;
    const auto start = std::chrono::steady_clock::now();
    after = p.output().find("Adding object ", after);
    if (!seen("\n", p.output().find('\n', after) + 1))
        return -1;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// h, then SIGKILL at 20 moments spread over the add: the object's row, image
// and keypoints are written in one transaction, so that each kill leaves the
// whole object or none, and the next start loads every object it finds.
TEST_F(objtracker_keys, killed_while_adding_it_leaves_a_whole_object_or_none)
{
    // An add left alone, timed: the first object.
    long long span = 0;
    {
        Program p(dir, with_words({"-l"}));
        ASSERT_TRUE(p.wait_running()) << p.output();
        p.key("h");
        size_t after = 0;
        span = add_duration(p, after);
        ASSERT_GT(span, 0) << p.output();
        ASSERT_TRUE(morvane_test::wait_until([&] { return morvane_test::sql_count(dir, "select count(*) from Objects") == 1; }));
        p.key("q");
        EXPECT_EQ(p.wait(), 0);
    }
    expect_whole_objects(dir, 1, "the add left alone");

    const int kills = 20;
    int whole = 0;
    for (int i = 0; i < kills; ++i) {
        const long long before = morvane_test::sql_count(dir, "select count(*) from Objects");
        Program p(dir, with_words({"-l"}));
        ASSERT_TRUE(p.wait_running()) << p.output();
        // Every object of the file loads again: none is cut.
        EXPECT_EQ(p.errors().find("has no keypoints"), std::string::npos) << p.errors();
        p.key("h");
        ASSERT_TRUE(morvane_test::wait_until([&] { return p.printed("Adding object "); }, 60000));
        std::this_thread::sleep_for(std::chrono::microseconds(span * 1000 * i / (kills - 4)));
        kill(p.pid, SIGKILL);
        EXPECT_EQ(p.wait(), -1);
        const std::string when = "killed " + std::to_string(span * i / (kills - 4)) + " ms after the add began";
        expect_whole_objects(dir, before, when);
        whole += morvane_test::sql_count(dir, "select count(*) from Objects") > before;
    }
    // How many kills came after the commit: timing, not a result.
    std::cout << whole << " of " << kills << " kills left a new object; the add took about " << span << " ms\n";
    std::unique_ptr<visual_database> vdb = morvane_test::opened(dir.path("visual.db"));
    EXPECT_EQ(long(vdb->clusters.size()), long(morvane_test::sql_count(dir, "select count(*) from Objects")));
}

// A database that cannot be written: named at start, then no learning is
// tried; learning switched on with i is tried once, said once, and off again.
TEST_F(objtracker_keys, a_read_only_database_is_told_once_and_not_learned_into)
{
    {
        Program p(dir, with_words({"-l"}));
        ASSERT_TRUE(p.wait_running()) << p.output();
        p.key("Tab");
        p.key("h");
        ASSERT_TRUE(morvane_test::wait_until(
            [&] { return morvane_test::sql_count(dir, "select count(*) from Keypoints") > 0; }));
        p.key("q");
        EXPECT_EQ(p.wait(), 0);
    }
    const long long stored = morvane_test::sql_count(dir, "select count(*) from Keypoints");
    const std::string file = dir.path("visual.db");

    Program p(dir, with_words({"-v", "file:visual.db?mode=ro"}));
    ASSERT_TRUE(p.wait_running()) << p.output();
    // The object is followed while the movie plays: a second of frames to learn from.
    ASSERT_TRUE(p.wait_for("Matched "));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    p.key("i");
    EXPECT_TRUE(p.wait_for(file + ": can't be written: learning is off\n")) << p.output();
    const size_t told = p.output().find(": can't be written: learning is off\n");
    // Still followed after it, and nothing more is tried.
    EXPECT_TRUE(morvane_test::wait_until([&] { return p.output().find("Matched ", told) != std::string::npos; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    p.key("q");
    EXPECT_EQ(p.wait(), 0);
    const std::string out = p.output();
    EXPECT_NE(out.find("file:visual.db?mode=ro: can't be written: objects can't be added or learned\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Error message: "), std::string::npos) << out;
    EXPECT_EQ(out.find("Adding keypoint at "), std::string::npos) << out;
    EXPECT_EQ(out.find(": can't be written: learning is off\n"), out.rfind(": can't be written: learning is off\n"));
    EXPECT_EQ(morvane_test::sql_count(dir, "select count(*) from Keypoints"), stored);
}

TEST_F(objtracker_keys, without_learning_the_object_keeps_its_keypoints)
{
    Program p(dir, with_words({"-l"}));
    ASSERT_TRUE(p.wait_running()) << p.output();
    p.key("Tab");
    p.key("h");
    ASSERT_TRUE(p.wait_for("Adding object "));
    ASSERT_TRUE(morvane_test::wait_until([&] { return morvane_test::sql_count(dir, "select count(*) from Objects") == 1; }));
    // The object's row comes with its keypoints, in one transaction.
    EXPECT_GT(morvane_test::sql_count(dir, "select count(*) from Keypoints"), 0);
    const long long added = morvane_test::sql_count(dir, "select count(*) from Keypoints");
    ASSERT_TRUE(p.wait_for("Matched "));
    // Tracked for a while: about one second of frames after the first match.
    const size_t first = p.output().find("Matched ");
    ASSERT_TRUE(morvane_test::wait_until([&] { return p.output().find("Matched ", first + 1) != std::string::npos; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    p.key("q");
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.output().find("Adding keypoint at "), std::string::npos);
    EXPECT_EQ(morvane_test::sql_count(dir, "select count(*) from Keypoints"), added);
}

}
