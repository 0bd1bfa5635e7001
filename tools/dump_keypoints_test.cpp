#include "morvane/kpttracker.h"
#include "morvane/sample_data.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct run_result {
    int status;
    std::string out, err;
};

std::string file_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh working directory of its own for each run.
std::string make_dir()
{
    std::string pattern = testing::TempDir() + "dump_keypoints_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    EXPECT_NE(mkdtemp(buf.data()), nullptr);
    return std::string(buf.data());
}

// Runs dump_keypoints with the arguments in dir, its output captured in files.
run_result run(const std::vector<std::string>& args, const std::string& dir)
{
    std::string out_path = dir + "/stdout.txt", err_path = dir + "/stderr.txt";
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(dir.c_str()) != 0)
            _exit(127);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(DUMP_KEYPOINTS));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(0);
        execv(DUMP_KEYPOINTS, argv.data());
        _exit(127);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    run_result r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = file_text(out_path);
    r.err = file_text(err_path);
    return r;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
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
    return morvane::sample_path(name);
}

}

TEST(dump_keypoints, usage_and_a_bad_first_image_end_with_255)
{
    std::string dir = make_dir();
    run_result r = run({}, dir);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("usage: ") + DUMP_KEYPOINTS + " <image> [<image> ...]\n");

    r = run({"no_such.png", sample("graf1.png")}, dir);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "no_such.png: can't load image\n");

    // A first image too small for the tracker's grid.
    cv::imwrite(dir + "/small.png", cv::Mat(16, 40, CV_8UC1, cv::Scalar(90)));
    r = run({"small.png"}, dir);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "small.png: image smaller than 17x17 pixels\n");
}

TEST(dump_keypoints, prints_the_tracked_keypoints_of_each_image)
{
    // Three frames of a real movie, saved as images, and a uniform one.
    std::string dir = make_dir();
    std::vector<cv::Mat> frames = morvane::grey_movie_frames("vtest.avi", 3, true);
    ASSERT_EQ(frames.size(), 3u);
    std::vector<std::string> names;
    for (size_t i = 0; i < frames.size(); ++i) {
        names.push_back(dir + "/frame" + std::to_string(i) + ".png");
        ASSERT_TRUE(cv::imwrite(names.back(), frames[i]));
    }
    std::string grey = dir + "/grey.png";
    ASSERT_TRUE(cv::imwrite(grey, cv::Mat(frames[0].size(), CV_8UC1, cv::Scalar(128))));
    std::string other_size = dir + "/other.png";
    ASSERT_TRUE(cv::imwrite(other_size, frames[0](cv::Rect(0, 0, 100, 80))));

    run_result r = run({names[0], names[1], "missing.png", other_size, names[2], grey}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "missing.png: can't load image\n" + other_size + ": image size differs from the first image's\n");
    std::vector<std::string> got = lines(r.out);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[3], "");  // the uniform image

    // The same lines as the tracker gives in process, keypoints in grid order.
    kpt_tracker t(frames[0].cols, frames[0].rows, 3, 10);
    std::vector<std::string> expected;
    for (const std::string& n : {names[0], names[1], names[2], grey})
        expected.push_back(expected_line(t, n));
    EXPECT_EQ(got, expected);
    EXPECT_GT(std::count(got[0].begin(), got[0].end(), '('), 300);
    EXPECT_EQ(got[0].find(")("), got[0].find(')'));  // groups follow one another directly

    // The same image twice: two identical lines.
    r = run({names[1], names[1]}, dir);
    got = lines(r.out);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], got[1]);
    kpt_tracker fresh(frames[0].cols, frames[0].rows, 3, 10);
    EXPECT_EQ(got[0], expected_line(fresh, names[1]));
}

TEST(dump_keypoints, a_visual_db_without_tree_is_reported_by_the_tracker)
{
    std::string dir = make_dir();
    sqlite3* db = 0;
    ASSERT_EQ(sqlite3_open((dir + "/visual.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "create table images (id integer);", 0, 0, 0), SQLITE_OK);
    sqlite3_close(db);
    run_result r = run({sample("graf1.png")}, dir);
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> got = lines(r.out);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "Failed to load tree from database.");
    cv::Mat im = cv::imread(sample("graf1.png"), cv::IMREAD_GRAYSCALE);
    kpt_tracker t(im.cols, im.rows, 3, 10);
    EXPECT_EQ(got[1], expected_line(t, sample("graf1.png")));
}
