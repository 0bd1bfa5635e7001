// objtracker as the README's sections tell a user to run it: the ini blocks,
// settings and commands are taken from the README itself and run as
// processes, with keys and clicks on the real window.
#include "vobj_tracker/testing/objtracker_program.h"
#include "vobj_tracker/testing/readme.h"

#include <opencv2/videoio.hpp>

#include <fstream>
#include <sstream>
#include <thread>

namespace {

using Program = morvane_test::ObjtrackerProgram;
using morvane_test::code_blocks;
using morvane_test::occurrences;
using morvane_test::readme_section;
using morvane_test::TempDir;
namespace fs = std::filesystem;

// The text between backquotes that starts with what, which the section must hold.
std::string quoted(const std::string& section, const std::string& what)
{
    const size_t at = section.find("`" + what);
    EXPECT_NE(at, std::string::npos) << what;
    if (at == std::string::npos)
        return "";
    return section.substr(at + 1, section.find('`', at + 1) - at - 1);
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from << " in " << text;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

std::string first_block(const std::string& title)
{
    const std::vector<std::string> blocks = code_blocks(readme_section("### " + title));
    EXPECT_FALSE(blocks.empty()) << title;
    return blocks.empty() ? "" : blocks[0];
}

// No camera on this machine: each kind says how it was tried and why it declined.
TEST(objtracker_readme, your_own_camera_without_a_camera)
{
    const std::string section = readme_section("### Your own camera");
    const std::string usb = first_block("Your own camera");
    const struct {
        std::string ini, errors;
    } cases[] = {
        {usb, "image files \"default%04d.bmp\": off (useBmpFile = false)\n"
              "IEEE 1394 camera: off (useDC1394 = false)\n"
              "external decoder \"mencoder\" on \"movie.avi\": off (mplayer.use = false)\n"
              "OpenCV camera 1: no such camera, or it can't be opened\n"
              "Unable to open video source!\n"},
        {replaced(usb, "useDC1394 = false", quoted(section, "useDC1394 = true")),
         "image files \"default%04d.bmp\": off (useBmpFile = false)\n"
         "IEEE 1394 camera: no camera found\n"
         "external decoder \"mencoder\" on \"movie.avi\": off (mplayer.use = false)\n"
         "OpenCV camera 1: no such camera, or it can't be opened\n"
         "Unable to open video source!\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        morvane_test::writeFile(dir.path("videosource.ini"), c.ini);
        Program p(dir, {});
        EXPECT_EQ(p.wait(), 2) << c.ini;
        EXPECT_EQ(p.errors(), c.errors) << c.ini;
        EXPECT_EQ(p.output(), "") << c.ini;
        // The user's file is read, not written over.
        EXPECT_EQ(morvane_test::readFile(dir.path("videosource.ini")), c.ini);
    }
}

// Frames of one colour each, the i-th with blue 8 i.
std::vector<cv::Mat> coloured_frames(int n, int green = 0)
{
    std::vector<cv::Mat> frames;
    for (int i = 0; i < n; ++i)
        frames.push_back(cv::Mat(96, 128, CV_8UC3, cv::Scalar(8 * i, green, 128)));
    return frames;
}

// A movie through OpenCV ends the run with the summary; numbered pictures
// end it when the sequence starts over, within bmp.first and bmp.last.
TEST(objtracker_readme, your_own_movie_or_pictures)
{
    const std::string section = readme_section("### Your own movie or pictures");
    std::string off;
    for (const char* key : {"useBmpFile = false", "useDC1394 = false", "mplayer.use = false"})
        off += quoted(section, key) + "\n";
    const std::string movie = quoted(section, "opencv.source = ");
    const std::string pictures = quoted(section, "bmpFile = ");
    const std::string first = quoted(section, "bmp.first"), last = quoted(section, "bmp.last");
    const struct {
        const char* what;
        std::string ini;
        int recorded;  // frames processed, one recorded each
    } cases[] = {
        {"movie", "[VIDEO]\n" + off + replaced(movie, "/path/to/movie.avi", "@/walk.avi") + "\n", 12},
        {"pictures", "[VIDEO]\n" + replaced(pictures, "/path/to/", "@/") + "\n", 10},
        {"pictures within bounds", "[VIDEO]\n" + replaced(pictures, "/path/to/", "@/") + "\n" + first + " = 2\n" +
                                       last + " = 6\n",
         4},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::vector<cv::Mat> frames = coloured_frames(12);
        {
            cv::VideoWriter walk(dir.path("walk.avi"), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10,
                                 frames[0].size());
            for (const cv::Mat& f : frames)
                walk.write(f);
        }
        for (int i = 0; i < 10; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "frame%04d.png", i);
            cv::imwrite(dir.path(name), frames[size_t(i)]);
        }
        std::string ini = c.ini;
        for (size_t at = ini.find('@'); at != std::string::npos; at = ini.find('@', at))
            ini.replace(at, 1, dir.dir);
        morvane_test::writeFile(dir.path("videosource.ini"), ini);
        Program p(dir, {"-r"});
        EXPECT_EQ(p.wait(), 0) << c.what;
        const std::string out = p.output();
        EXPECT_EQ(out.find("Video source: 128x96, "), 0u) << c.what << "\n" << out;
        EXPECT_NE(out.find("\nFPS vs number of features:\n"), std::string::npos) << c.what;
        EXPECT_EQ(out.substr(out.size() - std::min<size_t>(out.size(), 10)), "\n\nbye bye\n") << c.what;
        EXPECT_EQ(morvane_test::count_files(dir.path("out"), "frame"), c.recorded) << c.what;
    }
}

// The section's two commands in a folder laid out as the repository is, with
// the build beside them; images named as the README names them.
TEST(objtracker_readme, training_on_your_own_images)
{
    std::vector<std::string> commands;
    {
        std::istringstream lines(first_block("Training on your own images"));
        for (std::string line; std::getline(lines, line);)
            commands.push_back(line);
    }
    ASSERT_EQ(commands.size(), 2u);
    TempDir root("clone");
    fs::create_directory_symlink(MORVANE_BINARY_DIR, root.path("build"));
    fs::create_directory_symlink(std::string(MORVANE_SOURCE_DIR) + "/scripts", root.path("scripts"));
    const std::string images = "img1.jpg img2.png img3.jpg";
    ASSERT_NE(commands[0].find(images + " ..."), std::string::npos) << commands[0];
    morvane_test::copyFile(morvane_test::sample_path("home.jpg"), root.path("img1.jpg"));
    morvane_test::copyFile(morvane_test::sample_path("box.png"), root.path("img2.png"));
    morvane_test::copyFile(morvane_test::sample_path("fruits.jpg"), root.path("img3.jpg"));
    morvane_test::ProcessOptions few_views;
    few_views.environment = {"VIEWS=5", "FORCE=0"};
    morvane_test::ProcessResult made =
        morvane_test::runProcess(root.dir, {"/bin/bash", "-c", replaced(commands[0], " ...", "")}, few_views);
    ASSERT_EQ(made.status, 0) << made.out << made.err;

    // "cd my-data && <program> <words>"
    std::istringstream line(commands[1]);
    std::string cd, folder, then, program;
    line >> cd >> folder >> then >> program;
    ASSERT_TRUE(cd == "cd" && then == "&&" && !program.empty()) << commands[1];
    std::vector<std::string> words;
    for (std::string w; line >> w;)
        words.push_back(w);
    morvane_test::WindowProgram p(root, program, "Vorade Vedura Dadezoz, ", words, {}, root.path(folder));
    ASSERT_TRUE(p.wait_for("Ready. Press F1 for help.\n")) << p.output() << p.errors();
    const std::string out = p.output();
    EXPECT_NE(out.find("\ntree.bin: tree has "), std::string::npos) << out;
    EXPECT_NE(out.find("\nclusters.bin: clusters loaded.\n"), std::string::npos) << out;
    EXPECT_EQ(p.errors().find("warning: unable to read"), std::string::npos) << p.errors();
    // The movie stopped, the view added with h is recognised with a texture of the folder.
    p.key("Tab");
    p.key("h");
    EXPECT_TRUE(p.wait_for("Adding object Interactive, homography checking\n")) << p.output();
    EXPECT_TRUE(p.wait_for("Matched ")) << p.output();
    EXPECT_TRUE(p.wait_for("Found 2 dds files.\n")) << p.output();
    p.key("q");
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.errors().find("another tree"), std::string::npos) << p.errors();
}

// The keys the help window does not list, on the stopped movie.
TEST(objtracker_readme, keys_beyond_the_help_window)
{
    TempDir dir;
    morvane_test::install_assets(dir);
    morvane_test::writeFile(dir.path("videosource.ini"), "[VIDEO]\nuseBmpFile = false\nmplayer.use = false\n"
                                                         "opencv.source = \"" +
                                                             morvane_test::sample_path("vtest.avi") + "\"\n");
    Program p(dir, morvane_test::recognition_files(dir));
    ASSERT_TRUE(p.wait_running()) << p.output();
    p.key("Tab");
    // A screenshot after a key or click: once it is written, they were taken.
    int shots = 0;
    auto mark = [&] {
        p.key("s");
        char name[32];
        std::snprintf(name, sizeof name, "shot%04d.png", shots++);
        // Read once whole: the file is there before it is written to its end.
        cv::Mat shot;
        EXPECT_TRUE(morvane_test::wait_until([&] {
            if (fs::exists(dir.path(name)))
                shot = cv::imread(dir.path(name));
            return !shot.empty();
        })) << name;
        return shot;
    };
    auto recorded = [&] { return fs::exists(dir.path("out")) ? morvane_test::count_files(dir.path("out"), "frame") : 0; };

    // + and - change the threshold T, printed.
    p.key("plus");
    p.key("minus");
    p.key("minus");
    mark();
    std::string thresholds;
    std::istringstream lines(p.output());
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("T=", 0) == 0)
            thresholds += line + " ";
    EXPECT_EQ(thresholds, "T=0.065 T=0.06 T=0.055 ");

    // r records every frame into "out", again to stop; Shift+m is the same switch as "-r".
    for (const char* key : {"r", "shift+m"}) {
        const int before = recorded();
        p.key(key);
        EXPECT_TRUE(morvane_test::wait_until([&] { return recorded() >= before + 3; })) << key;
        p.key(key);
        mark();
        const int stopped = recorded();
        mark();
        mark();
        EXPECT_EQ(recorded(), stopped) << key;
    }

    // A click selects the nearest keypoint and prints its track; while one is
    // selected a click selects nothing; Escape and a double click forget it.
    const std::string track = "Track has ";
    int x = 40;
    for (; x < 760 && !p.printed(track); x += 40) {
        p.click(x, 288);
        mark();
    }
    ASSERT_TRUE(p.printed(track)) << p.output();
    x -= 40;
    const auto clicked = [&](int times) {
        // Apart from the click before by more than a double click's interval.
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        morvane_test::xdotool(dir, {"mousemove", "--window", p.window(), std::to_string(x), "288"});
        morvane_test::xdotool(dir, {"click", "--repeat", std::to_string(times), "--delay", "60", "1"});
        mark();
        return occurrences(p.output(), track);
    };
    EXPECT_EQ(clicked(1), 1u);
    p.key("Escape");
    EXPECT_EQ(clicked(1), 2u);
    // The double click's first press finds the keypoint still selected.
    EXPECT_EQ(clicked(2), 2u);
    EXPECT_EQ(clicked(1), 3u);
    p.key("Escape");

    // Dragging pans and the wheel zooms what the window shows.
    const cv::Mat still = mark();
    EXPECT_EQ(cv::norm(still, mark(), cv::NORM_L1), 0.0);
    morvane_test::xdotool(dir, {"mousemove", "--window", p.window(), "100", "100"});
    morvane_test::xdotool(dir, {"mousedown", "1"});
    morvane_test::xdotool(dir, {"mousemove", "--window", p.window(), "220", "160"});
    morvane_test::xdotool(dir, {"mouseup", "1"});
    const cv::Mat panned = mark();
    EXPECT_GT(cv::norm(still, panned, cv::NORM_L1), 0.0);
    morvane_test::xdotool(dir, {"click", "4"});
    EXPECT_GT(cv::norm(panned, mark(), cv::NORM_L1), 0.0);

    // Any other key that types a character shows the help window.
    auto help = [&] { return p.find_window("Vorade Vedura Dadezoz Help"); };
    p.key("x");
    ASSERT_TRUE(morvane_test::wait_until([&] { return !help().empty(); }));
    p.key_on(help(), "Escape");
    EXPECT_TRUE(morvane_test::wait_until([&] { return help().empty(); }));
    p.key("q");
    EXPECT_EQ(p.wait(), 0);
}

// Recorded frames in "out" (made when missing), screenshots beside it, both
// numbered from 0 in every run; a folder that cannot be made is said once.
TEST(objtracker_readme, where_recordings_go)
{
    TempDir dir;
    const struct {
        int green;
        bool out_is_a_file;
    } runs[] = {{0, false}, {200, false}, {100, true}};
    for (const auto& run : runs) {
        SCOPED_TRACE(run.green);
        morvane_test::write_sequence(dir, coloured_frames(1, run.green));
        if (run.out_is_a_file) {
            fs::remove_all(dir.path("out"));
            morvane_test::writeFile(dir.path("out"), "");
        }
        const auto green_of = [&](const std::string& name) {
            const cv::Mat im = cv::imread(dir.path(name));
            return im.empty() ? -1 : int(im.at<cv::Vec3b>(im.rows / 2, im.cols / 2)[1]);
        };
        Program p(dir, {});
        ASSERT_TRUE(p.wait_running()) << p.output();
        p.key("r");
        if (run.out_is_a_file) {
            EXPECT_TRUE(morvane_test::wait_until([&] { return p.errors().find("can't") != std::string::npos; }));
        } else {
            EXPECT_TRUE(morvane_test::wait_until([&] { return green_of("out/frame0002.bmp") == run.green; }));
        }
        p.key("r");
        p.key("s");
        EXPECT_TRUE(morvane_test::wait_until([&] { return green_of("shot0000.png") == run.green; }));
        p.key("q");
        EXPECT_EQ(p.wait(), 0);
        EXPECT_FALSE(fs::exists(dir.path("shot0001.png")));
        if (run.out_is_a_file) {
            EXPECT_EQ(occurrences(p.errors(), "can't"), 1u) << p.errors();
            EXPECT_NE(p.errors().find("out: can't make the folder: "), std::string::npos) << p.errors();
        } else {
            EXPECT_EQ(green_of("out/frame0000.bmp"), run.green);
        }
    }
}

}
