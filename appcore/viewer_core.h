#ifndef APPCORE_VIEWER_CORE_H
#define APPCORE_VIEWER_CORE_H

// What both graphical programs run, without a window: the video source and
// its colour buffer, the keypoint tracker with its store, the object
// database and the files they come from, the frame statistics, the keypoint
// selected with the mouse and the workflow that adds the current view as an
// object. A program's core (object_tracker_core, demo_viewer_core) steps one
// frame at a time; its widget draws what a step leaves and turns keys and
// clicks into calls.

#include "appcore/frame_stats.h"
#include "morvane/kpttracker.h"
#include "morvane/object_views.h"
#include "morvane/visual_database.h"

#include <opencv2/core.hpp>

#include <functional>
#include <vector>

class VideoSource;

// What one step leaves for the view.
struct frame_step {
    // A frame was fetched from the source (the window title's rate counts it).
    bool fetched = false;
    // The source's stream ended: the summary is due and the window closes.
    bool ended = false;
    // A frame came back from the tracker, processed.
    bool processed = false;
    // That frame while it is still the newest of the store (its keypoints,
    // tracks and, for the object tracker, instances), else null.
    pyr_frame* frame = nullptr;
    // The picture to show from now on (a colour buffer of the core, or the
    // grey level 0 of frame); null: the one shown stays.
    const cv::Mat* image = nullptr;
    // image is a colour buffer in RGB order (the IEEE 1394 camera's).
    bool image_rgb = false;
    // The processing time of the frame that came back: the tracker call and
    // the store's clean-up, in ms.
    float ms = 0;
    // The rendered view is to be recorded as a frame.
    bool record = false;
};

class viewer_core {
public:
    // Frame 0 as a new object. NOT_TRIED: no frame, or the program's rule
    // for adding refused it (nothing printed); NOT_ADDED: the object could
    // not be stored (said why).
    enum add_result { NOT_TRIED, NOT_ADDED, ADDED };

    // Owns the source. With one: "Video source: WxH, working with n
    // levels.", the colour buffer of its frame size, a first frame fetched
    // and the source started. A null source leaves a core whose steps do nothing.
    explicit viewer_core(VideoSource* source);
    virtual ~viewer_core();
    viewer_core(const viewer_core&) = delete;
    viewer_core& operator=(const viewer_core&) = delete;

    // On the first step: the database, the tracker, its tree and clusters,
    // with their messages; nothing once the tracker exists or without a source.
    virtual void createTracker() = 0;
    // One frame: fetched, handed to the tracker, the store cleaned up and the
    // time counted, with what the program does with the frame that came back.
    frame_step step();
    // "FPS vs number of features:", a line per bucket of 20 keypoints and an empty line.
    virtual void summary();

    // Whether the tracker exists (keys and clicks wait for it).
    bool has_tracker() const { return keypoint_tracker() != nullptr; }
    // The newest frame of the track store, or null.
    pyr_frame* newest_frame() const;

    // One processing time for a frame of nb_keypoints keypoints.
    void update_fps_stat(float ms, unsigned nb_keypoints);

    // The keypoint of the newest frame nearest to (u, v) of the frame's
    // level 0 becomes the selection, and its track is printed; false when
    // there is none near.
    bool select_keypoint(float u, float v);
    void show_track(pyr_keypoint* kp);
    // The newest keypoint of the selection's track, null without a
    // selection; when the track no longer reaches the newest frame it is
    // still given this once (*in_newest false) and the selection is cleared.
    tkeypoint* follow_selection(bool* in_newest);
    // The long tracks through the newest frame on standard output.
    void show_tracks();

    // threshold += delta (in double precision), then "T=" and the new value.
    void step_threshold(double delta);
    // The source stopped when it plays, else started; the steps go on.
    void toggle_video();

    // Frame 0 as a new object named name, verified as flags says, in one
    // transaction; the keys, the scripts and automatic indexing all add here.
    add_result add_current_frame_to_db(const char* name, int flags);

    VideoSource* video_source;
    int nb_levels;
    // The buffer the source fills.
    cv::Mat frame_image;
    // The source delivers RGB (the IEEE 1394 camera), not BGR.
    bool rgb_frames;
    visual_database database;
    // Record the rendered view each step: "-r" (objtracker) and Shift+m.
    bool record_frames;
    // The files of "-t" (the tree; from the database without it), "-c" (the
    // clusters, read with the tree), "-d" (the descriptor file the demo
    // viewer records into) and "-v" (the object database).
    const char* tree_file;
    const char* clusters_file;
    const char* descriptor_file_name;
    const char* database_file;
    // The least correspondence result that counts as recognised ("T=").
    float threshold;
    tkeypoint* selected;
    fps_table fps_stats;
    // Called after an object was added, by a key, a script or automatic
    // indexing: the view shows its badge.
    std::function<void()> on_object_added;

protected:
    virtual kpt_tracker* keypoint_tracker() const = 0;
    // The program's step, given the source's frame number before the fetch.
    virtual void fetch_and_process(int id_before, frame_step& s) = 0;
    // Whether the program adds frame 0 now (the demo viewer's automatic
    // indexing may refuse it, after its own lines).
    virtual bool may_add(pyr_frame*) { return true; }
    // What the program does after an object was added of frame 0.
    virtual void after_add(pyr_frame*) {}

    // Where the tree comes from, as messages name it: the tree file, or the database.
    const char* tree_source() const;
    // Fills frame_image from the source; false at the end of its stream (a
    // failed fetch, the end of a movie file, or a frame number lower than
    // id_before, a sequence that starts again).
    bool fetch_frame(int id_before);
    // The grey picture of frame_image for the tracker.
    cv::Mat grey_frame() const;
    // The frame a fetch shows: the colour buffer, in the source's order.
    void show_colour(frame_step& s, const cv::Mat& colour) const;

    // The constructor's fetch took a frame of the stream, still to be processed.
    bool first_frame_held;
    // The views rendered of a view that becomes an object, whose keypoints
    // are stored with it (objtracker's adds).
    std::vector<object_view> add_views;
};

#endif
