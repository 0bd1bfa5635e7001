#include "gldisplay/frame_recorder.h"

#include "gldisplay/glbox.h"

#include <cstdio>

FrameRecorder::FrameRecorder(const char* pattern) : pattern(pattern), next(0) {}

void FrameRecorder::record(GLBox* box)
{
    char name[64];
    std::snprintf(name, sizeof name, pattern, next++);
    box->renderAndSave(name);
}
