#ifndef VIDEOSOURCE_TEST_SUPPORT_H
#define VIDEOSOURCE_TEST_SUPPORT_H

// Scratch folders, files and child processes for the video-input tests.

#include "morvane/process_test_util.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>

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

// Waits, in short sleeps, for cond; false when it still fails after ms.
inline bool waitUntil(const std::function<bool()>& cond, int ms = 20000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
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
