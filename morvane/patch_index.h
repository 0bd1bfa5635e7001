#ifndef MORVANE_PATCH_INDEX_H
#define MORVANE_PATCH_INDEX_H

// Pairs by patch likeness over every stored keypoint of an object, whatever
// its cluster id: where an object must be found from the frame alone, the
// true match of a frame keypoint is far more often the stored keypoint whose
// patch correlates best with its own than one that shares its cluster ids.
// A 64-bit code of each patch (the signs of its 2 x 2 cells about the
// patch's middle grey) shortlists the stored keypoints by Hamming distance,
// and only the shortlist is correlated in full. A best match counts when it
// is clearly better than the best at any other place of the object (a
// ratio test): wrong matches often correlate nearly as well.

#include "morvane/patchtagger.h"
#include "morvane/visual_object.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The 64-bit code of a descriptor's normalised patch.
uint64_t patch_code(const patch_tagger::compact_descriptor& d);

// The sum of the products of two patches' values less 0.5, and 1 / the
// norm of one patch's values less 0.5 (0 for a flat patch): their
// normalised correlation is the sum times both inverse norms.
float patch_dot(const patch_tagger::compact_descriptor& a, const patch_tagger::compact_descriptor& b);
float patch_inverse_norm(const patch_tagger::compact_descriptor& d);

class patch_index {
public:
    enum { shortlist = 8 };

    // The best match of a frame keypoint, and the best correlation at
    // another place (more than 3 px from it in the object's image).
    struct match {
        const db_keypoint* stored;  // null: none
        float correlation, other;
    };

    // Makes the index hold o's keypoints as they are at this version of
    // its database (rebuilt when the version moved).
    void update(const visual_object& o, uint32_t version);
    bool empty() const { return points.empty(); }

    // The best match for d (its code given) among the shortlist.
    match nearest(const patch_tagger::compact_descriptor& d, uint64_t code) const;

private:
    std::vector<uint64_t> codes;
    std::vector<const db_keypoint*> points;
    std::vector<float> inverse_norms;
    const visual_object* object = nullptr;
    uint32_t built_version = 0;
    size_t indexed = 0;  // the object's keypoints at the build
};

// Puts code i, at distance d, into the shortlist best of n entries
// (nearest first, the distance packed above the index, so that one
// comparison orders both) when the list is not full or it is nearer than
// the farthest: the one rule of every search kernel.
inline void offer_code(uint64_t* best, int& n, int d, size_t i)
{
    const uint64_t key = (uint64_t(d) << 32) | i;
    if (n == patch_index::shortlist && key >= best[n - 1])
        return;
    int at = n < patch_index::shortlist ? n++ : n - 1;
    for (; at > 0 && best[at - 1] > key; --at)
        best[at] = best[at - 1];
    best[at] = key;
}

#endif
