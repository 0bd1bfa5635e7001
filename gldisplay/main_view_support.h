#ifndef GLDISPLAY_MAIN_VIEW_SUPPORT_H
#define GLDISPLAY_MAIN_VIEW_SUPPORT_H

// What the two main widgets do alike around the keypoint tracker: the
// track-store clean-up after each frame, processing times per number of
// keypoints and their table, the frame rate in the window title, the
// keypoint nearest to a click and its track printed, the threshold keys and
// the help window.

#include "morvane/kpttracker.h"

#include <QElapsedTimer>

#include <map>
#include <utility>

class QWidget;

// The frames the store keeps at most.
const int max_stored_frames = 512;

// Removes the tracks that ended two frames ago with their keypoints (and the
// frames left without keypoints); then, unless keep_old_frames, the frame
// max_stored_frames places behind the newest.
void trim_track_store(kpt_tracker* tracker, bool keep_old_frames = false);

// Per bucket of 20 keypoints: the mean processing time in ms and the number of frames.
typedef std::map<unsigned, std::pair<double, unsigned>> fps_table;
void add_fps_stat(fps_table& stats, float ms, unsigned nb_keypoints);
// "FPS vs number of features:" and one line per bucket, on standard output.
void print_fps_stats(const fps_table& stats);

// After more than 500 ms with frames counted, sets the title of w to format
// (one %f conversion) with the frame rate since the last refresh and starts
// counting again.
void refresh_fps_title(QWidget* w, QElapsedTimer& clock, int& frames, const char* format);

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

// threshold += delta (in double precision), then "T=" and the new value.
void step_threshold(float& threshold, double delta);

// The help window, made on the first call as a child dialog of parent that
// does not block it; shown, raised and activated on every call.
void show_help_window(QWidget*& box, QWidget* parent, const char* text);

#endif
