#ifndef VIDEOSOURCE_TESTING_DC1394_STANDIN_H
#define VIDEOSOURCE_TESTING_DC1394_STANDIN_H

// A stand-in for the libdc1394 calls that the camera source makes, linked into
// the tests in place of the library: one scripted camera, the calls it received
// and what they left behind. There is no IEEE 1394 camera on the test machines.

#include <dc1394/dc1394.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace morvane_test {
namespace dc1394_standin {

struct Camera {
    uint64_t guid = 0x0814436102630001ULL;
    // The modes it lists, in its own order, and the frame rates of each (every
    // rate for a mode not in the map).
    std::vector<dc1394video_mode_t> modes;
    std::map<dc1394video_mode_t, std::vector<dc1394framerate_t>> rates;
    // The bytes of the frames it captures, in turn, each of the set mode's size.
    std::vector<std::vector<unsigned char>> frames;
};

struct State {
    int listed = 0; // cameras that the enumeration lists, all of them this one
    Camera camera;
    // Calls, by their names, that fail: those returning an error code give
    // DC1394_FAILURE, dc1394_new and dc1394_camera_new give null.
    std::set<std::string> failing;

    // What the calls did.
    std::vector<std::string> calls; // every call, in order
    std::vector<std::string> errors; // what reached dc1394_log_error
    int contexts = 0; // made and not freed
    int cameras = 0;  // opened and not freed
    int held = 0;     // frames dequeued and not handed back
    // Misuse that the real library would punish: a frame handed back that was not
    // held, a dequeue with every buffer held (it would wait for ever), a capture
    // call without capture set up.
    std::vector<std::string> faults;
    bool transmitting = false;
    bool warnings_silenced = false;
    int mode = 0; // the last one set; 0 before
    int framerate = 0;
    int operation_mode = DC1394_OPERATION_MODE_LEGACY;
    int iso_speed = -1;
    uint32_t buffers = 0; // DMA buffers of the capture, 0 when it is stopped
    uint32_t flags = 0;
    size_t next_frame = 0; // of camera.frames, for the next dequeue

    bool called(const std::string& name) const;
};

State& state();
// A fresh state: no camera listed.
void reset();

}
}

#endif
