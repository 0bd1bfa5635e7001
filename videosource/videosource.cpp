/*
 * Fits decoded frames into images that the caller allocated, and carries the construction steps
 * shared by the kinds of source. A switched kind checks its flag, builds a source through make,
 * initialises it and either hands it to the caller or keeps the reason for declining. The flag and
 * the strings that make reads are bound to an ini section beforehand, through the two add methods.
 */
#include "videosource/videosource.h"

#include "videosource/iniparser.h"

#include "morvane/massert.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The colour conversion from src to dst channels, or -1 when there is none.
int channel_conversion(int src, int dst)
{
    // The two counts form one decimal key: 3 channels to 1 gives 31. Equal counts fall to the
    // default, so callers compare them first.
    switch (src * 10 + dst) {
    case 31: return cv::COLOR_BGR2GRAY;
    case 41: return cv::COLOR_BGRA2GRAY;
    case 13: return cv::COLOR_GRAY2BGR;
    case 14: return cv::COLOR_GRAY2BGRA;
    case 34: return cv::COLOR_BGR2BGRA;
    case 43: return cv::COLOR_BGRA2BGR;
    default: return -1;
    }
}

}

void fitFrame(const cv::Mat& frame, cv::Mat& dst)
{
    // The size and type of dst are the request itself, so it must be allocated even when the frame
    // turns out to be empty.
    MORVANE_ASSERT(!dst.empty());
    if (frame.empty())
        return;
    // Each step writes straight into dst when it is the last one, so that the
    // usual case costs one pass and dst keeps its buffer.
    const bool resize = frame.size() != dst.size();
    const bool convert_depth = frame.depth() != dst.depth();
    cv::Mat cur = frame;
    if (frame.channels() != dst.channels()) {
        int code = channel_conversion(frame.channels(), dst.channels());
        MORVANE_ASSERT(code >= 0);
        if (!resize && !convert_depth) {
            cv::cvtColor(cur, dst, code);
            return;
        }
        // cur shares its pixels with frame, so the result goes into a fresh matrix and the
        // source's own frame stays unchanged.
        cv::Mat t;
        cv::cvtColor(cur, t, code);
        cur = t;
    }
    if (convert_depth) {
        if (!resize) {
            cur.convertTo(dst, dst.depth());
            return;
        }
        cv::Mat t;
        cur.convertTo(t, dst.depth());
        cur = t;
    }
    // By now cur has the type of dst, so both calls find a destination that already fits and keep
    // its buffer.
    if (resize)
        cv::resize(cur, dst, dst.size(), 0, 0, cv::INTER_LINEAR);
    else
        cur.copyTo(dst);
}

std::string unreadableFile(const char* name)
{
    FILE* f = std::fopen(name, "rb");
    if (!f)
        return std::string(name) + ": " + std::strerror(errno);
    std::fclose(f);
    return std::string();
}

VideoSource* ParticularVSFactory::initialized(VideoSource* source)
{
    // Holding the source here deletes it when initialize fails or throws; release passes it on
    // only after success.
    std::unique_ptr<VideoSource> s(source);
    if (!s->initialize())
        return 0;
    return s.release();
}

VideoSource* SwitchedVSFactory::construct()
{
    // Returning before make is what leaves files and devices alone. With the key opencv.use the
    // reason reads "off (opencv.use = false)".
    if (!use) {
        declined = std::string("off (") + use_key + " = false)";
        return 0;
    }
    std::unique_ptr<VideoSource> s(make());
    if (!s->initialize()) {
        // The reason has to be copied before the return, which deletes the source that knows it.
        declined = s->whyNotOpened();
        return 0;
    }
    declined.clear();
    return s.release();
}

void SwitchedVSFactory::addUseParam(ParamSection* section, const char* key, bool default_value)
{
    // Only the pointer is kept, so key must live as long as the factory, as a string literal does.
    use_key = key;
    section->addBoolParam(key, &use, default_value);
}

SwitchedVSFactory::~SwitchedVSFactory()
{
    for (char** s : strings)
        std::free(*s);
}

void SwitchedVSFactory::addStringParam(ParamSection* section, const char* key, char** variable,
                                       const char* default_value)
{
    // Registered again: the copy made the first time goes.
    if (std::find(strings.begin(), strings.end(), variable) != strings.end())
        std::free(*variable);
    else
        strings.push_back(variable);
    section->addStringParam(key, variable, default_value);
}
