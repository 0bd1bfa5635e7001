#ifndef GLDISPLAY_MAIN_VIEW_SUPPORT_H
#define GLDISPLAY_MAIN_VIEW_SUPPORT_H

// What the two main widgets do alike around the keypoint tracker: the
// track-store clean-up after each frame, processing times per number of
// keypoints and their table, the frame rate in the window title, the
// keypoint nearest to a click and its track printed, the threshold keys,
// the help window; and what they tell of the object database and the
// vocabulary at start, and the current view added as an object.

#include "morvane/kpttracker.h"
#include "morvane/object_views.h"
#include "morvane/visual_database.h"

#include <QElapsedTimer>
#include <QSize>

#include <map>
#include <utility>
#include <vector>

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

// The window size for a picture of w x h pixels: that size, or as large as
// the screen's free area allows at the same proportions (drawing follows the
// widget's size, so a frame too wide for the screen is shown smaller).
QSize window_size_for(int w, int h);

// Whether the badge of an added object is shown now: for 1.2 s after the add
// that started the clock (never before the first add).
bool add_badge_due(const QElapsedTimer& add_clock);

// The help window, made on the first call as a child dialog of parent that
// does not block it; shown, raised and activated on every call.
void show_help_window(QWidget*& box, QWidget* parent, const char* text);

// Where the tree comes from, as messages name it: the tree file, or the database.
const char* tree_source(const char* tree_file, const char* database_file);

// After the database was opened: "<file>: not usable as the object database:
// ..." when it is not open, "<file>: can't be written: ..." when no row can
// be written to it (a read-only file, or no journal can be made beside it).
// Whether rows can be written.
bool report_database_use(const visual_database& db, const char* database_file);

// After the tree was loaded: without one, a line saying that recognition is
// off and how to get a tree and clusters.
void report_missing_tree(const kpt_tracker& tracker, const char* tree_source);

// After the clusters were loaded with the tree: clusters holding words the
// tree cannot give (made with another tree) are dropped, so that the visual
// words stand in for cluster ids, with a line naming both files. Whether the
// tracker keeps clusters.
bool keep_clusters_of_the_tree(kpt_tracker& tracker, const char* clusters_source, const char* tree_source);

// With a tree file: a database holding objects and the tables of another
// tree is named, since its objects will not be recognised with this one.
void report_database_tree(const visual_database& db, const kpt_tracker& tracker, const char* tree_file,
                          const char* database_file);

// "Adding object <name>", then frame f stored as a new object with those
// verification flags and indexed, with the keypoints of the views given
// rendered of it (object_view_keypoints): the object's row, image and
// keypoints in one transaction, so that the file holds all of them or none.
// Null, with a line saying why after the library's own message, when nothing
// could be added (no tree, no database, a row or the view that could not be
// written, no keypoint to store); nothing is left behind, in the file or in
// memory.
visual_object* add_view_as_object(visual_database& db, kpt_tracker& tracker, pyr_frame* f, const char* name,
                                  int flags, const char* database_file, const char* tree_source,
                                  const std::vector<object_view>& views = std::vector<object_view>());

#endif
