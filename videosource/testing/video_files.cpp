#include "videosource/testing/video_files.h"

#include <opencv2/imgcodecs.hpp>

#include <cstdio>

namespace morvane_test {

const char* const example_ini = "[VIDEO]\n"
                                "bmpFile = \"default%04d.bmp\"\n"
                                "useBmpFile = true\n"
                                "bmp.first = -1\n"
                                "bmp.last = -1\n"
                                "opencv.source = \"0\"\n"
                                "opencv.use = true\n"
                                "opencv.width = -1\n"
                                "opencv.height = -1\n";

void write_sequence(const TempDir& dir, const std::vector<cv::Mat>& frames)
{
    for (size_t i = 0; i < frames.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "frame%03d.png", int(i));
        cv::imwrite(dir.path(name), frames[i]);
    }
    writeFile(dir.path("videosource.ini"), "[VIDEO]\nbmpFile = \"frame%03d.png\"\nopencv.use = false\n");
}

}
