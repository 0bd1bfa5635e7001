// The ini parser on any bytes, with the video sources' section "VIDEO": a
// file it reads whole, written back as the example file, reads back whole to
// the same values.

#include "videosource/videosource_startup.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void failed(const char* what)
{
    std::fprintf(stderr, "ini_file_fuzz: %s\n", what);
    std::abort();
}

// The example file the parser writes now, as text.
std::string example(IniParser& parser, const std::string& path)
{
    if (!parser.dumpExampleFile(path.c_str()))
        failed("the example file cannot be written");
    std::string text;
    FILE* f = std::fopen(path.c_str(), "rb");
    char buf[4096];
    size_t n;
    while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    if (f)
        std::fclose(f);
    return text;
}

std::string scratch_path()
{
    static const std::string path = "/tmp/ini_file_fuzz." + std::to_string(getpid()) + ".ini";
    return path;
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One start-up for the whole run: its parameter strings live as long as it.
    static VideoSourceStartup* video = new VideoSourceStartup();
    FILE* f = size ? fmemopen(const_cast<uint8_t*>(data), size, "rb") : std::fopen("/dev/null", "rb");
    if (!f)
        return 0;
    video->parser.filename = "input";
    if (video->parser.parse(f) != 1)
        return 0;
    const std::string path = scratch_path();
    const std::string first = example(video->parser, path);
    if (video->parser.parse(path.c_str()) != 1)
        failed("the example file does not read back whole");
    if (example(video->parser, path) != first)
        failed("the example file reads back to other values");
    unlink(path.c_str());
    return 0;
}
