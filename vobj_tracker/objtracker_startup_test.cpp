// Start-up of objtracker as a process: the ini file, the source, the command line.
#include "vobj_tracker/testing/objtracker_program.h"

#include "morvane/visual_database.h"

#include <regex>
#include <sstream>

namespace {

using Program = morvane_test::ObjtrackerProgram;
using morvane_test::TempDir;

// Tests compare this text with the program's output exactly, so the spacing and the order of the
// options count. It lists -s, -B and -M although the program reports them as unknown, and lacks
// -vs and --help, which the help test appends.
const std::string usage = "Available options are:\n -t <tree file>\n -d <output descriptor file>\n"
                          " -v <visual database file>\n -c <clusters file>\n"
                          " -r : record images in the folder 'out'\n -s <script>\n"
                          " -l : disable incremental learning\n -B : binary tf-idf\n -M : min tf-idf\n";

// The whole usage follows each unknown word, so two such words give it twice.
std::string unknown(const std::string& word)
{
    return "Unknown command line parameter: " + word + "\n" + usage;
}

std::string recorded_name(const TempDir& dir, int i)
{
    char name[32];
    std::snprintf(name, sizeof name, "out/frame%04d.bmp", i);
    return dir.path(name);
}

// The program on a short sequence, which it reads to the end and then quits.
struct run_result {
    int status;
    std::string out, err;
};
// The frames go into dir before the program starts, as it opens its source at start-up. Output and
// errors are taken only after wait(), so that they hold the text of the whole run.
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
    // Only the switches are set here, so the messages below show the default file names and camera
    // number.
    const std::string ini =
        "[VIDEO]\nuseBmpFile = false\nuseDC1394 = false\nmplayer.use = false\nopencv.use = false\n";
    morvane_test::writeFile(dir.path("off.ini"), ini);
    Program p(dir, {"-vs", "off.ini", "-r"});
    EXPECT_EQ(p.wait(), 2);
    // Each kind with its setting and why it declined, before the one line.
    EXPECT_EQ(p.errors(), "image files \"default%04d.bmp\": off (useBmpFile = false)\n"
                          "IEEE 1394 camera: off (useDC1394 = false)\n"
                          "external decoder \"mencoder\" on \"movie.avi\": off (mplayer.use = false)\n"
                          "OpenCV camera 0: off (opencv.use = false)\n"
                          "Unable to open video source!\n");
    EXPECT_EQ(p.output(), "");
    // An ini file that exists is left as it was, unlike the missing one, which is written as an
    // example.
    EXPECT_EQ(morvane_test::readFile(dir.path("off.ini")), ini);
    // visual.db is the database used without -v; its absence shows that the program ended before
    // creating one.
    EXPECT_FALSE(std::filesystem::exists(dir.path("visual.db")));
}

TEST(objtracker_startup, frame_height_chooses_the_pyramid_levels)
{
    // Doubling the height from 240 to 480 adds one level, and so does the smaller step from 480 to
    // 576.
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
        // rfind with position 0 matches only at the very start, so the line must be the first
        // thing printed.
        EXPECT_EQ(r.out.rfind(c.line, 0), 0u) << r.out;
    }
}

TEST(objtracker_startup, unknown_words_are_reported_with_the_usage_and_the_run_goes_on)
{
    // Each row gives the words and the exact reports they cause, in order. In the third row -s
    // takes no value, so script.txt is reported as well; in the fourth -l is accepted between two
    // unknown words. The last row gives every valued option its value and expects no report.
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
        // A new folder for each case keeps the ini file and the database of one run from reaching
        // the next.
        TempDir dir;
        run_result r = run_on(dir, frames, c.args);
        EXPECT_EQ(r.status, 0);
        const std::string first = "Video source: ";
        // The offset below is counted from the end of this first line, so the test stops here when
        // the line is missing.
        ASSERT_EQ(r.out.rfind(first, 0), 0u) << r.out;
        // The reports come after the constructor's line and before the first tick's.
        const size_t after = r.out.find('\n') + 1;
        EXPECT_EQ(r.out.substr(after, c.reports.size()), c.reports) << c.args[0];
        // The text compared is 20 characters long. With no reports it must follow the first line
        // directly, which is how the last row proves that nothing was reported.
        EXPECT_EQ(r.out.substr(after + c.reports.size(), 20), "Loading object db...") << c.args[0];
    }
}

// What keeps recognition or learning from working is said once at start,
// on a line naming the file: the run goes on without it.
TEST(objtracker_startup, files_it_cannot_use_are_named_at_start)
{
    // The rows cover a missing tree, a file that is no tree, a file that is no database, a
    // read-only database and a damaged clusters file. The second row's text stops early because
    // only the start of the message matters there.
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{}, "visual.db: no vocabulary tree, so recognition is off. scripts/prepare-sample-data.sh makes a tree and "
             "clusters (see the README); start with -t tree.bin -c clusters.bin\n"},
        {{"-t", "junk.tree"}, "junk.tree: no vocabulary tree, so recognition is off. "},
        {{"-v", "notes.db"}, "notes.db: not usable as the object database: objects can't be added or learned\n"},
        {{"-v", "file:objects.db?mode=ro"},
         "file:objects.db?mode=ro: can't be written: objects can't be added or learned\n"},
        // A clusters file cut inside a record is refused whole; recognition goes on with the words.
        {{"-t", "words.tree", "-c", "cut.clusters"},
         "cut.clusters: record cut off at byte 24; no cluster loaded\ncut.clusters: failed to load id clusters.\n"},
    };
    const std::vector<cv::Mat> frames = morvane_test::movie_frames("tree.avi", 3);
    for (const auto& c : cases) {
        TempDir dir;
        morvane_test::recognition_files(dir);
        // The cut file is made from words.clusters, so recognition_files() has to run first. It
        // keeps 26 bytes, while the message names byte 24, two bytes before the end.
        morvane_test::writeFile(dir.path("cut.clusters"), morvane_test::readFile(dir.path("words.clusters")).substr(0, 26));
        morvane_test::writeFile(dir.path("junk.tree"), "not a tree");
        morvane_test::writeFile(dir.path("notes.db"), "not a database\n");
        {
            // Opening with mode=ro creates no file, so the database must exist beforehand. The
            // block ends this object's life before the program starts.
            visual_database objects(id_cluster_collection::QUERY_NORMALIZE);
            ASSERT_TRUE(objects.open(dir.path("objects.db").c_str()));
        }
        run_result r = run_on(dir, frames, c.args);
        EXPECT_EQ(r.status, 0) << c.line;
        // Some of the messages may come on the error stream. Both choices are lvalues, so said
        // refers to the string itself and its address can be compared below.
        const std::string& said = r.out.find(c.line) != std::string::npos ? r.out : r.err;
        EXPECT_NE(said.find(c.line), std::string::npos) << r.out << r.err;
        EXPECT_NE(r.out.find("Ready. Press F1 for help.\n"), std::string::npos) << r.out;
        // The two streams are captured apart, so the order of lines can be checked only within the
        // output.
        if (&said == &r.out) {
            EXPECT_LT(r.out.find(c.line), r.out.find("Ready. Press F1 for help.\n")) << r.out;
        }
    }
}

// Without a display the program says so in one line, and how to run it on a
// private one, before it reads or writes anything.
TEST(objtracker_startup, without_a_display_one_line_says_how_to_run_on_a_private_one)
{
    const struct {
        const char* env;
        const char* why;
    } cases[] = {
        {"DISPLAY", "DISPLAY is not set"},
        {"DISPLAY=", "DISPLAY is not set"},
        {"DISPLAY=:4094", "DISPLAY :4094 does not answer"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Program p(dir, {"-t", "tree.bin"}, {c.env, "QT_QPA_PLATFORM"});
        EXPECT_EQ(p.wait(), 2) << c.env;
        EXPECT_TRUE(std::regex_match(p.errors(), std::regex(std::string("objtracker: no display found \\(") + c.why +
                                                            "\\); run it on a private one with "
                                                            "scripts/with-display\\.sh /\\S+/objtracker\n")))
            << p.errors();
        EXPECT_EQ(p.output(), "") << c.env;
        EXPECT_FALSE(std::filesystem::exists(dir.path("videosource.ini"))) << c.env;
    }
}

// A tree, clusters and database that were not made together load without
// a fault; where the files tell it, one line names those that disagree:
// clusters with words past the tree's are not used (the words stand in for
// them), a database holding another tree is named with its objects.
TEST(objtracker_startup, files_of_another_tree_are_named)
{
    TempDir dir;
    const std::string n = std::to_string(morvane_test::mismatched_files(dir));
    const std::string past = std::to_string(std::stoi(n) + 1);
    const struct {
        std::vector<std::string> args;
        std::string error, printed, not_printed;
    } cases[] = {
        {{"-t", "words.tree", "-c", "other.clusters"},
         "other.clusters: clusters of another tree (word ids up to " + past + ", words.tree has 1 to " + n +
             "); not used\n",
         "words.tree: tree has " + n + " leafs.\n", "clusters loaded."},
        {{"-v", "mixed.db"},
         "mixed.db: clusters of another tree (word ids up to " + past + ", mixed.db has 1 to " + n + "); not used\n",
         "Loading clusters from db...failed.\n", "Loading clusters from db...done."},
        {{"-t", "words.tree", "-c", "words.clusters", "-v", "other.db"},
         "other.db: holds another tree than words.tree; its 1 objects will not be recognised\n",
         "words.clusters: clusters loaded.\n", ""},
        // Files made together say nothing.
        {{"-t", "words.tree", "-c", "words.clusters", "-v", "same.db"}, "", "words.clusters: clusters loaded.\n", ""},
    };
    const std::vector<cv::Mat> frames = morvane_test::movie_frames("tree.avi", 3);
    for (const auto& c : cases) {
        run_result r = run_on(dir, frames, c.args);
        EXPECT_EQ(r.status, 0) << c.error;
        if (c.error.empty()) {
            EXPECT_EQ(r.err.find("another tree"), std::string::npos) << r.err;
        } else {
            EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        }
        EXPECT_NE(r.out.find(c.printed), std::string::npos) << r.out;
        if (!c.not_printed.empty()) {
            EXPECT_EQ(r.out.find(c.not_printed), std::string::npos) << r.out;
        }
    }
}

TEST(objtracker_startup, help_prints_the_usage_and_opens_nothing)
{
    for (const char* word : {"-h", "--help"}) {
        TempDir dir;
        // No sequence is written here, and -l comes first to show that help also works after
        // another option. A start without the ini file would write an example, so the missing file
        // below shows that help ends the program earlier.
        Program p(dir, {"-l", word});
        EXPECT_EQ(p.wait(), 0) << word;
        EXPECT_EQ(p.output(), usage +
                                  " -vs <video source file> (default videosource.ini; written as an example when "
                                  "missing)\n -h, --help : this text\n"
                                  "Keys: F1 in the window lists them; the README tells the others.\n")
            << word;
        EXPECT_EQ(p.errors(), "") << word;
        EXPECT_FALSE(std::filesystem::exists(dir.path("videosource.ini"))) << word;
    }
    // As the value of an option it is a file name.
    TempDir dir;
    // -t takes the next word whatever it looks like, so the program runs on and looks for a tree
    // in a file called -h.
    run_result r = run_on(dir, morvane_test::movie_frames("tree.avi", 3), {"-t", "-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("-h: no vocabulary tree"), std::string::npos) << r.out;
}

// "-r" without a folder "out": the folder is made, and every tick recorded.
TEST(objtracker_startup, recording_makes_its_folder)
{
    TempDir dir;
    run_result r = run_on(dir, morvane_test::movie_frames("tree.avi", 5), {"-r"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find("can't"), std::string::npos) << r.err;
    // Stops the test before files are counted in a folder that isn't there.
    ASSERT_TRUE(std::filesystem::is_directory(dir.path("out")));
    // Five frames give five recorded files; the input images lie in dir itself and aren't counted.
    EXPECT_EQ(morvane_test::count_files(dir.path("out"), "frame"), 5);
}

// "-r" where no picture can be written: one line on standard error says the
// first failure, the run goes on to its end.
TEST(objtracker_startup, a_recording_that_cannot_be_written_is_told_once)
{
    const struct {
        const char* what;
        std::string told;
    } cases[] = {
        // Every name leads to /dev/full, a device that opens and takes no byte.
        {"a full device",
         "out/frame0000.bmp: can't write the picture: No space left on device (later pictures that fail are not "
         "told)\n"},
        {"a file in the folder's place",
         "out: can't make the folder: Not a directory (later pictures that fail are not told)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        if (std::string(c.what) == "a full device") {
            std::filesystem::create_directory(dir.path("out"));
            for (int i = 0; i < 10; ++i)
                std::filesystem::create_symlink("/dev/full", recorded_name(dir, i));
        } else {
            morvane_test::writeFile(dir.path("out"), "");
        }
        std::vector<std::string> args = morvane_test::recognition_files(dir);
        args.push_back("-r");
        run_result r = run_on(dir, morvane_test::movie_frames("tree.avi", 5), args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.told);
        EXPECT_NE(r.out.find("FPS vs number of features:\n"), std::string::npos) << r.out;
    }
}

TEST(objtracker_startup, tree_files_and_database_named_on_the_command_line)
{
    TempDir dir;
    // "-t" followed by "-r": the tree file is named -r and nothing is recorded.
    std::filesystem::create_directory(dir.path("out"));
    // The folder out exists already, so a count of zero means that nothing was recorded, not that
    // the folder was missing.
    run_result r = run_on(dir, morvane_test::movie_frames("tree.avi", 3), {"-v", "objects.db", "-t", "-r"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::filesystem::exists(dir.path("objects.db")));
    EXPECT_FALSE(std::filesystem::exists(dir.path("visual.db")));
    EXPECT_EQ(morvane_test::count_files(dir.path("out"), "frame"), 0);
    std::istringstream lines(r.out);
    std::string line;
    // The first line describes the video source and is read only to get past it; the next two are
    // checked.
    std::getline(lines, line);
    std::getline(lines, line);
    EXPECT_EQ(line, "Loading object db...done.");
    std::getline(lines, line);
    EXPECT_NE(line.find("-r"), std::string::npos) << line;
    EXPECT_NE(r.out.find("Ready. Press F1 for help.\n"), std::string::npos);
}

}
