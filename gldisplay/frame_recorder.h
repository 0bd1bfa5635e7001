#ifndef GLDISPLAY_FRAME_RECORDER_H
#define GLDISPLAY_FRAME_RECORDER_H

// The rendered pictures of a widget saved as numbered images: recorded frames
// "out/frame%04d.bmp", or screenshots under another pattern. One counter per
// recorder, from 0 in every run, so that however many switches start the
// recording, each call writes the next number and none overwrites another.
// The folder of the pattern is made on the first picture; a picture that
// cannot be written is said once on standard error, not at every tick.

#include <string>

class GLBox;

class FrameRecorder {
public:
    // pattern holds one integer conversion; it is kept by pointer.
    explicit FrameRecorder(const char* pattern = "out/frame%04d.bmp");

    // Renders box as it paints now and saves it under the next number, which
    // is used up even when the file cannot be written.
    void record(GLBox* box);

    // The number the next picture gets: the pictures recorded so far.
    int count() const { return next; }

private:
    // The first failure of this recorder, on standard error; later ones are not told.
    void tell(const std::string& what);

    const char* pattern;
    int next;
    bool folder_made;
    bool told;
};

#endif
