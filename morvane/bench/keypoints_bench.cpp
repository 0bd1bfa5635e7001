// Pyramid, pyramid keypoint detector and Lucas-Kanade flow on real frames,
// side by side with the OpenCV routines a user would otherwise call:
// cv::buildPyramid, cv::FAST with non-maximum suppression on the same levels,
// and cv::calcOpticalFlowPyrLK with the same window, levels and criteria.
// Everything runs on one thread (cv::setNumThreads(1)), as the tracker runs
// each of these stages alone; then the flow on every core, as a pipelined
// frame call shares its points among its threads, against OpenCV's flow on
// its own thread pool.
// Each pair runs in turns, frame by frame; a time is the best of several
// passes per frame, averaged over the frames.
#include "morvane/frame_team.h"
#include "morvane/mylkpyramid.h"
#include "morvane/pyrimage.h"
#include "morvane/testing/sample_data.h"
#include "morvane/vara.h"

#include <omp.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

const int levels = 4;
const int max_keypoints = 800;
const int detector_radius = 5;
const int fast_threshold = 4;  // the detector's own tolerance (tau)
const int fast_default_threshold = 10;  // cv::FastFeatureDetector's
const int flow_points = 512;
const cv::Size half_window(16, 16);
const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 3, 0.1);
const int passes = 5;

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point start)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// Times of two routines on frames 0 .. n-1, run in turns so that both see the
// same load from the rest of the machine, each going first in every other pass
// so that neither profits from the caches the other warmed: for each frame the
// best of several passes, then the mean over the frames, in ms.
struct duel_result {
    double ours, theirs;
};

duel_result duel(int n, const std::function<void(int)>& ours, const std::function<void(int)>& theirs)
{
    std::vector<double> best_ours(n, 1e30), best_theirs(n, 1e30);
    auto time = [](const std::function<void(int)>& fn, int i, double& best) {
        clock_type::time_point start = clock_type::now();
        fn(i);
        best = std::min(best, ms_since(start));
    };
    for (int p = 0; p < 2 * passes; ++p)
        for (int i = 0; i < n; ++i) {
            if (p % 2) {
                time(theirs, i, best_theirs[i]);
                time(ours, i, best_ours[i]);
            } else {
                time(ours, i, best_ours[i]);
                time(theirs, i, best_theirs[i]);
            }
        }
    duel_result r = {0, 0};
    for (int i = 0; i < n; ++i) {
        r.ours += best_ours[i] / n;
        r.theirs += best_theirs[i] / n;
    }
    return r;
}

void row(const char* what, double ours, double theirs, const char* target, const std::string& note)
{
    std::printf("  %-28s %10.3f %11.3f %8.2f   %-7s %s\n", what, ours, theirs, ours / theirs, target, note.c_str());
}

std::vector<cv::Mat> movie_frames(const std::string& path, int n)
{
    std::vector<cv::Mat> frames;
    cv::VideoCapture cap(path);
    cv::Mat frame;
    while ((int)frames.size() < n && cap.read(frame)) {
        cv::Mat grey;
        cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
        frames.push_back(grey);
    }
    return frames;
}

// The image and copies moved by a few pixels and a slight rotation, as a
// hand-held camera would show it.
std::vector<cv::Mat> image_frames(const std::string& path, int n)
{
    std::vector<cv::Mat> frames;
    cv::Mat im = cv::imread(path, cv::IMREAD_GRAYSCALE | cv::IMREAD_IGNORE_ORIENTATION);
    if (im.empty())
        return frames;
    for (int i = 0; i < n; ++i) {
        cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(im.cols / 2.0f, im.rows / 2.0f), 0.3 * i, 1.0);
        m.at<double>(0, 2) += 1.7 * i;
        m.at<double>(1, 2) -= 1.1 * i;
        cv::Mat moved;
        cv::warpAffine(im, moved, m, im.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
        frames.push_back(moved);
    }
    return frames;
}

void compare(const char* name, const std::vector<cv::Mat>& frames)
{
    const int n = (int)frames.size();
    const cv::Size size = frames[0].size();
    std::printf("\n%s: %d frames of %dx%d\n", name, n, size.width, size.height);
    std::printf("  %-28s %10s %11s %8s   %-7s\n", "", "morvane ms", "OpenCV ms", "ratio", "target");

    // Pyramids: one reused pyramid per side, as the tracker reuses them.
    PyrImage pyr(frames[0], levels, false);
    std::vector<cv::Mat> cv_pyr;
    duel_result t = duel(
        n,
        [&](int i) {
            pyr.images[0] = frames[i];
            pyr.build();
        },
        [&](int i) { cv::buildPyramid(frames[i], cv_pyr, levels - 1); });
    row("pyramid, 4 levels", t.ours, t.theirs, "<= 1.10", "");

    // Detection on built pyramids.
    std::vector<std::unique_ptr<PyrImage>> pyrs;
    std::vector<std::vector<cv::Mat>> cv_pyrs(n);
    for (int i = 0; i < n; ++i) {
        pyrs.emplace_back(new PyrImage(frames[i], levels, true));
        cv::buildPyramid(frames[i], cv_pyrs[i], levels - 1);
    }
    pyr_vara detector(size.width, size.height, levels);
    detector.set_radius(detector_radius);
    std::vector<keypoint> pts(max_keypoints);
    std::vector<cv::KeyPoint> kps;
    auto detect = [&](int i) { return detector.detect(pyrs[i].get(), pts.data(), max_keypoints); };
    auto fast = [&](int i, int threshold) {
        long found = 0;
        for (int l = 0; l < levels; ++l) {
            cv::FAST(cv_pyrs[i][l], kps, threshold, true);
            found += (long)kps.size();
        }
        return found;
    };
    long found = 0, fast_found = 0, fast_default_found = 0;
    for (int i = 0; i < n; ++i) {
        found += detect(i);
        fast_found += fast(i, fast_threshold);
        fast_default_found += fast(i, fast_default_threshold);
    }
    char note[128];
    t = duel(n, detect, [&](int i) { fast(i, fast_threshold); });
    std::snprintf(note, sizeof note, "keypoints per frame: %ld; FAST threshold %d: %ld", found / n, fast_threshold,
                  fast_found / n);
    row("detector, 800 kp, radius 5", t.ours, t.theirs, "<= 2.00", note);
    t = duel(n, detect, [&](int i) { fast(i, fast_default_threshold); });
    std::snprintf(note, sizeof note, "FAST at its default threshold %d: %ld keypoints", fast_default_threshold,
                  fast_default_found / n);
    row("detector, 800 kp, radius 5", t.ours, t.theirs, "", note);

    // Flow from each frame to the next, of points the detector found.
    std::vector<std::vector<cv::Point2f>> starts(n);
    long points = 0;
    for (int i = 0; i + 1 < n; ++i) {
        int k = detect(i);
        for (int j = 0; j < k && (int)starts[i].size() < flow_points; ++j)
            starts[i].emplace_back(pts[j].level0_u, pts[j].level0_v);
        points += (long)starts[i].size();
    }
    std::vector<cv::Point2f> out(flow_points);
    std::vector<char> status(flow_points);
    auto flow = [&](int i) {
        myCalcOpticalFlowPyrLK(pyrs[i].get(), pyrs[i + 1].get(), starts[i].data(), out.data(),
                               (int)starts[i].size(), half_window, levels, status.data(), 0, criteria, 0);
        return (long)std::count(status.begin(), status.begin() + starts[i].size(), 1);
    };
    const cv::Size window(2 * half_window.width + 1, 2 * half_window.height + 1);
    std::vector<std::vector<cv::Mat>> lk_pyrs(n);
    for (int i = 0; i < n; ++i)
        cv::buildOpticalFlowPyramid(frames[i], lk_pyrs[i], window, levels - 1);
    std::vector<cv::Point2f> cv_out;
    std::vector<unsigned char> cv_status;
    std::vector<float> cv_err;
    auto cv_flow_pyr = [&](int i) {
        cv::calcOpticalFlowPyrLK(lk_pyrs[i], lk_pyrs[i + 1], starts[i], cv_out, cv_status, cv_err, window,
                                 levels - 1, criteria);
        return (long)std::count(cv_status.begin(), cv_status.end(), 1);
    };
    long followed = 0, cv_followed = 0;
    for (int i = 0; i + 1 < n; ++i) {
        followed += flow(i);
        cv_followed += cv_flow_pyr(i);
    }
    t = duel(n - 1, flow, cv_flow_pyr);
    std::snprintf(note, sizeof note, "followed per frame: %ld of %ld; OpenCV %ld", followed / (n - 1),
                  points / (n - 1), cv_followed / (n - 1));
    row("LK flow, 512 pt, pyramids", t.ours, t.theirs, "<= 1.00", note);
    t = duel(n - 1, flow, [&](int i) {
        cv::calcOpticalFlowPyrLK(frames[i], frames[i + 1], starts[i], cv_out, cv_status, cv_err, window,
                                 levels - 1, criteria);
    });
    row("LK flow, 512 pt, images", t.ours, t.theirs, "", "OpenCV builds its pyramids in the call");

    // Every core: the flow as the pipelined frame call runs it, its points
    // shared among the call's threads, against OpenCV on its pool.
    const int single = cv::getNumThreads();
    cv::setNumThreads(-1);
    const int pool = cv::getNumThreads();
    const int threads = omp_get_max_threads();
    auto flow_on_every_core = [&](int i) {
        morvane::frame_team::call call(threads, 1);
        morvane::frame_team::stage stage(call, 0);
        return flow(i);
    };
    t = duel(n - 1, flow_on_every_core, cv_flow_pyr);
    cv::setNumThreads(single);
    std::snprintf(note, sizeof note, "morvane on a pipelined call's %d threads, OpenCV on its pool of %d", threads,
                  pool);
    row("LK flow, 512 pt, every core", t.ours, t.theirs, "<= 1.00", note);
}

}

int main()
{
    cv::setNumThreads(1);
    const std::string data = morvane_test::sample_folder();
    std::printf("morvane against OpenCV %s, one thread; ratio = morvane / OpenCV (lower is faster)\n",
                CV_VERSION);
    std::printf("detector: pyr_vara radius 5, tau 4, 4 x 4 bins, up to 800 keypoints;"
                " FAST: non-maximum suppression, each of the 4 levels\n");
    std::printf("flow: window 33 x 33, 4 levels, at most 3 iterations, epsilon 0.1\n");

    std::vector<cv::Mat> movie = movie_frames(data + "/vtest.avi", 60);
    std::vector<cv::Mat> image = image_frames(data + "/board.jpg", 20);
    if (movie.size() < 2 || image.size() < 2) {
        std::fprintf(stderr, "%s: unable to read the sample frames.\n", data.c_str());
        return 1;
    }
    compare("vtest.avi", movie);
    compare("board.jpg, moved", image);
    return 0;
}
