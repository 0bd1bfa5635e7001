/*
 * Makes the inputs that tests give to the video sources and holds the texts they compare a
 * start-up's output with. Both writers go through numbered PNG files: write_sequence leaves them
 * beside an ini file that names them, while write_avi has a mencoder child process turn them into
 * a movie.
 */
#include "videosource/testing/video_files.h"

#include "morvane/testing/processes.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <filesystem>

namespace morvane_test {

// Compared byte for byte with the file the start-up writes, so the order of the keys, the quotes
// and the spaces all count.
const char* const example_ini = "[VIDEO]\n"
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

const char* const decoder_options = "-ovc raw -of rawvideo -vf format=bgr24 -nosound -quiet -msglevel decvideo=6";

// In these raw strings \n and \. are escapes of the regular expression; [\s\S]* spans lines, which
// a plain dot does not, and \w{6} takes the varying end of the folder's name.
const char* const default_decoder_out =
    R"(Executing: mencoder -ovc raw -of rawvideo -vf format=bgr24 -quiet 'movie\.avi' -o /tmp/vsmenc\w{6}/pipe\n)"
    R"([\s\S]*now closing mencoder\.\n)";
const char* const default_decoder_err = R"([\s\S]*File not found: 'movie\.avi'\n[\s\S]*)";

void write_sequence(const TempDir& dir, const std::vector<cv::Mat>& frames)
{
    for (size_t i = 0; i < frames.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "frame%03d.png", int(i));
        cv::imwrite(dir.path(name), frames[i]);
    }
    // Keys left out keep their defaults, useBmpFile = true among them. The pattern names no
    // folder, so the reading program must run in dir.
    writeFile(dir.path("videosource.ini"), "[VIDEO]\nbmpFile = \"frame%03d.png\"\nopencv.use = false\n");
}

std::string write_avi(const TempDir& dir, const std::vector<cv::Mat>& frames, const std::string& name)
{
    const std::string pictures = dir.path(name + ".frames");
    std::filesystem::create_directory(pictures);
    // Three digits keep the sorted names in frame order up to f999.png; f1000.png would sort
    // before f101.png.
    for (size_t i = 0; i < frames.size(); ++i) {
        char file[32];
        std::snprintf(file, sizeof file, "/f%03d.png", int(i));
        cv::imwrite(pictures + file, frames[i]);
    }
    const std::string avi = dir.path(name);
    const ProcessResult r =
        runProcess(dir.dir, {"/usr/bin/mencoder", "mf://" + pictures + "/*.png", "-mf", "type=png:fps=25", "-ovc", "raw",
                             "-vf", "format=bgr24", "-nosound", "-quiet", "-o", avi});
    // A failed run is only recorded, as ASSERT_EQ needs a void function; the path is returned even
    // then.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return avi;
}

}
