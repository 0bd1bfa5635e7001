// Runs the keypoint tracker over a list of images, as consecutive frames of
// a video, and prints the level-0 position of every keypoint of each image,
// one line per image.

#include "morvane/handles.h"
#include "morvane/kpttracker.h"

#include <opencv2/imgcodecs.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace {

// A file that cannot be opened gets the one-line message only, not OpenCV's
// warning as well.
cv::Mat load_image(const char* name, int flags)
{
    morvane::file_ptr f(std::fopen(name, "rb"));
    if (!f)
        return cv::Mat();
    f.reset();
    return cv::imread(name, flags | cv::IMREAD_IGNORE_ORIENTATION);
}

// False when the line could not be written.
bool print_keypoints(pyr_frame* f)
{
    errno = 0;
    for (bucket2d<tkeypoint>::iterator it = f->points.begin(); !it.end(); ++it)
        std::cout << "(" << it->u << "," << it->v << ")";
    std::cout << std::endl;
    return bool(std::cout);
}

}

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: " << argv[0] << " <image> [<image> ...]\n";
        return -1;
    }

    cv::Size size;
    {
        cv::Mat first = load_image(argv[1], cv::IMREAD_COLOR);
        if (first.empty()) {
            std::cerr << argv[1] << ": can't load image\n";
            return -1;
        }
        size = first.size();
    }
    // The track store's 16-pixel grid needs two buckets each way.
    const int min_side = 17;
    if (size.width < min_side || size.height < min_side) {
        std::cerr << argv[1] << ": image smaller than " << min_side << "x" << min_side << " pixels\n";
        return -1;
    }

    kpt_tracker tracker(size.width, size.height, 3, 10, false, 0, 0, 0);
    tracker.load_from_db("visual.db");

    // 1 when an image was skipped: the output lacks its line.
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        cv::Mat im = load_image(argv[i], cv::IMREAD_GRAYSCALE);
        if (im.empty()) {
            std::cerr << argv[i] << ": can't load image\n";
            status = 1;
            continue;
        }
        if (im.size() != size) {
            std::cerr << argv[i] << ": image size differs from the first image's\n";
            status = 1;
            continue;
        }
        pyr_frame* f = tracker.process_frame(std::move(im));
        if (!print_keypoints(f)) {
            std::cerr << "standard output: " << (errno ? std::strerror(errno) : "write error") << "\n";
            return -1;
        }
        tracker.remove_unmatched_tracks(tracker.get_nth_frame_it(2));
    }
    return status;
}
