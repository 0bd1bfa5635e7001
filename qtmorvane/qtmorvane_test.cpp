// qtmorvane runs as a process: its start-up messages, scripted runs on image
// sequences of real frames to their end, and the files its recordings leave.
#include "qtmorvane/testing/qtmorvane_program.h"

#include "morvane/descfile.h"
#include "morvane/le_io.h"

#include <opencv2/videoio.hpp>

#include <signal.h>

#include <cmath>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using morvane_test::lines_of;
using morvane_test::mean_difference;
using Program = morvane_test::QtmorvaneProgram;
using morvane_test::TempDir;

const char* const usage = "Available options are:\n -t <tree file>\n -d <output descriptor file>\n"
                          " -v <visual database file>\n -c <clusters file>\n -rt : record tracks\n"
                          " -rp : recort point descriptors\n -s <script>\n -B : binary tf-idf\n -M : min tf-idf\n";

const cv::Size small(384, 288);

// The end of a run: the timing table, an empty line, the three scoring lines,
// "bye bye" last. The scoring lines.
std::vector<std::string> summary_of(const std::string& out)
{
    const size_t at = out.rfind("FPS vs number of features:\n");
    EXPECT_NE(at, std::string::npos) << out;
    if (at == std::string::npos)
        return {};
    std::vector<std::string> lines = lines_of(out.substr(at));
    size_t i = 1;
    unsigned from, to, count;
    double ms;
    char end;
    while (i < lines.size() &&
           std::sscanf(lines[i].c_str(), "%u..%u: %lf ms (count=%u%c", &from, &to, &ms, &count, &end) == 5 &&
           end == ')' && to == from + 19)
        ++i;
    EXPECT_EQ(lines.size(), i + 5) << out.substr(at);
    if (lines.size() != i + 5)
        return {};
    EXPECT_EQ(lines[i], "");
    EXPECT_EQ(lines[i + 4], "bye bye");
    return {lines[i + 1], lines[i + 2], lines[i + 3]};
}

TEST(qtmorvane_startup, options_are_reported_and_applied_as_the_usage_says)
{
    TempDir dir;
    morvane_test::write_sequence(dir, morvane_test::movie_frames("vtest.avi", 4, small));
    const struct {
        std::vector<std::string> args;
        std::string before_first_tick;  // standard output up to the first tick
        std::string errors;             // part of standard error
    } cases[] = {
        // -B and -M say nothing; a valued option as the last word is unknown,
        // and the tree then comes from the (new, empty) database.
        {{"-B", "-x", "-M", "-t"},
         "Unknown command line parameter: -x\n" + std::string(usage) + "Unknown command line parameter: -t\n" + usage,
         ""},
        // A script that cannot be opened; a value names the ini file, a lone "-vs" after it is unknown.
        {{"-s", "missing.txt", "-vs", "videosource.ini", "-vs"},
         "Unknown command line parameter: -vs\n" + std::string(usage), "missing.txt: failed to load script\n"},
        // The usage names neither -p nor -vs; both are taken.
        {{"-p", "-vs", "videosource.ini"}, "", ""},
    };
    for (const auto& c : cases) {
        std::remove(dir.path("visual.db").c_str());
        Program p(dir, c.args);
        EXPECT_EQ(p.wait(), 0) << c.args[0];
        const std::string out = p.output();
        EXPECT_EQ(out.rfind("Video source: 384x288, working with 4 levels.\n" + c.before_first_tick +
                                "Failed to load tree from database.\nvisual.db: no vocabulary tree, so recognition "
                                "is off. scripts/prepare-sample-data.sh makes a tree and clusters (see the README); "
                                "start with -t tree.bin -c clusters.bin\nPress F1 for help.\n",
                            0),
                  0u)
            << out;
        EXPECT_NE(p.errors().find(c.errors), std::string::npos) << p.errors();
        EXPECT_EQ(summary_of(out).size(), 3u);
    }
}

TEST(qtmorvane_startup, help_prints_the_usage_and_opens_nothing)
{
    TempDir dir;
    const std::string help = std::string(usage) +
                             " -p : pipelined processing (the frame comes back one tick later)\n"
                             " -vs <video source file> (default videosource.ini; written as an example when missing)\n"
                             " -h, --help : this text\n"
                             "Keys: F1 in the window lists them; the README tells the others.\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, std::vector<std::string>{"-rt", "-v", "x.db", "-h", "-p"}}) {
        Program p(dir, args);
        EXPECT_EQ(p.wait(), 0);
        EXPECT_EQ(p.output(), help);
        EXPECT_EQ(p.errors(), "");
    }
    // No ini file was read or written, no database made.
    EXPECT_FALSE(std::filesystem::exists(dir.path("videosource.ini")));
    EXPECT_FALSE(std::filesystem::exists(dir.path("x.db")));
    // The value of an option is no request for help: "-h" names a script here.
    morvane_test::write_sequence(dir, morvane_test::movie_frames("vtest.avi", 3, small));
    Program p(dir, {"-s", "-h"});
    EXPECT_EQ(p.wait(), 0);
    EXPECT_NE(p.errors().find("-h: failed to load script\n"), std::string::npos) << p.errors();
}

TEST(qtmorvane_startup, without_a_source_it_writes_the_example_ini_and_ends_with_status_2)
{
    TempDir dir;
    Program p(dir, {});
    EXPECT_EQ(p.wait(), 2);
    const std::string err = p.errors();
    EXPECT_NE(err.find("warning: unable to read videosource.ini, generating an example one.\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("Unable to open video source!\n"), std::string::npos) << err;
    EXPECT_EQ(morvane_test::readFile(dir.path("videosource.ini")), morvane_test::example_ini);
    EXPECT_EQ(p.output().find("Video source: "), std::string::npos);
}

TEST(qtmorvane_startup, without_a_display_one_line_says_how_to_run_on_a_private_one)
{
    TempDir dir;
    Program p(dir, {"-p"}, {"DISPLAY", "QT_QPA_PLATFORM"});
    EXPECT_EQ(p.wait(), 2);
    EXPECT_TRUE(std::regex_match(p.errors(), std::regex("qtmorvane: no display found \\(DISPLAY is not set\\); run it on "
                                                        "a private one with scripts/with-display\\.sh /\\S+/qtmorvane\n")))
        << p.errors();
    EXPECT_EQ(p.output(), "");
    EXPECT_FALSE(std::filesystem::exists(dir.path("videosource.ini")));
}

TEST(qtmorvane_run, the_end_of_a_movie_file_ends_the_run_with_one_summary)
{
    TempDir dir;
    {
        cv::VideoWriter movie(dir.path("walk.avi"), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, small);
        ASSERT_TRUE(movie.isOpened());
        for (const cv::Mat& f : morvane_test::movie_frames("vtest.avi", 12, small))
            movie.write(f);
    }
    morvane_test::writeFile(dir.path("videosource.ini"), "[VIDEO]\nuseBmpFile = false\nopencv.source = \"walk.avi\"\n");
    Program p(dir, {});
    EXPECT_EQ(p.wait(), 0);
    const std::string out = p.output();
    EXPECT_EQ(out.find("FPS vs number of features:\n"), out.rfind("FPS vs number of features:\n")) << out;
    ASSERT_EQ(summary_of(out).size(), 3u);
    // The frames were scored up to the movie's end, no object being found in any.
    int successful = 0, true_neg = 0, wrong = 0;
    EXPECT_EQ(std::sscanf(summary_of(out)[0].c_str(), "%d successfull frames (%d true neg), %d wrong", &successful,
                          &true_neg, &wrong),
              3);
    EXPECT_GE(successful, 8);
    EXPECT_EQ(true_neg, successful);
    EXPECT_EQ(wrong, 0);
}

// One line of a processed frame with a best object.
struct frame_line {
    float r;
    std::string retrieved, gt;
};

std::map<int, frame_line> frame_lines(const std::string& out)
{
    std::map<int, frame_line> lines;
    for (const std::string& l : lines_of(out)) {
        if (l.rfind("Frame #", 0) != 0)
            continue;
        // Frame #<k>: score=<s> r= <r> retrieved: '<name>', gt: '<truth>'
        int k;
        float score, r;
        int name_at = 0;
        const bool numbers = std::sscanf(l.c_str(), "Frame #%d: score=%f r= %f retrieved: '%n", &k, &score, &r,
                                         &name_at) == 3 && name_at > 0;
        const size_t gt_at = l.rfind("', gt: '");
        EXPECT_TRUE(numbers && gt_at != std::string::npos && l.back() == '\'') << l;
        if (numbers && gt_at != std::string::npos)
            lines[k] = frame_line{r, l.substr(size_t(name_at), gt_at - size_t(name_at)),
                                  l.substr(gt_at + 8, l.size() - gt_at - 9)};
    }
    return lines;
}

// A script adds the object with each kind of check, checks it, expects none
// while the camera is covered and the object again after.
TEST(qtmorvane_run, a_script_adds_an_object_checks_it_and_scores_every_frame)
{
    // The scene, the camera covered for six frames, the scene again: people
    // walking, or all still. A checked object is found in every frame of a
    // still scene; while people walk by, the check's model misses some frames.
    const std::vector<cv::Mat> walking = morvane_test::movie_frames("vtest.avi", 36, small);
    const struct {
        const char* add;
        int flags;
        bool still;
    } kinds[] = {{"add", 0, false}, {"addH", 1, true}, {"addF", 2, true}};
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.add);
        std::vector<cv::Mat> frames = walking;
        for (int i = 0; i < 36; ++i)
            if (i >= 18 && i < 24)
                frames[size_t(i)] = cv::Mat(small, CV_8UC3, cv::Scalar::all(0));
            else if (kind.still)
                frames[size_t(i)] = walking[0];
        TempDir dir;
        morvane_test::write_sequence(dir, frames);
        std::vector<std::string> args = morvane_test::recognition_files(dir);
        morvane_test::writeFile(dir.path("demo.txt"), "2 echo hello world\n3 " + std::string(kind.add) +
                                                          " people\n4\ncheck people\n"
                                                          "20 check none\n23   check   people  \r\n");
        morvane_test::writeFile(dir.path("more.txt"), "2 echo second script\n");
        for (const char* w : {"-s", "demo.txt", "-s", "more.txt"})
            args.push_back(w);
        Program p(dir, args);
        EXPECT_EQ(p.wait(), 0);
        const std::string out = p.output();

        EXPECT_NE(out.find("\n2: hello world\n2: second script\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("Adding object "), out.rfind("Adding object ")) << out;
        EXPECT_NE(out.find("Adding object people\n"), std::string::npos) << out;

        // The ground truth each frame is scored against: a check counts from the
        // frame after its own.
        auto truth = [](int k) { return k <= 4 ? "" : k <= 20 ? "people" : k <= 23 ? "none" : "people"; };
        const std::map<int, frame_line> lines = frame_lines(out);
        int successful = 0, wrong = 0, false_pos = 0, false_neg = 0, true_neg = 0;
        for (int k = 0; k < 36; ++k) {
            const auto line = lines.find(k);
            const std::string gt = truth(k);
            const bool absent = gt.empty() || gt == "none";
            if (line != lines.end()) {
                EXPECT_EQ(line->second.gt, gt) << k;
                EXPECT_EQ(line->second.retrieved, "people") << k;
            }
            const bool found = line != lines.end() && line->second.r >= 0.06f;
            if (!found && absent) {
                ++successful;
                ++true_neg;
            } else if (!found) {
                ++wrong;
                ++false_neg;
            } else if (!absent) {
                ++successful;
            } else {
                ++wrong;
                ++false_pos;
            }
        }
        // No line before the object exists or while the camera is covered; the
        // object is found in the scene on either side.
        ASSERT_FALSE(lines.empty()) << out;
        EXPECT_EQ(lines.begin()->first, 4);
        for (int k = 18; k < 24; ++k)
            EXPECT_EQ(lines.count(k), 0u) << k;
        int found_before = 0, found_after = 0;
        for (const auto& l : lines)
            (l.first < 18 ? found_before : found_after) += l.second.r >= 0.06f;
        EXPECT_EQ(found_before, 14);
        EXPECT_EQ(found_after, 12);
        // A checked object's r is its share of inliers, which the check prints just before.
        if (kind.flags != 0) {
            const std::vector<std::string> all = lines_of(out);
            int checked = 0;
            for (size_t i = 1; i < all.size(); ++i) {
                if (all[i].rfind("Frame #", 0) != 0)
                    continue;
                unsigned inliers = 0, pairs = 0;
                ASSERT_EQ(std::sscanf(all[i - 1].c_str(), "Filtered: %u, initial: %u", &inliers, &pairs), 2)
                    << all[i - 1];
                std::ostringstream r;
                r << float(inliers) / float(pairs);
                EXPECT_NE(all[i].find(": score="), std::string::npos);
                EXPECT_NE(all[i].find(" r= " + r.str() + " retrieved: "), std::string::npos) << all[i - 1] << "\n"
                                                                                              << all[i];
                ++checked;
            }
            EXPECT_EQ(checked, int(lines.size()));
        } else {
            EXPECT_EQ(out.find("Filtered: "), std::string::npos) << out;
        }
        // Every kind of count occurs: a find before the check, the covered camera
        // while the object is still expected, and after.
        for (int n : {successful, wrong, false_pos, false_neg, true_neg})
            EXPECT_GT(n, 0);

        std::ostringstream ratio;
        ratio << float(successful) / float(successful + wrong);
        const std::vector<std::string> summary = summary_of(out);
        ASSERT_EQ(summary.size(), 3u);
        EXPECT_EQ(summary[0], std::to_string(successful) + " successfull frames (" + std::to_string(true_neg) +
                                  " true neg), " + std::to_string(wrong) + " wrong ones. Ratio: " + ratio.str());
        EXPECT_EQ(summary[1], "false pos: " + std::to_string(false_pos) + ", false neg: " + std::to_string(false_neg));
        float seconds, fps;
        EXPECT_EQ(std::sscanf(summary[2].c_str(), "Video processed in %fs, average fps: %f", &seconds, &fps), 2)
            << summary[2];

        EXPECT_EQ(morvane_test::sql_count(dir, "select count(*) from Objects where comment = 'people' and flags = " +
                                                   std::to_string(kind.flags)),
                  1);
        EXPECT_EQ(morvane_test::sql_count(dir, "select count(*) from images"), 1);
        EXPECT_GT(morvane_test::sql_count(dir, "select count(*) from Keypoints"), 50);
    }
}

// The records of a descriptor file: (link, first float).
std::vector<std::pair<int32_t, float>> records_of(const std::string& path)
{
    const std::string data = morvane_test::readFile(path);
    EXPECT_EQ(data.size() % morvane::descriptor_record_size, 0u) << path;
    std::vector<std::pair<int32_t, float>> records;
    for (size_t at = 0; at + morvane::descriptor_record_size <= data.size(); at += morvane::descriptor_record_size) {
        const unsigned char* rec = reinterpret_cast<const unsigned char*>(data.data() + at);
        records.emplace_back(morvane::load_le<int32_t>(rec), morvane::load_le<float>(rec + 4));
    }
    return records;
}

// Two records of an earlier run, which a new run keeps.
void write_earlier_records(const std::string& path)
{
    morvane::file_ptr f(std::fopen(path.c_str(), "wb"));
    std::vector<float> d(morvane::descriptor_floats, 0.25f);
    ASSERT_TRUE(morvane::write_descriptor_record(f.get(), -1, d.data()));
    d[0] = 0.5f;
    ASSERT_TRUE(morvane::write_descriptor_record(f.get(), 0, d.data()));
    ASSERT_TRUE(morvane::close_file(f));
}

TEST(qtmorvane_run, point_descriptors_are_appended_as_tracks_of_one_record)
{
    TempDir dir;
    morvane_test::write_sequence(dir, morvane_test::movie_frames("vtest.avi", 12, small));
    write_earlier_records(dir.path("points.dat"));
    morvane_test::writeFile(dir.path("s.txt"), "2 echo scripts do not run\n3 add nothing\n");
    std::vector<std::string> args = morvane_test::recognition_files(dir);
    for (const char* w : {"-rt", "-d", "points.dat", "-rp", "-s", "s.txt"})
        args.push_back(w);
    Program p(dir, args);
    EXPECT_EQ(p.wait(), 0);
    const std::string out = p.output();
    EXPECT_EQ(out.find("Frame #"), std::string::npos) << out;
    EXPECT_EQ(out.find("scripts do not run"), std::string::npos) << out;
    EXPECT_EQ(out.find("Adding object"), std::string::npos) << out;
    // Nothing scored, and the summary says so.
    EXPECT_NE(out.find("\n\nNo frame scored.\nbye bye\n"), std::string::npos) << out;

    const auto records = records_of(dir.path("points.dat"));
    ASSERT_GT(records.size(), 12u * 100);
    EXPECT_EQ(records[0], std::make_pair(-1, 0.25f));
    EXPECT_EQ(records[1], std::make_pair(0, 0.5f));
    for (size_t i = 2; i < records.size(); ++i)
        ASSERT_EQ(records[i].first, -1) << i;
    EXPECT_EQ(morvane_test::sql_count(dir, "select count(*) from Objects"), 0);
}

TEST(qtmorvane_run, tracks_are_appended_whole_newest_keypoint_first)
{
    TempDir dir;
    morvane_test::write_sequence(dir, morvane_test::movie_frames("vtest.avi", 40, small));
    write_earlier_records(dir.path("descriptors.dat"));
    std::vector<std::string> args = morvane_test::recognition_files(dir);
    args.push_back("-rp");
    args.push_back("-rt");
    Program p(dir, args);
    EXPECT_EQ(p.wait(), 0);

    const auto records = records_of(dir.path("descriptors.dat"));
    ASSERT_GT(records.size(), 2u + 100);
    EXPECT_EQ(records[0], std::make_pair(-1, 0.25f));
    EXPECT_EQ(records[1], std::make_pair(0, 0.5f));
    const int32_t size = int32_t(morvane::descriptor_record_size);
    std::vector<int> lengths;
    for (size_t i = 2; i < records.size(); ++i) {
        const int32_t link = records[i].first;
        if (link == -1) {
            lengths.push_back(1);
            continue;
        }
        ASSERT_EQ(link, int32_t(i) * size - size) << i;
        ASSERT_FALSE(lengths.empty());
        ++lengths.back();
    }
    EXPECT_GT(lengths.size(), 20u);
    for (int n : lengths)
        EXPECT_GE(n, 4);
}

// Records appended after a cut one would all be read shifted: either
// recording leaves such a file as it is, says where its last whole record
// ends, and stops; the run goes on to its end.
TEST(qtmorvane_run, a_descriptor_file_ending_in_a_cut_record_is_not_appended_to)
{
    for (const char* mode : {"-rp", "-rt"}) {
        TempDir dir;
        morvane_test::write_sequence(dir, morvane_test::movie_frames("vtest.avi", 8, small));
        write_earlier_records(dir.path("descriptors.dat"));
        const std::string earlier = morvane_test::readFile(dir.path("descriptors.dat")) + std::string(300, '\0');
        morvane_test::writeFile(dir.path("descriptors.dat"), earlier);
        std::vector<std::string> args = morvane_test::recognition_files(dir);
        args.push_back(mode);
        Program p(dir, args);
        EXPECT_EQ(p.wait(), 0) << mode;
        EXPECT_EQ(p.errors(), "descriptors.dat: ends in a cut record: the last whole record ends at byte 2056 of "
                              "2356; recording stopped\n")
            << mode;
        EXPECT_TRUE(morvane_test::readFile(dir.path("descriptors.dat")) == earlier) << mode << ": the file changed";
        const std::string out = p.output();
        EXPECT_EQ(out.substr(out.size() < 8 ? 0 : out.size() - 8), "bye bye\n") << mode;
    }
}

TEST(qtmorvane_startup, files_of_another_tree_are_named)
{
    TempDir dir;
    const std::string n = std::to_string(morvane_test::mismatched_files(dir));
    morvane_test::write_sequence(dir, morvane_test::movie_frames("vtest.avi", 3, small));
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"-t", "words.tree", "-c", "other.clusters"},
         "other.clusters: clusters of another tree (word ids up to " + std::to_string(std::stoi(n) + 1) +
             ", words.tree has 1 to " + n + "); not used\n"},
        {{"-t", "words.tree", "-c", "words.clusters", "-v", "other.db"},
         "other.db: holds another tree than words.tree; its 1 objects will not be recognised\n"},
    };
    for (const auto& c : cases) {
        Program p(dir, c.args);
        EXPECT_EQ(p.wait(), 0) << c.error;
        EXPECT_NE(p.errors().find(c.error), std::string::npos) << p.errors();
    }
}

// The scoring lines' counts, summed.
int scored_frames(const std::string& out)
{
    const std::vector<std::string> summary = summary_of(out);
    int successful = 0, true_neg = 0, wrong = 0;
    if (summary.empty() || std::sscanf(summary[0].c_str(), "%d successfull frames (%d true neg), %d wrong",
                                       &successful, &true_neg, &wrong) != 3)
        return -1;
    return successful + wrong;
}

// Tab stops the source while the ticks go on over its frame: that frame is
// scored and printed once, and the run's counts are those of its frames.
TEST(qtmorvane_run, a_stopped_source_is_scored_once_per_frame)
{
    TempDir dir;
    const int n = 40;
    morvane_test::write_sequence(dir, morvane_test::movie_frames("vtest.avi", n, small));
    std::vector<std::string> args = morvane_test::recognition_files(dir);
    morvane_test::writeFile(dir.path("s.txt"), "1 add people\n");
    args.insert(args.end(), {"-s", "s.txt"});
    Program p(dir, args);
    ASSERT_TRUE(p.wait_for("Frame #")) << p.output();
    const std::string window = p.window();
    // Held while each key goes to the window, so that both land before the end.
    kill(p.pid, SIGSTOP);
    p.key_on(window, "Tab");
    kill(p.pid, SIGCONT);
    // Ticks over the stopped frame for a while.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    kill(p.pid, SIGSTOP);
    p.key_on(window, "Tab");
    kill(p.pid, SIGCONT);
    EXPECT_EQ(p.wait(), 0);
    const std::string out = p.output();
    std::map<int, int> printed;
    for (const std::string& l : lines_of(out))
        if (l.rfind("Frame #", 0) == 0)
            ++printed[std::stoi(l.substr(7))];
    ASSERT_FALSE(printed.empty()) << out;
    for (const auto& k : printed)
        EXPECT_EQ(k.second, 1) << "Frame #" << k.first;
    EXPECT_EQ(scored_frames(out), n) << out;
}

// A run that scores no frame says so in place of a ratio and a rate of 0/0:
// here one that records descriptors, whose frames are not scored.
TEST(qtmorvane_run, a_run_without_a_scored_frame_says_so)
{
    TempDir dir;
    morvane_test::write_sequence(dir, morvane_test::movie_frames("vtest.avi", 3, small));
    Program p(dir, {"-rp"});
    EXPECT_EQ(p.wait(), 0);
    const std::string out = p.output();
    EXPECT_NE(out.find("\n\nNo frame scored.\nbye bye\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("nan"), std::string::npos) << out;
}

// Frame numbers beyond an int are refused with their line, not wrapped into
// another frame; the last line is read without its line break.
TEST(qtmorvane_run, script_lines_out_of_range_are_refused_and_the_last_line_is_read)
{
    const struct {
        const char* script;
        std::string errors, printed, not_printed;
    } cases[] = {
        {"4294967298 echo wrapped\n2 echo two\n", "s.txt:1: frame number out of range: 4294967298\n", "2: two\n",
         "wrapped"},
        {"\n-4294967291\necho wrapped\n3 echo three", "s.txt:2: frame number out of range: -4294967291\n",
         "3: three\n", "wrapped"},
        {"1 echo one\r\n3", "s.txt:2: frame number 3 without a command\n", "1: one\n", ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        morvane_test::write_sequence(dir, morvane_test::movie_frames("vtest.avi", 8, small));
        morvane_test::writeFile(dir.path("s.txt"), c.script);
        Program p(dir, {"-s", "s.txt"});
        EXPECT_EQ(p.wait(), 0) << c.script;
        EXPECT_NE(p.errors().find(c.errors), std::string::npos) << p.errors();
        EXPECT_NE(p.output().find(c.printed), std::string::npos) << p.output();
        if (!c.not_printed.empty()) {
            EXPECT_EQ(p.output().find(c.not_printed), std::string::npos) << p.output();
        }
    }
}

}
