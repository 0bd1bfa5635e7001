/*
 * Folds each frame's time into its bucket's running mean, so single times are not kept; printing
 * follows the map's ascending keys.
 */
#include "appcore/frame_stats.h"

#include <iostream>

namespace {

// The printed upper bound adds a literal 19, this less one: change both together.
const int keypoints_per_bucket = 20;

}

void add_fps_stat(fps_table& stats, float ms, unsigned nb_keypoints)
{
    const unsigned key = nb_keypoints / keypoints_per_bucket;
    auto it = stats.find(key);
    if (it == stats.end()) {
        stats[key] = std::make_pair(double(ms), 1u);
        return;
    }
    std::pair<double, unsigned>& s = it->second;
    // Needs the count before its increment: mean 10 over 3 frames, then 14, gives (30 + 14) / 4 =
    // 11.
    s.first = (double(s.second) * s.first + double(ms)) / double(s.second + 1);
    ++s.second;
}

void print_fps_stats(const fps_table& stats)
{
    std::cout << "FPS vs number of features:\n";
    for (const auto& s : stats)
        std::cout << s.first * keypoints_per_bucket << ".." << s.first * keypoints_per_bucket + 19 << ": "
                  << s.second.first << " ms (count=" << s.second.second << ")\n";
}
