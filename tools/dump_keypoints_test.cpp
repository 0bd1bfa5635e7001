/*
 * Runs the dump_keypoints program as a child process in a temporary directory and checks its exit
 * status, its error text and the lines it prints. The reference for those lines is a kpt_tracker
 * fed the same images inside the test process, so no keypoint values are stored here. A tracker's
 * result can depend on the images before, so each comparison starts a new one and gives it the
 * images the program accepted, in the same order.
 */
#include "morvane/kpttracker.h"

#include "morvane/testing/processes.h"
#include "morvane/testing/sample_data.h"
#include "morvane/testing/temp_files.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <sqlite3.h>

#include <sys/wait.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

using morvane_test::ProcessResult;
using morvane_test::TempDir;

// Runs dump_keypoints with the arguments in dir, its output captured.
ProcessResult run(std::vector<std::string> args, const std::string& dir)
{
    args.insert(args.begin(), DUMP_KEYPOINTS);
    return morvane_test::runProcess(dir, args);
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    // getline drops the newline but keeps empty lines, so "a\n\n" gives "a" and "". The empty line
    // of a uniform image is counted this way.
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// The line the tracker's keypoints give, as the program must print it.
std::string expected_line(kpt_tracker& t, const std::string& path)
{
    pyr_frame* f = t.process_frame(cv::imread(path, cv::IMREAD_GRAYSCALE));
    std::ostringstream line;
    for (bucket2d<tkeypoint>::iterator it = f->points.begin(); !it.end(); ++it)
        line << "(" << it->u << "," << it->v << ")";
    t.remove_unmatched_tracks(t.get_nth_frame_it(2));
    return line.str();
}

std::string sample(const char* name)
{
    return morvane_test::sample_path(name);
}

}

TEST(dump_keypoints, usage_and_a_bad_first_image_end_with_255)
{
    TempDir tmp;
    const std::string& dir = tmp.dir;
    ProcessResult r = run({}, dir);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("usage: ") + DUMP_KEYPOINTS + " <image> [<image> ...]\n");

    // The second image is good, yet nothing is printed: a failure on the first image ends the run,
    // while a later bad one is only skipped.
    r = run({"no_such.png", sample("graf1.png")}, dir);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "no_such.png: can't load image\n");

    // A first image too small for the tracker's grid.
    cv::imwrite(dir + "/small.png", cv::Mat(16, 40, CV_8UC1, cv::Scalar(90)));
    // 16 rows is one short of the limit while 40 columns are enough, so a single short side gets
    // the image refused.
    r = run({"small.png"}, dir);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "small.png: image smaller than 17x17 pixels\n");
}

TEST(dump_keypoints, prints_the_tracked_keypoints_of_each_image)
{
    // Three frames of a real movie, saved as images, and a uniform one.
    TempDir tmp;
    const std::string& dir = tmp.dir;
    std::vector<cv::Mat> frames = morvane_test::grey_movie_frames("vtest.avi", 3, true);
    ASSERT_EQ(frames.size(), 3u);
    std::vector<std::string> names;
    for (size_t i = 0; i < frames.size(); ++i) {
        names.push_back(dir + "/frame" + std::to_string(i) + ".png");
        ASSERT_TRUE(cv::imwrite(names.back(), frames[i]));
    }
    std::string grey = dir + "/grey.png";
    ASSERT_TRUE(cv::imwrite(grey, cv::Mat(frames[0].size(), CV_8UC1, cv::Scalar(128))));
    std::string other_size = dir + "/other.png";
    // At 100x80 the crop is well above the 17x17 minimum, so its differing size is the reason left
    // for refusing it.
    ASSERT_TRUE(cv::imwrite(other_size, frames[0](cv::Rect(0, 0, 100, 80))));

    // Six arguments with two skipped in between leave four lines: got[0] to got[2] for the movie
    // frames, got[3] for the grey image.
    ProcessResult r = run({names[0], names[1], "missing.png", other_size, names[2], grey}, dir);
    EXPECT_EQ(r.status, 1);  // lines are missing
    EXPECT_EQ(r.err, "missing.png: can't load image\n" + other_size + ": image size differs from the first image's\n");
    std::vector<std::string> got = lines(r.out);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[3], "");  // the uniform image

    // The same lines as the tracker gives in process, keypoints in grid order.
    kpt_tracker t(frames[0].cols, frames[0].rows, 3, 10);
    std::vector<std::string> expected;
    // One tracker sees just the four accepted images, so a skipped image that disturbed the
    // program's tracker could show in the later lines.
    for (const std::string& n : {names[0], names[1], names[2], grey})
        expected.push_back(expected_line(t, n));
    EXPECT_EQ(got, expected);
    // Guards against both sides agreeing on nearly empty lines.
    EXPECT_GT(std::count(got[0].begin(), got[0].end(), '('), 300);
    // In "(1,2)(3,4)" both searches give 4; a separator between the groups would make them differ.
    EXPECT_EQ(got[0].find(")("), got[0].find(')'));  // groups follow one another directly

    // The same image twice: two identical lines.
    r = run({names[1], names[1]}, dir);
    got = lines(r.out);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], got[1]);
    // t has already seen four images, whereas the program starts anew on each run.
    kpt_tracker fresh(frames[0].cols, frames[0].rows, 3, 10);
    EXPECT_EQ(got[0], expected_line(fresh, names[1]));
}

// The status says when the output is not the whole answer: 1 when an image
// was skipped, 255 when the lines could not be written at all.
TEST(dump_keypoints, an_output_short_of_lines_is_not_a_success)
{
    TempDir tmp;
    // /dev/full fails writes with ENOSPC, which is where the message of the third case comes from.
    const struct {
        std::vector<std::string> args;
        const char* out;  // where standard output goes
        int status;
        const char* err;
    } cases[] = {
        {{sample("graf1.png"), sample("graf1.png")}, "out.txt", 0, ""},
        {{sample("graf1.png"), "missing.png"}, "out.txt", 1, "missing.png: can't load image\n"},
        {{sample("graf1.png")}, "/dev/full", 255, "standard output: No space left on device\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), DUMP_KEYPOINTS);
        morvane_test::ProcessStreams streams;
        streams.in = "/dev/null";
        streams.out = c.out[0] == '/' ? c.out : tmp.path(c.out);
        streams.err = tmp.path("err.txt");
        pid_t pid = morvane_test::start_process(tmp.dir, args, streams);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.args.back();
        EXPECT_EQ(morvane_test::readFile(tmp.path("err.txt")), c.err) << c.args.back();
    }
}

TEST(dump_keypoints, a_visual_db_without_tree_is_reported_by_the_tracker)
{
    TempDir tmp;
    const std::string& dir = tmp.dir;
    sqlite3* db = 0;
    // No argument names this file: the program meets it because dir is its working directory. The
    // one unrelated table makes it a valid database without a tree.
    ASSERT_EQ(sqlite3_open((dir + "/visual.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "create table images (id integer);", 0, 0, 0), SQLITE_OK);
    sqlite3_close(db);
    ProcessResult r = run({sample("graf1.png")}, dir);
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> got = lines(r.out);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "Failed to load tree from database.");
    cv::Mat im = cv::imread(sample("graf1.png"), cv::IMREAD_GRAYSCALE);
    kpt_tracker t(im.cols, im.rows, 3, 10);
    EXPECT_EQ(got[1], expected_line(t, sample("graf1.png")));
}
