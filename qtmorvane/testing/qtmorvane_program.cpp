/*
 * Drives the demo viewer for tests, as a separate process or as a widget inside the test process.
 * For the widget, SetUp enters a temporary folder, open builds the view there on an image sequence
 * and stops its timer, and tick then sends timer events by hand. open must come first, since it
 * creates the view the others use.
 */
#include "qtmorvane/testing/qtmorvane_program.h"

#include "videosource/bmpvideosource.h"

#include <QCoreApplication>
#include <QTimerEvent>
#include <QtTest/QTest>

#include <sstream>

namespace morvane_test {

void install_badge(const TempDir& dir)
{
    copyFile(std::string(QTMORVANE_ASSETS) + "/add_frame.png", dir.path("add_frame.png"));
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final line break adds no empty entry, but inner empty lines stay: "a\n\nb\n" gives "a",
    // "", "b".
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

QtmorvaneProgram::QtmorvaneProgram(const TempDir& dir, std::vector<std::string> args,
                                   const std::vector<std::string>& environment)
    : WindowProgram(dir, QTMORVANE, "QtMorvane, ", std::move(args), environment)
{
}

bool QtmorvaneProgram::wait_running() const
{
    if (!wait_for("Press F1 for help.\n"))
        return false;
    return wait_until([&] { return title().rfind("QtMorvane, Tarvik Ondel, ", 0) == 0; });
}

void VSViewTest::SetUp()
{
    old_dir = std::filesystem::current_path();
    std::filesystem::current_path(dir.dir);
}

void VSViewTest::TearDown()
{
    // Destroyed while the temporary folder is still current, so relative paths resolve there to
    // the last.
    view.reset();
    std::filesystem::current_path(old_dir);
}

void VSViewTest::open(const std::vector<cv::Mat>& frames, bool with_words)
{
    write_sequence(dir, frames);
    if (with_words)
        recognition_files(dir);
    BmpVideoSource* source = new BmpVideoSource(pattern, 0, -1);
    ASSERT_TRUE(source->initialize());
    testing::internal::CaptureStdout();
    view.reset(new VSView(nullptr, "GLBox", source));
    view->killTimer(view->timer_id);
    view->timer_id = 0;
    // The names must be set before the first tick, which makes the tracker.
    if (with_words) {
        view->tree_file = "words.tree";
        view->clusters_file = "words.clusters";
    }
    view->show();
    // Kept in a variable because a failing ASSERT_TRUE returns at once, which would leave standard
    // output captured.
    const bool exposed = QTest::qWaitForWindowExposed(view.get());
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(exposed);
}

void VSViewTest::tick(int n)
{
    for (int i = 0; i < n; ++i) {
        QTimerEvent e(view->timer_id);
        QCoreApplication::sendEvent(view.get(), &e);
    }
}

std::string VSViewTest::ticks(int n)
{
    testing::internal::CaptureStdout();
    tick(n);
    return testing::internal::GetCapturedStdout();
}

std::vector<pyr_keypoint*> VSViewTest::keypoints()
{
    std::vector<pyr_keypoint*> out;
    if (pyr_frame* f = view->newest_frame())
        for (bucket2d<tkeypoint>::iterator it = f->points.begin(); !it.end(); ++it)
            out.push_back(static_cast<pyr_keypoint*>(it.elem()));
    return out;
}

}
