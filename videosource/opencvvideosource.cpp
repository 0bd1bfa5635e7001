#include "videosource/opencvvideosource.h"

#include "videosource/iniparser.h"

#include <opencv2/core/utils/logger.hpp>

#include <climits>
#include <cstdlib>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Opening prints nothing: a missing camera or file is the factory's cue to try
// the next kind, and each capture back-end that declines would log an error.
// Also, under LeakSanitizer, ignores what the back-ends leak while probing (the
// gphoto2 camera scan leaks in libusb and in a module it unloads again).
class QuietOpenCV {
public:
    QuietOpenCV() : old(cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT))
    {
#ifdef __SANITIZE_ADDRESS__
        __lsan_disable();
#endif
    }
    ~QuietOpenCV()
    {
#ifdef __SANITIZE_ADDRESS__
        __lsan_enable();
#endif
        cv::utils::logging::setLogLevel(old);
    }

private:
    cv::utils::logging::LogLevel old;
};

}

OpenCVVideoSource::OpenCVVideoSource(char* source, int width, int height)
    : PlayingVideoSource(true), source(source), frame_count(0), width(width), height(height),
      is_file(false), unsent(false)
{
}

bool OpenCVVideoSource::initialize()
{
    const char* text = source ? source : "";
    {
        QuietOpenCV quiet;
        if (!text[0])
            capture.open(0);
        else if (text[0] >= '0' && text[0] <= '9' && !text[1])
            capture.open(text[0] - '0');
        else {
            is_file = true;
            capture.open(text);
        }
    }
    if (!capture.isOpened()) {
        why_not = is_file ? unreadableFile(text) : "no such camera, or it can't be opened";
        // A file it can read holds what OpenCV cannot decode.
        if (why_not.empty())
            why_not = "OpenCV can't read it as a movie";
        return false;
    }
    if (width > 0 && height > 0) {
        capture.set(cv::CAP_PROP_FRAME_WIDTH, double(width));
        capture.set(cv::CAP_PROP_FRAME_HEIGHT, double(height));
    }
    // A capture that delivers nothing would leave getSize without a size.
    unsent = readFrame();
    if (!unsent) {
        capture.release();
        why_not = "opened, but gives no frame";
        return false;
    }
    return true;
}

bool OpenCVVideoSource::readFrame()
{
    if (!capture.read(frame))
        return false;
    frame_size = frame.size();
    return true;
}

void OpenCVVideoSource::getSize(int& w, int& h)
{
    if (frame.empty())
        unsent = readFrame();
    w = frame_size.width;
    h = frame_size.height;
}

bool OpenCVVideoSource::getFrame(cv::Mat& dst)
{
    if (unsent) {
        unsent = false;
        ++frame_count;
    } else if (frame.empty() || playing) {
        readFrame();
        ++frame_count;
    }
    if (frame.empty())
        return false;
    fitFrame(frame, dst);
    return true;
}

int OpenCVVideoSource::getId()
{
    if (!is_file)
        return frame_count;
    double ms = capture.get(cv::CAP_PROP_POS_MSEC);
    return ms > INT_MIN && ms < INT_MAX ? int(ms) : 0;
}

void OpenCVFactory::registerParameters(ParamSection* section)
{
    addStringParam(section, "opencv.source", &source, "0");
    addUseParam(section, "opencv.use", true);
    section->addIntParam("opencv.width", &width, -1, INT_MIN, INT_MAX);
    section->addIntParam("opencv.height", &height, -1, INT_MIN, INT_MAX);
}

std::string OpenCVFactory::describe() const
{
    // The reading initialize gives the text: empty or one digit is a camera.
    const char* text = source ? source : "";
    if (!text[0])
        return "OpenCV camera 0";
    if (text[0] >= '0' && text[0] <= '9' && !text[1])
        return std::string("OpenCV camera ") + text;
    return std::string("OpenCV movie \"") + text + "\"";
}

VideoSource* OpenCVFactory::make()
{
    return new OpenCVVideoSource(source, width, height);
}
