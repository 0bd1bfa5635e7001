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
// Usage: recognition_bench [-q] [-n] [sample data dir]   (default:
// ../sample-data beside this program's folder; -q: fewer conditions, for a
// quick look; -n: without the ORB baseline)
#include "morvane/handles.h"
#include "morvane/inlier_check.h"
#include "morvane/testing/sample_data.h"
#include "morvane/visual_database.h"
#include "morvane/vobj_tracker.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core/persistence.hpp>
#include <opencv2/features2d.hpp>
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
    const double a = turn * CV_PI / 180, t = tilt * CV_PI / 180, d = focal / scale;
    const cv::Matx33d centre(1, 0, -texture_width / 2.0, 0, 1, -texture_height / 2.0, 0, 0, 1);
    const cv::Matx33d spin(std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1);
    const cv::Matx33d plane(1, 0, 0, 0, std::cos(t), 0, 0, std::sin(t), d);
    const cv::Matx33d camera(focal, 0, width / 2.0, 0, focal, height / 2.0, 0, 0, 1);
    return camera * plane * spin * centre;
}

cv::Mat render(const cv::Mat& texture, const cv::Matx33d& H)
{
    cv::Mat frame(height, width, CV_8UC1, cv::Scalar(128));
    cv::warpPerspective(texture, frame, cv::Mat(H), frame.size(), cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
    return frame;
}

// Light camera noise, new in every frame.
cv::Mat noisy(const cv::Mat& im, cv::RNG& rng)
{
    cv::Mat n(im.size(), CV_16SC1), out;
    rng.fill(n, cv::RNG::NORMAL, 0, 2);
    im.convertTo(out, CV_16SC1);
    out += n;
    out.convertTo(out, CV_8UC1);
    return out;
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

// box.png to box_in_scene.png: a real box among others, turned, smaller and
// partly hidden. There is no published homography: SIFT matches with the
// ratio test and a RANSAC fit refined on its inliers stand in for it.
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
    std::vector<unsigned char> mask;
    cv::Mat h = cv::findHomography(pta, ptb, cv::RANSAC, 2.0, mask);
    std::vector<cv::Point2f> ia, ib;
    for (size_t i = 0; i < mask.size(); ++i)
        if (mask[i]) {
            ia.push_back(pta[i]);
            ib.push_back(ptb[i]);
        }
    h = cv::findHomography(ia, ib, 0);
    o.views.push_back({"photo box -> box_in_scene", render(b, pb), pb * cv::Matx33d(h) * pa.inv()});
    return o;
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

vobj_frame* step(vobj_tracker& t, const cv::Mat& im)
{
    stopwatch w(tracker_seconds);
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

// The objects added from their frontal views into one database file.
struct object_set {
    std::string path;
    std::vector<std::vector<stored_point>> stored;  // per object, in order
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
        visual_object* v = vdb.create_object(o.name.c_str(), 1);
        v->add_frame(f);
        vdb.add_to_index(v);
        std::vector<stored_point> points;
        for (const db_keypoint& k : v->keypoints)
            points.push_back({k.u, k.v, k.id, k.cid});
        s.stored.push_back(points);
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
    int diagnosed = 0;
    void add(const tally& t)
    {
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

// Where the chain stands for object o in frame f (view truth): stored points
// that reappear with a keypoint within 3 px, of those the share with the same
// visual word and the same cluster id; the pairs the check would get, and
// how many of them are right (within 6 px of where the truth puts them).
void diagnose(vobj_tracker& t, vobj_frame* f, visual_object* o, const std::vector<stored_point>& stored,
              const cv::Matx33d& truth, tally& out)
{
    for (const stored_point& s : stored) {
        const cv::Vec3d p = truth * cv::Vec3d(s.u, s.v, 1);
        const float u = float(p[0] / p[2]), v = float(p[1] / p[2]);
        if (!(p[2] > 0) || u < 8 || v < 8 || u > width - 8 || v > height - 8)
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
        out.same_word += best->id == s.word;
        out.same_cid += best->cid == s.cid;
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
    std::vector<const void*> right_frame_points;
    for (const visual_object::correspondence& c : pairs) {
        const cv::Vec3d p = truth * cv::Vec3d(c.obj_kpt->u, c.obj_kpt->v, 1);
        if (std::hypot(p[0] / p[2] - c.frame_kpt->u, p[1] / p[2] - c.frame_kpt->v) < 6.0) {
            ++out.right_pairs;
            right_frame_points.push_back(c.frame_kpt);
        }
    }
    std::sort(right_frame_points.begin(), right_frame_points.end());
    out.right_points +=
        std::unique(right_frame_points.begin(), right_frame_points.end()) - right_frame_points.begin();
    out.pairs += long(pairs.size());
    size_t i = 0;
    for (bucket2d<tkeypoint>::iterator it = f->points.begin(); !it.end(); ++it, ++i) {
        vobj_keypoint* k = static_cast<vobj_keypoint*>(it.elem());
        k->vobj = labels[i].first;
        k->obj_kpt = labels[i].second;
    }
    ++out.diagnosed;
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
                if (getenv("MORVANE_BENCH_VERBOSE"))
                    std::fprintf(stderr, "%s, %s, frame %d: found %s, support %d, corner error %.1f px\n",
                                 o.name.c_str(), v.condition.c_str(), i,
                                 static_cast<visual_object*>(inst.object)->get_comment().c_str(), inst.support, e);
            }
        }
        r.right += right;
        r.off += off && !right;
        r.wrong += wrong;
        // The first frame whose keypoints have tracks long enough to pair.
        if (i == 1)
            diagnose(*t, f, shown, set.stored[size_t(index)], v.truth, r);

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

std::string percent(long a, long b)
{
    if (b == 0)
        return "-";
    char s[16];
    std::snprintf(s, sizeof s, "%.0f", 100.0 * double(a) / double(b));
    return s;
}

void print_row(const std::string& label, const tally& t)
{
    std::printf("%-30s %5s %4s %5s %5s %4s %5s | %6s %5s %5s %7.0f %6s %6.1f\n", label.c_str(),
                percent(t.right, t.frames).c_str(), percent(t.off, t.frames).c_str(),
                percent(t.wrong, t.frames).c_str(), with_orb ? percent(t.orb_right, t.frames).c_str() : "-",
                with_orb ? percent(t.orb_off, t.frames).c_str() : "-",
                with_orb ? percent(t.orb_wrong, t.frames).c_str() : "-",
                percent(t.repeated, t.visible).c_str(), percent(t.same_word, t.repeated).c_str(),
                percent(t.same_cid, t.repeated).c_str(), t.diagnosed ? double(t.pairs) / t.diagnosed : 0.0,
                percent(t.right_pairs, t.pairs).c_str(), t.diagnosed ? double(t.right_points) / t.diagnosed : 0.0);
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
    std::printf("%-30s %5s %4s %5s %5s %4s %5s | %6s %5s %5s %7s %6s %6s\n", "condition", "found", "off", "false",
                "ORB", "off", "false", "repeat", "word", "cid", "pairs", "right", "rightp");
    std::printf("%-30s %5s %4s %5s %5s %4s %5s | %6s %5s %5s %7s %6s %6s\n", "", "%", "%", "%", "%", "%", "%", "%",
                "%", "%", "", "%", "");
    // Conditions in the order of the first object's views; the photo pairs last.
    std::vector<std::string> order;
    std::vector<tally> totals;
    cv::RNG rng(3);
    for (size_t i = 0; i < objects.size(); ++i)
        for (const view& v : objects[i].views) {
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
                "seen again within 3 px; word, cid = of those, same visual word, same cluster id; pairs = pairs "
                "for the object at the first frame that can pair; right = share of them within 6 px of the truth; "
                "rightp = frame keypoints with a right pair)\n");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.0f s in all, %.0f s in the object tracker, %.0f s in ORB\n", seconds, tracker_seconds,
                orb_seconds);
    return 0;
}
