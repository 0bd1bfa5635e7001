// Cost of one tick of the object tracker's main widget on the frames of a real
// movie (vtest.avi, 768 x 576), split into the tracker call with the track-store
// trimming, and what lies outside it: the grey conversion, the upload of the
// frame and the drawing of keypoints and tracks over a store of about 800
// tracks; the drawing side by side with OpenCV's polylines on a copy of the
// frame, which a user would otherwise call. Needs a display: run it through
// scripts/with-display.sh (LIBGL_ALWAYS_SOFTWARE=1 for Mesa's software GL).
// Every paint figure includes glFinish, so that the GL work is counted.

#include "morvane/testing/sample_data.h"
#include "videosource/videosource.h"
#include "vobj_tracker/vobj_tracker_view.h"

#include <QApplication>
#include <QCoreApplication>
#include <QTimerEvent>
#include <QtTest/QTest>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The movie's frames decoded once, played in a loop, so that decoding is not timed.
class MemorySource : public VideoSource {
public:
    explicit MemorySource(std::vector<cv::Mat> frames) : frames(std::move(frames)) {}
    bool initialize() override { return !frames.empty(); }
    bool getFrame(cv::Mat& dst) override
    {
        frames[size_t(index % frames.size())].copyTo(dst);
        if (playing)
            ++index;
        return true;
    }
    void getSize(int& w, int& h) override
    {
        w = frames[0].cols;
        h = frames[0].rows;
    }
    void start() override { playing = true; }
    void stop() override { playing = false; }
    bool isPlaying() override { return playing; }
    int getId() override { return index; }
    const char* getStreamName() const override { return "vtest.avi"; }
    const char* getStreamType() const override { return "memory"; }

private:
    std::vector<cv::Mat> frames;
    int index = 0;
    bool playing = false;
};

vobj_tracker_view* view = nullptr;
std::vector<cv::Mat> frames;

void tick()
{
    QTimerEvent e(view->timer_id);
    QCoreApplication::sendEvent(view, &e);
}

class PaintView : public vobj_tracker_view {
public:
    using vobj_tracker_view::paintGL;
};

void paint(unsigned flags)
{
    view->display_flags = flags;
    view->makeCurrent();
    static_cast<PaintView*>(view)->paintGL();
    glFinish();
}

// The whole tick: fetch (a copy from memory), conversion, tracker, trimming.
void BM_Tick(benchmark::State& state)
{
    for (auto _ : state)
        tick();
}
BENCHMARK(BM_Tick)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_GreyConversion(benchmark::State& state)
{
    for (auto _ : state) {
        cv::Mat grey;
        cv::cvtColor(frames[0], grey, cv::COLOR_BGR2GRAY);
        benchmark::DoNotOptimize(grey.data);
    }
}
BENCHMARK(BM_GreyConversion)->Unit(benchmark::kMillisecond);

// The frame alone: clear, upload, one quad.
void BM_PaintVideo(benchmark::State& state)
{
    for (auto _ : state)
        paint(vobj_tracker_view::DISPLAY_COLOR);
}
BENCHMARK(BM_PaintVideo)->Unit(benchmark::kMillisecond);

void BM_PaintVideoAndTracks(benchmark::State& state)
{
    for (auto _ : state)
        paint(vobj_tracker_view::DISPLAY_COLOR | vobj_tracker_view::DISPLAY_TRACKS);
}
BENCHMARK(BM_PaintVideoAndTracks)->Unit(benchmark::kMillisecond);

void BM_PaintVideoKeypointsAndTracks(benchmark::State& state)
{
    for (auto _ : state)
        paint(vobj_tracker_view::DISPLAY_COLOR | vobj_tracker_view::DISPLAY_TRACKS |
              vobj_tracker_view::DISPLAY_KEYPOINTS);
}
BENCHMARK(BM_PaintVideoKeypointsAndTracks)->Unit(benchmark::kMillisecond);

// The same tracks drawn into a copy of the frame with OpenCV.
void BM_OpenCVPolylinesTracks(benchmark::State& state)
{
    std::vector<std::vector<cv::Point>> lines;
    vobj_frame* f0 = view->newest_frame();
    for (bucket2d<tkeypoint>::iterator it = f0->points.begin(); !it.end(); ++it) {
        if (!it.elem()->track_is_longer(2))
            continue;
        lines.emplace_back();
        for (tkeypoint* k = it.elem(); k; k = k->matches.prev)
            lines.back().emplace_back(cvRound(k->u), cvRound(k->v));
    }
    for (auto _ : state) {
        cv::Mat canvas = view->previous_image.clone();
        cv::polylines(canvas, lines, false, cv::Scalar(0, 255, 0));
        benchmark::DoNotOptimize(canvas.data);
    }
}
BENCHMARK(BM_OpenCVPolylinesTracks)->Unit(benchmark::kMillisecond);

}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    cv::VideoCapture cap(morvane_test::sample_path("vtest.avi"));
    cv::Mat f;
    while (frames.size() < 300 && cap.read(f))
        frames.push_back(f.clone());
    if (frames.empty()) {
        std::fprintf(stderr, "vtest.avi: no frames\n");
        return 1;
    }
    std::fflush(stdout);
    view = new vobj_tracker_view(nullptr, "GLBox", new MemorySource(frames));
    view->killTimer(view->timer_id);
    view->database_file = ":memory:";
    view->show();
    if (!QTest::qWaitForWindowExposed(view))
        return 1;
    // A warm store: tracks as long as the movie allows.
    for (int i = 0; i < 60; ++i)
        tick();
    vobj_frame* f0 = view->newest_frame();
    int tracked = 0;
    for (bucket2d<tkeypoint>::iterator it = f0->points.begin(); !it.end(); ++it)
        tracked += it.elem()->track_is_longer(2);
    std::printf("newest frame: %d keypoints, %d tracks of 2 points or more\n", f0->points.size(), tracked);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("tracker call and trimming, mean per keypoint bucket:\n");
    view->summary();
    delete view;
    return 0;
}
