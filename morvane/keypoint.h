#ifndef MORVANE_KEYPOINT_H
#define MORVANE_KEYPOINT_H

// The detector's output record, which the tracker, the distortion model and
// the tools take without the detector itself.

// A detector response: its position in its own pyramid level and in level 0.
class keypoint {
public:
    float u, v;
    float level0_u, level0_v;
    int scale;
    float score;
    float orientation;

    keypoint() : u(-1), v(-1), scale(0) {}
    // Copies carry the detection only; level-0 position and orientation stay.
    keypoint(const keypoint& a) : u(a.u), v(a.v), scale(a.scale), score(a.score) {}
    keypoint& operator=(const keypoint& a)
    {
        u = a.u;
        v = a.v;
        scale = a.scale;
        score = a.score;
        return *this;
    }
    virtual ~keypoint() {}

    float fr_u() const { return u * float(1 << scale); }
    float fr_v() const { return v * float(1 << scale); }

    // Best first when sorted.
    bool operator<(const keypoint& b) const { return score > b.score; }
};

#endif
