/*
 * Plays numbered image files as a video, making each file name from a printf pattern and a running
 * index. The constructor checks the pattern once, and a refused one makes every load fail.
 * initialize searches for the first file that loads and takes the start and the size from it.
 * getFrame then loads the file at the index, moves on while playing, and returns to the start when
 * a file does not load.
 */
#include "videosource/bmpvideosource.h"

#include "videosource/iniparser.h"

#include <opencv2/imgcodecs.hpp>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A longer field can never be part of a file name that opens.
const long max_field = 4096;

const char* const bad_conversion = "file-name pattern must hold at most one integer conversion "
                                   "such as %04d";

// Reads the digits of a field width or precision; false when it is too large.
bool skip_field(const char*& s)
{
    // The limit is tested after each digit, so v stays below 41000 and cannot overflow. No digits
    // at all count as a valid field.
    long v = 0;
    for (; *s >= '0' && *s <= '9'; ++s)
        if ((v = v * 10 + (*s - '0')) > max_field)
            return false;
    return true;
}

}

// Only the pointer to the pattern is kept, so the string must outlive the source. A negative first
// becomes 0; a negative last stays and means no end, since the index never equals it.
BmpVideoSource::BmpVideoSource(char* pattern, int first, int last)
    : PlayingVideoSource(false), pattern(pattern), index(first < 0 ? 0 : first),
      first(first < 0 ? 0 : first), last(last), width(-1), height(-1), last_read(-1),
      refused(checkPattern(pattern)), name(256)
{
}

// The pattern becomes an snprintf format with one int argument, so %s, %ld or a * width would not
// match it and is refused. "%%" and a pattern without any conversion pass. Null means usable.
const char* BmpVideoSource::checkPattern(const char* pattern)
{
    if (!pattern)
        return "no file-name pattern";
    int conversions = 0;
    for (const char* s = pattern; *s; ++s) {
        if (*s != '%')
            continue;
        if (*++s == '%')
            continue;
        // strchr also finds the terminating zero, hence the test of *s before it.
        while (*s && std::strchr("-+ #0", *s))
            ++s;
        if (!skip_field(s))
            return "field width too large in file-name pattern";
        if (*s == '.' && !skip_field(++s))
            return "precision too large in file-name pattern";
        if (!*s || !std::strchr("diouxX", *s) || ++conversions > 1)
            return bad_conversion;
    }
    return 0;
}

// The result points into a buffer that the next call overwrites, so a caller that needs two names
// must copy them.
const char* BmpVideoSource::fileName(int i)
{
    if (refused)
        return 0;
    int n = std::snprintf(name.data(), name.size(), pattern, i);
    if (n < 0)
        return 0;
    // n leaves out the terminator: a name of 256 characters needs 257 bytes.
    if (size_t(n) >= name.size()) {
        name.resize(size_t(n) + 1);
        std::snprintf(name.data(), name.size(), pattern, i);
    }
    return name.data();
}

bool BmpVideoSource::load(int i, int flags, cv::Mat& image)
{
    const char* file = fileName(i);
    if (!file)
        return false;
    // Opened first, so that a missing file (the usual end of a sequence) costs
    // no warning from the image loader.
    FILE* f = std::fopen(file, "r");
    if (!f)
        return false;
    std::fclose(f);
    image = cv::imread(file, flags);
    if (image.empty() && unloadable.empty())
        unloadable = file;
    return !image.empty();
}

bool BmpVideoSource::findImage(cv::Mat& image)
{
    const int start = index;
    // IMREAD_COLOR applies the same orientation rules as the fetches' loads.
    while (!load(index, cv::IMREAD_COLOR, image)) {
        // From a lower start, 1001 is the last index tried; from 5000, only that one file is.
        if (index > 1000) {
            index = start;
            return false;
        }
        ++index;
    }
    return true;
}

bool BmpVideoSource::initialize()
{
    if (refused) {
        std::fprintf(stderr, "%s: %s\n", pattern ? pattern : "", refused);
        why_not = refused;
        return false;
    }
    index = first;
    // The file must load as an image, so that getSize always has a size to give.
    cv::Mat image;
    unloadable.clear();
    if (!findImage(image)) {
        const std::string from = fileName(first);
        const std::string to = fileName(first > 1000 ? first : 1001);
        why_not = from == to ? "no image " + from : "no image from " + from + " to " + to;
        if (!unloadable.empty())
            why_not += " (" + unloadable + " is not one)";
        return false;
    }
    // Wrapping now returns to a file that has loaded: with first 0 and files from 3 on, first
    // becomes 3.
    first = index;
    width = image.cols;
    height = image.rows;
    return true;
}

void BmpVideoSource::getSize(int& w, int& h)
{
    if (width < 0 || height < 0) {
        cv::Mat image;
        if (!findImage(image)) {
            // Nothing to show; the callers have no failure path.
            w = h = 0;
            return;
        }
        width = image.cols;
        height = image.rows;
    }
    w = width;
    h = height;
}

int BmpVideoSource::getId()
{
    if (!playing)
        return index;
    // While playing, index has already moved past the frame last fetched.
    return last_read >= 0 ? last_read : index - 1;
}

void BmpVideoSource::advance()
{
    // With first 0 and last 10, files 0 to 9 are played. INT_MAX is tested before the increment,
    // which would overflow.
    if (index == INT_MAX || ++index == last)
        index = first;
}

bool BmpVideoSource::getFrame(cv::Mat& dst)
{
    const int flags = dst.channels() == 1 ? cv::IMREAD_GRAYSCALE : cv::IMREAD_COLOR;
    cv::Mat image;
    for (;;) {
        if (load(index, flags, image)) {
            last_read = index;
            width = image.cols;
            height = image.rows;
            fitFrame(image, dst);
            if (playing)
                advance();
            return true;
        }
        // A failure at first ends the loop, so it makes at most two attempts.
        if (index == first) {
            std::fputs("cannot open images from file", stdout);
            return false;
        }
        // A missing file ends the sequence: start again at the first.
        index = first;
    }
}

void BmpFactory::registerParameters(ParamSection* section)
{
    addStringParam(section, "bmpFile", &pattern, "default%04d.bmp");
    addUseParam(section, "useBmpFile", true);
    section->addIntParam("bmp.first", &first, -1, INT_MIN, INT_MAX);
    section->addIntParam("bmp.last", &last, -1, INT_MIN, INT_MAX);
}

std::string BmpFactory::describe() const
{
    return std::string("image files \"") + (pattern ? pattern : "") + "\"";
}

// A bad pattern does not fail here but later, in initialize.
VideoSource* BmpFactory::make()
{
    return new BmpVideoSource(pattern, first, last);
}
