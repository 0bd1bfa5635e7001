#ifndef VIDEOSOURCE_DC1394VS_H
#define VIDEOSOURCE_DC1394VS_H

// Live frames of the first IEEE 1394 camera through libdc1394 2: an RGB8 mode of
// the standard formats, the configured or the largest; the configured or the
// highest frame rate; the 800 Mbit/s bus when it can be had; four DMA buffers.
// Frames come in the camera's RGB order.

#include "videosource/videosource.h"

#include <dc1394/dc1394.h>

#include <ostream>
#include <string>

class DC1394 : public VideoSource {
public:
    struct Params {
        bool debug; // print the camera's modes, frame rates and features
        bool gray;  // stored, never used
        int width;  // not above 0: no wish
        int height; // below 0: any height of the wanted width
        int framerate; // not above 0: the highest rate
        int bus_speed; // below 0 or 800: try 800 Mbit/s first; else 400
    };

    bool playing; // the camera transmits
    Params params;
    dc1394_t* context;
    dc1394camera_t* camera;     // null until opened
    dc1394video_frame_t* frame; // dequeued and still held; null when none is
    unsigned int width;  // of the chosen mode
    unsigned int height;

    explicit DC1394(const Params& params);
    ~DC1394() override;

    bool initialize() override;
    // While playing, hands the held frame back and waits for the next one.
    bool getFrame(cv::Mat& dst) override;
    void getSize(int& w, int& h) override;
    void start() override;
    void stop() override;
    bool isPlaying() override { return playing; }
    int getChannels() override { return 3; }
    const char* getStreamName() const override { return "DC1394 live stream"; }
    const char* getStreamType() const override { return "DC1394"; }
    void* getInternalPointer() override { return camera; }
    bool deliversRgb() const override { return true; }
    std::string whyNotOpened() const override { return why_not; }

    // Chooses and sets the mode, the frame rate and the bus speed.
    bool init_video_mode();

private:
    std::string why_not;

    // Turns the camera off and frees it and the context.
    void release();
};

// The mode's width, "x", its height, a blank and its colour-coding name.
std::ostream& print_mode(std::ostream& out, dc1394camera_t* camera, dc1394video_mode_t mode);
const char* color_coding_name(dc1394color_coding_t coding);
// Turns transmission off, stops capture and frees the camera; the program goes on.
void cleanup_and_exit(dc1394camera_t* camera);

class DC1394Factory : public SwitchedVSFactory {
public:
    DC1394::Params params;

    DC1394Factory() : SwitchedVSFactory("DC1394"), params{false, false, -1, -1, -1, -1} {}

    void registerParameters(ParamSection* section) override;
    std::string describe() const override { return "IEEE 1394 camera"; }

protected:
    VideoSource* make() override;
};

#endif
