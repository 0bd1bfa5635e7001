/*
 * Holds what a viewer program does apart from its window: it owns the video source, steps through
 * it, and acts on the newest tracked frame by selecting keypoints, printing tracks or adding
 * objects. step times the work and leaves it to the derived class's fetch_and_process, which can
 * use the fetch, grey and colour helpers below. The tracker also comes from the derived class
 * through keypoint_tracker and may still be null, so actions on a frame start from newest_frame
 * and do nothing without one.
 */
#include "appcore/viewer_core.h"

#include "appcore/object_add.h"
#include "appcore/startup_checks.h"
#include "appcore/track_store.h"
#include "morvane/timer.h"
#include "videosource/videosource.h"
#include "videosource/videosource_startup.h"

#include <opencv2/imgproc.hpp>

#include <iostream>

viewer_core::viewer_core(VideoSource* source)
    : video_source(source), nb_levels(10), rgb_frames(false),
      database(id_cluster_collection::query_flags(id_cluster_collection::QUERY_NORMALIZE |
                                                  id_cluster_collection::QUERY_IDF)),
      record_frames(false), tree_file(nullptr), clusters_file("clusters.bin"),
      descriptor_file_name("descriptors.dat"), database_file("visual.db"), threshold(0.06f), selected(nullptr),
      first_frame_held(false)
{
    // Without a source frame_image stays empty, which step takes as having nothing to do.
    if (!video_source)
        return;
    const VideoSourceFormat format = announceVideoSource(video_source);
    nb_levels = format.levels;
    rgb_frames = video_source->deliversRgb();
    frame_image.create(format.height, format.width, CV_8UC3);
    frame_image.setTo(cv::Scalar::all(0));
    // A source that plays from construction (a movie, a camera) gives this
    // fetch a frame of its stream, which the first step processes; a stopped
    // one gives the same frame again once started.
    const bool playing = video_source->isPlaying();
    // getFrame stands first so that a stopped source is asked for its picture too; playing only
    // decides whether that picture is held for the first step.
    first_frame_held = video_source->getFrame(frame_image) && playing;
    video_source->start();
}

viewer_core::~viewer_core()
{
    delete video_source;
}

pyr_frame* viewer_core::newest_frame() const
{
    kpt_tracker* t = keypoint_tracker();
    return t ? static_cast<pyr_frame*>(t->get_nth_frame(0)) : nullptr;
}

frame_step viewer_core::step()
{
    frame_step s;
    if (frame_image.empty())
        return s;
    TaskTimer::pushTask("main loop");
    int w = 0, h = 0;
    video_source->getSize(w, h);
    // The id is read before the fetch, so that fetch_frame can see the source jump back.
    fetch_and_process(video_source->getId(), s);
    TaskTimer::popTask();
    return s;
}

void viewer_core::summary()
{
    TaskTimer::printStats();
    print_fps_stats(fps_stats);
    std::cout << std::endl;
}

void viewer_core::update_fps_stat(float ms, unsigned nb_keypoints)
{
    add_fps_stat(fps_stats, ms, nb_keypoints);
}

bool viewer_core::select_keypoint(float u, float v)
{
    pyr_frame* f0 = newest_frame();
    if (!f0)
        return false;
    tkeypoint* best = nearest_keypoint(f0, u, v);
    if (!best)
        return false;
    selected = best;
    show_track(static_cast<pyr_keypoint*>(best));
    return true;
}

void viewer_core::show_track(pyr_keypoint* kp)
{
    print_track(kp, keypoint_tracker());
}

// Moves from the selected keypoint along the next links to the newest of its track. The selection
// points into the store, where ended tracks get removed, so it is dropped once the track misses
// the newest frame. That last keypoint is still returned this once; later calls give null and
// leave *in_newest unwritten.
tkeypoint* viewer_core::follow_selection(bool* in_newest)
{
    if (!selected)
        return nullptr;
    tkeypoint* newest = selected;
    while (newest->matches.next)
        newest = newest->matches.next;
    *in_newest = newest->frame == newest_frame();
    if (!*in_newest)
        selected = nullptr;
    return newest;
}

void viewer_core::show_tracks()
{
    if (pyr_frame* f0 = newest_frame())
        print_long_tracks(f0);
}

void viewer_core::step_threshold(double delta)
{
    threshold = float(double(threshold) + delta);
    std::cout << "T=" << threshold << std::endl;
}

void viewer_core::toggle_video()
{
    if (!video_source)
        return;
    if (video_source->isPlaying())
        video_source->stop();
    else
        video_source->start();
}

viewer_core::add_result viewer_core::add_current_frame_to_db(const char* name, int flags)
{
    pyr_frame* f0 = newest_frame();
    // A frame here implies a tracker, which is why keypoint_tracker() is dereferenced below
    // without a test.
    if (!f0 || !may_add(f0))
        return NOT_TRIED;
    if (!add_view_as_object(database, *keypoint_tracker(), f0, name, flags, database_file, tree_source(), add_views))
        return NOT_ADDED;
    after_add(f0);
    if (on_object_added)
        on_object_added();
    return ADDED;
}

const char* viewer_core::tree_source() const
{
    // The leading :: picks the free function; without it the name would find this member, which
    // takes no arguments.
    return ::tree_source(tree_file, database_file);
}

// getFrame runs first, so getId then gives the new frame's id. From 41 to 42 goes on, and so does
// a repeated 41; a source that starts over at 0 counts as ended.
bool viewer_core::fetch_frame(int id_before)
{
    // A failed fetch is the end of a movie file: the capture delivers nothing
    // more, and going on would analyse the same buffers forever.
    return video_source->getFrame(frame_image) && video_source->getId() >= id_before;
}

// The grey picture gets its own buffer, so it can be moved into the tracker while frame_image is
// filled again. The channel order matters, since red and blue weigh differently in grey.
cv::Mat viewer_core::grey_frame() const
{
    cv::Mat grey;
    cv::cvtColor(frame_image, grey, rgb_frames ? cv::COLOR_RGB2GRAY : cv::COLOR_BGR2GRAY);
    return grey;
}

// The step keeps a pointer to colour, not a copy, so the image must outlive the use of s.
void viewer_core::show_colour(frame_step& s, const cv::Mat& colour) const
{
    s.image = &colour;
    s.image_rgb = rgb_frames;
}
