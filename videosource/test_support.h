#ifndef VIDEOSOURCE_TEST_SUPPORT_H
#define VIDEOSOURCE_TEST_SUPPORT_H

// Scratch folders, files and child processes for the video-input tests.

#include "morvane/process_test_util.h"

#include <string>

namespace vstest {

// The example ini file written right after the factory registered its parameters.
inline const char* const example = "[VIDEO]\n"
                                   "bmpFile = \"default%04d.bmp\"\n"
                                   "useBmpFile = true\n"
                                   "bmp.first = -1\n"
                                   "bmp.last = -1\n"
                                   "opencv.source = \"0\"\n"
                                   "opencv.use = true\n"
                                   "opencv.width = -1\n"
                                   "opencv.height = -1\n";

inline std::string sample(const std::string& name)
{
    return std::string(MORVANE_SAMPLE_DATA) + "/" + name;
}

class TempDir : public morvane_test::TempDir {
public:
    TempDir() : morvane_test::TempDir("videosource") {}
};

using morvane_test::copyFile;
using morvane_test::ProcessResult;
using morvane_test::readFile;
using morvane_test::runProcess;
using morvane_test::writeFile;

}

#endif
