#ifndef GLDISPLAY_KEYPOINT_DRAWING_H
#define GLDISPLAY_KEYPOINT_DRAWING_H

// What both main widgets draw of the keypoint tracker's store, in image space:
// keypoints as the star of their cluster id or as a tick along their
// orientation, and a selected track with the patches of its keypoints as
// icons below the image. The vision library's types are read here, never
// called: the display links no part of it.

#include "gldisplay/ipltexture.h"
#include "morvane/kpttracker.h"
#include "morvane/point2d.h"

#include <opencv2/core.hpp>

#include <list>

// The standard hexcone conversion, hue in degrees.
void HSVtoRGB(float* r, float* g, float* b, float h, float s, float v);

// Sets the opaque colour of hue id modulo 360, full saturation and value.
void gl_hash_color(unsigned id);

// A closed star-shaped mark whose vertex count and spike length follow from
// key; in the current colour.
void gl_hash_mark(unsigned key, float x, float y, float angle, float r);

// A keypoint as its cluster id's mark, or as a tick along its orientation,
// in the current colour. With coloured_marks a mark takes its cluster id's
// colour, which stays set after it.
void draw_keypoint(const pyr_keypoint* kp, bool coloured_marks = false);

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

// The track whose newest keypoint is newest, back to its oldest, green while
// it reaches the newest frame (in_newest), else red; then for each of its
// keypoints, newest first, the mean of its tree leaf above its normalised
// patch as 16 x 16 icons, in rows below the image of image_width x image_height.
void draw_selected_track(const tkeypoint* newest, bool in_newest, IconPool& icons, float image_width,
                         float image_height, bool coloured_marks);

#endif
