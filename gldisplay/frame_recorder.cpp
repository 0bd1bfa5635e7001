/*
 * Saves a widget's rendered pictures under numbered names. record builds the name, makes the
 * folder on its first call, then renders and writes. Folder and write failures both go through
 * tell, whose one flag lets a single message out per recorder.
 */
#include "gldisplay/frame_recorder.h"

#include "gldisplay/glbox.h"

#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <filesystem>
#include <system_error>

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
    // The extra byte is the string's own terminator, where snprintf puts its null.
    std::snprintf(&name[0], name.size() + 1, pattern, next);
    ++next;
    if (!folder_made) {
        // Set before the attempt, so a folder that can't be made is not tried again at each
        // picture.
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
    bool written = false;
    try {
        written = !shot.empty() && cv::imwrite(name, shot);
    } catch (const cv::Exception&) {
        // An extension OpenCV does not write: a failed write like any other.
    }
    if (!written)
        tell(name + ": can't write the picture");
}
