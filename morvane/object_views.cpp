#include "morvane/object_views.h"

#include "morvane/incremental_query.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_map>

namespace {

// The maps built here are affine, so p[2] comes out as 1; the division is what a map with
// perspective would need.
point2d map_point(const cv::Matx33d& H, float u, float v)
{
    const cv::Vec3d p = H * cv::Vec3d(u, v, 1);
    return point2d(float(p[0] / p[2]), float(p[1] / p[2]));
}

}

const std::vector<object_view>& default_object_views()
{
    // Between two octaves of the pyramid, and an octave down (a view met
    // from twice as far, where the view's own keypoints of its finer level
    // are lost); a little smaller and 30 degrees off the axis; 50 degrees
    // off the axis in four directions. The sign of a tilt changes little in
    // a patch.
    static const std::vector<object_view> views = {{0.7071f, 0, 0},  {0.5f, 0, 0},  {0.7071f, 30, 20},
                                                   {1, 50, 0},       {1, 50, 45},   {1, 50, 90},
                                                   {1, 50, 135}};
    return views;
}

// Read the product right to left: centre the image, turn `direction` onto the x axis, scale and
// squeeze y, then undo the turn and the shift. With direction 0 and tilt 50, squeeze is 0.643, so
// in a 320x240 image the point (160, 0) goes to (160, 42.9). Tilts must stay below 90 degrees,
// where squeeze nears 0 and the caller's inverse breaks down.
cv::Matx33d object_view_homography(const object_view& v, int width, int height)
{
    const double d = v.direction * CV_PI / 180, c = std::cos(d), s = std::sin(d);
    const double squeeze = std::cos(v.tilt * CV_PI / 180);
    const cv::Matx33d centre(1, 0, -width / 2.0, 0, 1, -height / 2.0, 0, 0, 1);
    const cv::Matx33d back(1, 0, width / 2.0, 0, 1, height / 2.0, 0, 0, 1);
    const cv::Matx33d turn(c, s, 0, -s, c, 0, 0, 0, 1);
    const cv::Matx33d shrink(v.scale, 0, 0, 0, v.scale * squeeze, 0, 0, 0, 1);
    return back * turn.t() * shrink * turn * centre;
}

std::vector<pyr_keypoint> object_view_keypoints(kpt_tracker* t, pyr_frame* f, const std::vector<object_view>& views,
                                                int max_points)
{
    std::vector<pyr_keypoint> out;
    if (!t || !f || !f->pyr || f->pyr->images.empty() || !t->tree || views.empty() || max_points <= 0)
        return out;
    const cv::Mat& image = f->pyr->images[0];
    const int width = image.cols, height = image.rows;
    const bool cluster_ids = t->id_clusters != nullptr;
    // Where the object already has a keypoint of a cluster id.
    std::unordered_multimap<uint32_t, point2d> taken;
    const bool frame_ids = frame_has_id_clusters(f);
    for (bucket2d<tkeypoint>::iterator it = f->points.begin(); !it.end(); ++it) {
        const pyr_keypoint* k = static_cast<const pyr_keypoint*>(it.elem());
        const uint32_t c = frame_ids ? k->cid : k->id;
        if (c)
            taken.emplace(c, *k);
    }
    auto is_taken = [&taken](uint32_t c, const point2d& p) {
        auto range = taken.equal_range(c);
        for (auto i = range.first; i != range.second; ++i)
            if (i->second.dist(p) <= 2.0f)
                return true;
        return false;
    };

    incremental_query word_query(t->id_clusters.get());
    struct candidate {
        pyr_keypoint* k;
        point2d p;
        uint32_t cid;
    };
    std::vector<candidate> found;
    for (size_t i = 0; i < views.size(); ++i) {
        const object_view& v = views[i];
        const cv::Matx33d H = object_view_homography(v, width, height), back = H.inv();
        cv::Mat rendered;
        cv::warpPerspective(image, rendered, cv::Mat(H), image.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        std::unique_ptr<pyr_frame> view(new pyr_frame(new PyrImage(rendered, t->nb_levels, false), 4));
        view->pyr->build();
        t->detect_keypoints(view.get());
        t->traverse_tree(view.get());
        found.clear();
        for (bucket2d<tkeypoint>::iterator it = view->points.begin(); !it.end(); ++it) {
            pyr_keypoint* k = static_cast<pyr_keypoint*>(it.elem());
            if (k->id == 0 || k->data)
                continue;
            // Its patch, and the detector's window around it, must lie in
            // the rendered image, away from the replicated border.
            const float r = float(12 << k->scale);
            bool inside = true;
            // The bits of c pick the corner: 0 is (-r, -r), 1 (+r, -r), 2 (-r, +r), 3 (+r, +r),
            // with r 12 at scale 0 and 48 at scale 2. The map is affine, so four corners inside
            // mean the whole square is.
            for (int c = 0; c < 4 && inside; ++c) {
                const point2d p = map_point(back, k->u + (c & 1 ? r : -r), k->v + (c & 2 ? r : -r));
                inside = p.u >= 0 && p.v >= 0 && p.u <= width - 1 && p.v <= height - 1;
            }
            if (!inside)
                continue;
            uint32_t cid = k->id;
            if (cluster_ids) {
                // A keypoint that starts a track gets this cluster id.
                word_query.clear();
                word_query.modify(k->id, 1);
                incremental_query::iterator best = word_query.sort_results_min_ratio(0.98f);
                cid = best != word_query.end() ? best->cluster->id : 0;
            }
            if (cid == 0)
                continue;
            found.push_back({k, map_point(back, k->u, k->v), cid});
        }
        std::sort(found.begin(), found.end(), [](const candidate& a, const candidate& b) {
            if (a.k->score != b.k->score)
                return a.k->score > b.k->score;
            // Position breaks ties, so that equal scores do not depend on how the buckets were
            // walked.
            return a.k->v < b.k->v || (a.k->v == b.k->v && a.k->u < b.k->u);
        });
        // What earlier views left of the budget goes to the later ones.
        const size_t share = (size_t(max_points) - out.size()) / (views.size() - i);
        // With 1500 points and five views the first share is 300; if only 100 are kept, the second
        // is 1400 / 4 = 350. The last view divides by 1 and may use all that remains.
        size_t kept = 0;
        for (const candidate& c : found) {
            if (kept == share)
                break;
            if (is_taken(c.cid, c.p))
                continue;
            taken.emplace(c.cid, c.p);
            out.emplace_back(*c.k);
            pyr_keypoint& copy = out.back();
            copy.u = c.p.u;
            copy.v = c.p.v;
            copy.cid = c.cid;
            // It would point into the rendered view, which goes.
            copy.patch = patch_view();
            ++kept;
        }
        // Runs after the copying, since `found` points at these keypoints, and steps on before
        // dispose() so that the loop never advances from a disposed element.
        for (bucket2d<tkeypoint>::iterator it = view->points.begin(); !it.end();) {
            tkeypoint* k = it.elem();
            ++it;
            k->dispose();
        }
    }
    return out;
}
