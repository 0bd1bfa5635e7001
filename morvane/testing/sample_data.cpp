/*
 * Finds and loads images and movies below the sample folder. The grey loaders answer a missing
 * file with an empty result, while movie_frames also fails the running test.
 */
#include "morvane/testing/sample_data.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cstdio>

namespace morvane_test {

const std::string& sample_folder()
{
    static const std::string folder = MORVANE_SAMPLE_DATA;
    return folder;
}

std::string sample_path(const std::string& name)
{
    return sample_folder() + "/" + name;
}

cv::Mat grey_sample_image(const std::string& name)
{
    // The EXIF orientation is ignored, so rows and columns stay as stored.
    cv::Mat im = cv::imread(sample_path(name), cv::IMREAD_GRAYSCALE | cv::IMREAD_IGNORE_ORIENTATION);
    if (im.empty())
        std::fprintf(stderr, "%s: can't load image\n", sample_path(name).c_str());
    return im;
}

std::vector<cv::Mat> grey_movie_frames(const std::string& name, int n, bool halve, int first)
{
    cv::VideoCapture c(sample_path(name));
    std::vector<cv::Mat> out;
    cv::Mat colour, grey;
    // i counts the frames read and out those kept: with first = 3 and n = 2, five are read and
    // frames 3 and 4 kept.
    for (int i = 0; (int)out.size() < n && c.read(colour); ++i) {
        if (i < first)
            continue;
        cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
        if (halve)
            cv::resize(grey, grey, cv::Size(grey.cols / 2, grey.rows / 2), 0, 0, cv::INTER_AREA);
        // grey is reused by the next round; without the clone the stored images could share its
        // pixels.
        out.push_back(grey.clone());
    }
    return out;
}

std::vector<cv::Mat> movie_frames(const std::string& name, int count, cv::Size size)
{
    cv::VideoCapture cap(sample_path(name));
    EXPECT_TRUE(cap.isOpened()) << name;
    std::vector<cv::Mat> frames;
    cv::Mat f;
    while (int(frames.size()) < count && cap.read(f)) {
        if (size.area() > 0)
            cv::resize(f, f, size, 0, 0, cv::INTER_AREA);
        frames.push_back(f.clone());
    }
    EXPECT_EQ(int(frames.size()), count) << name;
    return frames;
}

}
