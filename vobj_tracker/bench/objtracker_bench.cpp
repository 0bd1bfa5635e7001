// Cost of one tick of the object tracker's main widget on the frames of a real
// movie (vtest.avi, 768 x 576), split into the tracker call with the track-store
// trimming, and what lies outside it: the grey conversion, the upload of the
// frame and the drawing of keypoints and tracks over a store of about 800
// tracks; the drawing side by side with OpenCV's polylines on a copy of the
// frame, which a user would otherwise call. Needs a display: run it through
// scripts/with-display.sh (LIBGL_ALWAYS_SOFTWARE=1 for Mesa's software GL).
// Every paint figure includes glFinish, so that the GL work is counted, and
// comes after a tick, so that the tracks have moved on as in the program.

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

// A paint after each tick, as the widget makes them; the tick is not timed.
void paint_after_tick(benchmark::State& state, unsigned flags)
{
    for (auto _ : state) {
        state.PauseTiming();
        tick();
        state.ResumeTiming();
        paint(flags);
    }
    long segments = 0;
    for (int n : view->strips.sizes)
        segments += n - 1;
    state.counters["segments"] = double(segments);
}

// The frame alone: clear, upload, one quad.
void BM_PaintVideo(benchmark::State& state) { paint_after_tick(state, vobj_tracker_view::DISPLAY_COLOR); }
BENCHMARK(BM_PaintVideo)->Unit(benchmark::kMillisecond)->Iterations(100);

const unsigned video_and_tracks = vobj_tracker_view::DISPLAY_COLOR | vobj_tracker_view::DISPLAY_TRACKS;

// As the widget draws them: near points left out, strips kept from paint to paint.
void BM_PaintVideoAndTracks(benchmark::State& state) { paint_after_tick(state, video_and_tracks); }
BENCHMARK(BM_PaintVideoAndTracks)->Unit(benchmark::kMillisecond)->Iterations(100);

// Every point of every track, as before near points were left out.
void BM_PaintVideoAndTracksEveryPoint(benchmark::State& state)
{
    view->track_tolerance = 0;
    paint_after_tick(state, video_and_tracks);
    view->track_tolerance = 0.5f;
}
BENCHMARK(BM_PaintVideoAndTracksEveryPoint)->Unit(benchmark::kMillisecond)->Iterations(100);

// Near points left out, but every track walked through the store at each
// paint: a gap in the count of frames makes the strips start anew.
void BM_PaintVideoAndTracksWalked(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        tick();
        ++view->frames_given;
        state.ResumeTiming();
        paint(video_and_tracks);
    }
}
BENCHMARK(BM_PaintVideoAndTracksWalked)->Unit(benchmark::kMillisecond)->Iterations(100);

// The strips alone, without GL: going on from the last tick's, or walked
// anew through the store.
void BM_TrackStrips(benchmark::State& state)
{
    const bool anew = state.range(0) != 0;
    const std::array<float, 6> to_window = {1, 0, 0, 0, -1, float(frames[0].rows)};
    for (auto _ : state) {
        state.PauseTiming();
        tick();
        // A frame not counted: the strips cannot go on.
        view->frames_given += anew ? 1 : 0;
        state.ResumeTiming();
        view->strips.update(view->newest_frame(), view->frames_given, to_window, view->track_tolerance,
                            view->track_age_step);
    }
}
BENCHMARK(BM_TrackStrips)->ArgName("walked")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_PaintVideoKeypointsAndTracks(benchmark::State& state)
{
    paint_after_tick(state, video_and_tracks | vobj_tracker_view::DISPLAY_KEYPOINTS);
}
BENCHMARK(BM_PaintVideoKeypointsAndTracks)->Unit(benchmark::kMillisecond)->Iterations(100);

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
