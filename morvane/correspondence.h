#ifndef MORVANE_CORRESPONDENCE_H
#define MORVANE_CORRESPONDENCE_H

// A stored keypoint of an object paired with a keypoint of a frame: what the
// geometric checks count, without the object, the frame or the tracker.

class db_keypoint;
class pyr_keypoint;

// A stored keypoint paired with a frame keypoint; owns neither.
struct correspondence {
    db_keypoint* obj_kpt;
    pyr_keypoint* frame_kpt;
    float score;
    correspondence(db_keypoint* obj_kpt, pyr_keypoint* frame_kpt, float score)
        : obj_kpt(obj_kpt), frame_kpt(frame_kpt), score(score)
    {
    }
};

#endif
