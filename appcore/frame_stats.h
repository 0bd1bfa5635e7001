#ifndef APPCORE_FRAME_STATS_H
#define APPCORE_FRAME_STATS_H

// The processing times of the frames by number of keypoints, which both
// programs' summaries print.

#include <map>
#include <utility>

// Per bucket of 20 keypoints: the mean processing time in ms and the number of frames.
typedef std::map<unsigned, std::pair<double, unsigned>> fps_table;
void add_fps_stat(fps_table& stats, float ms, unsigned nb_keypoints);
// "FPS vs number of features:" and one line per bucket, on standard output.
void print_fps_stats(const fps_table& stats);

#endif
