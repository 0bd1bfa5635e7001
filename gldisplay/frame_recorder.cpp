#include "gldisplay/frame_recorder.h"

#include "gldisplay/glbox.h"

#include <cstdio>
#include <string>

FrameRecorder::FrameRecorder(const char* pattern) : pattern(pattern), next(0) {}

void FrameRecorder::record(GLBox* box)
{
    // Sized to the name, so that a long folder name is never cut.
    const int length = std::snprintf(nullptr, 0, pattern, next);
    std::string name(size_t(length > 0 ? length : 0), '\0');
    std::snprintf(&name[0], name.size() + 1, pattern, next);
    ++next;
    box->renderAndSave(name.c_str());
}
