#ifndef APPCORE_OBJECT_TRACKER_CORE_H
#define APPCORE_OBJECT_TRACKER_CORE_H

// The object tracker program without its window. Each step fetches a frame
// into one of two colour buffers, hands its grey picture to the object
// tracker's pipelined call, trims the track store and times the call per
// number of keypoints; the frame that comes back is the one fetched a step
// before, whose colour buffer is kept beside it. At the end of the source
// the frame still in the call comes out. It learns into the objects it
// follows, adds the current view as a planar object with the keypoints of
// views rendered of it, and removes the objects in view.

#include "appcore/viewer_core.h"
#include "morvane/vobj_tracker.h"

#include <cstdint>

class object_tracker_core : public viewer_core {
public:
    explicit object_tracker_core(VideoSource* source);
    ~object_tracker_core() override;

    // "Loading object db...", the tree and the clusters from the files or
    // the database, then "Ready. Press F1 for help."
    void createTracker() override;

    // The newest frame of the track store, or null.
    vobj_frame* newest_frame() const;
    // Every object found in the newest frame deleted from the database.
    void remove_visible_objects();
    // Incremental learning on or off.
    void toggle_learning();

    // The frame fetched a step before: the one the pipelined call returns,
    // shown in colour. Swapped with frame_image, never copied.
    cv::Mat previous_image;
    vobj_tracker* tracker;
    // Record the rendered view each step, switched by the r key (the other
    // switch is record_frames); one recording either way.
    bool key_record_frames;
    // Incremental learning; "-l" clears it. Copied into the tracker when it is made.
    bool learning;
    // The frames given to the tracker.
    uint64_t frames_given = 0;

protected:
    kpt_tracker* keypoint_tracker() const override { return tracker; }
    void fetch_and_process(int id_before, frame_step& s) override;

private:
    // The grey image through the pipelined call (an empty one takes out the
    // frame held back), with the store's clean-up and the timing.
    void process(cv::Mat grey, frame_step& s);
};

#endif
