// The demo viewer's keys and clicks: in the test's own process through
// QtTest, and on the program's real window through xdotool.
#include "qtmorvane/testing/qtmorvane_program.h"

#include "morvane/testing/visual_db.h"

#include <signal.h>

#include <QtTest/QTest>

#include <opencv2/imgproc.hpp>

#include <sstream>

namespace {

using morvane_test::lines_of;
using morvane_test::mean_difference;
using morvane_test::TempDir;
using morvane_test::VSViewTest;

const cv::Size small(384, 288);

TEST_F(VSViewTest, keys_switch_modes_recording_and_the_threshold)
{
    open(morvane_test::movie_frames("vtest.avi", 6, small));
    // Before the first tick there is no frame to add; other keys act.
    testing::internal::CaptureStdout();
    QTest::keyClick(view.get(), Qt::Key_A);
    QTest::keyClick(view.get(), Qt::Key_Plus);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "T=0.065\n");
    ticks(2);

    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        int mode;
        bool darken, auto_index, frames, tracks, descriptors;
    } cases[] = {
        {Qt::Key_1, Qt::NoModifier, 0, false, false, false, false, false},
        {Qt::Key_2, Qt::NoModifier, 1, false, false, false, false, false},
        {Qt::Key_3, Qt::ShiftModifier, 2, false, false, false, false, false},
        {Qt::Key_D, Qt::NoModifier, 2, true, false, false, false, false},
        {Qt::Key_I, Qt::NoModifier, 2, true, true, false, false, false},
        {Qt::Key_M, Qt::ShiftModifier, 2, true, true, true, false, false},
        {Qt::Key_M, Qt::NoModifier, 2, true, true, true, false, false},
        {Qt::Key_L, Qt::ShiftModifier, 2, true, true, true, false, false},
        {Qt::Key_R, Qt::NoModifier, 2, true, true, true, true, false},
        // One recording of the two at a time.
        {Qt::Key_P, Qt::NoModifier, 2, true, true, true, false, true},
        {Qt::Key_R, Qt::NoModifier, 2, true, true, true, true, false},
        {Qt::Key_R, Qt::NoModifier, 2, true, true, true, false, false},
        {Qt::Key_4, Qt::NoModifier, 3, true, true, true, false, false},
        {Qt::Key_D, Qt::NoModifier, 3, false, true, true, false, false},
        {Qt::Key_I, Qt::NoModifier, 3, false, false, true, false, false},
    };
    for (const auto& c : cases) {
        QTest::keyClick(view.get(), c.key, c.mods);
        EXPECT_EQ(view->display_mode, c.mode) << c.key;
        EXPECT_EQ(view->darken, c.darken) << c.key;
        EXPECT_EQ(view->auto_index, c.auto_index) << c.key;
        EXPECT_EQ(view->record_frames, c.frames) << c.key;
        EXPECT_EQ(view->record_tracks, c.tracks) << c.key;
        EXPECT_EQ(view->record_descriptors, c.descriptors) << c.key;
    }
    // l and m open no help; a letter without a meaning and F5 do.
    EXPECT_EQ(view->help_box, nullptr);
    QTest::keyClick(view.get(), Qt::Key_X);
    QWidget* help = view->help_box;
    ASSERT_NE(help, nullptr);
    EXPECT_TRUE(help->isVisible());
    EXPECT_EQ(help->windowTitle(), "Vorade Vedura Dadezoz Help");
    help->hide();
    QTest::keyClick(view.get(), Qt::Key_F5);
    EXPECT_EQ(view->help_box, help);
    EXPECT_TRUE(help->isVisible());

    testing::internal::CaptureStdout();
    QTest::keyClick(view.get(), Qt::Key_Plus);
    QTest::keyClick(view.get(), Qt::Key_Minus);
    QTest::keyClick(view.get(), Qt::Key_Minus);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "T=0.07\nT=0.065\nT=0.06\n");

    // z resets zoom and pan, not the size.
    view->zoom(2, 3);
    view->translate(5, 7);
    QTest::keyClick(view.get(), Qt::Key_Z);
    EXPECT_EQ(view->size(), QSize(2 * small.width, small.height));
    float u, v;
    view->screenToImageCoord(2 * small.width, small.height, &u, &v);
    EXPECT_FLOAT_EQ(u, float(2 * small.width));
    EXPECT_FLOAT_EQ(v, float(small.height));

    // Space stops the ticks and starts a new timer; Tab stops and plays the source.
    view->timer_id = view->startTimer(0);
    QTest::keyClick(view.get(), Qt::Key_Space);
    EXPECT_EQ(view->timer_id, 0);
    QTest::keyClick(view.get(), Qt::Key_Space);
    EXPECT_NE(view->timer_id, 0);
    view->killTimer(view->timer_id);
    view->timer_id = 0;
    QTest::keyClick(view.get(), Qt::Key_Tab);
    EXPECT_FALSE(view->video_source->isPlaying());
    QTest::keyClick(view.get(), Qt::Key_Tab);
    EXPECT_TRUE(view->video_source->isPlaying());

    // q: the summary once; the window closes and later ticks do nothing.
    testing::internal::CaptureStdout();
    QTest::keyClick(view.get(), Qt::Key_Q);
    tick(2);
    QTest::keyClick(view.get(), Qt::Key_Q);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("FPS vs number of features:\n"), 0u) << out;
    EXPECT_EQ(out.find("FPS vs"), out.rfind("FPS vs")) << out;
    EXPECT_FALSE(view->isVisible());
}

TEST_F(VSViewTest, the_added_object_is_found_dropped_with_c_and_found_again)
{
    open(morvane_test::movie_frames("vtest.avi", 10, small));
    ticks(2);
    testing::internal::CaptureStdout();
    QTest::keyClick(view.get(), Qt::Key_A);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Adding object Interactive, no geometry checking\n");
    ASSERT_EQ(view->database.clusters.size(), 1u);
    std::string out = ticks(1);
    EXPECT_EQ(out.rfind("Frame #2: ", 0), 0u) << out;
    ASSERT_NE(view->current, nullptr) << out;
    EXPECT_FALSE(view->correspondences.empty());
    QTest::keyClick(view.get(), Qt::Key_C);
    EXPECT_EQ(view->current, nullptr);
    out = ticks(1);
    EXPECT_NE(view->current, nullptr) << out;
    EXPECT_EQ(view->frames_without_object, 0);

    // h and f: objects to be checked with a homography and a fundamental matrix.
    testing::internal::CaptureStdout();
    QTest::keyClick(view.get(), Qt::Key_H);
    QTest::keyClick(view.get(), Qt::Key_F);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Adding object Interactive, homography checking\nAdding object Interactive, F-Mat checking\n");
    std::vector<int> flags;
    for (id_cluster* c : view->database.clusters)
        flags.push_back(static_cast<visual_object*>(c)->get_flags());
    EXPECT_EQ(flags, (std::vector<int>{0, 1, 2}));
}

// Every add (the keys, a script's adds, automatic indexing) stores the row,
// the image and the keypoints together or nothing: a view without a keypoint
// to store and a view whose keypoints cannot all be stored leave no row behind.
TEST_F(VSViewTest, an_add_stores_the_whole_object_or_nothing)
{
    open(morvane_test::movie_frames("vtest.avi", 6, small));
    // The first frame's keypoints have no track yet, and so no cluster id.
    ticks(1);
    sqlite3* db = view->database.get_sqlite3_db();
    ASSERT_TRUE(db);
    auto rows = [&] {
        return std::to_string(morvane_test::count(db, "select count(*) from Objects")) + " " +
               std::to_string(morvane_test::count(db, "select count(*) from images")) + " " +
               std::to_string(morvane_test::count(db, "select count(*) from Keypoints"));
    };
    testing::internal::CaptureStdout();
    EXPECT_EQ(view->add_current_frame_to_db("first", 0), VSView::NOT_ADDED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Adding object first\nvisual.db: the view has no keypoint with a cluster id: nothing added\n");
    EXPECT_EQ(rows(), "0 0 0");

    ticks(2);
    morvane_test::exec(db, "CREATE TRIGGER t BEFORE INSERT ON Keypoints WHEN (select count(*) from Keypoints) >= 10 "
                           "BEGIN SELECT RAISE(ABORT,'refused'); END;");
    testing::internal::CaptureStdout();
    EXPECT_EQ(view->add_current_frame_to_db("people", 1), VSView::NOT_ADDED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Adding object people\nError message: refused\nvisual.db: can't store the view: nothing added\n");
    EXPECT_EQ(rows(), "0 0 0");
    EXPECT_TRUE(view->database.clusters.empty());
    EXPECT_TRUE(view->database.image_cache.empty());
    EXPECT_TRUE(sqlite3_get_autocommit(db));

    morvane_test::exec(db, "drop trigger t");
    testing::internal::CaptureStdout();
    EXPECT_EQ(view->add_current_frame_to_db("people", 2), VSView::ADDED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Adding object people\n");
    ASSERT_EQ(view->database.clusters.size(), 1u);
    const visual_object* o = static_cast<const visual_object*>(*view->database.clusters.begin());
    EXPECT_EQ(rows(), "1 1 " + std::to_string(o->nb_points()));
    EXPECT_GT(o->nb_points(), 30);
}

TEST_F(VSViewTest, automatic_indexing_needs_30_long_tracks_and_adds_once_per_run_of_missed_frames)
{
    // A still camera: every track grows by one each frame.
    const cv::Mat still = morvane_test::movie_frames("vtest.avi", 1, small)[0];
    open(std::vector<cv::Mat>(60, still));
    ticks(3);
    std::vector<pyr_keypoint*> kps;
    for (pyr_keypoint* k : keypoints())
        if (k->track)
            kps.push_back(k);
    ASSERT_GT(kps.size(), 40u);
    // Pressing a while automatic indexing is on follows its rule: 29 keypoints
    // on tracks of 10 or more are too few, 30 are enough.
    view->auto_index = true;
    std::vector<int> lengths;
    for (pyr_keypoint* k : kps) {
        lengths.push_back(k->track->length);
        k->track->length = 1;
    }
    for (size_t i = 0; i < 29; ++i)
        kps[i]->track->length = 10;
    testing::internal::CaptureStdout();
    QTest::keyClick(view.get(), Qt::Key_A);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    kps[29]->track->length = 10;
    testing::internal::CaptureStdout();
    QTest::keyClick(view.get(), Qt::Key_A);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Auto-indexing a frame with 30 tracks longer than 4 frames.\n"
                                                      "Adding object Interactive, no geometry checking\n");
    for (size_t i = 0; i < kps.size(); ++i)
        kps[i]->track->length = lengths[i];

    // An object that is never good enough: after more than 10 frames without
    // one the view is added, and the count starts again.
    view->threshold = 2;
    const std::string out = ticks(40);
    size_t adds = 0;
    for (size_t at = out.find("Adding object auto\n"); at != std::string::npos;
         at = out.find("Adding object auto\n", at + 1))
        ++adds;
    EXPECT_EQ(adds, 3u) << out;
    EXPECT_EQ(view->database.clusters.size(), 1 + adds);
}

TEST_F(VSViewTest, automatic_indexing_that_cannot_add_tries_again_after_another_run_of_missed_frames)
{
    // No tree: nothing is recognised and nothing can be added.
    const cv::Mat still = morvane_test::movie_frames("vtest.avi", 1, small)[0];
    open(std::vector<cv::Mat>(45, still), false);
    ticks(1);
    view->auto_index = true;
    const std::string out = ticks(40);
    size_t tries = 0;
    const std::string refused = "Adding object auto\nvisual.db: no vocabulary tree, so recognition is off: nothing added\n";
    for (size_t at = out.find(refused); at != std::string::npos; at = out.find(refused, at + 1))
        ++tries;
    EXPECT_EQ(tries, 3u) << out;
    EXPECT_EQ(out.find("Adding object"), out.find(refused)) << out;
    EXPECT_TRUE(view->database.clusters.empty());
}

TEST_F(VSViewTest, a_click_selects_the_nearest_keypoint_whose_track_is_then_followed)
{
    // A dark patch of 80 pixels holds no keypoint.
    std::vector<cv::Mat> frames = morvane_test::movie_frames("vtest.avi", 10, small);
    for (cv::Mat& f : frames)
        f(cv::Rect(250, 150, 80, 80)).setTo(cv::Scalar::all(0));
    open(frames);
    ticks(4);
    testing::internal::CaptureStdout();
    QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(290, 190));
    // Right of the frame with no object found: no annotation.
    QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(600, 100));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(view->selected, nullptr);

    pyr_keypoint* target = nullptr;
    for (pyr_keypoint* k : keypoints())
        if (k->track_is_longer(3) && (!target || k->track->length > target->track->length))
            target = k;
    ASSERT_NE(target, nullptr);
    testing::internal::CaptureStdout();
    QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(int(std::lround(target->u)), int(std::lround(target->v))));
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(view->selected, nullptr);
    pyr_keypoint* selected = static_cast<pyr_keypoint*>(view->selected);
    EXPECT_EQ(out.rfind("Track has " + std::to_string(selected->track->length) + " frames:\n", 0), 0u) << out;
    EXPECT_NE(out.find("ID histogram:\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Best cluster: "), std::string::npos) << out;

    // Each tick moves the selection along its track and says its word and cluster.
    out = ticks(1);
    if (selected->matches.next) {
        pyr_keypoint* n = static_cast<pyr_keypoint*>(selected->matches.next);
        EXPECT_EQ(view->selected, n);
        EXPECT_NE(out.find("id: " + std::to_string(n->id) + " cid: " + std::to_string(n->cid) + "\n"),
                  std::string::npos)
            << out;
    }
    // Once the track is lost the selection goes, without a word. The camera
    // covered: no keypoint of the next frame continues it.
    view->selected = view->newest_frame()->points.begin().elem();
    view->video_source->stop();
    std::filesystem::remove(dir.path("frame005.png"));
    cv::imwrite(dir.path("frame005.png"), cv::Mat(small, CV_8UC3, cv::Scalar::all(0)));
    out = ticks(1);
    EXPECT_EQ(view->selected, nullptr);
    EXPECT_EQ(out.find("id: "), std::string::npos) << out;
}

// The program on a still camera (one picture read again and again), keys and
// clicks on its window as a person gives them.
class qtmorvane_keys : public ::testing::Test {
protected:
    void SetUp() override
    {
        morvane_test::install_badge(dir);
        std::filesystem::create_directory(dir.path("out"));
        cv::imwrite(dir.path("scene.png"), morvane_test::movie_frames("vtest.avi", 1, small)[0]);
        morvane_test::writeFile(dir.path("videosource.ini"), "[VIDEO]\nbmpFile = \"scene.png\"\nopencv.use = false\n");
        words = morvane_test::recognition_files(dir);
    }

    long long count(const std::string& sql) const { return morvane_test::sql_count(dir, sql); }

    // A key with a visible answer after it: once "T=" has been printed again
    // the keys before it have been handled.
    void key_then_mark(morvane_test::QtmorvaneProgram& p, const std::string& k) const
    {
        const size_t marks = count_of(p.output(), "T=");
        p.key(k);
        p.key("plus");
        ASSERT_TRUE(morvane_test::wait_until([&] { return count_of(p.output(), "T=") > marks; })) << k;
    }

    static size_t count_of(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    // Waits for n more frames to be processed.
    bool frames_pass(const morvane_test::QtmorvaneProgram& p, size_t n) const
    {
        const size_t now = count_of(p.output(), "Frame #");
        return morvane_test::wait_until([&] { return count_of(p.output(), "Frame #") >= now + n; });
    }

    TempDir dir;
    std::vector<std::string> words;
};

// What keeps recognition or adding from working is said at start, on a line
// naming the file; a then says why it adds nothing, after the database's own
// message when it has one.
TEST_F(qtmorvane_keys, files_it_cannot_use_are_named_at_start_and_a_says_why_it_adds_nothing)
{
    {
        visual_database objects(id_cluster_collection::QUERY_NORMALIZE);
        ASSERT_TRUE(objects.open(dir.path("objects.db").c_str()));
    }
    morvane_test::writeFile(dir.path("notes.db"), "not a database\n");
    morvane_test::writeFile(dir.path("junk.tree"), "not a tree");
    auto with_words = [&](std::vector<std::string> args) {
        args.insert(args.begin(), words.begin(), words.end());
        return args;
    };
    const struct {
        std::vector<std::string> args;
        std::string at_start, after_add;
    } cases[] = {
        // A new database holds no tree.
        {{},
         "visual.db: no vocabulary tree, so recognition is off. scripts/prepare-sample-data.sh makes a tree and "
         "clusters (see the README); start with -t tree.bin -c clusters.bin\n",
         "visual.db: no vocabulary tree, so recognition is off: nothing added\n"},
        {{"-t", "junk.tree"}, "junk.tree: no vocabulary tree, so recognition is off. ",
         "junk.tree: no vocabulary tree, so recognition is off: nothing added\n"},
        {with_words({"-v", "notes.db"}),
         "notes.db: not usable as the object database: objects can't be added or learned\n",
         "notes.db: the object database is not open: nothing added\n"},
        {with_words({"-v", "file:objects.db?mode=ro"}),
         "file:objects.db?mode=ro: can't be written: objects can't be added or learned\n",
         "Error message: attempt to write a readonly database\n"
         "file:objects.db?mode=ro: can't add the object: nothing added\n"},
    };
    for (const auto& c : cases) {
        morvane_test::QtmorvaneProgram p(dir, c.args);
        ASSERT_TRUE(p.wait_running()) << p.output();
        const std::string out = p.output();
        const size_t at = out.find(c.at_start);
        EXPECT_NE(at, std::string::npos) << out;
        EXPECT_LT(at, out.find("Press F1 for help.\n")) << out;
        p.key("a");
        EXPECT_TRUE(p.wait_for("Adding object Interactive, no geometry checking\n" + c.after_add)) << p.output();
        p.key("q");
        EXPECT_EQ(p.wait(), 0);
        EXPECT_EQ(p.output().find("retrieved: "), std::string::npos) << p.output();
    }
    EXPECT_EQ(morvane_test::sql_count(dir, "select count(*) from Objects"), 0);
    EXPECT_EQ(morvane_test::readFile(dir.path("notes.db")), "not a database\n");
}

TEST_F(qtmorvane_keys, objects_annotations_screenshots_recording_selection_and_help)
{
    morvane_test::QtmorvaneProgram p(dir, words);
    ASSERT_TRUE(p.wait_running()) << p.output();

    // a: the view without a geometric check, then found in every frame.
    p.key("a");
    ASSERT_TRUE(p.wait_for("Adding object Interactive, no geometry checking\n")) << p.output();
    ASSERT_TRUE(p.wait_for("retrieved: 'Interactive, no geometry checking'")) << p.output();
    EXPECT_EQ(count("select count(*) from Objects where flags = 0 and comment = 'Interactive, no geometry checking'"), 1);

    // A click on the object's image asks for an annotation and stores it where it was clicked.
    auto dialog = [&] { return p.find_window("Annotation"); };
    p.click(600, 100);
    ASSERT_TRUE(morvane_test::wait_until([&] { return !dialog().empty(); }));
    morvane_test::xdotool(dir, {"mousemove", "--window", dialog(), "20", "20"});
    morvane_test::xdotool(dir, {"type", "--delay", "20", "the square"});
    morvane_test::xdotool(dir, {"key", "Return"});
    ASSERT_TRUE(morvane_test::wait_until([&] { return count("select count(*) from annotations") == 1; }));
    EXPECT_EQ(count("select count(*) from annotations where descr = 'the square' and type = 0 and "
                    "abs(x - 216) < 1.5 and abs(y - 100) < 1.5"),
              1);
    EXPECT_TRUE(morvane_test::wait_until([&] { return dialog().empty(); }));
    // Cancelled, nothing is stored, and the frames go on.
    p.click(650, 200);
    ASSERT_TRUE(morvane_test::wait_until([&] { return !dialog().empty(); }));
    p.key_on(dialog(), "Escape");
    ASSERT_TRUE(morvane_test::wait_until([&] { return dialog().empty(); }));
    ASSERT_TRUE(frames_pass(p, 3));
    EXPECT_EQ(count("select count(*) from annotations"), 1);

    // Two screenshots: 2 shows the frame's keypoints, 4 the annotations only,
    // both with the object's image on the right.
    key_then_mark(p, "2");
    key_then_mark(p, "s");
    key_then_mark(p, "4");
    key_then_mark(p, "s");
    const cv::Mat keypoints_shot = cv::imread(dir.path("shot0000.png")), plain_shot = cv::imread(dir.path("shot0001.png"));
    ASSERT_EQ(keypoints_shot.size(), cv::Size(2 * small.width, small.height));
    ASSERT_EQ(plain_shot.size(), keypoints_shot.size());
    EXPECT_FALSE(std::filesystem::exists(dir.path("shot0002.png")));
    // The right half below the annotation box, and clear of marks that reach over from the frame.
    const cv::Rect left(0, 0, small.width, small.height), right(small.width + 30, 60, small.width - 30, small.height - 60);
    EXPECT_GT(cv::countNonZero(morvane_test::pure(keypoints_shot(left), 1)),
              cv::countNonZero(morvane_test::pure(plain_shot(left), 1)) + 200);
    EXPECT_EQ(mean_difference(keypoints_shot(right), plain_shot(right)), 0.0);
    EXPECT_GT(cv::mean(plain_shot(right))[0], 40);
    // The thresholds: + after each key above, then - twice.
    p.key("minus");
    p.key("minus");
    ASSERT_TRUE(morvane_test::wait_until([&] { return count_of(p.output(), "T=") == 6; })) << p.output();
    std::string thresholds;
    for (const std::string& line : lines_of(p.output()))
        if (line.rfind("T=", 0) == 0)
            thresholds += line + " ";
    EXPECT_EQ(thresholds, "T=0.065 T=0.07 T=0.075 T=0.08 T=0.075 T=0.07 ");

    // Descriptor recording on, then off: the file stops growing.
    key_then_mark(p, "p");
    ASSERT_TRUE(morvane_test::wait_until([&] {
        std::error_code ec;
        return std::filesystem::file_size(dir.path("descriptors.dat"), ec) > 1028 * 1000 && !ec;
    }));
    key_then_mark(p, "p");
    const auto recorded = std::filesystem::file_size(dir.path("descriptors.dat"));
    EXPECT_EQ(recorded % 1028, 0u);
    ASSERT_TRUE(frames_pass(p, 5));
    EXPECT_EQ(std::filesystem::file_size(dir.path("descriptors.dat")), recorded);
    // Frame recording with Shift+m, on and off.
    key_then_mark(p, "shift+m");
    ASSERT_TRUE(morvane_test::wait_until([&] { return morvane_test::count_files(dir.path("out"), "frame") >= 3; }));
    key_then_mark(p, "shift+m");
    const int frames = morvane_test::count_files(dir.path("out"), "frame");
    ASSERT_TRUE(frames_pass(p, 5));
    EXPECT_EQ(morvane_test::count_files(dir.path("out"), "frame"), frames);
    EXPECT_TRUE(std::filesystem::exists(dir.path("out/frame0000.bmp")));

    // A click on the frame selects the nearest keypoint and prints its track;
    // every tick then names its word and cluster.
    for (int x = 40; x < 360 && !p.printed("Track has "); x += 40) {
        p.click(x, 150);
        key_then_mark(p, "Escape");
    }
    ASSERT_TRUE(p.printed("Track has ")) << p.output();
    ASSERT_TRUE(p.wait_for("\nid: ")) << p.output();

    // h and f: objects checked with a homography and a fundamental matrix.
    // Three objects of one view: no cluster id tells them apart any more.
    p.key("h");
    p.key("f");
    ASSERT_TRUE(p.wait_for("Adding object Interactive, F-Mat checking\n")) << p.output();
    ASSERT_TRUE(morvane_test::wait_until([&] { return count("select count(*) from Objects") == 3; }));
    EXPECT_EQ(count("select count(*) from Objects where flags = 1 and comment = 'Interactive, homography checking'"), 1);
    EXPECT_EQ(count("select count(*) from Objects where flags = 2 and comment = 'Interactive, F-Mat checking'"), 1);

    // F1: the help window, which leaves the program running.
    auto help = [&] { return p.find_window("Vorade Vedura Dadezoz Help"); };
    p.key("F1");
    ASSERT_TRUE(morvane_test::wait_until([&] { return !help().empty(); }));
    p.key_on(help(), "Escape");
    EXPECT_TRUE(morvane_test::wait_until([&] { return help().empty(); }));
    key_then_mark(p, "Tab");

    p.key("q");
    EXPECT_EQ(p.wait(), 0);
    const std::string out = p.output();
    EXPECT_EQ(out.find("FPS vs number of features:\n"), out.rfind("FPS vs number of features:\n"));
    EXPECT_EQ(out.substr(out.size() - 8), "bye bye\n");
}

}
