#ifndef MORVANE_OBJECT_VIEWS_H
#define MORVANE_OBJECT_VIEWS_H

// Adding a view as an object, and views of it rendered on the way. One view
// gives the keypoints of one scale and one viewpoint: seen between two
// pyramid octaves, or from well off its axis, few of them come back with
// the same words. As the crawler renders random views of training images to
// gather clusters across views, the object's view is rendered a little
// smaller and tilted in a few directions, and the keypoints of those views,
// found by the tracker's own detector, descriptor and tree, are stored too,
// at the positions in the object's image that the known homography gives.

#include "morvane/kpttracker.h"
#include "morvane/visual_object.h"

#include <opencv2/core.hpp>

#include <vector>

// A rendered view: the object's image scaled by `scale` and seen `tilt`
// degrees off its axis, foreshortened across the direction `direction`
// degrees from the image's x axis.
struct object_view {
    float scale, tilt, direction;
};

// The views rendered when an object is added, and how many keypoints they
// may add to it: half the budget that learning fills (3000), so that an
// object still learns what real views show.
const std::vector<object_view>& default_object_views();
enum { object_view_budget = 1500 };

// The map from the object's image to the view, about the image's centre.
cv::Matx33d object_view_homography(const object_view& v, int width, int height);

// Keypoints of the views rendered from f's image (level 0 of its pyramid,
// the view an object is added from), found by t's detector, descriptor and
// tree: unplaced copies at the positions in f's image that each view's
// homography gives, with their cluster ids (their words when t has no id
// clusters) set. Only keypoints whose patch lies inside the rendered image
// are kept, none where f or an earlier view already has a keypoint of its
// cluster id within 2 px, and at most max_points, shared out among the
// views, the strongest first. Runs between t's frame calls: it uses t's
// detector and tree.
std::vector<pyr_keypoint> object_view_keypoints(kpt_tracker* t, pyr_frame* f, const std::vector<object_view>& views,
                                                int max_points);

#endif
