#ifndef VOBJ_TRACKER_TRACK_STRIPS_H
#define VOBJ_TRACKER_TRACK_STRIPS_H

// The tracks through the newest frame of a track store as line strips in
// vertex arrays for one draw call: newest point first, green, alpha 1 - age /
// 256, a strip ending at its first point 256 frames old. The strips are kept
// from one update to the next: when the store has taken one frame since, a
// track that goes on takes only its new point, and only the new tracks are
// walked through the store, whose points lie far apart in memory. This
// holds while the store drops no point under 257 frames old from a track
// that goes on, and the keypoints of a frame stay as they were made.
//
// A software GL pays per line segment, and a still or slow track has some
// hundred segments within a pixel. So a point is left out when it lies closer
// than the tolerance to the next older point kept, in the same diamond of the
// window's pixel grid (GL makes a pixel where a line leaves the diamond around
// its centre), and the line that replaces it spans at most age_step frames:
// every point lies within the tolerance of the strip, lines leave the same
// diamonds, and the alpha where they do stays within age_step / 256 of the
// full strip's. A tolerance of 0 or an age_step of 1 keeps every point.

#include "morvane/tracks.h"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

class track_strips {
public:
    // Brings the strips to the tracks of newest, the store's newest frame (or
    // null) once `frames` frames have been given to the store. to_window maps
    // a point (u, v) to window pixels, (m0 u + m1 v + m2, m3 u + m4 v + m5);
    // the tolerance is in window pixels.
    void update(tframe* newest, uint64_t frames, const std::array<float, 6>& to_window, float tolerance,
                int age_step);

    // For glMultiDrawArrays(GL_LINE_STRIP): (u, v) and RGBA per vertex, the
    // first vertex and the size of each strip.
    std::vector<float> points, colours;
    std::vector<int> first, sizes;
    // Of the last vertex of the last strip.
    int last_age = 0;

private:
    // along: the point's place in its track, counted from the oldest walked.
    struct vertex {
        float u, v;
        int along;
    };
    // Its vertices at [begin, end) in its slot, newest first.
    struct strip {
        tkeypoint* head;
        int slot, begin, end, head_along;
    };

    void rebuild_all(tframe* newest);
    void walk_new_strips();
    void add_point(strip& s, float u, float v);
    int find(const tkeypoint* head) const;
    void index_heads();
    void fill_arrays();
    int take_slot();

    std::vector<vertex> vertices;  // slot_size per strip
    std::vector<int> free_slots;
    std::vector<strip> strips, next;
    std::vector<char> continued;
    std::vector<tkeypoint*> newest_points;
    // Places in next of the strips to walk from the store.
    std::vector<int> to_walk;
    std::vector<float> walked;
    // Open addressing from a strip's newest keypoint to its place in strips.
    std::vector<std::pair<const tkeypoint*, int>> heads;
    tframe* last_frame = nullptr;
    uint64_t last_frames = 0;
    std::array<float, 6> window{};
    float tol2 = -1;
    int step = 0;
};

#endif
