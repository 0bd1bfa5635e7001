#include "gldisplay/frame_recorder.h"

#include "gldisplay/glbox.h"
#include "morvane/handles.h"

#include <opencv2/imgcodecs.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

FrameRecorder::FrameRecorder(const char* pattern) : pattern(pattern), next(0), folder_made(false), told(false) {}

void FrameRecorder::tell(const std::string& what)
{
    if (told)
        return;
    told = true;
    std::fprintf(stderr, "%s (later pictures that fail are not told)\n", what.c_str());
}

void FrameRecorder::record(GLBox* box)
{
    // Sized to the name, so that a long folder name is never cut.
    const int length = std::snprintf(nullptr, 0, pattern, next);
    std::string name(size_t(length > 0 ? length : 0), '\0');
    std::snprintf(&name[0], name.size() + 1, pattern, next);
    ++next;
    if (!folder_made) {
        folder_made = true;
        const std::filesystem::path folder = std::filesystem::path(name).parent_path();
        std::error_code error;
        if (!folder.empty() && !std::filesystem::is_directory(folder, error)) {
            std::filesystem::create_directories(folder, error);
            if (error)
                tell(folder.string() + ": can't make the folder: " + error.message());
        }
    }
    const cv::Mat shot = box->renderImage();
    // Encoded here and written through a checked file: OpenCV's writers
    // report success on a full device.
    std::vector<unsigned char> bytes;
    bool encoded = false;
    try {
        const size_t dot = name.rfind('.');
        encoded = !shot.empty() && dot != std::string::npos && cv::imencode(name.substr(dot), shot, bytes);
    } catch (const cv::Exception&) {
        // An extension OpenCV does not write: a failed write like any other.
    }
    if (!encoded) {
        tell(name + ": can't write the picture");
        return;
    }
    morvane::file_ptr f(std::fopen(name.c_str(), "wb"));
    if (!f) {
        tell(name + ": can't write the picture: " + std::strerror(errno));
        return;
    }
    errno = 0;
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), f.get()) == bytes.size();
    written = morvane::close_file(f) && written;
    if (!written) {
        const int error = errno;
        // No cut picture is left behind, and a full device gets its room back.
        std::remove(name.c_str());
        tell(name + ": can't write the picture" + (error ? std::string(": ") + std::strerror(error) : ""));
    }
}
