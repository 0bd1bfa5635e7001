// What the demo viewer spends on each frame, beside what a user would call
// from OpenCV for the same job.
//
// 1. Recognition: per processed frame, the incremental query's update over
//    the tracked cluster ids, the best-object search and the best object's
//    correspondences, against object databases of 1, 10 and 100 objects (views
//    of three sample movies), at three frame sizes (so three keypoint counts).
//    Beside it, the OpenCV way to find the best object and its pairs: the
//    frame's descriptors matched to every stored descriptor (brute force and
//    FLANN k-d trees, 2 nearest, ratio 0.8), votes per object.
// 2. Drawing: the paint of each display mode of the main widget on 640 x 480
//    frames with a recognised object, beside OpenCV drawing the same
//    keypoints and tracks into a copy of the frame.
//
// The vocabulary is built here from the movies' descriptors (4^6 leaves at
// most) with one id cluster per word. Needs a display: run it through
// scripts/with-display.sh (LIBGL_ALWAYS_SOFTWARE=1 for Mesa's software GL).
// Every paint figure includes glFinish. Usage: qtmorvane_bench [query frames]

#include "morvane/descfile.h"
#include "morvane/handles.h"
#include "morvane/testing/sample_data.h"
#include "morvane/testing/temp_files.h"
#include "morvane/testing/timing.h"
#include "morvane/testing/visual_db.h"
#include "qtmorvane/vsview.h"
#include "videosource/bmpvideosource.h"

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QTimerEvent>
#include <QtTest/QTest>

#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using morvane_test::elapsed_us;
using morvane_test::median;

const id_cluster_collection::query_flags rules =
    id_cluster_collection::QUERY_NORMALIZE | id_cluster_collection::QUERY_IDF;

std::vector<cv::Mat> grey_frames(const char* movie, int first, int count, cv::Size size)
{
    cv::VideoCapture cap(morvane_test::sample_path(movie));
    std::vector<cv::Mat> out;
    cv::Mat f, g;
    for (int i = 0; i < first + count && cap.read(f); ++i) {
        if (i < first)
            continue;
        cv::cvtColor(f, g, cv::COLOR_BGR2GRAY);
        cv::resize(g, g, size, 0, 0, cv::INTER_AREA);
        out.push_back(g.clone());
    }
    return out;
}

// A vocabulary from the descriptors of the three movies, saved with one id
// cluster per word.
void make_vocabulary(const std::string& tree_path, const std::string& clusters_path)
{
    const std::string records = morvane_test::temp_path("bench.desc");
    {
        morvane::file_ptr out(std::fopen(records.c_str(), "wb"));
        for (const char* movie : {"vtest.avi", "Megamind.avi", "tree.avi"}) {
            kpt_tracker t(384, 288, 4, 16);
            for (const cv::Mat& g : grey_frames(movie, 0, 60, cv::Size(384, 288)))
                if (pyr_frame* f = t.process_frame(g.clone()))
                    for (bucket2d<tkeypoint>::iterator it = f->points.begin(); !it.end(); ++it)
                        morvane::write_descriptor(out.get(), static_cast<pyr_keypoint*>(it.elem())->descriptor, -1);
        }
        morvane::close_file(out);
    }
    // The builder's progress lines are not figures.
    std::fflush(stdout);
    const int saved = dup(1), null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    std::unique_ptr<kmean_tree::node_t> tree(kmean_tree::build_from_data(records.c_str(), 6, 5, 0));
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(null);
    tree->save(tree_path.c_str());
    std::unique_ptr<id_cluster_collection> clusters(morvane_test::word_clusters(unsigned(tree->count_leafs())));
    clusters->save(clusters_path.c_str());
    std::printf("vocabulary: %u words\n", unsigned(tree->count_leafs()));
}

std::unique_ptr<kpt_tracker> tracker_for(cv::Size size, const std::string& tree, const std::string& clusters)
{
    std::unique_ptr<kpt_tracker> t(new kpt_tracker(size.width, size.height, pyramid_levels_for_height(size.height), 16));
    t->load_tree(tree.c_str());
    t->load_clusters(clusters.c_str());
    return t;
}

// 100 objects, views of the three movies taken in turn, as the demo viewer
// adds them (no geometric check).
void make_objects(const std::string& db_path, cv::Size size, const std::string& tree, const std::string& clusters)
{
    visual_database vdb(rules);
    vdb.open(db_path.c_str());
    const char* movies[] = {"vtest.avi", "Megamind.avi", "tree.avi"};
    const int per_movie[] = {34, 33, 33};
    int n = 0;
    for (int m = 0; m < 3; ++m) {
        std::unique_ptr<kpt_tracker> t = tracker_for(size, tree, clusters);
        int added = 0, i = 0;
        // vtest's objects come from its start; the queries run on frames after them.
        for (const cv::Mat& g : grey_frames(movies[m], 0, 5 * per_movie[m] + 5, size)) {
            pyr_frame* f = t->process_frame(g.clone());
            if (f && ++i % 5 == 0 && added < per_movie[m]) {
                visual_object* obj = vdb.create_object(("object " + std::to_string(n++)).c_str(), 0);
                obj->add_frame(f);
                vdb.add_to_index(obj);
                ++added;
            }
            t->remove_unmatched_tracks(t->get_nth_frame_it(2));
        }
    }
}

// A copy of the database with n of its objects: the first n / 3 of each
// movie's (ids 1-34 are vtest's, 35-67 Megamind's, 68-100 tree's).
std::string with_objects(const std::string& all, int n)
{
    const std::string path = morvane_test::temp_path("bench_" + std::to_string(n) + ".db");
    std::filesystem::copy_file(all, path, std::filesystem::copy_options::overwrite_existing);
    morvane::sqlite_db db = morvane_test::connect(path);
    const std::string keep = "select obj_id from Objects where (obj_id - 1) < " + std::to_string((n + 2) / 3) +
                             " or (obj_id - 35) between 0 and " + std::to_string(n / 3 - 1) +
                             " or (obj_id - 68) between 0 and " + std::to_string((n + 1) / 3 - 1);
    std::string sql = "delete from Keypoints where obj_id not in (" + keep + "); delete from images where img_id not in "
                      "(select distinct img_id from Keypoints); delete from Objects where obj_id not in (" +
                      keep + ");";
    morvane_test::exec(db.get(), sql);
    return path;
}

struct stats {
    std::vector<double> update, best, pairs;
    double npairs = 0, keypoints = 0;
    int found = 0;
};

// The stored descriptors of a database for OpenCV, and the object of each row.
struct train_set {
    cv::Mat descriptors;
    std::vector<int> object;
    int objects = 0;
};

train_set stored_descriptors(visual_database& vdb)
{
    train_set t;
    for (id_cluster* c : vdb.clusters) {
        visual_object* o = static_cast<visual_object*>(c);
        for (const db_keypoint& k : o->keypoints) {
            t.descriptors.push_back(cv::Mat(1, 256, CV_32F, const_cast<float*>(&k.descriptor.norm_patch[0][0])));
            t.object.push_back(t.objects);
        }
        ++t.objects;
    }
    return t;
}

cv::Mat frame_descriptors(pyr_frame* f)
{
    cv::Mat d;
    for (bucket2d<tkeypoint>::iterator it = f->points.begin(); !it.end(); ++it)
        d.push_back(cv::Mat(1, 256, CV_32F, &static_cast<pyr_keypoint*>(it.elem())->descriptor.norm_patch[0][0]));
    return d;
}

// Best object by votes of ratio-tested nearest neighbours, and its pairs.
int vote(const std::vector<std::vector<cv::DMatch>>& knn, const train_set& t, std::vector<int>& votes)
{
    votes.assign(size_t(t.objects), 0);
    for (const auto& m : knn)
        if (m.size() == 2 && m[0].distance < 0.8f * m[1].distance)
            ++votes[size_t(t.object[size_t(m[0].trainIdx)])];
    return int(std::max_element(votes.begin(), votes.end()) - votes.begin());
}

void recognition(const std::vector<cv::Mat>& queries, cv::Size size, const std::string& db_path, int n,
                 const std::string& tree, const std::string& clusters)
{
    visual_database vdb(rules);
    vdb.open(db_path.c_str());
    std::unique_ptr<kpt_tracker> t = tracker_for(size, tree, clusters);
    std::unique_ptr<incremental_query> q;
    std::vector<visual_object::correspondence> pairs;
    stats s;
    const train_set train = stored_descriptors(vdb);
    cv::BFMatcher bf(cv::NORM_L2);
    cv::FlannBasedMatcher flann(cv::makePtr<cv::flann::KDTreeIndexParams>(4), cv::makePtr<cv::flann::SearchParams>(32));
    flann.add(std::vector<cv::Mat>{train.descriptors});
    flann.train();
    std::vector<double> bf_us, flann_us;
    std::vector<int> votes;
    double bf_budget = 0;
    for (const cv::Mat& g : queries) {
        pyr_frame* f = t->process_frame(g.clone());
        if (!f)
            continue;
        s.keypoints += f->points.size();
        s.update.push_back(elapsed_us([&] {
            if (!q) {
                q.reset(vdb.create_incremental_query());
                init_query_with_frame(*q, f);
            } else {
                update_query_with_frame(*q, t.get());
            }
        }));
        float score = 0;
        visual_object* best = nullptr;
        s.best.push_back(elapsed_us([&] { best = static_cast<visual_object*>(q->get_best(&score)); }));
        s.pairs.push_back(elapsed_us([&] {
            if (best)
                best->get_correspondences(f, pairs);
        }));
        s.npairs += best ? double(pairs.size()) : 0;
        s.found += best != nullptr;

        const cv::Mat d = frame_descriptors(f);
        std::vector<std::vector<cv::DMatch>> knn;
        if (bf_budget < 3e6) {
            bf_us.push_back(elapsed_us([&] {
                bf.knnMatch(d, train.descriptors, knn, 2);
                vote(knn, train, votes);
            }));
            bf_budget += bf_us.back();
        }
        flann_us.push_back(elapsed_us([&] {
            flann.knnMatch(d, knn, 2);
            vote(knn, train, votes);
        }));
        t->remove_unmatched_tracks(t->get_nth_frame_it(2));
    }
    const double ours = median(s.update) + median(s.best) + median(s.pairs);
    std::printf("%4dx%-4d %6.0f %4d %8zu | %8.1f %8.1f %8.1f %8.1f %7.0f | %10.1f %9.1f\n", size.width, size.height,
                s.keypoints / double(queries.size()), n, size_t(train.descriptors.rows), median(s.update),
                median(s.best), median(s.pairs), ours, s.npairs / double(queries.size()), median(bf_us),
                median(flann_us));
}

// ---- drawing

class PaintView : public VSView {
public:
    using VSView::paintGL;
};

void tick(VSView* view)
{
    QTimerEvent e(view->timer_id);
    QCoreApplication::sendEvent(view, &e);
}

double paint_us(VSView* view, int mode, int runs)
{
    view->display_mode = mode;
    view->makeCurrent();
    // The first paints of a mode upload what it shows (object image, glyphs).
    for (int i = 0; i < 3; ++i)
        static_cast<PaintView*>(view)->paintGL();
    glFinish();
    std::vector<double> t;
    for (int i = 0; i < runs; ++i)
        t.push_back(elapsed_us([&] {
            static_cast<PaintView*>(view)->paintGL();
            glFinish();
        }));
    return median(t);
}

void drawing(const std::string& tree, const std::string& clusters)
{
    morvane_test::TempDir dir;
    cv::VideoCapture cap(morvane_test::sample_path("vtest.avi"));
    cv::Mat f;
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 60 && cap.read(f); ++i) {
        cv::resize(f, f, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
        frames.push_back(f.clone());
        char name[32];
        std::snprintf(name, sizeof name, "frame%03d.png", i);
        cv::imwrite(dir.path(name), f);
    }
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir.dir);
    static char pattern[] = "frame%03d.png";
    BmpVideoSource* source = new BmpVideoSource(pattern, 0, -1);
    source->initialize();
    std::unique_ptr<VSView> view(new VSView(nullptr, "GLBox", source));
    view->killTimer(view->timer_id);
    view->tree_file = tree.c_str();
    view->clusters_file = clusters.c_str();
    view->database_file = ":memory:";
    view->show();
    if (!QTest::qWaitForWindowExposed(view.get()))
        std::printf("the window was not exposed\n");
    for (int i = 0; i < 20; ++i)
        tick(view.get());
    view->add_current_frame_to_db("bench", 0);
    for (int i = 0; i < 30; ++i)
        tick(view.get());
    if (view->current)
        for (const char* a : {"the door", "a bench", "the car park"})
            view->current->add_annotation(200, 150, 0, a);
    pyr_frame* f0 = view->newest_frame();
    int tracked = 0;
    std::vector<std::vector<cv::Point>> lines;
    for (bucket2d<tkeypoint>::iterator it = f0->points.begin(); !it.end(); ++it) {
        if (!it.elem()->track_is_longer(2))
            continue;
        ++tracked;
        lines.emplace_back();
        for (tkeypoint* k = it.elem(); k; k = k->matches.prev)
            lines.back().emplace_back(cvRound(k->u), cvRound(k->v));
    }
    std::printf("\npaint of the %dx%d widget, 640x480 frames: %d keypoints, %d tracks of 2 or more, object %s with "
                "%zu pairs (median of 30, us)\n",
                view->width(), view->height(), f0->points.size(), tracked, view->current ? "found" : "not found",
                view->correspondences.size());
    const int runs = 30;
    std::printf("  3 annotations only: %9.0f\n", paint_us(view.get(), VSView::DISPLAY_ANNOTATIONS, runs));
    std::printf("  0 normal (pairs):   %9.0f\n", paint_us(view.get(), VSView::DISPLAY_NORMAL, runs));
    std::printf("  1 keypoints:        %9.0f\n", paint_us(view.get(), VSView::DISPLAY_KEYPOINTS, runs));
    std::printf("  2 tracks:           %9.0f\n", paint_us(view.get(), VSView::DISPLAY_TRACKS, runs));
    view->selected = f0->points.begin().elem();
    std::printf("  0 with a selection: %9.0f\n", paint_us(view.get(), VSView::DISPLAY_NORMAL, runs));
    view->selected = nullptr;

    // OpenCV into a copy of the frame: a tick per keypoint, a polyline per track.
    const cv::Mat& frame = view->frame_image;
    std::vector<double> kp_us, track_us;
    for (int i = 0; i < runs; ++i) {
        kp_us.push_back(elapsed_us([&] {
            cv::Mat canvas = frame.clone();
            for (bucket2d<tkeypoint>::iterator it = f0->points.begin(); !it.end(); ++it) {
                const pyr_keypoint* k = static_cast<pyr_keypoint*>(it.elem());
                const float s = float((2 << k->scale) + 5), a = k->descriptor.orientation;
                cv::line(canvas, cv::Point2f(k->u, k->v), cv::Point2f(k->u + s * std::cos(a), k->v + s * std::sin(a)),
                         cv::Scalar(0, 255, 0));
            }
        }));
        track_us.push_back(elapsed_us([&] {
            cv::Mat canvas = frame.clone();
            cv::polylines(canvas, lines, false, cv::Scalar(0, 255, 0));
        }));
    }
    std::printf("  OpenCV keypoint ticks into a copy: %9.0f\n  OpenCV track polylines into a copy: %8.0f\n",
                median(kp_us), median(track_us));
    view.reset();
    std::filesystem::current_path(old);
}

}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const int query_frames = argc > 1 ? std::atoi(argv[1]) : 40;
    const std::string tree = morvane_test::temp_path("bench.tree"), clusters = morvane_test::temp_path("bench.clusters");
    std::fflush(stdout);
    make_vocabulary(tree, clusters);

    std::printf("\nper processed frame, median us: query update, best object, its correspondences, the three "
                "together;\nOpenCV: 2-NN of the frame's descriptors among all stored ones with votes per object\n");
    std::printf("%-9s %6s %4s %8s | %8s %8s %8s %8s %7s | %10s %9s\n", "frame", "kpts", "objs", "stored", "update",
                "best", "pairs", "ours", "npairs", "BFMatcher", "FLANN");
    for (cv::Size size : {cv::Size(192, 144), cv::Size(384, 288), cv::Size(768, 576)}) {
        const std::string all = morvane_test::temp_path("bench_all.db");
        std::remove(all.c_str());
        make_objects(all, size, tree, clusters);
        const std::vector<cv::Mat> queries = grey_frames("vtest.avi", 300, query_frames, size);
        for (int n : {1, 10, 100})
            recognition(queries, size, with_objects(all, n), n, tree, clusters);
    }
    drawing(tree, clusters);
    return 0;
}
