// The libdc1394 calls of the camera source, answered from dc1394_standin::state().
#include "videosource/testing/dc1394_standin.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

// Answers libdc1394 calls from memory, so that camera code can run without a camera. Most calls go
// through fails, which logs the call's name and tells whether the test wants it to fail; they then
// read or change the one shared State, while the frame memory sits in a separate Ring. Order
// matters: a known video mode must be set before capture set-up, and frames can be dequeued only
// between set-up and stop, with transmission on. Misuse, such as freeing a camera during capture,
// is noted in the State's faults for a test to inspect.
struct __dc1394_t {
    int unused;
};

namespace {

// The frame buffers of the capture; held[i] while the caller has buffer i.
struct Ring {
    std::vector<dc1394video_frame_t> frames;
    std::vector<std::vector<unsigned char>> bytes;
    // Kept in step with the count state().held: dequeue sets a flag and raises the count, enqueue
    // undoes both.
    std::vector<bool> held;
};

Ring& ring()
{
    static Ring r;
    return r;
}

}

namespace morvane_test {
namespace dc1394_standin {

// Needs the exact logged text, which for the speed and transmission calls includes a suffix, as in
// "dc1394_video_set_iso_speed 800".
bool State::called(const std::string& name) const
{
    return std::find(calls.begin(), calls.end(), name) != calls.end();
}

State& state()
{
    static State s;
    return s;
}

// Assigns fresh values to the same two objects, so references to the state stay valid, but
// pointers to frames handed out earlier do not.
void reset()
{
    state() = State();
    ring() = Ring();
}

}
}

namespace {

using morvane_test::dc1394_standin::state;

// Records the call; true when the test made it fail.
bool fails(const char* name)
{
    // Logged before the outcome is known, so a call that is made to fail still shows up in calls.
    state().calls.push_back(name);
    return state().failing.count(name) > 0;
}

// A setting that the camera takes unless the test made the call fail.
dc1394error_t setting(const char* name, int& field, int value)
{
    if (fails(name))
        return DC1394_FAILURE;
    field = value;
    return DC1394_SUCCESS;
}

struct ModeInfo {
    dc1394video_mode_t mode;
    uint32_t width, height;
    dc1394color_coding_t coding;
};

// The standard formats' modes: their names say their size and colour coding.
const ModeInfo standard_modes[] = {
    {DC1394_VIDEO_MODE_160x120_YUV444, 160, 120, DC1394_COLOR_CODING_YUV444},
    {DC1394_VIDEO_MODE_320x240_YUV422, 320, 240, DC1394_COLOR_CODING_YUV422},
    {DC1394_VIDEO_MODE_640x480_YUV411, 640, 480, DC1394_COLOR_CODING_YUV411},
    {DC1394_VIDEO_MODE_640x480_YUV422, 640, 480, DC1394_COLOR_CODING_YUV422},
    {DC1394_VIDEO_MODE_640x480_RGB8, 640, 480, DC1394_COLOR_CODING_RGB8},
    {DC1394_VIDEO_MODE_640x480_MONO8, 640, 480, DC1394_COLOR_CODING_MONO8},
    {DC1394_VIDEO_MODE_640x480_MONO16, 640, 480, DC1394_COLOR_CODING_MONO16},
    {DC1394_VIDEO_MODE_800x600_YUV422, 800, 600, DC1394_COLOR_CODING_YUV422},
    {DC1394_VIDEO_MODE_800x600_RGB8, 800, 600, DC1394_COLOR_CODING_RGB8},
    {DC1394_VIDEO_MODE_800x600_MONO8, 800, 600, DC1394_COLOR_CODING_MONO8},
    {DC1394_VIDEO_MODE_1024x768_YUV422, 1024, 768, DC1394_COLOR_CODING_YUV422},
    {DC1394_VIDEO_MODE_1024x768_RGB8, 1024, 768, DC1394_COLOR_CODING_RGB8},
    {DC1394_VIDEO_MODE_1024x768_MONO8, 1024, 768, DC1394_COLOR_CODING_MONO8},
    {DC1394_VIDEO_MODE_800x600_MONO16, 800, 600, DC1394_COLOR_CODING_MONO16},
    {DC1394_VIDEO_MODE_1024x768_MONO16, 1024, 768, DC1394_COLOR_CODING_MONO16},
    {DC1394_VIDEO_MODE_1280x960_YUV422, 1280, 960, DC1394_COLOR_CODING_YUV422},
    {DC1394_VIDEO_MODE_1280x960_RGB8, 1280, 960, DC1394_COLOR_CODING_RGB8},
    {DC1394_VIDEO_MODE_1280x960_MONO8, 1280, 960, DC1394_COLOR_CODING_MONO8},
    {DC1394_VIDEO_MODE_1600x1200_YUV422, 1600, 1200, DC1394_COLOR_CODING_YUV422},
    {DC1394_VIDEO_MODE_1600x1200_RGB8, 1600, 1200, DC1394_COLOR_CODING_RGB8},
    {DC1394_VIDEO_MODE_1600x1200_MONO8, 1600, 1200, DC1394_COLOR_CODING_MONO8},
    {DC1394_VIDEO_MODE_1280x960_MONO16, 1280, 960, DC1394_COLOR_CODING_MONO16},
    {DC1394_VIDEO_MODE_1600x1200_MONO16, 1600, 1200, DC1394_COLOR_CODING_MONO16},
};

// Null for a mode outside the table, such as the Format7 ones; callers turn that into
// DC1394_FAILURE.
const ModeInfo* find_mode(dc1394video_mode_t mode)
{
    for (const ModeInfo& m : standard_modes)
        if (m.mode == mode)
            return &m;
    return 0;
}

}

dc1394_t* dc1394_new(void)
{
    if (fails("dc1394_new"))
        return 0;
    // Counts contexts not yet freed: dc1394_free lowers it again, so a balanced run ends where it
    // began.
    ++state().contexts;
    return new dc1394_t();
}

void dc1394_free(dc1394_t* context)
{
    state().calls.push_back("dc1394_free");
    if (!context) {
        state().faults.push_back("dc1394_free of null");
        return;
    }
    --state().contexts;
    delete context;
}

// The ids count up from the camera's own guid, and dc1394_camera_new opens only the first. With
// listed 3 and guid 100 the list holds 100, 101 and 102, and only 100 opens. A negative count is
// taken as 0, which still succeeds with an empty list. The caller releases the list with
// dc1394_camera_free_list.
dc1394error_t dc1394_camera_enumerate(dc1394_t*, dc1394camera_list_t** list)
{
    if (fails("dc1394_camera_enumerate"))
        return DC1394_FAILURE;
    const uint32_t n = uint32_t(std::max(state().listed, 0));
    *list = new dc1394camera_list_t{n, new dc1394camera_id_t[n]};
    for (uint32_t i = 0; i < n; ++i)
        (*list)->ids[i] = dc1394camera_id_t{uint16_t(0), state().camera.guid + i};
    return DC1394_SUCCESS;
}

void dc1394_camera_free_list(dc1394camera_list_t* list)
{
    state().calls.push_back("dc1394_camera_free_list");
    delete[] list->ids;
    delete list;
}

dc1394camera_t* dc1394_camera_new(dc1394_t*, uint64_t guid)
{
    // fails comes first in the condition so that an attempt with an unknown guid is logged too.
    if (fails("dc1394_camera_new") || guid != state().camera.guid)
        return 0;
    ++state().cameras;
    dc1394camera_t* c = new dc1394camera_t();
    c->guid = guid;
    return c;
}

void dc1394_camera_free(dc1394camera_t* camera)
{
    state().calls.push_back("dc1394_camera_free");
    // A non-zero buffer count means dc1394_capture_stop has not succeeded since the last set-up.
    // The camera is freed all the same; only the fault is noted.
    if (state().buffers)
        state().faults.push_back("camera freed while capturing");
    --state().cameras;
    delete camera;
}

void dc1394_log_error(const char* format, ...)
{
    state().calls.push_back("dc1394_log_error");
    char text[512];
    va_list args;
    va_start(args, format);
    // Longer messages are cut to 511 characters and the closing null.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    state().errors.push_back(text);
    std::fprintf(stderr, "libdc1394 error: %s\n", text);
}

dc1394error_t dc1394_log_register_handler(dc1394log_t type, void (*handler)(dc1394log_t, const char*, void*),
                                          void*)
{
    state().calls.push_back("dc1394_log_register_handler");
    // A null handler is how a program turns off a log level; only that case for warnings is
    // remembered, and registering another handler later does not clear it.
    if (type == DC1394_LOG_WARNING && !handler)
        state().warnings_silenced = true;
    return DC1394_SUCCESS;
}

dc1394error_t dc1394_video_get_supported_modes(dc1394camera_t*, dc1394video_modes_t* modes)
{
    if (fails("dc1394_video_get_supported_modes"))
        return DC1394_FAILURE;
    const std::vector<dc1394video_mode_t>& list = state().camera.modes;
    // The caller's array has a fixed size, so modes beyond DC1394_VIDEO_MODE_NUM are dropped.
    modes->num = uint32_t(std::min<size_t>(list.size(), DC1394_VIDEO_MODE_NUM));
    std::copy(list.begin(), list.begin() + modes->num, modes->modes);
    return DC1394_SUCCESS;
}

dc1394error_t dc1394_get_color_coding_from_video_mode(dc1394camera_t*, dc1394video_mode_t mode,
                                                      dc1394color_coding_t* coding)
{
    const ModeInfo* m = find_mode(mode);
    if (fails("dc1394_get_color_coding_from_video_mode") || !m)
        return DC1394_FAILURE;
    *coding = m->coding;
    return DC1394_SUCCESS;
}

dc1394error_t dc1394_get_image_size_from_video_mode(dc1394camera_t*, dc1394video_mode_t mode, uint32_t* width,
                                                    uint32_t* height)
{
    const ModeInfo* m = find_mode(mode);
    if (fails("dc1394_get_image_size_from_video_mode") || !m)
        return DC1394_FAILURE;
    *width = m->width;
    *height = m->height;
    return DC1394_SUCCESS;
}

dc1394error_t dc1394_video_get_supported_framerates(dc1394camera_t*, dc1394video_mode_t mode,
                                                    dc1394framerates_t* rates)
{
    if (fails("dc1394_video_get_supported_framerates"))
        return DC1394_FAILURE;
    std::vector<dc1394framerate_t> list;
    // A mode with an entry gets just the rates listed there, so an empty entry means no rates at
    // all; a mode without an entry gets the whole standard range.
    auto it = state().camera.rates.find(mode);
    if (it != state().camera.rates.end())
        list = it->second;
    else
        for (int r = DC1394_FRAMERATE_MIN; r <= DC1394_FRAMERATE_MAX; ++r)
            list.push_back(dc1394framerate_t(r));
    rates->num = uint32_t(std::min<size_t>(list.size(), DC1394_FRAMERATE_NUM));
    std::copy(list.begin(), list.begin() + rates->num, rates->framerates);
    return DC1394_SUCCESS;
}

// The step above the lowest rate is the power of two: DC1394_FRAMERATE_30 is four steps up, giving
// 1.875 * 16 = 30. A rate outside the enum's range fails and leaves value untouched.
dc1394error_t dc1394_framerate_as_float(dc1394framerate_t rate, float* value)
{
    state().calls.push_back("dc1394_framerate_as_float");
    if (rate < DC1394_FRAMERATE_MIN || rate > DC1394_FRAMERATE_MAX)
        return DC1394_FAILURE;
    // 1.875 frames per second, doubling with each step.
    *value = 1.875f * float(1 << (rate - DC1394_FRAMERATE_MIN));
    return DC1394_SUCCESS;
}

dc1394error_t dc1394_video_set_operation_mode(dc1394camera_t*, dc1394operation_mode_t mode)
{
    return setting("dc1394_video_set_operation_mode", state().operation_mode, mode);
}

// Speeds above 400 depend on an earlier dc1394_video_set_operation_mode call for 1394B. Without it
// the call is refused before it reaches setting, so it leaves no entry in calls and the old speed
// stays.
dc1394error_t dc1394_video_set_iso_speed(dc1394camera_t*, dc1394speed_t speed)
{
    // Which speed failed matters: "dc1394_video_set_iso_speed 800" or "... 400".
    const std::string name = std::string("dc1394_video_set_iso_speed ") +
                             (speed == DC1394_ISO_SPEED_800 ? "800" : speed == DC1394_ISO_SPEED_400 ? "400" : "other");
    // Above 400 Mbit/s only in 1394B mode.
    if (speed > DC1394_ISO_SPEED_400 && state().operation_mode != DC1394_OPERATION_MODE_1394B)
        return DC1394_FAILURE;
    return setting(name.c_str(), state().iso_speed, speed);
}

// Takes the mode without looking it up; a mode missing from the table is refused later, by
// dc1394_capture_setup.
dc1394error_t dc1394_video_set_mode(dc1394camera_t*, dc1394video_mode_t mode)
{
    return setting("dc1394_video_set_mode", state().mode, mode);
}

// The rate is only stored; dc1394_capture_dequeue delivers at once, whatever the rate.
dc1394error_t dc1394_video_set_framerate(dc1394camera_t*, dc1394framerate_t rate)
{
    return setting("dc1394_video_set_framerate", state().framerate, rate);
}

dc1394error_t dc1394_feature_get_all(dc1394camera_t*, dc1394featureset_t* features)
{
    if (fails("dc1394_feature_get_all"))
        return DC1394_FAILURE;
    *features = dc1394featureset_t();
    return DC1394_SUCCESS;
}

dc1394error_t dc1394_feature_print_all(dc1394featureset_t*, FILE* out)
{
    state().calls.push_back("dc1394_feature_print_all");
    std::fputs("(the stand-in camera's features)\n", out);
    return DC1394_SUCCESS;
}

dc1394error_t dc1394_capture_setup(dc1394camera_t*, uint32_t buffers, uint32_t flags)
{
    if (fails("dc1394_capture_setup"))
        return DC1394_FAILURE;
    // The frame size comes from the mode last set, so dc1394_video_set_mode has to come before
    // this call.
    const ModeInfo* m = find_mode(dc1394video_mode_t(state().mode));
    if (!m || buffers == 0)
        return DC1394_FAILURE;
    state().buffers = buffers;
    state().flags = flags;
    Ring& r = ring();
    r.frames.assign(buffers, dc1394video_frame_t());
    // Three bytes a pixel whatever the colour coding: 640 x 480 gives 921600 bytes, with a stride
    // of 1920. The bytes start as zero and stay so if the test supplies no frames.
    r.bytes.assign(buffers, std::vector<unsigned char>(size_t(m->width) * m->height * 3));
    r.held.assign(buffers, false);
    for (uint32_t i = 0; i < buffers; ++i) {
        dc1394video_frame_t& f = r.frames[i];
        // Points into the ring's own storage, which stays put until the next set-up, stop or
        // reset.
        f.image = r.bytes[i].data();
        f.size[0] = m->width;
        f.size[1] = m->height;
        f.color_coding = m->coding;
        f.video_mode = m->mode;
        f.image_bytes = uint32_t(r.bytes[i].size());
        f.total_bytes = f.image_bytes;
        f.stride = m->width * 3;
        f.id = i;
    }
    return DC1394_SUCCESS;
}

dc1394error_t dc1394_capture_stop(dc1394camera_t*)
{
    // A stop made to fail leaves the capture running, with its buffers and held frames as they
    // were.
    if (fails("dc1394_capture_stop"))
        return DC1394_FAILURE;
    if (!state().buffers)
        return DC1394_FAILURE; // not capturing
    state().buffers = 0;
    state().held = 0;
    // Frees the frame memory, so frames still held by the caller become invalid here.
    ring() = Ring();
    return DC1394_SUCCESS;
}

dc1394error_t dc1394_capture_dequeue(dc1394camera_t*, dc1394capture_policy_t policy, dc1394video_frame_t** frame)
{
    if (fails("dc1394_capture_dequeue"))
        return DC1394_FAILURE;
    Ring& r = ring();
    if (!state().buffers || !state().transmitting) {
        state().faults.push_back("dequeue without capture or transmission");
        return DC1394_FAILURE;
    }
    // Picks the lowest free buffer, whatever order the buffers were handed back in.
    auto free_buffer = std::find(r.held.begin(), r.held.end(), false);
    if (free_buffer == r.held.end()) {
        // A waiting caller that holds all the buffers could never be served, so this counts as
        // misuse; under the polling policy it is a plain failure.
        if (policy == DC1394_CAPTURE_POLICY_WAIT)
            state().faults.push_back("dequeue with every buffer held");
        return DC1394_FAILURE;
    }
    const size_t i = size_t(free_buffer - r.held.begin());
    const std::vector<std::vector<unsigned char>>& frames = state().camera.frames;
    if (!frames.empty()) {
        // Goes round the test's frames: two frames come as 0, 1, 0, 1. The counter carries on
        // through a stop and a new set-up, and a failed dequeue does not advance it.
        const std::vector<unsigned char>& f = frames[state().next_frame++ % frames.size()];
        // Copies no more than the buffer holds; after a shorter frame the rest of the buffer keeps
        // its earlier bytes.
        std::copy(f.begin(), f.begin() + std::min(f.size(), r.bytes[i].size()), r.bytes[i].begin());
    }
    r.held[i] = true;
    ++state().held;
    *frame = &r.frames[i];
    return DC1394_SUCCESS;
}

// Finds the buffer by the address that dequeue gave out, so a copy of the frame struct is not
// accepted. Handing the same frame back twice is a fault, and a call made to fail leaves the
// buffer held.
dc1394error_t dc1394_capture_enqueue(dc1394camera_t*, dc1394video_frame_t* frame)
{
    if (fails("dc1394_capture_enqueue"))
        return DC1394_FAILURE;
    Ring& r = ring();
    for (size_t i = 0; i < r.frames.size(); ++i)
        if (&r.frames[i] == frame && r.held[i]) {
            r.held[i] = false;
            --state().held;
            return DC1394_SUCCESS;
        }
    state().faults.push_back("a frame handed back that was not held");
    return DC1394_FAILURE;
}

dc1394error_t dc1394_video_set_transmission(dc1394camera_t*, dc1394switch_t on)
{
    // On and off are logged under different names, so a test can make one fail and let the other
    // through.
    if (fails(on == DC1394_ON ? "dc1394_video_set_transmission on" : "dc1394_video_set_transmission off"))
        return DC1394_FAILURE;
    state().transmitting = on == DC1394_ON;
    return DC1394_SUCCESS;
}
