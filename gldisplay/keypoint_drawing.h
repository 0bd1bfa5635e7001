#ifndef GLDISPLAY_KEYPOINT_DRAWING_H
#define GLDISPLAY_KEYPOINT_DRAWING_H

// What both main widgets draw of the keypoint tracker's store, in image space:
// keypoints as the star of their cluster id or as a tick along their
// orientation, and small images such as the patches of a track's keypoints
// as icons. The display links no part of the vision library.

#include "gldisplay/ipltexture.h"
#include "morvane/kpttracker.h"
#include "morvane/point2d.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <list>

// The standard hexcone conversion, hue in degrees.
void HSVtoRGB(float* r, float* g, float* b, float h, float s, float v);

// Sets the opaque colour of hue id modulo 360, full saturation and value.
void gl_hash_color(unsigned id);

// A closed star-shaped mark whose vertex count and spike length follow from
// key; in the current colour.
void gl_hash_mark(unsigned key, float x, float y, float angle, float r);

// A keypoint mark at (u, v): the star of its cluster id cid, or without one
// (0) a tick along its orientation with a cross bar, sized by its pyramid
// level, in the current colour. With coloured_marks a star takes its cluster
// id's colour, which stays set after it.
void draw_keypoint_mark(float u, float v, float orientation, int level, uint32_t cid, bool coloured_marks);

// A keypoint of the tracker as its mark (inline: the display calls nothing
// of the vision library, whose types only its users link).
inline void draw_keypoint(const pyr_keypoint* kp, bool coloured_marks = false)
{
    draw_keypoint_mark(kp->u, kp->v, kp->descriptor.orientation, kp->scale, kp->cid, coloured_marks);
}

// Small images drawn as textures of a pool that each paint recycles, so that
// no texture is made again for the icons of every paint.
class IconPool {
public:
    // The textures of the last paint back into the pool (the first thing a paint does).
    void recycle();
    // Draws patch (nothing when null) at pos with size w x h in white and
    // advances pos by w + dx; at max_x or beyond it starts a new row h + dy lower.
    void draw_icon(point2d* pos, const cv::Mat* patch, float w, float h, float max_x, int dx, int dy);
    // Deletes the textures; the owner's GL context must be current.
    void clear();

    std::list<IplTexture> icons_in_use, free_icons;
};

#endif
