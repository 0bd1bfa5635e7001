// Scripts loaded from files, the scoring of results against their ground
// truth, and when their instructions run.
#include "qtmorvane/testing/qtmorvane_program.h"

#include <QApplication>

namespace {

using morvane_test::TempDir;
using morvane_test::VSViewTest;

typedef std::map<int, std::vector<std::pair<int, std::string>>> loaded;

loaded instructions(const VSView& view)
{
    loaded out;
    for (const auto& frame : view.script)
        for (const VSView::script_instruction& i : frame.second)
            out[frame.first].emplace_back(i.type, i.text);
    return out;
}

// A widget without a source: scripts and scoring need no frames.
class script_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        old_dir = std::filesystem::current_path();
        std::filesystem::current_path(dir.dir);
        view.reset(new VSView(nullptr, "GLBox", nullptr));
        view->killTimer(view->timer_id);
    }
    void TearDown() override
    {
        view.reset();
        std::filesystem::current_path(old_dir);
    }

    TempDir dir;
    std::filesystem::path old_dir;
    std::unique_ptr<VSView> view;
};

TEST_F(script_test, files_load_as_frame_command_and_the_rest_of_the_line)
{
    const struct {
        const char* text;
        loaded expected;
        const char* errors;
    } cases[] = {
        {"12 echo hello world\n", {{12, {{0, "hello world"}}}}, ""},
        // The text is trimmed of blanks, carriage returns included.
        {"5 check   people  \r\n", {{5, {{4, "people"}}}}, ""},
        {"1 add a b\n2 addH b\n3 addF c\n", {{1, {{1, "a b"}}}, {2, {{2, "b"}}}, {3, {{3, "c"}}}}, ""},
        // Commands are case-sensitive; an unknown one is skipped and said so.
        {"4 jump x\n4 Echo y\n5 echo z\n", {{5, {{0, "z"}}}},
         "s.txt: unknown instruction: jump\ns.txt: unknown instruction: Echo\n"},
        // The last line is read without its line break.
        {"1 echo a\n2 echo b", {{1, {{0, "a"}}}, {2, {{0, "b"}}}}, ""},
        // A frame number and its command on lines of their own; the text is the command's line.
        {"7\n\n  echo\ton its own line\n", {{7, {{0, "on its own line"}}}}, ""},
        // The leading number of the frame word, 0 when there is none.
        {"x echo zero\n-3 echo minus\n12abc echo twelve\n",
         {{0, {{0, "zero"}}}, {-3, {{0, "minus"}}}, {12, {{0, "twelve"}}}}, ""},
        {"2 echo\n3 echo one\n3 check two\n", {{2, {{0, ""}}}, {3, {{0, "one"}, {4, "two"}}}}, ""},
        // The frame numbers an int holds; one past them is refused with its line.
        {"2147483647 echo max\n-2147483648 echo min\n2147483648 echo past\n",
         {{2147483647, {{0, "max"}}}, {-2147483647 - 1, {{0, "min"}}}},
         "s.txt:3: frame number out of range: 2147483648\n"},
        {"", {}, ""},
        {"5\n", {}, "s.txt:1: frame number 5 without a command\n"},
    };
    for (const auto& c : cases) {
        view->script.clear();
        morvane_test::writeFile(dir.path("s.txt"), c.text);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(view->load_script("s.txt")) << c.text;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.errors) << c.text;
        EXPECT_EQ(instructions(*view), c.expected) << c.text;
    }
    // A second script appends after the first; a missing one loads nothing.
    view->script.clear();
    morvane_test::writeFile(dir.path("s.txt"), "3 echo one\n3 check two\n");
    morvane_test::writeFile(dir.path("t.txt"), "3 echo three\n");
    EXPECT_TRUE(view->load_script("s.txt"));
    EXPECT_TRUE(view->load_script("t.txt"));
    EXPECT_FALSE(view->load_script("missing.txt"));
    EXPECT_EQ(instructions(*view)[3], (std::vector<std::pair<int, std::string>>{{0, "one"}, {4, "two"}, {0, "three"}}));

    testing::internal::CaptureStdout();
    view->script_exec(3);
    view->script_exec(12);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "3: one\n3: three\n");
    EXPECT_EQ(view->ground_truth, "two");
}

TEST_F(script_test, each_frame_is_scored_against_the_ground_truth_before_its_own_check)
{
    visual_object people(nullptr, 1, "people", 0), other(nullptr, 2, "other", 0);
    const struct {
        visual_object* found;
        const char* truth;
        int successful, wrong, false_pos, false_neg, true_neg;
    } cases[] = {
        {nullptr, "", 1, 0, 0, 0, 1},      {nullptr, "none", 1, 0, 0, 0, 1}, {nullptr, "people", 0, 1, 0, 1, 0},
        {&people, "people", 1, 0, 0, 0, 0}, {&people, "", 0, 1, 1, 0, 0},    {&people, "none", 0, 1, 1, 0, 0},
        {&other, "people", 0, 1, 0, 0, 0},  {&people, "People", 0, 1, 0, 0, 0},
    };
    for (const auto& c : cases) {
        view->successful = view->wrong = view->false_pos = view->false_neg = view->true_neg = 0;
        view->current = c.found;
        view->ground_truth = c.truth;
        view->script_exec(int(&c - cases));
        EXPECT_EQ(view->successful, c.successful) << c.truth;
        EXPECT_EQ(view->wrong, c.wrong) << c.truth;
        EXPECT_EQ(view->false_pos, c.false_pos) << c.truth;
        EXPECT_EQ(view->false_neg, c.false_neg) << c.truth;
        EXPECT_EQ(view->true_neg, c.true_neg) << c.truth;
    }
    // The frame of a check is scored against the truth before it.
    view->current = &people;
    view->ground_truth = "none";
    view->successful = view->wrong = view->false_pos = 0;
    view->script[10].push_back({VSView::script_instruction::CHECK, "people"});
    view->script_exec(10);
    view->script_exec(11);
    EXPECT_EQ(view->wrong, 1);
    EXPECT_EQ(view->false_pos, 1);
    EXPECT_EQ(view->successful, 1);
    view->current = nullptr;

    // With nothing scored there is no ratio and no rate: the summary says so.
    VSView empty(nullptr, "GLBox", nullptr);
    testing::internal::CaptureStdout();
    empty.summary();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "FPS vs number of features:\n\nNo frame scored.\n");
}

const cv::Size small(384, 288);

TEST_F(VSViewTest, a_stopped_source_is_neither_scored_nor_scripted_again)
{
    open(morvane_test::movie_frames("vtest.avi", 8, small));
    view->script[5].push_back({VSView::script_instruction::ECHO, "five"});
    view->script[6].push_back({VSView::script_instruction::ECHO, "six"});
    std::string out = ticks(5);
    EXPECT_EQ(out.find("5: "), std::string::npos) << out;
    // Tab: the source stops and gives frame 5 again and again; the ticks
    // process it, and score and script nothing.
    view->video_source->stop();
    out = ticks(6);
    EXPECT_EQ(out, "");
    EXPECT_EQ(view->successful + view->wrong, 5);
    // Playing again, it gives frame 5 once more, now played, before it moves on.
    view->video_source->start();
    out = ticks(2);
    EXPECT_EQ(out, "5: five\n6: six\n");
    // Every frame was scored once.
    EXPECT_EQ(view->successful + view->wrong, 7);
}

TEST_F(VSViewTest, pipelined_the_first_tick_gives_nothing_and_scripts_see_the_returned_frame)
{
    open(morvane_test::movie_frames("vtest.avi", 8, small));
    view->pipelined = true;
    view->script[2].push_back({VSView::script_instruction::ADD, "people"});
    view->script[4].push_back({VSView::script_instruction::ECHO, "four"});
    std::string out = ticks(1);
    EXPECT_EQ(out, "Press F1 for help.\n");
    EXPECT_EQ(view->successful + view->wrong, 0);
    EXPECT_EQ(view->query, nullptr);
    // The frame handed in on tick 3 (source frame 2) comes back on tick 4.
    out = ticks(3);
    EXPECT_EQ(out, "Adding object people\n");
    EXPECT_EQ(view->video_source->getId(), 3);
    out = ticks(2);
    // Lines name the source's frame, the script the frame that came back.
    EXPECT_NE(out.find("Frame #4: "), std::string::npos) << out;
    EXPECT_NE(out.find("Frame #5: "), std::string::npos) << out;
    EXPECT_NE(out.find("4: four\n"), std::string::npos) << out;
    EXPECT_LT(out.find("Frame #5: "), out.find("4: four\n")) << out;
    EXPECT_EQ(view->successful + view->wrong, 5);
}

}
