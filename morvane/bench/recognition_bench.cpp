// Recognition across viewpoint change, with the data a user starts from (the
// sample tree and clusters that scripts/prepare-sample-data.sh makes). Planar
// textures of sample images are added as objects from a frontal view, then
// shown as a still camera (15 frames, fresh noise in each) under known
// homographies: in-plane turns, scale, tilt, and real photo pairs. Per
// condition it prints the frames found correctly (corner error at most
// 10 px) and the false finds (another object, or the corners further off),
// beside ORB (2000) + brute-force Hamming + cv::findHomography RANSAC on the
// same frames, and where the chain loses the object: keypoint
// repeatability, visual-word and cluster-id agreement, pairs per object and
// the share of right pairs. Then false finds on frames of other images and
// of movies that never show any object, which must be 0.
//
// Usage: recognition_bench [-q] [-c] [-n] [-v] [-s seed] [sample data dir]
// (default: ../sample-data beside this program's folder; -q: fewer
// conditions, for a quick look; -c: only the photo pairs and the camera;
// -n: without the ORB baseline; -v: objects stored from their view alone,
// without the views rendered of it; -s: other random draws, the camera's
// path included)
#include "morvane/handles.h"
#include "morvane/inlier_check.h"
#include "morvane/object_views.h"
#include "morvane/testing/planar_sequence.h"
#include "morvane/testing/sample_data.h"
#include "morvane/visual_database.h"
#include "morvane/vobj_tracker.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core/persistence.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using morvane_test::grey_sample_image;

namespace {

const int width = 640, height = 480;
const int texture_width = 360, texture_height = 270;
const int frontal_frames = 5, view_frames = 15;
const float right_corner_error = 10.0f;
// Beyond 10 px and up to this the object is found where it is, placed a
// little off; further off, or another object, is a false find.
const float off_corner_error = 30.0f;
const double focal = 600;
// The rules the graphical programs open their database with.
const id_cluster_collection::query_flags db_rules =
    id_cluster_collection::query_flags(id_cluster_collection::QUERY_NORMALIZE | id_cluster_collection::QUERY_IDF);

bool with_orb = true;
bool with_views = true;
int seed = 0;
// Only the cases where the object must be met anew: photo pairs, camera.
bool anew_only = false;

int levels()
{
    int n = 1;
    while (n < 10 && (height >> (n + 1)) >= 16)
        ++n;
    return n;
}

std::string temp(const std::string& name)
{
    return "/tmp/morvane_recognition_bench_" + std::to_string(getpid()) + "_" + name;
}

// What the tracker prints for each find and each learned keypoint.
struct quiet_cout {
    std::ostringstream sink;
    std::streambuf* old;
    quiet_cout() : old(std::cout.rdbuf(sink.rdbuf())) {}
    ~quiet_cout() { std::cout.rdbuf(old); }
};

// The camera that sees a texture-sized plane, centred, turned in its plane
// by `turn` degrees, tilted about its horizontal axis by `tilt` degrees and
// `scale` times as large as the frontal view; in texture coordinates.
cv::Matx33d camera_view(double turn, double tilt, double scale)
{
    return morvane_test::camera_view(cv::Size(texture_width, texture_height), cv::Size(width, height), focal, turn,
                                     tilt, scale);
}

cv::Mat render(const cv::Mat& texture, const cv::Matx33d& H)
{
    return morvane_test::render_over_grey(texture, H, cv::Size(width, height));
}

cv::Mat noisy(const cv::Mat& im, cv::RNG& rng)
{
    return morvane_test::with_noise(im, rng);
}

// A sample image cut to 4:3 and sized as the texture.
cv::Mat texture_of(const char* name)
{
    cv::Mat im = grey_sample_image(name), t;
    if (im.empty())
        return im;
    int w = im.cols, h = w * 3 / 4;
    if (h > im.rows) {
        h = im.rows;
        w = h * 4 / 3;
    }
    cv::resize(im(cv::Rect((im.cols - w) / 2, (im.rows - h) / 2, w, h)), t, cv::Size(texture_width, texture_height),
               0, 0, cv::INTER_AREA);
    return t;
}

// A grey image placed in the frame by H (image to frame).
cv::Matx33d fit_in_frame(const cv::Mat& im, double s)
{
    return cv::Matx33d(s, 0, (width - s * im.cols) / 2, 0, s, (height - s * im.rows) / 2, 0, 0, 1);
}

struct view {
    std::string condition;
    cv::Mat image;       // without noise
    cv::Matx33d truth;   // frontal frame to this frame
};

struct planar_object {
    std::string name;
    cv::Mat frontal;
    std::vector<cv::Point2f> corners;  // of the object, in the frontal frame
    std::vector<view> views;
};

planar_object rendered_object(const char* name, bool quick)
{
    planar_object o;
    o.name = name;
    const cv::Mat texture = texture_of(name);
    const cv::Matx33d front = camera_view(0, 0, 1);
    o.frontal = render(texture, front);
    o.corners = {cv::Point2f(0, 0), cv::Point2f(texture_width, 0), cv::Point2f(texture_width, texture_height),
                 cv::Point2f(0, texture_height)};
    cv::perspectiveTransform(o.corners, o.corners, cv::Mat(front));
    struct condition {
        const char* kind;
        double turn, tilt, scale;
    };
    std::vector<condition> conditions;
    const std::vector<double> turns = quick ? std::vector<double>{20, 150}
                                            : std::vector<double>{0, 10, 20, 30, 45, 60, 90, 120, 150, 180};
    const std::vector<double> scales = quick ? std::vector<double>{0.6} : std::vector<double>{0.8, 0.6, 0.5, 0.4};
    const std::vector<double> tilts =
        quick ? std::vector<double>{30, 50, 60} : std::vector<double>{10, 20, 30, 40, 50, 60};
    for (double a : turns)
        conditions.push_back({"turn", a, 0, 1});
    for (double s : scales)
        conditions.push_back({"scale", 0, 0, s});
    for (double t : tilts)
        conditions.push_back({"tilt", 0, t, 1});
    if (!quick) {
        conditions.push_back({"turn 45, tilt 30, scale 0.6", 45, 30, 0.6});
        conditions.push_back({"turn 120, tilt 40, scale 0.7", 120, 40, 0.7});
    }
    const cv::Matx33d to_texture = front.inv();
    for (const condition& c : conditions) {
        char label[64];
        if (!std::strcmp(c.kind, "turn"))
            std::snprintf(label, sizeof label, "turn %g deg", c.turn);
        else if (!std::strcmp(c.kind, "scale"))
            std::snprintf(label, sizeof label, "scale %g", c.scale);
        else if (!std::strcmp(c.kind, "tilt"))
            std::snprintf(label, sizeof label, "tilt %g deg", c.tilt);
        else
            std::snprintf(label, sizeof label, "%s", c.kind);
        const cv::Matx33d H = camera_view(c.turn, c.tilt, c.scale);
        o.views.push_back({label, render(texture, H), H * to_texture});
    }
    return o;
}

// graf1 to graf3 (a real 40-degree change of viewpoint, with its published
// homography), each photo scaled into the frame.
planar_object graf_pair()
{
    planar_object o;
    o.name = "graf1.png";
    const cv::Mat a = grey_sample_image("graf1.png"), b = grey_sample_image("graf3.png");
    cv::FileStorage fs(morvane_test::sample_path("H1to3p.xml"), cv::FileStorage::READ);
    cv::Mat h13;
    fs["H13"] >> h13;
    const double s = double(height) / a.rows;
    const cv::Matx33d pa = fit_in_frame(a, s), pb = fit_in_frame(b, s);
    o.frontal = render(a, pa);
    // The middle of the poster, which graf3 shows whole.
    o.corners = {cv::Point2f(200, 160), cv::Point2f(600, 160), cv::Point2f(600, 480), cv::Point2f(200, 480)};
    cv::perspectiveTransform(o.corners, o.corners, cv::Mat(pa));
    o.views.push_back({"photo graf1 -> graf3", render(b, pb), pb * cv::Matx33d(h13) * pa.inv()});
    return o;
}

// The least-squares homography through the pairs that RANSAC keeps within
// `threshold` px.
cv::Matx33d fit_to_inliers(const std::vector<cv::Point2f>& a, const std::vector<cv::Point2f>& b, double threshold)
{
    std::vector<unsigned char> mask;
    cv::findHomography(a, b, cv::RANSAC, threshold, mask);
    std::vector<cv::Point2f> ia, ib;
    for (size_t i = 0; i < mask.size(); ++i)
        if (mask[i]) {
            ia.push_back(a[i]);
            ib.push_back(b[i]);
        }
    return cv::Matx33d(cv::findHomography(ia, ib, 0));
}

// A homography from a to b refined on the pictures themselves: a dense grid
// of 21 x 21 patches of a, carried into b by the estimate (a blurred to b's
// scale), is matched in b within 4 px by normalised correlation (peaks of
// at least 0.85, to a tenth of a pixel), and the least-squares fit to the
// matches that RANSAC keeps within 1 px is the next estimate; three rounds.
// On graf1 -> graf3 it lands within 0.7 px of the published homography at
// the corners, where a fit to SIFT matches is 2 px off.
cv::Matx33d refined_homography(const cv::Mat& a, const cv::Mat& b, cv::Matx33d H)
{
    const int half = 10, search = 4;
    for (int round = 0; round < 3; ++round) {
        const double scale = std::sqrt(std::abs(H(0, 0) * H(1, 1) - H(0, 1) * H(1, 0)));
        cv::Mat blurred, carried, inside;
        cv::GaussianBlur(a, blurred, cv::Size(0, 0), std::max(0.01, 0.5 / scale));
        cv::warpPerspective(blurred, carried, cv::Mat(H), b.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
        cv::warpPerspective(cv::Mat(a.size(), CV_8UC1, cv::Scalar(255)), inside, cv::Mat(H), b.size(),
                            cv::INTER_NEAREST);
        const cv::Matx33d back = H.inv();
        std::vector<cv::Point2f> pa, pb;
        for (int y = half + search; y < b.rows - half - search; y += 6)
            for (int x = half + search; x < b.cols - half - search; x += 6) {
                const cv::Rect t(x - half, y - half, 2 * half + 1, 2 * half + 1);
                if (cv::countNonZero(inside(t)) < t.area())
                    continue;
                cv::Scalar mean, sd;
                cv::meanStdDev(carried(t), mean, sd);
                if (sd[0] < 12)
                    continue;
                cv::Mat res;
                cv::matchTemplate(b(cv::Rect(t.x - search, t.y - search, t.width + 2 * search, t.height + 2 * search)),
                                  carried(t), res, cv::TM_CCOEFF_NORMED);
                double peak;
                cv::Point at;
                cv::minMaxLoc(res, 0, &peak, 0, &at);
                if (peak < 0.85 || at.x == 0 || at.y == 0 || at.x == res.cols - 1 || at.y == res.rows - 1)
                    continue;
                auto r = [&res](int yy, int xx) { return res.at<float>(yy, xx); };
                const float dx = 0.5f * (r(at.y, at.x - 1) - r(at.y, at.x + 1)) /
                                 (r(at.y, at.x - 1) - 2 * r(at.y, at.x) + r(at.y, at.x + 1));
                const float dy = 0.5f * (r(at.y - 1, at.x) - r(at.y + 1, at.x)) /
                                 (r(at.y - 1, at.x) - 2 * r(at.y, at.x) + r(at.y + 1, at.x));
                const cv::Vec3d q = back * cv::Vec3d(x, y, 1);
                pa.push_back(cv::Point2f(float(q[0] / q[2]), float(q[1] / q[2])));
                pb.push_back(cv::Point2f(x + at.x - search + dx, y + at.y - search + dy));
            }
        H = fit_to_inliers(pa, pb, 1.0);
    }
    return H;
}

// The homography from a to b of SIFT matches (ratio test), RANSAC and a
// least-squares fit to its inliers, refined on the pictures.
cv::Matx33d photo_homography(const cv::Mat& a, const cv::Mat& b)
{
    cv::Ptr<cv::SIFT> sift = cv::SIFT::create();
    std::vector<cv::KeyPoint> ka, kb;
    cv::Mat da, db;
    sift->detectAndCompute(a, cv::noArray(), ka, da);
    sift->detectAndCompute(b, cv::noArray(), kb, db);
    std::vector<std::vector<cv::DMatch>> knn;
    cv::BFMatcher(cv::NORM_L2).knnMatch(da, db, knn, 2);
    std::vector<cv::Point2f> pta, ptb;
    for (const auto& m : knn)
        if (m.size() == 2 && m[0].distance < 0.7f * m[1].distance) {
            pta.push_back(ka[size_t(m[0].queryIdx)].pt);
            ptb.push_back(kb[size_t(m[0].trainIdx)].pt);
        }
    return refined_homography(a, b, fit_to_inliers(pta, ptb, 2.0));
}

// The largest distance between the corners of a (w x h) under two homographies.
double corner_gap(const cv::Matx33d& p, const cv::Matx33d& q, int w, int h)
{
    std::vector<cv::Point2f> c = {cv::Point2f(0, 0), cv::Point2f(float(w), 0), cv::Point2f(float(w), float(h)),
                                  cv::Point2f(0, float(h))},
                             a, b;
    cv::perspectiveTransform(c, a, cv::Mat(p));
    cv::perspectiveTransform(c, b, cv::Mat(q));
    double worst = 0;
    for (size_t i = 0; i < c.size(); ++i)
        worst = std::max(worst, double(cv::norm(a[i] - b[i])));
    return worst;
}

// box.png to box_in_scene.png: a real box among others, turned, smaller,
// in other light and partly hidden. There is no published homography: the
// refined one stands in for it (its check on graf1 -> graf3 is printed).
planar_object box_pair()
{
    planar_object o;
    o.name = "box.png";
    const cv::Mat a = grey_sample_image("box.png"), b = grey_sample_image("box_in_scene.png");
    const cv::Matx33d pa = fit_in_frame(a, 1.4), pb = fit_in_frame(b, 1.2);
    o.frontal = render(a, pa);
    o.corners = {cv::Point2f(0, 0), cv::Point2f(float(a.cols), 0), cv::Point2f(float(a.cols), float(a.rows)),
                 cv::Point2f(0, float(a.rows))};
    cv::perspectiveTransform(o.corners, o.corners, cv::Mat(pa));
    o.views.push_back({"photo box -> box_in_scene", render(b, pb), pb * photo_homography(a, b) * pa.inv()});
    return o;
}

// A hand-held camera over a photo held in front of a cluttered scene: the
// photo (the object) on the plane z = 0, the scene on a plane behind it, so
// that the two move against each other as the camera moves. Still for the
// first frames (the object is added from the last of them, as h adds the
// tracker's newest frame, the scene behind it included), then 150 frames:
// turns to 40 degrees, scale to 0.6, tilt to 40 degrees, three shakes
// (jumps of some 50 px with motion blur), gain drift, noise, blur and JPEG.
// Variants: the camera pans away so that the object is out of view for a
// while and back; the photo is taken away out of view and brought back,
// while the scene behind it stays in view; a card held in front of the
// object hides a third of it for 30 frames.
struct camera_sequence {
    std::string condition;
    std::vector<cv::Mat> frames;
    std::vector<cv::Matx33d> object;  // the object's texture to each frame
    std::vector<float> in_view;  // share of the object's area inside the frame
    std::vector<std::vector<cv::Point2f>> hidden;  // the card's outline in each frame, or none
    std::vector<int> back;  // frames at which the object is to be found again
    cv::Size texture;
};

const int still_frames = 5, moving_frames = 150;
const char* const camera_object = "chicky_512.png";
const char* const camera_scene_behind = "aloeL.jpg";
const char* const camera_card = "rubberwhale1.png";

cv::Matx33d rotation_x(double a)
{
    return cv::Matx33d(1, 0, 0, 0, std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a));
}
cv::Matx33d rotation_y(double a)
{
    return cv::Matx33d(std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a));
}
cv::Matx33d rotation_z(double a)
{
    return cv::Matx33d(std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1);
}

// 0 before a, 1 after b, smooth between.
double ramp(double u, double a, double b)
{
    const double x = std::min(1.0, std::max(0.0, (u - a) / (b - a)));
    return x * x * (3 - 2 * x);
}

struct camera_pose {
    cv::Matx33d R;  // world to camera
    cv::Vec3d t;
};

// The map from a texture of `size`, `unit` world units a pixel, centred at
// (cx, cy) on the plane z, into the frame.
cv::Matx33d plane_to_frame(const camera_pose& p, cv::Size size, double unit, double cx, double cy, double z)
{
    const cv::Matx33d K(focal, 0, width / 2.0, 0, focal, height / 2.0, 0, 0, 1);
    const cv::Vec3d c3 = cv::Vec3d(p.R(0, 2), p.R(1, 2), p.R(2, 2)) * z + p.t;
    const cv::Matx33d M(p.R(0, 0), p.R(0, 1), c3[0], p.R(1, 0), p.R(1, 1), c3[1], p.R(2, 0), p.R(2, 1), c3[2]);
    const cv::Matx33d texture(unit, 0, cx - unit * size.width / 2.0, 0, unit, cy - unit * size.height / 2.0, 0, 0, 1);
    return K * M * texture;
}

float share_in_frame(const std::vector<cv::Point2f>& quad)
{
    const float area = float(std::fabs(cv::contourArea(quad)));
    if (!(area > 1))
        return 0;
    const std::vector<cv::Point2f> frame = {cv::Point2f(0, 0), cv::Point2f(width, 0), cv::Point2f(width, height),
                                            cv::Point2f(0, height)};
    std::vector<cv::Point2f> both;
    const float common = cv::intersectConvexConvex(quad, frame, both);
    return std::max(0.0f, common) / area;
}

std::vector<cv::Point2f> outline(const cv::Matx33d& H, cv::Size size)
{
    std::vector<cv::Point2f> c = {cv::Point2f(0, 0), cv::Point2f(float(size.width), 0),
                                  cv::Point2f(float(size.width), float(size.height)),
                                  cv::Point2f(0, float(size.height))};
    cv::perspectiveTransform(c, c, cv::Mat(H));
    return c;
}

// Whether all of the outline's corners lie in front of the camera.
bool in_front(const cv::Matx33d& H, cv::Size size)
{
    for (int c = 0; c < 4; ++c) {
        const cv::Vec3d p = H * cv::Vec3d(c & 1 ? size.width : 0, c & 2 ? size.height : 0, 1);
        if (!(p[2] > 0))
            return false;
    }
    return true;
}

enum camera_variant { camera_plain, camera_leaves, camera_taken, camera_hidden };

camera_sequence camera_run(camera_variant variant, const char* label)
{
    camera_sequence s;
    s.condition = label;
    cv::Mat photo = grey_sample_image(camera_object), behind = grey_sample_image(camera_scene_behind),
            card = grey_sample_image(camera_card);
    if (photo.empty() || behind.empty() || card.empty())
        return s;
    // The photo cut to 4:3.
    photo = photo(cv::Rect(0, (photo.rows - photo.cols * 3 / 4) / 2, photo.cols, photo.cols * 3 / 4)).clone();
    s.texture = photo.size();
    cv::RNG path(700 + seed), noise(800 + seed);
    int shakes[3] = {35, 85, 130};
    cv::Vec2d jumps[3];
    for (int i = 0; i < 3; ++i) {
        shakes[i] += path.uniform(-3, 4);
        const double a = path.uniform(0.0, 2 * CV_PI);
        jumps[i] = cv::Vec2d(std::cos(a), std::sin(a)) * path.uniform(50.0, 70.0);
    }
    const double phase = path.uniform(0.0, 2 * CV_PI);
    const double distance = 650, behind_z = 400, card_z = -120;
    for (int t = 0; t < still_frames + moving_frames; ++t) {
        const double u = std::max(0, t - still_frames);
        const double turn = 40 * ramp(u, 0, 50) - 30 * ramp(u, 100, 149);
        const double scale = 1 - 0.4 * ramp(u, 30, 90) + 0.2 * ramp(u, 110, 149);
        const double tilt = 40 * ramp(u, 20, 70) - 25 * ramp(u, 110, 149);
        const double yaw = 8 * std::sin(2 * CV_PI * u / 150);
        cv::Vec3d look(25 * std::sin(2 * CV_PI * u / 60 + phase), 15 * std::sin(2 * CV_PI * u / 45 + 1), 0);
        double roll = 0;
        bool shaking = false;
        cv::Vec2d blur_along;
        for (int i = 0; i < 3; ++i)
            if (t >= still_frames + shakes[i] && t < still_frames + shakes[i] + 3) {
                const int k = t - still_frames - shakes[i];
                const double w = k == 1 ? 1.0 : 0.6;
                const cv::Vec2d j = jumps[i] * (k == 1 ? -w : w);
                look += cv::Vec3d(j[0], j[1], 0);
                roll = (k == 1 ? -5 : 5) * (i == 1 ? -1 : 1);
                shaking = true;
                blur_along = jumps[i];
            }
        if (variant == camera_leaves)
            look[0] += 1100 * (ramp(u, 55, 62) - ramp(u, 87, 94));
        const cv::Matx33d Rwc = rotation_y(yaw * CV_PI / 180) * rotation_x(tilt * CV_PI / 180) *
                                rotation_z(turn * CV_PI / 180);
        const cv::Vec3d forward(Rwc(0, 2), Rwc(1, 2), Rwc(2, 2));
        const cv::Vec3d centre = look - forward * (distance / scale);
        camera_pose pose;
        pose.R = (Rwc * rotation_z(roll * CV_PI / 180)).t();
        pose.t = -(pose.R * centre);

        cv::Mat frame(height, width, CV_8UC1, cv::Scalar(128));
        cv::warpPerspective(behind, frame, cv::Mat(plane_to_frame(pose, behind.size(), 3.2, 0, 0, behind_z)),
                            frame.size(), cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
        // The photo taken away to the side, out of view, and brought back.
        const double away = variant == camera_taken ? 1200 * (ramp(u, 55, 62) - ramp(u, 87, 94)) : 0;
        const cv::Matx33d H = plane_to_frame(pose, photo.size(), 1.0, away, 0, 0);
        cv::warpPerspective(photo, frame, cv::Mat(H), frame.size(), cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
        std::vector<cv::Point2f> hidden;
        if (variant == camera_hidden && u >= 60 && u < 90) {
            // A card over the right third of the photo, a little in front of it.
            const cv::Size c(photo.cols / 3 + 60, photo.rows + 60);
            cv::Mat shown;
            cv::resize(card(cv::Rect(0, 0, card.rows * c.width / c.height, card.rows)), shown, c, 0, 0,
                       cv::INTER_AREA);
            const cv::Matx33d C = plane_to_frame(pose, c, 1.0, photo.cols / 6.0 + c.width / 2.0, 0, card_z);
            cv::warpPerspective(shown, frame, cv::Mat(C), frame.size(), cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
            hidden = outline(C, c);
        }
        if (shaking) {
            const int n = 21;
            cv::Mat kernel = cv::Mat::zeros(n, n, CV_32FC1);
            const cv::Vec2d d = blur_along / cv::norm(blur_along);
            cv::line(kernel, cv::Point(int(n / 2 - d[0] * n / 2), int(n / 2 - d[1] * n / 2)),
                     cv::Point(int(n / 2 + d[0] * n / 2), int(n / 2 + d[1] * n / 2)), cv::Scalar(1));
            kernel /= cv::sum(kernel)[0];
            cv::filter2D(frame, frame, -1, kernel, cv::Point(-1, -1), 0, cv::BORDER_REFLECT);
        }
        const double sigma = 0.5 + 0.25 * (1 + std::sin(2 * CV_PI * u / 50 + phase));
        cv::GaussianBlur(frame, frame, cv::Size(0, 0), sigma);
        const double gain = 1 + 0.2 * std::sin(2 * CV_PI * u / 90), offset = 10 * std::sin(2 * CV_PI * u / 70 + 1);
        frame.convertTo(frame, CV_8UC1, gain, offset);
        frame = morvane_test::with_noise(frame, noise);
        std::vector<unsigned char> jpeg;
        cv::imencode(".jpg", frame, jpeg, {cv::IMWRITE_JPEG_QUALITY, 75});
        frame = cv::imdecode(jpeg, cv::IMREAD_GRAYSCALE);

        s.frames.push_back(frame);
        s.object.push_back(H);
        s.in_view.push_back(in_front(H, photo.size()) ? share_in_frame(outline(H, photo.size())) : 0.0f);
        s.hidden.push_back(hidden);
        if (variant == camera_hidden && (u == 60 || u == 90))
            s.back.push_back(t);
    }
    for (int i = 0; i < 3; ++i)
        s.back.push_back(still_frames + shakes[i] + 3);
    if (variant == camera_leaves || variant == camera_taken)
        for (int t = still_frames + 1; t < int(s.frames.size()); ++t)
            if (s.in_view[size_t(t)] >= 0.5f && s.in_view[size_t(t) - 1] < 0.5f)
                s.back.push_back(t);
    std::sort(s.back.begin(), s.back.end());
    return s;
}

float corner_error(const std::vector<cv::Point2f>& corners, const cv::Matx33d& truth, const cv::Matx33d& found)
{
    std::vector<cv::Point2f> a, b;
    cv::perspectiveTransform(corners, a, cv::Mat(truth));
    cv::perspectiveTransform(corners, b, cv::Mat(found));
    float worst = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const float e = float(cv::norm(a[i] - b[i]));
        worst = std::isfinite(e) ? std::max(worst, e) : 1e9f;
    }
    return worst;
}

// The sample data: tree and clusters.
struct sample_data {
    std::string tree, clusters;
};

std::unique_ptr<vobj_tracker> make_tracker(const sample_data& d, visual_database* vdb)
{
    std::unique_ptr<vobj_tracker> t(new vobj_tracker(width, height, levels(), 16, vdb, true));
    if (!t->load_tree(d.tree.c_str()) || !t->load_clusters(d.clusters.c_str())) {
        std::fprintf(stderr, "%s: can't load the sample tree and clusters\n", d.tree.c_str());
        std::exit(1);
    }
    return t;
}

double tracker_seconds = 0, orb_seconds = 0;

struct stopwatch {
    double& total;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    explicit stopwatch(double& total) : total(total) {}
    ~stopwatch() { total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); }
};

long tracker_frames = 0;

vobj_frame* step(vobj_tracker& t, const cv::Mat& im)
{
    stopwatch w(tracker_seconds);
    ++tracker_frames;
    vobj_frame* f = t.process_frame(im.clone());
    t.remove_unmatched_tracks(t.get_nth_frame_it(2));
    t.remove_empty_frames();
    return f;
}

// A stored keypoint as first added, for the figures along the chain.
struct stored_point {
    float u, v;
    uint32_t word, cid;
};

// The keypoints an object was stored with: those of its view, and all of
// them, those of its rendered views included.
struct stored_object {
    std::vector<stored_point> frontal, all;
};

// The stored points of object v added from frame f; of the view's own,
// only those inside the outline when one is given (the object's plane).
stored_object stored_points(pyr_frame* f, const visual_object& v, const std::vector<cv::Point2f>& on)
{
    stored_object points;
    for (bucket2d<tkeypoint>::iterator it = f->points.begin(); !it.end(); ++it) {
        const pyr_keypoint* k = static_cast<const pyr_keypoint*>(it.elem());
        if (k->cid && (on.empty() || cv::pointPolygonTest(on, cv::Point2f(k->u, k->v), true) > 4))
            points.frontal.push_back({k->u, k->v, k->id, k->cid});
    }
    for (const db_keypoint& k : v.keypoints)
        points.all.push_back({k.u, k.v, k.id, k.cid});
    return points;
}

// Adds f as objtracker's h adds the newest frame: its keypoints and those of
// the views rendered of it, in one transaction, then into the index.
visual_object* add_as_h_does(visual_database& vdb, vobj_tracker& t, vobj_frame* f, const char* name,
                             double* seconds)
{
    stopwatch w(*seconds);
    visual_object* v = vdb.create_object(name, 1);
    const std::vector<pyr_keypoint> more =
        with_views ? object_view_keypoints(&t, f, default_object_views(), object_view_budget)
                   : std::vector<pyr_keypoint>();
    v->add_frame(f, more);
    vdb.add_to_index(v);
    return v;
}

// The objects added from their frontal views into one database file.
struct object_set {
    std::string path;
    std::vector<stored_object> stored;  // per object, in order
    double seconds_adding = 0;  // in the add path, rendered views included
};

object_set make_objects(const sample_data& d, const std::vector<planar_object>& objects)
{
    object_set s;
    s.path = temp("objects.db");
    std::remove(s.path.c_str());
    visual_database vdb(db_rules);
    vdb.open(s.path.c_str());
    cv::RNG rng(1);
    quiet_cout quiet;
    for (const planar_object& o : objects) {
        std::unique_ptr<vobj_tracker> t = make_tracker(d, &vdb);
        vobj_frame* f = 0;
        for (int i = 0; i < frontal_frames; ++i)
            f = step(*t, noisy(o.frontal, rng));
        visual_object* v = add_as_h_does(vdb, *t, f, o.name.c_str(), &s.seconds_adding);
        s.stored.push_back(stored_points(f, *v, std::vector<cv::Point2f>()));
    }
    return s;
}

// A private copy of the objects for one run, which learning may change.
std::unique_ptr<visual_database> open_copy(const object_set& s)
{
    const std::string path = temp("run.db");
    {
        std::ifstream in(s.path, std::ios::binary);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
    }
    std::unique_ptr<visual_database> vdb(new visual_database(db_rules));
    vdb->open(path.c_str());
    return vdb;
}

// ORB + brute force Hamming + RANSAC homography, as a user would call them.
struct orb_reference {
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
};

cv::Ptr<cv::ORB> orb() { return cv::ORB::create(2000); }

orb_reference orb_of(const cv::Mat& im)
{
    stopwatch w(orb_seconds);
    orb_reference r;
    orb()->detectAndCompute(im, cv::noArray(), r.keypoints, r.descriptors);
    return r;
}

// Finds the reference in a frame already described: the homography, or empty.
cv::Matx33d orb_find(const orb_reference& ref, const orb_reference& frame, bool* found)
{
    stopwatch w(orb_seconds);
    *found = false;
    if (ref.descriptors.empty() || frame.descriptors.empty())
        return cv::Matx33d::eye();
    std::vector<cv::DMatch> matches;
    cv::BFMatcher(cv::NORM_HAMMING, true).match(ref.descriptors, frame.descriptors, matches);
    if (matches.size() < 4)
        return cv::Matx33d::eye();
    std::vector<cv::Point2f> a, b;
    for (const cv::DMatch& m : matches) {
        a.push_back(ref.keypoints[size_t(m.queryIdx)].pt);
        b.push_back(frame.keypoints[size_t(m.trainIdx)].pt);
    }
    std::vector<unsigned char> mask;
    cv::Mat h = cv::findHomography(a, b, cv::RANSAC, 3.0, mask);
    int inliers = 0;
    for (unsigned char m : mask)
        inliers += m != 0;
    // The same number of inliers as the object tracker asks for.
    if (h.empty() || inliers < 15)
        return cv::Matx33d::eye();
    *found = true;
    return cv::Matx33d(h);
}

struct tally {
    int frames = 0, right = 0, off = 0, wrong = 0, orb_right = 0, orb_off = 0, orb_wrong = 0;
    // Along the chain, summed over the first frame of each view that can pair.
    long visible = 0, repeated = 0, same_word = 0, same_cid = 0, pairs = 0, right_pairs = 0, right_points = 0;
    // Of the pairs, those by patch likeness, and their right ones; frames
    // whose object was among the candidates.
    long patch_pairs = 0, right_patch_pairs = 0, candidate = 0;
    int diagnosed = 0;
    // Diagnosed frames whose pairs held at least 15 right points, and of
    // those the frames found: what verification makes of right pairs.
    int verifiable = 0, verified = 0;
    // The most frames a find took after a loss, ours and ORB's; -1 none
    // asked, 99 never found again.
    int back = -1, orb_back = -1;
    void add(const tally& t)
    {
        patch_pairs += t.patch_pairs;
        right_patch_pairs += t.right_patch_pairs;
        candidate += t.candidate;
        verifiable += t.verifiable;
        verified += t.verified;
        back = std::max(back, t.back);
        orb_back = std::max(orb_back, t.orb_back);
        frames += t.frames;
        right += t.right;
        off += t.off;
        wrong += t.wrong;
        orb_right += t.orb_right;
        orb_off += t.orb_off;
        orb_wrong += t.orb_wrong;
        visible += t.visible;
        repeated += t.repeated;
        same_word += t.same_word;
        same_cid += t.same_cid;
        pairs += t.pairs;
        right_pairs += t.right_pairs;
        right_points += t.right_points;
        diagnosed += t.diagnosed;
    }
};

// Where the chain stands for object o in frame f (view truth): points of the
// object's view that reappear with a keypoint within 3 px, of those the share
// that a stored keypoint within 3 px of the point (of its view or a rendered
// one) gives the same visual word, the same cluster id; the pairs the check
// would get, and how many of them are right (within 6 px of where the truth
// puts them).
// Returns the number of frame keypoints with a right pair. Points inside
// `hidden` (a card in front of the object) are not visible.
long diagnose(vobj_tracker& t, vobj_frame* f, visual_object* o, const stored_object& stored,
              const cv::Matx33d& truth, tally& out, const std::vector<cv::Point2f>& hidden = {})
{
    for (const stored_point& s : stored.frontal) {
        const cv::Vec3d p = truth * cv::Vec3d(s.u, s.v, 1);
        const float u = float(p[0] / p[2]), v = float(p[1] / p[2]);
        if (!(p[2] > 0) || u < 8 || v < 8 || u > width - 8 || v > height - 8)
            continue;
        if (!hidden.empty() && cv::pointPolygonTest(hidden, cv::Point2f(u, v), false) >= 0)
            continue;
        ++out.visible;
        pyr_keypoint* best = 0;
        float best_d = 9.0f;
        for (bucket2d<tkeypoint>::iterator it = f->points.search(u, v, 3.0f); !it.end(); ++it) {
            pyr_keypoint* k = static_cast<pyr_keypoint*>(it.elem());
            const float d = (k->u - u) * (k->u - u) + (k->v - v) * (k->v - v);
            if (d <= best_d) {
                best_d = d;
                best = k;
            }
        }
        if (!best)
            continue;
        ++out.repeated;
        bool word = false, cid = false;
        for (const stored_point& a : stored.all)
            if (std::hypot(a.u - s.u, a.v - s.v) <= 3.0f) {
                word |= best->id == a.word;
                cid |= best->cid == a.cid;
            }
        out.same_word += word;
        out.same_cid += cid;
    }
    // The pairs as the check sees them before it labels anything.
    std::vector<std::pair<visual_object*, db_keypoint*>> labels;
    for (bucket2d<tkeypoint>::iterator it = f->points.begin(); !it.end(); ++it) {
        vobj_keypoint* k = static_cast<vobj_keypoint*>(it.elem());
        labels.emplace_back(k->vobj, k->obj_kpt);
        k->vobj = 0;
        k->obj_kpt = 0;
    }
    std::vector<visual_object::correspondence> pairs;
    t.get_correspondences(f, o, pairs);
    const size_t by_id = pairs.size();
    if (t.patch_pairs)
        t.add_patch_pairs(f, o, pairs);
    std::vector<const void*> right_frame_points;
    for (size_t i = 0; i < pairs.size(); ++i) {
        const visual_object::correspondence& c = pairs[i];
        const cv::Vec3d p = truth * cv::Vec3d(c.obj_kpt->u, c.obj_kpt->v, 1);
        if (std::hypot(p[0] / p[2] - c.frame_kpt->u, p[1] / p[2] - c.frame_kpt->v) < 6.0) {
            ++out.right_pairs;
            out.right_patch_pairs += i >= by_id;
            right_frame_points.push_back(c.frame_kpt);
        }
    }
    out.patch_pairs += long(pairs.size() - by_id);
    vobj_tracker::candidate_set candidates;
    t.find_candidates(f, candidates, static_cast<vobj_frame*>(t.get_nth_frame(1)));
    out.candidate += candidates.count(o);
    std::sort(right_frame_points.begin(), right_frame_points.end());
    const long right_points =
        std::unique(right_frame_points.begin(), right_frame_points.end()) - right_frame_points.begin();
    out.right_points += right_points;
    out.pairs += long(pairs.size());
    size_t i = 0;
    for (bucket2d<tkeypoint>::iterator it = f->points.begin(); !it.end(); ++it, ++i) {
        vobj_keypoint* k = static_cast<vobj_keypoint*>(it.elem());
        k->vobj = labels[i].first;
        k->obj_kpt = labels[i].second;
    }
    ++out.diagnosed;
    return right_points;
}

// One object shown in one view after it was added: ours and ORB, frame by frame.
tally run_view(const sample_data& d, const object_set& set, int index, const planar_object& o, const view& v,
               const orb_reference& orb_ref, cv::RNG& rng)
{
    tally r;
    std::unique_ptr<visual_database> vdb = open_copy(set);
    std::unique_ptr<vobj_tracker> t = make_tracker(d, vdb.get());
    visual_object* shown = 0;
    for (id_cluster* c : vdb->clusters)
        if (static_cast<visual_object*>(c)->get_comment() == o.name && !shown)
            shown = static_cast<visual_object*>(c);
    quiet_cout quiet;
    for (int i = 0; i < frontal_frames; ++i)
        step(*t, noisy(o.frontal, rng));
    for (int i = 0; i < view_frames; ++i) {
        const cv::Mat im = noisy(v.image, rng);
        vobj_frame* f = step(*t, im);
        ++r.frames;
        bool right = false, off = false, wrong = false;
        for (vobj_instance& inst : f->instances) {
            cv::Matx33d H;
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b)
                    H(a, b) = inst.matrix[a][b];
            const float e = corner_error(o.corners, v.truth, H);
            if (inst.object == shown && e <= right_corner_error)
                right = true;
            else if (inst.object == shown && e <= off_corner_error)
                off = true;
            else {
                wrong = true;
                if (getenv("MORVANE_BENCH_VERBOSE")) {
                    // Whether its inliers are where the truth puts them.
                    int agree = 0, labelled = 0;
                    for (bucket2d<tkeypoint>::iterator it = f->points.begin(); !it.end(); ++it) {
                        vobj_keypoint* k = static_cast<vobj_keypoint*>(it.elem());
                        if (k->vobj != inst.object || !k->obj_kpt)
                            continue;
                        ++labelled;
                        const cv::Vec3d p = v.truth * cv::Vec3d(k->obj_kpt->u, k->obj_kpt->v, 1);
                        agree += std::hypot(p[0] / p[2] - k->u, p[1] / p[2] - k->v) < 6.0;
                    }
                    std::fprintf(stderr,
                                 "%s, %s, frame %d: found %s, support %d, corner error %.1f px, %d of %d labels "
                                 "right\n",
                                 o.name.c_str(), v.condition.c_str(), i,
                                 static_cast<visual_object*>(inst.object)->get_comment().c_str(), inst.support, e,
                                 agree, labelled);
                }
            }
        }
        r.right += right;
        r.off += off && !right;
        r.wrong += wrong;
        // The first frame whose keypoints have tracks long enough to pair.
        if (i == 1 && diagnose(*t, f, shown, set.stored[size_t(index)], v.truth, r) >= 15) {
            ++r.verifiable;
            r.verified += right;
        }

        bool found = false;
        const cv::Matx33d h = with_orb ? orb_find(orb_ref, orb_of(im), &found) : cv::Matx33d::eye();
        if (found) {
            const float e = corner_error(o.corners, v.truth, h);
            if (e <= right_corner_error)
                ++r.orb_right;
            else if (e <= off_corner_error)
                ++r.orb_off;
            else
                ++r.orb_wrong;
        }
    }
    return r;
}

// Where a find of the shown object places its corners: right, off, or a
// false find; -1 for none.
enum find_kind { find_none = -1, find_right, find_off, find_false };

find_kind judge(const std::vector<cv::Point2f>& corners, const cv::Matx33d& truth, const cv::Matx33d& found)
{
    const float e = corner_error(corners, truth, found);
    return e <= right_corner_error ? find_right : e <= off_corner_error ? find_off : find_false;
}

cv::Matx33d matrix_of(const vobj_instance& inst)
{
    cv::Matx33d H;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            H(a, b) = inst.matrix[a][b];
    return H;
}

// Frames after each loss until the first right find, counted from the
// first frame that shows the object (99: none to the end).
int worst_delay(const std::vector<int>& back, const std::vector<unsigned char>& right,
                const std::vector<float>& in_view)
{
    const int frames = int(right.size());
    int worst = -1;
    for (size_t e = 0; e < back.size(); ++e) {
        int from = back[e];
        while (from < frames && in_view[size_t(from)] < 0.5f)
            ++from;
        int delay = 99;
        for (int t = from; t < frames && delay == 99; ++t)
            if (right[size_t(t)])
                delay = t - from;
        worst = std::max(worst, delay);
    }
    return worst;
}

// The camera sequence with the object added from its frame still_frames - 1
// (the scene behind it in the view), or, with `clean`, from a view of the
// photo alone before the sequence starts. Counted: the frames after the
// add that show at least half of the photo; in the others a find more than
// 30 px off is false. The chain figures are taken at every counted frame
// whose frame before held no find of the object: where it is met anew.
tally run_sequence(const sample_data& d, const object_set& set, const camera_sequence& s, bool clean)
{
    tally r;
    const int added = still_frames - 1;
    std::unique_ptr<visual_database> vdb = open_copy(set);
    std::unique_ptr<vobj_tracker> t = make_tracker(d, vdb.get());
    quiet_cout quiet;
    double seconds = 0;
    visual_object* shown = 0;
    stored_object stored;
    orb_reference orb_ref;
    const std::vector<cv::Point2f> corners = outline(s.object[size_t(added)], s.texture);
    cv::RNG noise(900 + seed);
    if (clean) {
        // The photo alone, where the sequence starts, in a tracker of its own.
        cv::Mat texture = grey_sample_image(camera_object);
        texture = texture(cv::Rect(0, (texture.rows - texture.cols * 3 / 4) / 2, texture.cols, texture.cols * 3 / 4))
                      .clone();
        const cv::Mat view = render(texture, s.object[size_t(added)]);
        std::unique_ptr<vobj_tracker> a = make_tracker(d, vdb.get());
        vobj_frame* f = 0;
        for (int i = 0; i < frontal_frames; ++i)
            f = step(*a, noisy(view, noise));
        shown = add_as_h_does(*vdb, *a, f, camera_object, &seconds);
        stored = stored_points(f, *shown, corners);
        orb_ref = orb_of(noisy(view, noise));
    }
    std::vector<unsigned char> ours(s.frames.size(), 0), theirs(s.frames.size(), 0);
    std::string timeline(s.frames.size(), ' '), orb_timeline(s.frames.size(), ' ');
    bool held = false;
    for (int i = 0; i < int(s.frames.size()); ++i) {
        vobj_frame* f = step(*t, s.frames[size_t(i)]);
        if (i == added && !clean) {
            shown = add_as_h_does(*vdb, *t, f, camera_object, &seconds);
            stored = stored_points(f, *shown, corners);
            orb_ref = orb_of(s.frames[size_t(i)]);
        }
        if (i <= added)
            continue;
        const cv::Matx33d truth = s.object[size_t(i)] * s.object[size_t(added)].inv();
        const bool counted = s.in_view[size_t(i)] >= 0.5f;
        bool right = false, off = false, wrong = false, found = false;
        for (const vobj_instance& inst : f->instances) {
            const find_kind k = inst.object == shown ? judge(corners, truth, matrix_of(inst)) : find_false;
            found |= inst.object == shown;
            right |= counted && k == find_right;
            off |= counted && k == find_off;
            wrong |= k == find_false;
        }
        r.frames += counted;
        r.right += right;
        r.off += off && !right;
        r.wrong += wrong;
        ours[size_t(i)] = right;
        timeline[size_t(i)] = wrong ? 'X' : right ? '#' : off ? 'o' : counted ? '-' : '.';
        if (counted && !held && i > added + 1 &&
            diagnose(*t, f, shown, stored, truth, r, s.hidden[size_t(i)]) >= 15) {
            ++r.verifiable;
            r.verified += right;
        }
        held = found;

        bool orb_found = false;
        const cv::Matx33d h = with_orb ? orb_find(orb_ref, orb_of(s.frames[size_t(i)]), &orb_found)
                                       : cv::Matx33d::eye();
        if (orb_found) {
            const find_kind k = judge(corners, truth, h);
            r.orb_right += counted && k == find_right;
            r.orb_off += counted && k == find_off;
            r.orb_wrong += k == find_false;
            theirs[size_t(i)] = counted && k == find_right;
        }
        orb_timeline[size_t(i)] = !orb_found ? (counted ? '-' : '.')
                                             : judge(corners, truth, h) == find_false ? 'X'
                                             : !counted ? '.' : theirs[size_t(i)] ? '#' : 'o';
    }
    if (getenv("MORVANE_BENCH_VERBOSE")) {
        // Frame by frame: # right, o off, X false, - missed, . not counted; ^ a loss.
        std::string a, b, e;
        for (size_t i = size_t(added) + 1; i < s.frames.size(); ++i) {
            a += timeline[i];
            b += orb_timeline[i];
            e += std::find(s.back.begin(), s.back.end(), int(i)) != s.back.end() ? '^' : ' ';
        }
        std::fprintf(stderr, "%s\n  ours %s\n  ORB  %s\n       %s\n", s.condition.c_str(), a.c_str(), b.c_str(),
                     e.c_str());
    }
    r.back = worst_delay(s.back, ours, s.in_view);
    if (with_orb)
        r.orb_back = worst_delay(s.back, theirs, s.in_view);
    return r;
}

std::string percent(long a, long b)
{
    if (b == 0)
        return "-";
    char s[16];
    std::snprintf(s, sizeof s, "%.0f", 100.0 * double(a) / double(b));
    return s;
}

std::string delay(int d)
{
    return d < 0 ? "-" : d >= 99 ? "never" : std::to_string(d);
}

void print_row(const std::string& label, const tally& t)
{
    std::printf("%-30s %5s %4s %5s %5s %4s %5s | %6s %5s %5s %5s %6.0f %6s %6.0f %6s %6.1f %5s | %5s %5s\n",
                label.c_str(),
                percent(t.right, t.frames).c_str(), percent(t.off, t.frames).c_str(),
                percent(t.wrong, t.frames).c_str(), with_orb ? percent(t.orb_right, t.frames).c_str() : "-",
                with_orb ? percent(t.orb_off, t.frames).c_str() : "-",
                with_orb ? percent(t.orb_wrong, t.frames).c_str() : "-",
                percent(t.repeated, t.visible).c_str(), percent(t.same_word, t.repeated).c_str(),
                percent(t.same_cid, t.repeated).c_str(), percent(t.candidate, t.diagnosed).c_str(),
                t.diagnosed ? double(t.pairs) / t.diagnosed : 0.0, percent(t.right_pairs, t.pairs).c_str(),
                t.diagnosed ? double(t.patch_pairs) / t.diagnosed : 0.0,
                percent(t.right_patch_pairs, t.patch_pairs).c_str(),
                t.diagnosed ? double(t.right_points) / t.diagnosed : 0.0,
                percent(t.verified, t.verifiable).c_str(), delay(t.back).c_str(), delay(t.orb_back).c_str());
}

// Frames that show none of the objects: counted finds, ours and ORB's.
void count_false_finds(const sample_data& d, const object_set& set, const std::vector<orb_reference>& refs,
                       const std::string& label, const std::vector<cv::Mat>& frames)
{
    std::unique_ptr<visual_database> vdb = open_copy(set);
    std::unique_ptr<vobj_tracker> t = make_tracker(d, vdb.get());
    int ours = 0, theirs = 0;
    {
        quiet_cout quiet;
        for (const cv::Mat& im : frames) {
            ours += !step(*t, im)->instances.empty();
            if (!with_orb)
                continue;
            const orb_reference desc = orb_of(im);
            bool any = false;
            for (const orb_reference& r : refs) {
                bool found;
                orb_find(r, desc, &found);
                any |= found;
            }
            theirs += any;
        }
    }
    std::printf("%-40s %6zu frames: %4d false finds", label.c_str(), frames.size(), ours);
    if (with_orb)
        std::printf(", ORB %4d", theirs);
    std::printf("\n");
}

std::vector<cv::Mat> movie(const char* name, int n, int step_by)
{
    std::vector<cv::Mat> frames = morvane_test::grey_movie_frames(name, n * step_by);
    std::vector<cv::Mat> out;
    for (size_t i = 0; i < frames.size(); i += size_t(step_by)) {
        cv::Mat f;
        cv::resize(frames[i], f, cv::Size(width, height), 0, 0, cv::INTER_AREA);
        out.push_back(f);
    }
    return out;
}

}

int main(int argc, char** argv)
{
    bool quick = false;
    std::string dir;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-q"))
            quick = true;
        else if (!std::strcmp(argv[i], "-n"))
            with_orb = false;
        else if (!std::strcmp(argv[i], "-c"))
            anew_only = true;
        else if (!std::strcmp(argv[i], "-v"))
            with_views = false;
        else if (!std::strcmp(argv[i], "-s") && i + 1 < argc)
            seed = std::atoi(argv[++i]);
        else
            dir = argv[i];
    }
    if (dir.empty()) {
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        self[n > 0 ? n : 0] = 0;
        std::string exe(self);
        dir = exe.substr(0, exe.rfind('/')) + "/../sample-data";
    }
    const sample_data data = {dir + "/tree.bin", dir + "/clusters.bin"};
    const auto start = std::chrono::steady_clock::now();

    std::vector<planar_object> objects;
    const std::vector<const char*> names =
        quick ? std::vector<const char*>{"starry_night.jpg", "building.jpg"}
              : std::vector<const char*>{"starry_night.jpg", "board.jpg", "building.jpg", "fruits.jpg"};
    for (const char* name : names)
        objects.push_back(rendered_object(name, quick));
    objects.push_back(graf_pair());
    objects.push_back(box_pair());
    // Other draws of the noise and of the searches, for the spread between runs.
    if (seed)
        std::srand(unsigned(seed));
    const object_set set = make_objects(data, objects);
    std::vector<orb_reference> refs;
    {
        cv::RNG rng(2);
        for (const planar_object& o : objects)
            refs.push_back(orb_of(noisy(o.frontal, rng)));
    }

    std::printf("Recognition: %zu objects in the database, each shown %d frames from the front, then %d frames "
                "of a view; frame %dx%d, %d levels\n",
                objects.size(), frontal_frames, view_frames, width, height, levels());
    {
        cv::FileStorage fs(morvane_test::sample_path("H1to3p.xml"), cv::FileStorage::READ);
        cv::Mat published;
        fs["H13"] >> published;
        const cv::Mat a = grey_sample_image("graf1.png"), b = grey_sample_image("graf3.png");
        std::printf("Photo references: box -> box_in_scene refined on the pictures, as graf1 -> graf3 lands "
                    "%.1f px from its published homography at the corners\n",
                    corner_gap(photo_homography(a, b), cv::Matx33d(published), a.cols, a.rows));
    }
    std::printf("Stored keypoints (of the view + of its rendered views):");
    for (size_t i = 0; i < objects.size(); ++i)
        std::printf(" %s %zu+%zu", objects[i].name.c_str(), set.stored[i].frontal.size(),
                    set.stored[i].all.size() - set.stored[i].frontal.size());
    std::printf("; %.0f ms per object added\n", 1000 * set.seconds_adding / double(objects.size()));
    std::printf("%-30s %5s %4s %5s %5s %4s %5s | %6s %5s %5s %5s %6s %6s %6s %6s %6s %5s | %5s %5s\n", "condition",
                "found", "off", "false", "ORB", "off", "false", "repeat", "word", "cid", "cand", "pairs", "right",
                "patch", "right", "rightp", "verif", "back", "ORB");
    std::printf("%-30s %5s %4s %5s %5s %4s %5s | %6s %5s %5s %5s %6s %6s %6s %6s %6s %5s | %5s %5s\n", "", "%", "%",
                "%", "%", "%", "%", "%", "%", "%", "%", "", "%", "", "%", "", "%", "", "");
    // Conditions in the order of the first object's views; the photo pairs last.
    std::vector<std::string> order;
    std::vector<tally> totals;
    cv::RNG rng(3 + seed);
    for (size_t i = 0; i < objects.size(); ++i)
        for (const view& v : objects[i].views) {
            if (anew_only && v.condition.compare(0, 6, "photo ") != 0)
                continue;
            const tally r = run_view(data, set, int(i), objects[i], v, refs[i], rng);
            size_t k = 0;
            while (k < order.size() && order[k] != v.condition)
                ++k;
            if (k == order.size()) {
                order.push_back(v.condition);
                totals.emplace_back();
            }
            totals[k].add(r);
        }
    for (size_t k = 0; k < order.size(); ++k)
        print_row(order[k], totals[k]);
    // The hand-held camera, with the object added as h adds it.
    const struct {
        camera_variant variant;
        bool clean;
        const char* label;
    } runs[] = {{camera_plain, false, "camera, added with scene"},
                {camera_leaves, false, "camera, pans away and back"},
                {camera_taken, false, "camera, photo taken away"},
                {camera_hidden, false, "camera, a third hidden"},
                {camera_plain, true, "camera, added alone"}};
    for (const auto& c : runs) {
        const camera_sequence s = camera_run(c.variant, c.label);
        if (const char* dump = getenv("MORVANE_BENCH_FRAMES"))
            for (size_t i = 0; i < s.frames.size(); i += 5)
                cv::imwrite(std::string(dump) + "/" + std::to_string(int(c.variant)) + "_" + std::to_string(i) +
                                ".png",
                            s.frames[i]);
        if (!s.frames.empty())
            print_row(c.label, run_sequence(data, set, s, c.clean));
    }

    if (anew_only)
        return 0;
    std::printf("\nFalse finds on frames that show none of the objects\n");
    {
        std::vector<cv::Mat> frames;
        cv::RNG noise(4);
        const std::vector<const char*> others = {"home.jpg", "baboon.jpg", "messi5.jpg", "stuff.jpg",
                                                 "aero1.jpg", "left01.jpg", "pic1.png", "sudoku.png"};
        for (const char* name : others) {
            const cv::Mat t = texture_of(name);
            if (t.empty())
                continue;
            for (double turn : {0.0, 30.0})
                for (int i = 0; i < view_frames; ++i)
                    frames.push_back(noisy(render(t, camera_view(turn, 20, 1.0)), noise));
        }
        count_false_finds(data, set, refs, "other images, still views", frames);
    }
    count_false_finds(data, set, refs, "vtest.avi", movie("vtest.avi", quick ? 100 : 300, 2));
    count_false_finds(data, set, refs, "Megamind.avi", movie("Megamind.avi", quick ? 100 : 270, 1));

    std::remove(set.path.c_str());
    std::remove(temp("run.db").c_str());
    std::printf("\n(columns: found = frames with the object found, corners within 10 px; off = found, corners "
                "10-30 px off; false = another object, or further off; the same for ORB; repeat = stored points "
                "seen again within 3 px; word, cid = of those, same visual word, same cluster id; cand = the object "
                "among the candidates; pairs = pairs for the object at the first frame that can pair; right = "
                "share of them within 6 px of the truth; patch, right = of those, the pairs by patch likeness and "
                "their right share; "
                "rightp = frame keypoints with a right pair; verif = of those first frames with 15 right points or more, "
                "the share found; back = most frames a find took after a loss (a shake, out of view, the card "
                "coming or going), ours and ORB's. Camera rows: a photo in front of a cluttered scene, 150 frames, "
                "the chain figures over the frames that meet the object anew)\n");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.0f s in all, %.0f s in the object tracker (%.1f ms a frame), %.0f s in ORB\n", seconds,
                tracker_seconds, 1000 * tracker_seconds / double(tracker_frames), orb_seconds);
    return 0;
}
