// Start-up of objtracker as a process: the ini file, the source, the command line.
#include "vobj_tracker/testing/objtracker_program.h"

#include <regex>
#include <sstream>

namespace {

using Program = morvane_test::ObjtrackerProgram;
using morvane_test::TempDir;

const std::string usage = "Available options are:\n -t <tree file>\n -d <output descriptor file>\n"
                          " -v <visual database file>\n -c <clusters file>\n"
                          " -r : record images in the folder 'out'\n -s <script>\n"
                          " -l : disable incremental learning\n -B : binary tf-idf\n -M : min tf-idf\n";

std::string unknown(const std::string& word)
{
    return "Unknown command line parameter: " + word + "\n" + usage;
}

// The program on a short sequence, which it reads to the end and then quits.
struct run_result {
    int status;
    std::string out, err;
};
run_result run_on(const TempDir& dir, const std::vector<cv::Mat>& frames, std::vector<std::string> args)
{
    morvane_test::write_sequence(dir, frames);
    Program p(dir, args);
    run_result r;
    r.status = p.wait();
    r.out = p.output();
    r.err = p.errors();
    return r;
}

TEST(objtracker_startup, without_ini_file_the_example_is_written_and_no_source_opens)
{
    TempDir dir;
    Program p(dir, {});
    EXPECT_EQ(p.wait(), 2);
    // No camera here, no "default0000.bmp" and no "movie.avi": every default kind fails.
    EXPECT_TRUE(std::regex_match(p.errors(), std::regex(std::string("videosource\\.ini: No such file or directory\n"
                                                                    "warning: unable to read videosource\\.ini, "
                                                                    "generating an example one\\.\n") +
                                                        morvane_test::default_decoder_err +
                                                        "Unable to open video source!\n")))
        << p.errors();
    EXPECT_TRUE(std::regex_match(p.output(), std::regex(morvane_test::default_decoder_out))) << p.output();
    EXPECT_EQ(morvane_test::readFile(dir.path("videosource.ini")), morvane_test::example_ini);
}

TEST(objtracker_startup, every_source_disabled_ends_with_status_2)
{
    TempDir dir;
    const std::string ini = "[VIDEO]\nuseBmpFile = false\nmplayer.use = false\nopencv.use = false\n";
    morvane_test::writeFile(dir.path("off.ini"), ini);
    Program p(dir, {"-vs", "off.ini", "-r"});
    EXPECT_EQ(p.wait(), 2);
    EXPECT_EQ(p.errors(), "Unable to open video source!\n");
    EXPECT_EQ(p.output(), "");
    EXPECT_EQ(morvane_test::readFile(dir.path("off.ini")), ini);
    EXPECT_FALSE(std::filesystem::exists(dir.path("visual.db")));
}

TEST(objtracker_startup, frame_height_chooses_the_pyramid_levels)
{
    const struct {
        cv::Size size;
        const char* line;
    } cases[] = {
        {{320, 240}, "Video source: 320x240, working with 3 levels.\n"},
        {{640, 480}, "Video source: 640x480, working with 4 levels.\n"},
        {{768, 576}, "Video source: 768x576, working with 5 levels.\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        run_result r = run_on(dir, morvane_test::movie_frames("vtest.avi", 3, c.size), {});
        EXPECT_EQ(r.status, 0) << c.line;
        EXPECT_EQ(r.out.rfind(c.line, 0), 0u) << r.out;
    }
}

TEST(objtracker_startup, unknown_words_are_reported_with_the_usage_and_the_run_goes_on)
{
    const struct {
        std::vector<std::string> args;
        std::string reports;
    } cases[] = {
        // A valued option as the last word is unknown.
        {{"-t"}, unknown("-t")},
        {{"-vs"}, unknown("-vs")},
        // Neither of the demo viewer's options is taken here.
        {{"-s", "script.txt"}, unknown("-s") + unknown("script.txt")},
        {{"-B", "-l", "-M"}, unknown("-B") + unknown("-M")},
        {{"-vs", "videosource.ini", "-d", "d.dat", "-c", "c.bin", "-v", "other.db"}, ""},
    };
    const std::vector<cv::Mat> frames = morvane_test::movie_frames("tree.avi", 3);
    for (const auto& c : cases) {
        TempDir dir;
        run_result r = run_on(dir, frames, c.args);
        EXPECT_EQ(r.status, 0);
        const std::string first = "Video source: ";
        ASSERT_EQ(r.out.rfind(first, 0), 0u) << r.out;
        // The reports come after the constructor's line and before the first tick's.
        const size_t after = r.out.find('\n') + 1;
        EXPECT_EQ(r.out.substr(after, c.reports.size()), c.reports) << c.args[0];
        EXPECT_EQ(r.out.substr(after + c.reports.size(), 20), "Loading object db...") << c.args[0];
    }
}

TEST(objtracker_startup, tree_files_and_database_named_on_the_command_line)
{
    TempDir dir;
    // "-t" followed by "-r": the tree file is named -r and nothing is recorded.
    std::filesystem::create_directory(dir.path("out"));
    run_result r = run_on(dir, morvane_test::movie_frames("tree.avi", 3), {"-v", "objects.db", "-t", "-r"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::filesystem::exists(dir.path("objects.db")));
    EXPECT_FALSE(std::filesystem::exists(dir.path("visual.db")));
    EXPECT_EQ(morvane_test::count_files(dir.path("out"), "frame"), 0);
    std::istringstream lines(r.out);
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);
    EXPECT_EQ(line, "Loading object db...done.");
    std::getline(lines, line);
    EXPECT_NE(line.find("-r"), std::string::npos) << line;
    EXPECT_NE(r.out.find("Ready. Press F1 for help.\n"), std::string::npos);
}

}
