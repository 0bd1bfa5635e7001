#ifndef MORVANE_SAMPLE_DATA_H
#define MORVANE_SAMPLE_DATA_H

// Real images and movies of the sample data folder for tests and
// benchmarks, which define MORVANE_SAMPLE_DATA.

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace morvane {

inline std::string sample_path(const char* name)
{
    return std::string(MORVANE_SAMPLE_DATA) + "/" + name;
}

// An empty image, with a message, when the file is missing.
inline cv::Mat grey_sample_image(const char* name)
{
    cv::Mat im = cv::imread(sample_path(name), cv::IMREAD_GRAYSCALE | cv::IMREAD_IGNORE_ORIENTATION);
    if (im.empty())
        std::fprintf(stderr, "%s: can't load image\n", sample_path(name).c_str());
    return im;
}

// Up to n frames of a sample movie from frame `first`, grey, halved when asked.
inline std::vector<cv::Mat> grey_movie_frames(const char* name, int n, bool halve = false, int first = 0)
{
    cv::VideoCapture c(sample_path(name));
    std::vector<cv::Mat> out;
    cv::Mat colour, grey;
    for (int i = 0; (int)out.size() < n && c.read(colour); ++i) {
        if (i < first)
            continue;
        cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
        if (halve)
            cv::resize(grey, grey, cv::Size(grey.cols / 2, grey.rows / 2), 0, 0, cv::INTER_AREA);
        out.push_back(grey.clone());
    }
    return out;
}

}

#endif
