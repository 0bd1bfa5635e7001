// The external decoder's console on any bytes, checked against a reading done
// another way: the texts found with std::string::find, the frame size with a
// regular expression.

#include "videosource/decoder_console.h"

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

namespace {

[[noreturn]] void failed(const char* what)
{
    std::fprintf(stderr, "decoder_console_fuzz: %s\n", what);
    std::abort();
}

// Where the size line starts: after "success:" and, after that, the config
// text; npos when the console does not hold both.
size_t size_line_start(const std::string& console)
{
    const std::string config = "VDec: vo config request - ";
    const size_t success = console.find("success:");
    if (success == std::string::npos)
        return std::string::npos;
    const size_t at = console.find(config, success + 8);
    return at == std::string::npos ? at : at + config.size();
}

// The size as the rule says: digits, blanks, at most one other character with
// blanks after it, digits; the numbers whole, above 0, a frame within the limit.
bool expected_size(const std::string& line, int& width, int& height)
{
    static const std::regex size("^[ \t]*([0-9]+)(?![0-9])[ \t]*(?:[^ \t0-9][ \t]*)?([0-9]+)");
    std::smatch m;
    if (!std::regex_search(line, m, size))
        return false;
    const long long max_pixels = max_frame_bytes / 3;
    auto value = [&](const std::string& digits) {
        long long v = 0;
        for (char c : digits)
            v = v > max_pixels ? v : v * 10 + (c - '0');
        return v;
    };
    const long long w = value(m[1]), h = value(m[2]);
    if (w == 0 || h == 0 || w > max_pixels || h > max_pixels || w * h > max_pixels)
        return false;
    width = int(w);
    height = int(h);
    return true;
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string console(reinterpret_cast<const char*>(data), size);
    DecoderConsole c;
    size_t taken = 0;
    while (taken < console.size())
        if (c.take(console[taken++]))
            break;

    const size_t start = size_line_start(console);
    if (c.announced() != (start != std::string::npos))
        failed("the texts were found where find does not find them, or missed");
    if (start == std::string::npos) {
        if (taken != console.size())
            failed("the console said it was complete before the texts came");
        return 0;
    }
    // Complete at the line break, or after 255 characters of the line; not yet
    // when the console ends before either.
    const size_t line_break = console.find('\n', start);
    size_t complete_at = console.size();
    std::string line = console.substr(start);
    if (line_break != std::string::npos && line_break - start < 255) {
        complete_at = line_break + 1;
        line = console.substr(start, line_break - start);
    } else if (console.size() - start >= 255) {
        complete_at = start + 255;
        line = console.substr(start, 255);
    }
    if (taken != complete_at)
        failed("the size line ended elsewhere");
    line = line.substr(0, line.find('\0'));

    int w = 0, h = 0, ew = 0, eh = 0;
    const bool read = c.frameSize(w, h);
    if (read != expected_size(line, ew, eh))
        failed("a size read where the rule reads none, or missed");
    if (read && (w != ew || h != eh))
        failed("another size than the rule's");
    return 0;
}
