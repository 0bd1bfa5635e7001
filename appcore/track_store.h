#ifndef APPCORE_TRACK_STORE_H
#define APPCORE_TRACK_STORE_H

// What the two programs do alike with the keypoint tracker's store: the
// clean-up after each frame, the keypoint nearest to a click, and a track
// and the long tracks printed.

#include "morvane/kpttracker.h"

// The frames the store keeps at most.
const int max_stored_frames = 512;

// Removes the tracks that ended two frames ago with their keypoints (and the
// frames left without keypoints); then, unless keep_old_frames, the frame
// max_stored_frames places behind the newest.
void trim_track_store(kpt_tracker* tracker, bool keep_old_frames = false);

// The keypoint of f nearest to (u, v) among those in the buckets around the
// square of side 10 centred there, the first in grid order among equals; null
// when those buckets hold none.
tkeypoint* nearest_keypoint(tframe* f, float u, float v);

// The track of kp on standard output: its length, the visual word, cluster id
// and score of each keypoint back to the oldest, the histogram of words, the
// best id cluster of the track's query and the histogram of cluster ids.
void print_track(pyr_keypoint* kp, const kpt_tracker* tracker);

// The long tracks through frame f on standard output: per track of at least
// 10 keypoints the count of each visual word, then the totals.
void print_long_tracks(tframe* f);

#endif
