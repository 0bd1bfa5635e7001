#ifndef VIDEOSOURCE_TEST_SUPPORT_H
#define VIDEOSOURCE_TEST_SUPPORT_H

// Scratch folders, files and child processes for the video-input tests.

#include "morvane/process_test_util.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace vstest {

using morvane_test::copyFile;
using morvane_test::ProcessResult;
using morvane_test::readFile;
using morvane_test::runProcess;
using morvane_test::writeFile;

// The example ini file written right after the factory registered its parameters.
inline const char* const example = "[VIDEO]\n"
                                   "bmpFile = \"default%04d.bmp\"\n"
                                   "useBmpFile = true\n"
                                   "bmp.first = -1\n"
                                   "bmp.last = -1\n"
                                   "useDC1394 = true\n"
                                   "dc1394.debug = false\n"
                                   "dc1394.gray = false\n"
                                   "dc1394.width = -1\n"
                                   "dc1394.height = -1\n"
                                   "dc1394.framerate = -1\n"
                                   "dc1394.bus_speed = -1\n"
                                   "mplayer.input = \"movie.avi\"\n"
                                   "mplayer.use = true\n"
                                   "mplayer.mencoder = \"mencoder\"\n"
                                   "mplayer.options = \"-ovc raw -of rawvideo -vf format=bgr24 -quiet\"\n"
                                   "opencv.source = \"0\"\n"
                                   "opencv.use = true\n"
                                   "opencv.width = -1\n"
                                   "opencv.height = -1\n";

// With the defaults the decoder kind runs mencoder on "movie.avi", which is not
// there: what it prints on standard output, and on standard error between the
// start-up's own lines.
inline const char* const default_decoder_out =
    R"(Executing: mencoder -ovc raw -of rawvideo -vf format=bgr24 -quiet 'movie\.avi' -o /tmp/vsmenc\w{6}/pipe\n)"
    R"([\s\S]*now closing mencoder\.\n)";
inline const char* const default_decoder_err = R"([\s\S]*File not found: 'movie\.avi'\n[\s\S]*)";

// Options that make Debian's mencoder serve as the decoder: it prints the frame
// size only at a higher message level, and a movie with sound needs -nosound.
inline const char* const decoder_options =
    "-ovc raw -of rawvideo -vf format=bgr24 -nosound -quiet -msglevel decvideo=6";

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

// The processes of a group that have not ended (zombies have).
inline int liveGroupMembers(pid_t group)
{
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::istringstream stat(readFile(e.path().string() + "/stat"));
        std::string pid, comm;
        char state = 0;
        int ppid = 0, pgrp = 0;
        if (stat >> pid >> comm >> state >> ppid >> pgrp && pgrp == group && state != 'Z')
            ++n;
    }
    return n;
}

class TempDir : public morvane_test::TempDir {
public:
    TempDir() : morvane_test::TempDir("videosource") {}
};


}

#endif
