// The demo viewer's core without a window, stepped on real frames beside the
// qtmorvane program run as a process on the same frames and script: the same
// lines, find by find.
#include "appcore/demo_viewer_core.h"

#include "morvane/testing/processes.h"
#include "morvane/testing/sample_data.h"
#include "morvane/testing/temp_files.h"
#include "morvane/testing/visual_db.h"
#include "videosource/bmpvideosource.h"
#include "videosource/testing/video_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using morvane_test::TempDir;

// The lines of a run with the milliseconds of the timing table and of the
// video's time taken out (what a run cannot repeat), without "bye bye",
// which only the program says as it ends.
std::vector<std::string> repeatable_lines(const std::string& text)
{
    const std::regex times(
        "^([0-9]+\\.\\.[0-9]+: )[^ ]+( ms \\(count=[0-9]+\\))$|^Video processed in .*$");
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line != "bye bye")
            lines.push_back(std::regex_replace(line, times, "$1$2"));
    return lines;
}

// A scripted run of frames in dir: an object added, the ground truth set,
// a note; each frame scored.
void write_script(const TempDir& dir)
{
    morvane_test::writeFile(dir.path("run.script"), "4 addH people\n6 check people\n9 echo half way\n");
}

std::string program_output(const TempDir& dir, const std::vector<std::string>& words)
{
    std::vector<std::string> args = {std::string(MORVANE_SOURCE_DIR) + "/scripts/with-display.sh", QTMORVANE};
    args.insert(args.end(), words.begin(), words.end());
    morvane_test::ProcessOptions opt;
    // A program with a window: in the sanitizer build without the leak scan
    // at its exit, which names the X and font libraries' own allocations (as
    // for the window tests).
    opt.environment = {"LIBGL_ALWAYS_SOFTWARE=1", "XDG_RUNTIME_DIR=" + dir.dir, "ASAN_OPTIONS=detect_leaks=0"};
    const morvane_test::ProcessResult r = morvane_test::runProcess(dir.dir, args, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// The core on the same files, stepped to the end of the source.
std::string core_output(const TempDir& dir, bool pipelined)
{
    const std::string pattern = dir.path("frame%03d.png");
    const std::string tree = dir.path("words.tree"), clusters = dir.path("words.clusters"),
                      db = dir.path("core.db"), script = dir.path("run.script");
    testing::internal::CaptureStdout();
    {
        std::string name = pattern;
        BmpVideoSource* source = new BmpVideoSource(&name[0], 0, -1);
        EXPECT_TRUE(source->initialize());
        demo_viewer_core core(source);
        core.tree_file = tree.c_str();
        core.clusters_file = clusters.c_str();
        core.database_file = db.c_str();
        core.pipelined = pipelined;
        EXPECT_TRUE(core.load_script(script.c_str()));
        int steps = 0, processed = 0;
        for (bool ended = false; !ended && steps < 100; ++steps) {
            core.createTracker();
            const frame_step s = core.step();
            ended = s.ended;
            processed += s.processed;
        }
        core.summary();
        // Each frame of the sequence comes back once, the last one too.
        EXPECT_EQ(processed, 12);
    }
    return testing::internal::GetCapturedStdout();
}

TEST(demo_viewer_core, a_step_prints_what_the_programs_tick_prints)
{
    for (bool pipelined : {false, true}) {
        TempDir dir;
        morvane_test::write_sequence(dir, morvane_test::movie_frames("vtest.avi", 12, cv::Size(384, 288)));
        std::vector<std::string> words = morvane_test::recognition_files(dir);
        write_script(dir);
        words.insert(words.end(), {"-v", "program.db", "-s", "run.script"});
        if (pipelined)
            words.push_back("-p");
        const std::vector<std::string> program = repeatable_lines(program_output(dir, words));
        const std::vector<std::string> core = repeatable_lines(core_output(dir, pipelined));
        // The core names its files by their paths, the program as given.
        std::vector<std::string> expected;
        for (std::string line : program) {
            for (const char* name : {"words.tree", "words.clusters"}) {
                const size_t at = line.find(name);
                if (at == 0)
                    line.replace(0, std::string(name).size(), dir.path(name));
            }
            expected.push_back(line);
        }
        EXPECT_EQ(core, expected) << (pipelined ? "pipelined" : "direct");
        // The script's object is found, and its frames are scored.
        size_t finds = 0;
        for (const std::string& line : core)
            finds += line.find("retrieved: 'people', gt: 'people'") != std::string::npos;
        EXPECT_GT(finds, 3u) << (pipelined ? "pipelined" : "direct");
    }
}

}
