#ifndef VIDEOSOURCE_OPENCVVIDEOSOURCE_H
#define VIDEOSOURCE_OPENCVVIDEOSOURCE_H

// A camera chosen by number, or a movie file, read through OpenCV's capture.

#include "videosource/videosource.h"

#include <opencv2/videoio.hpp>

class OpenCVVideoSource : public PlayingVideoSource {
public:
    cv::VideoCapture capture; // closed until initialize opens it
    char* source;             // the factory's text, not copied
    int frame_count;          // frames read by getFrame
    cv::Mat frame; // the frame last read; empty before the first and after the end
    int width;     // wanted capture size, used when both are above 0
    int height;
    bool is_file;
    bool unsent; // frame was read for the size and not yet delivered

    OpenCVVideoSource(char* source, int width, int height);

    // Opens the capture and reads a first frame, which getSize reports and the
    // first fetch delivers (a movie's first frame is not skipped); false when
    // either fails.
    bool initialize() override;
    bool getFrame(cv::Mat& dst) override;
    void getSize(int& w, int& h) override;
    // Movie: the capture position in milliseconds; camera: the frames read.
    int getId() override;
    const char* getStreamName() const override { return source; }
    const char* getStreamType() const override { return "OpenCVVideoSource"; }
    std::string whyNotOpened() const override { return why_not; }

private:
    cv::Size frame_size; // of the last frame read; 0 x 0 before the first
    std::string why_not;

    bool readFrame();
};

class OpenCVFactory : public SwitchedVSFactory {
public:
    char* source; // heap copy made by the parameter section
    int width;
    int height;

    OpenCVFactory() : SwitchedVSFactory("OpenCV"), source(0), width(-1), height(-1) {}

    void registerParameters(ParamSection* section) override;
    std::string describe() const override;

protected:
    VideoSource* make() override;
};

#endif
