/*
 * Opens the first IEEE 1394 camera, sets it to an RGB8 mode and copies its frames into the
 * caller's matrix. initialize goes through a fixed order: context, camera, mode with rate and bus
 * speed, capture ring, transmission. When a step before transmission fails, it undoes the earlier
 * ones, leaves camera and context null and puts the reason in why_not. getFrame holds at most one
 * buffer of the ring and reads it in place, which is why a stopped camera can still deliver its
 * last frame.
 */
#include "videosource/dc1394vs.h"

#include "videosource/iniparser.h"

#include "morvane/massert.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <iostream>
#include <vector>

// Values outside the list reach the last return, such as the 0 that print_mode starts with.
const char* color_coding_name(dc1394color_coding_t coding)
{
    switch (coding) {
    case DC1394_COLOR_CODING_MONO8: return "mono8";
    case DC1394_COLOR_CODING_YUV411: return "yuv411";
    case DC1394_COLOR_CODING_YUV422: return "yuv422";
    case DC1394_COLOR_CODING_YUV444: return "yuv444";
    case DC1394_COLOR_CODING_RGB8: return "rgb8";
    case DC1394_COLOR_CODING_MONO16: return "mono16";
    case DC1394_COLOR_CODING_RGB16: return "rgb16";
    case DC1394_COLOR_CODING_MONO16S: return "mono16s";
    case DC1394_COLOR_CODING_RGB16S: return "rgb16s";
    case DC1394_COLOR_CODING_RAW8: return "raw8";
    case DC1394_COLOR_CODING_RAW16: return "raw16";
    }
    return "unknown color coding";
}

// The results of the queries are not checked; the preset zeros are printed when a query leaves its
// output alone. The stream is returned so that callers can write in front of the mode and go on
// behind it in one expression.
std::ostream& print_mode(std::ostream& out, dc1394camera_t* camera, dc1394video_mode_t mode)
{
    uint32_t w = 0, h = 0;
    dc1394color_coding_t coding = dc1394color_coding_t(0);
    dc1394_get_image_size_from_video_mode(camera, mode, &w, &h);
    dc1394_get_color_coding_from_video_mode(camera, mode, &coding);
    return out << w << "x" << h << " " << color_coding_name(coding);
}

// The camera is freed last because the two calls before it still need it, and the caller must then
// drop its pointer. Results are ignored, so this also serves when capture was never set up, as
// after a failed init_video_mode.
void cleanup_and_exit(dc1394camera_t* camera)
{
    dc1394_video_set_transmission(camera, DC1394_OFF);
    dc1394_capture_stop(camera);
    dc1394_camera_free(camera);
}

// No hardware is touched here. Until initialize runs, start returns at once, getFrame has no frame
// to give and the size is 0x0.
DC1394::DC1394(const Params& params)
    : playing(false), params(params), context(0), camera(0), frame(0), width(0), height(0)
{
}

DC1394::~DC1394()
{
    stop();
    // release frees the context as well, so the context is freed by itself only when there is no
    // camera.
    if (camera)
        release();
    else if (context)
        dc1394_free(context);
}

// The camera goes before the context it was opened from. Both pointers are cleared so that the
// destructor, which runs after a failed initialize too, frees nothing twice.
void DC1394::release()
{
    cleanup_and_exit(camera);
    camera = 0;
    dc1394_free(context);
    context = 0;
}

bool DC1394::initialize()
{
    context = dc1394_new();
    if (!context) {
        why_not = "libdc1394 can't start (no IEEE 1394 bus here?)";
        return false;
    }
    dc1394camera_list_t* list = 0;
    if (dc1394_camera_enumerate(context, &list) != DC1394_SUCCESS || !list || list->num == 0) {
        why_not = "no camera found";
        // Enumeration can succeed with an empty list, which is allocated all the same.
        if (list)
            dc1394_camera_free_list(list);
        dc1394_free(context);
        context = 0;
        return false;
    }
    // The guid is passed by value, so the list can be freed right after this call, whether or not
    // the camera opened.
    camera = dc1394_camera_new(context, list->ids[0].guid);
    dc1394_camera_free_list(list);
    if (!camera) {
        why_not = "the first camera can't be opened";
        dc1394_log_error("Failed to initialize camera");
        dc1394_free(context);
        context = 0;
        return false;
    }
    // The mode has to be set before capture is set up, because the ring's buffers are sized for
    // the mode in force.
    if (!init_video_mode()) {
        why_not = "no video mode, frame rate or bus speed it accepts (said above)";
        release();
        return false;
    }
    // Of the four buffers getFrame holds one at most, which leaves three for the camera to fill
    // meanwhile.
    if (dc1394_capture_setup(camera, 4, DC1394_CAPTURE_FLAGS_DEFAULT) != DC1394_SUCCESS) {
        why_not = "capture can't be set up";
        std::cerr << "Could not setup camera-\nmake sure that the video mode and framerate are\n"
                     "supported by your camera\n"
                  << std::endl;
        release();
        return false;
    }
    // start returns early while playing is true. Its failure does not fail initialize: the source
    // then counts as opened but not playing, and start can be called again.
    playing = false;
    start();
    return true;
}

// The first half only asks the camera and settles on a mode and a rate; the second writes the
// settings. The rate is looked up for the chosen mode and set after it, since each mode has its
// own list of rates. On false the camera may be partly set, and initialize releases it.
bool DC1394::init_video_mode()
{
    dc1394video_modes_t modes;
    if (dc1394_video_get_supported_modes(camera, &modes) != DC1394_SUCCESS) {
        std::cerr << "Could not get modelist\n";
        return false;
    }
    if (params.debug)
        std::cout << "DC1394: possible video modes:" << std::endl;
    std::vector<dc1394video_mode_t> candidates;
    for (uint32_t i = 0; i < modes.num && i < DC1394_VIDEO_MODE_NUM; ++i) {
        const dc1394video_mode_t mode = modes.modes[i];
        // Format_7 modes have no fixed size.
        if (mode > DC1394_VIDEO_MODE_EXIF)
            continue;
        dc1394color_coding_t coding;
        if (dc1394_get_color_coding_from_video_mode(camera, mode, &coding) != DC1394_SUCCESS) {
            std::cerr << "Error in get_color_coding_from_video_mode\n";
            return false;
        }
        // Only RGB8 is kept, because getFrame reads the buffer as three bytes a pixel.
        if (coding == DC1394_COLOR_CODING_RGB8)
            candidates.push_back(mode);
        if (params.debug)
            print_mode(std::cout << "\t", camera, mode) << "\n";
    }
    if (candidates.empty()) {
        std::cerr << "No RGB video mode found for camera!\n";
        return false;
    }

    // Stays false when no width was asked for or no candidate fits; both cases end with the
    // largest mode.
    bool taken = false;
    dc1394video_mode_t mode = candidates[0];
    if (params.width > 0) {
        for (dc1394video_mode_t m : candidates) {
            uint32_t w = 0, h = 0;
            if (dc1394_get_image_size_from_video_mode(camera, m, &w, &h) != DC1394_SUCCESS)
                continue;
            // Width 640 with height -1 takes the first candidate 640 wide, whatever its height.
            // Height 0 is a wish that no mode meets. Both sides are compared as signed numbers,
            // since w and h are unsigned.
            if (int64_t(w) == params.width && (params.height < 0 || int64_t(h) == params.height)) {
                mode = m;
                taken = true;
                break;
            }
        }
        if (!taken)
            std::cerr << "Video mode " << params.width << "x" << params.height << " not found!\n";
    }
    // For the RGB8 modes of the standard formats the highest value is the largest size.
    if (!taken)
        mode = *std::max_element(candidates.begin(), candidates.end());
    uint32_t w = 0, h = 0;
    dc1394_get_image_size_from_video_mode(camera, mode, &w, &h);
    width = w;
    height = h;

    dc1394framerates_t rates;
    if (dc1394_video_get_supported_framerates(camera, mode, &rates) != DC1394_SUCCESS || rates.num == 0) {
        std::cerr << "Could not query supported framerates" << std::endl;
        return false;
    }
    // Keeps the loops within the fixed array, whatever count is reported.
    const uint32_t nb_rates = std::min<uint32_t>(rates.num, DC1394_FRAMERATE_NUM);
    // A rate that can't be converted stays 0 and is then never chosen as the highest.
    std::vector<float> values(nb_rates, 0.0f);
    for (uint32_t i = 0; i < nb_rates; ++i)
        dc1394_framerate_as_float(rates.framerates[i], &values[i]);
    if (params.debug) {
        print_mode(std::cout << "Possible framerates for video mode ", camera, mode) << ": ";
        for (uint32_t i = 0; i < nb_rates; ++i)
            std::cout << (i ? ", " : "") << values[i];
        std::cout << std::endl;
    }
    // The first rate within 1 fps of the wish is taken, so the whole numbers of the parameter can
    // reach fractional rates: 4 selects 3.75 and 7 selects 7.5.
    int chosen = -1;
    if (params.framerate > 0)
        for (uint32_t i = 0; i < nb_rates && chosen < 0; ++i)
            if (std::fabs(double(values[i]) - params.framerate) <= 1.0)
                chosen = int(i);
    if (chosen < 0) {
        // Reached without a wish, or when no rate came close to it.
        float best = 0;
        for (uint32_t i = 0; i < nb_rates; ++i)
            if (values[i] > best) {
                best = values[i];
                chosen = int(i);
            }
    }
    // No value was above 0, so the first rate offered is taken.
    if (chosen < 0)
        chosen = 0;
    const dc1394framerate_t rate = rates.framerates[chosen];

    bool bus800 = false;
    // The 1394B operation mode must be accepted before the speed of 800 is tried, as older buses
    // end at 400. If either call fails, 400 is tried, and only its failure gives up. Any other
    // wish, such as 200, goes straight to 400.
    if (params.bus_speed < 0 || params.bus_speed == 800)
        bus800 = dc1394_video_set_operation_mode(camera, DC1394_OPERATION_MODE_1394B) == DC1394_SUCCESS &&
                 dc1394_video_set_iso_speed(camera, DC1394_ISO_SPEED_800) == DC1394_SUCCESS;
    if (!bus800 && dc1394_video_set_iso_speed(camera, DC1394_ISO_SPEED_400) != DC1394_SUCCESS) {
        std::cerr << "Could not set ISO speed." << std::endl;
        return false;
    }
    if (dc1394_video_set_mode(camera, mode) != DC1394_SUCCESS) {
        std::cerr << "Could not set video mode" << std::endl;
        return false;
    }
    if (dc1394_video_set_framerate(camera, rate) != DC1394_SUCCESS) {
        std::cerr << "Could not set frame-rate" << std::endl;
        return false;
    }
    print_mode(std::cout << "DC1394: Video mode: ", camera, mode)
        << " at " << values[chosen] << " fps." << " bus speed: " << (bus800 ? 800 : 400) << " Mbps.\n";

    // A null handler turns the library's own warnings off from here on.
    dc1394_log_register_handler(DC1394_LOG_WARNING, 0, 0);
    dc1394featureset_t features;
    if (dc1394_feature_get_all(camera, &features) == DC1394_SUCCESS && params.debug)
        dc1394_feature_print_all(&features, stdout);
    return true;
}

void DC1394::getSize(int& w, int& h)
{
    w = int(width);
    h = int(height);
}

void DC1394::start()
{
    // Also makes a repeated call harmless to the running transmission.
    if (playing || !camera)
        return;
    // Playing only once the camera transmits: a fetch would otherwise wait for
    // a frame that never comes.
    if (dc1394_video_set_transmission(camera, DC1394_ON) != DC1394_SUCCESS) {
        std::cerr << "unable to start camera iso transmission\n";
        return;
    }
    playing = true;
}

// The held frame is not handed back, so getFrame goes on delivering it while stopped.
void DC1394::stop()
{
    if (!playing)
        return;
    dc1394_video_set_transmission(camera, DC1394_OFF);
    playing = false;
}

bool DC1394::getFrame(cv::Mat& dst)
{
    // dst must come allocated, because its size and type select the conversion.
    MORVANE_ASSERT(!dst.empty());
    if (playing) {
        // Handed back to the ring whatever comes next: a failed dequeue leaves
        // no frame held, never one the camera may be filling.
        if (frame)
            dc1394_capture_enqueue(camera, frame);
        frame = 0;
        dc1394video_frame_t* next = 0;
        if (dc1394_capture_dequeue(camera, DC1394_CAPTURE_POLICY_WAIT, &next) != DC1394_SUCCESS || !next)
            return false;
        frame = next;
    } else if (!frame) {
        // Stopped before any frame was dequeued, so there is nothing to repeat.
        return false;
    }
    // The camera's RGB bytes, not reordered.
    const cv::Mat view(int(height), int(width), CV_8UC3, frame->image);
    // view only borrows the ring's buffer, so the pixels have to be copied or converted into dst
    // before the next fetch hands that buffer back.
    const bool same_size = dst.cols == view.cols && dst.rows == view.rows;
    if (dst.type() == CV_8UC3) {
        if (same_size)
            view.copyTo(dst);
        else
            cv::resize(view, dst, dst.size(), 0, 0, cv::INTER_LINEAR);
        return true;
    }
    if (dst.type() == CV_8UC1 && same_size) {
        // The conversion has to name the RGB order; with the BGR one, red and blue would swap
        // their weights of 0.299 and 0.114.
        cv::cvtColor(view, dst, cv::COLOR_RGB2GRAY);
        return true;
    }
    // Reached by a grey destination of another size and by types such as CV_8UC4. dst is left as
    // it was, and the frame stays held.
    std::cout << "DC1394: image format conversion not implemented !\n"
              << "Trying " << dst.cols << "x" << dst.rows << "x" << dst.channels() << " against " << width << "x"
              << height << "x3" << std::endl;
    return false;
}

// The section gets the addresses of this factory's fields, so the factory must stay in place as
// long as the section may write to them. The full int range is let through because init_video_mode
// itself sorts out values that express no wish.
void DC1394Factory::registerParameters(ParamSection* section)
{
    addUseParam(section, "useDC1394", true);
    section->addBoolParam("dc1394.debug", &params.debug, false);
    section->addBoolParam("dc1394.gray", &params.gray, false);
    section->addIntParam("dc1394.width", &params.width, -1, INT_MIN, INT_MAX);
    section->addIntParam("dc1394.height", &params.height, -1, INT_MIN, INT_MAX);
    section->addIntParam("dc1394.framerate", &params.framerate, -1, INT_MIN, INT_MAX);
    section->addIntParam("dc1394.bus_speed", &params.bus_speed, -1, INT_MIN, INT_MAX);
}

// The source copies params as they stand now; later changes in the factory do not reach it.
VideoSource* DC1394Factory::make()
{
    return new DC1394(params);
}
