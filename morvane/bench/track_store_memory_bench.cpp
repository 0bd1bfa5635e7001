// Resident memory of the track store as the graphical programs keep it:
// vtest.avi through the pipelined call, cleaned up after every frame (tracks
// that ended two frames ago removed, at most 512 frames kept). No vocabulary,
// so that what grows is the store itself: frames, keypoints and tracks. Every
// 100 frames: the resident memory, the keypoints in the store, and the
// growth of the resident memory since the first frame per keypoint, beside
// the size of a keypoint object. For comparison, what an OpenCV pipeline
// keeps per point: a cv::KeyPoint and a 32-byte ORB descriptor.
#include "morvane/kpttracker.h"
#include "morvane/pyrimage.h"
#include "morvane/testing/sample_data.h"

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace {

double resident_mb()
{
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return resident * double(sysconf(_SC_PAGESIZE)) / (1024 * 1024);
}

}

int main()
{
    cv::VideoCapture cap(morvane_test::sample_path("vtest.avi"));
    cv::Mat colour, grey;
    if (!cap.read(colour)) {
        std::fprintf(stderr, "vtest.avi: no frames\n");
        return 1;
    }
    kpt_tracker t(colour.cols, colour.rows, pyramid_levels_for_height(colour.rows), 16);
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    t.process_frame_pipeline(grey.clone());
    const double start = resident_mb();
    std::printf("track store of vtest.avi (%dx%d), 512-frame limit; a keypoint object takes %zu bytes "
                "(OpenCV: cv::KeyPoint + ORB descriptor %zu bytes)\n",
                colour.cols, colour.rows, sizeof(pyr_keypoint), sizeof(cv::KeyPoint) + 32);
    std::printf("  resident before the store fills: %.1f MB\n", start);
    for (int i = 2; cap.read(colour); ++i) {
        cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
        if (t.process_frame_pipeline(grey.clone())) {
            t.remove_unmatched_tracks(t.get_nth_frame_it(2));
            t.remove_frame(t.get_nth_frame(512));
        }
        if (i % 100 == 0) {
            int frames = 0, points = 0;
            for (tracks::frame_iterator it(&t); !it.end(); ++it, ++frames)
                points += it.frame->points.size();
            const double now = resident_mb();
            std::printf("  after %3d frames: %7.1f MB, %3d frames, %6d keypoints, %6.0f bytes per keypoint\n", i, now,
                        frames, points, (now - start) * 1024 * 1024 / points);
        }
    }
    return 0;
}
