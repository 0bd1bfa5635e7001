#ifndef MORVANE_TESTING_SAMPLE_DATA_H
#define MORVANE_TESTING_SAMPLE_DATA_H

// Real images and movies of the sample data folder (the build's
// MORVANE_SAMPLE_DATA) for tests and benchmarks.

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace morvane_test {

const std::string& sample_folder();
std::string sample_path(const std::string& name);

// An empty image, with a message, when the file is missing.
cv::Mat grey_sample_image(const std::string& name);

// Up to n frames of a sample movie from frame `first`, grey, halved when asked.
std::vector<cv::Mat> grey_movie_frames(const std::string& name, int n, bool halve = false, int first = 0);

// The first count frames of a sample movie in colour, resized when a size is
// given; a test fails when the movie has fewer.
std::vector<cv::Mat> movie_frames(const std::string& name, int count, cv::Size size = cv::Size());

}

#endif
