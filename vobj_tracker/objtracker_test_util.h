#ifndef VOBJ_TRACKER_OBJTRACKER_TEST_UTIL_H
#define VOBJ_TRACKER_OBJTRACKER_TEST_UTIL_H

// The object tracker program run as a process in a scratch folder: image
// sequences made from the sample movies, the program watched while it runs,
// and keys sent to its window with xdotool. The test program's own Qt
// application keeps the display open between the programs it starts.

#include "gldisplay/gl_test_support.h"
#include "morvane/visual_db_test_util.h"
#include "videosource/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace objtest {

using vstest::TempDir;

// The first count frames of a sample movie, resized when a size is given.
inline std::vector<cv::Mat> movie_frames(const char* movie, int count, cv::Size size = cv::Size())
{
    cv::VideoCapture cap(vstest::sample(movie));
    EXPECT_TRUE(cap.isOpened()) << movie;
    std::vector<cv::Mat> frames;
    cv::Mat f;
    while (int(frames.size()) < count && cap.read(f)) {
        if (size.area() > 0)
            cv::resize(f, f, size, 0, 0, cv::INTER_AREA);
        frames.push_back(f.clone());
    }
    EXPECT_EQ(int(frames.size()), count) << movie;
    return frames;
}

// Writes the frames as "frame%03d.png" in dir and an ini file that reads them.
inline void write_sequence(const TempDir& dir, const std::vector<cv::Mat>& frames)
{
    for (size_t i = 0; i < frames.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "frame%03d.png", int(i));
        cv::imwrite(dir.path(name), frames[i]);
    }
    vstest::writeFile(dir.path("videosource.ini"), "[VIDEO]\nbmpFile = \"frame%03d.png\"\nopencv.use = false\n");
}

// The badge and the textures the build made, copied into the program's folder.
inline void install_assets(const TempDir& dir)
{
    std::filesystem::copy(OBJTRACKER_ASSETS, dir.dir, std::filesystem::copy_options::recursive |
                                                          std::filesystem::copy_options::overwrite_existing);
}

// A vocabulary tree of sample images and one id cluster per word, as
// "words.tree" and "words.clusters" in dir: the words "-t words.tree -c
// words.clusters" load them.
inline std::vector<std::string> recognition_files(const TempDir& dir)
{
    vstest::copyFile(vdb_testing::vocabulary_file(), dir.path("words.tree"));
    std::unique_ptr<kmean_tree::node_t> tree(kmean_tree::load(dir.path("words.tree").c_str()));
    EXPECT_TRUE(tree);
    std::unique_ptr<id_cluster_collection> clusters(vdb_testing::word_clusters(unsigned(tree->count_leafs())));
    EXPECT_TRUE(clusters->save(dir.path("words.clusters").c_str()));
    return {"-t", "words.tree", "-c", "words.clusters"};
}

// One number from the database file, read with the sqlite3 program.
inline long long sql_count(const TempDir& dir, const std::string& sql)
{
    vstest::ProcessResult r = vstest::runProcess(dir.dir, {"/usr/bin/sqlite3", "-cmd", ".timeout 10000", "visual.db", sql});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.empty() ? -1 : std::stoll(r.out);
}

// Milliseconds waited for a condition before a test gives up: generous, as the
// machine may be busy and the sanitizer build is slow.
const int patience_ms = 240000;

inline bool wait_until(const std::function<bool()>& cond, int ms = patience_ms)
{
    return vstest::waitUntil(cond, ms);
}

inline int count_files(const std::string& dir, const std::string& prefix)
{
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind(prefix, 0) == 0)
            ++n;
    return n;
}

// xdotool with its arguments; its standard output.
inline std::string xdotool(const TempDir& dir, std::vector<std::string> args)
{
    args.insert(args.begin(), "/usr/bin/xdotool");
    return vstest::runProcess(dir.dir, args).out;
}

// objtracker started in dir with the words given; killed at the end when still running.
class Program {
public:
    Program(const TempDir& dir, std::vector<std::string> args) : dir(dir)
    {
        args.insert(args.begin(), OBJTRACKER);
        out = dir.path(".objtracker.stdout");
        err = dir.path(".objtracker.stderr");
        pid = fork();
        if (pid != 0)
            return;
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(0);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Qt wants a private runtime folder and warns when it has none.
        setenv("XDG_RUNTIME_DIR", dir.dir.c_str(), 1);
        if (chdir(dir.dir.c_str()) != 0 || o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
            _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ~Program()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, 0, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    std::string output() const { return vstest::readFile(out); }
    std::string errors() const { return vstest::readFile(err); }
    bool printed(const std::string& text) const { return output().find(text) != std::string::npos; }
    bool wait_for(const std::string& text) const
    {
        return wait_until([&] { return printed(text); });
    }

    // Waits for the end (killing the program after the patience); the exit status,
    // -1 when it did not exit normally.
    int wait()
    {
        int status = 0;
        if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
            ADD_FAILURE() << "objtracker did not end; its output:\n" << output();
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The program's visible main window, found by its process id and title.
    std::string window() const
    {
        if (main_window.empty())
            wait_until([&] {
                std::string id = xdotool(dir, {"search", "--onlyvisible", "--pid", std::to_string(pid), "--name",
                                               "^(Vorade Vedura Dadezoz, |objtracker$)"});
                main_window = id.substr(0, id.find('\n'));
                return !main_window.empty();
            });
        return main_window;
    }

    // Running with frames in its track store: the tracker is made (first tick)
    // and the title shows a frame rate, which a later tick sets.
    bool wait_running() const
    {
        if (!wait_for("Ready. Press F1 for help.\n"))
            return false;
        const std::string w = window();
        return wait_until([&] { return xdotool(dir, {"getwindowname", w}).rfind("Vorade Vedura Dadezoz, Tarvik Ondel, ", 0) == 0; });
    }

    // A key as a person presses it: the pointer over the window, whose X focus
    // then follows it, and the key through the X test extension.
    void key(const std::string& k) const { key_on(window(), k); }
    void key_on(const std::string& w, const std::string& k) const
    {
        xdotool(dir, {"mousemove", "--window", w, "20", "20"});
        xdotool(dir, {"key", "--delay", "20", k});
    }

    pid_t pid;

private:
    const TempDir& dir;
    std::string out, err;
    mutable std::string main_window;
};

}

#endif
