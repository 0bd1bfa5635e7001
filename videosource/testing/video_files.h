#ifndef VIDEOSOURCE_TESTING_VIDEO_FILES_H
#define VIDEOSOURCE_TESTING_VIDEO_FILES_H

// Video-input files for the tests of the video sources and the programs that
// read them: the example ini file and image sequences in a scratch folder.

#include "morvane/testing/temp_files.h"

#include <opencv2/core.hpp>

#include <vector>

namespace morvane_test {

// The example ini file written right after the factory registered its parameters.
extern const char* const example_ini;

// Writes the frames as "frame%03d.png" in dir and a "videosource.ini" that reads them.
void write_sequence(const TempDir& dir, const std::vector<cv::Mat>& frames);

}

#endif
