// Resident memory of the track store as the graphical programs keep it:
// vtest.avi through the pipelined call, cleaned up after every frame (tracks
// that ended two frames ago removed, at most 512 frames kept). Two stores,
// each in a process of its own:
//   store       no vocabulary, so that what grows is the store itself:
//               frames, keypoints and tracks;
//   objtracker  as objtracker keeps it: the sample tree and clusters (the
//               track queries fill), a copy of the sample database, learning
//               on, and at frame 100 an object added from the frame as the h
//               key adds one (its view and the views rendered of it).
// Every 100 frames: the resident memory and its growth since the first
// frame, the keypoints in the store, the growth per keypoint now and per
// keypoint of the largest store so far, beside the size of a keypoint
// object, and the bytes the pool holds. The pool keeps the blocks of a store
// that was larger for its next growth, as the heap would, so that while the
// store holds fewer keypoints than it did, the growth per keypoint now
// counts those blocks too. For comparison, what an OpenCV pipeline keeps per
// point: a cv::KeyPoint and a 32-byte ORB descriptor.
// Usage: track_store_memory_bench [store|objtracker] [passes of the movie, default 2] [sample-data folder]
#include "morvane/kpttracker.h"
#include "morvane/object_pool.h"
#include "morvane/object_views.h"
#include "morvane/pyrimage.h"
#include "morvane/testing/sample_data.h"
#include "morvane/testing/temp_files.h"
#include "morvane/visual_database.h"
#include "morvane/visual_object.h"
#include "morvane/vobj_tracker.h"

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace {

double resident_mb()
{
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return resident * double(sysconf(_SC_PAGESIZE)) / (1024 * 1024);
}

const double mb = 1024 * 1024;

// The movie's frames, grey, over and over; false after the last pass.
struct movie {
    std::string path;
    int passes_left;
    cv::VideoCapture cap;
    cv::Mat colour;

    movie(const std::string& path, int passes) : path(path), passes_left(passes) {}
    bool next(cv::Mat& grey)
    {
        while (!cap.isOpened() || !cap.read(colour)) {
            if (passes_left-- <= 0)
                return false;
            cap.open(path);
            if (!cap.isOpened())
                return false;
        }
        cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
        return true;
    }
};

int run(bool as_objtracker, int passes, const std::string& data)
{
    // The table on standard output; what the object tracker prints while it
    // learns goes nowhere.
    FILE* report = fdopen(dup(1), "w");
    if (as_objtracker && !std::freopen("/dev/null", "w", stdout))
        return 1;
    movie m(morvane_test::sample_path("vtest.avi"), passes);
    cv::Mat grey;
    if (!m.next(grey)) {
        std::fprintf(stderr, "vtest.avi: no frames\n");
        return 1;
    }
    const int levels = pyramid_levels_for_height(grey.rows);
    std::unique_ptr<kpt_tracker> t;
    std::unique_ptr<visual_database> db;
    morvane_test::TempDir dir("morvane-memory");
    size_t keypoint_size = sizeof(pyr_keypoint);
    if (as_objtracker) {
        morvane_test::copyFile(data + "/visual.db", dir.path("visual.db"));
        db.reset(new visual_database(id_cluster_collection::query_flags(id_cluster_collection::QUERY_NORMALIZE |
                                                                        id_cluster_collection::QUERY_IDF)));
        if (!db->open(dir.path("visual.db").c_str()))
            return 1;
        vobj_tracker* v = new vobj_tracker(grey.cols, grey.rows, levels, 16, db.get(), true, 0, 0, 0);
        v->learn = true;
        t.reset(v);
        if (!t->load_tree((data + "/tree.bin").c_str()) || !t->load_clusters((data + "/clusters.bin").c_str()))
            return 1;
        keypoint_size = sizeof(vobj_keypoint);
    } else {
        t.reset(new kpt_tracker(grey.cols, grey.rows, levels, 16));
    }
    t->process_frame_pipeline(grey.clone());
    const double start = resident_mb();
    std::fprintf(report, "%s: track store of vtest.avi (%dx%d), %d passes, 512-frame limit; a keypoint object takes %zu "
                "bytes (OpenCV: cv::KeyPoint + ORB descriptor %zu bytes)\n",
                as_objtracker ? "as objtracker keeps it" : "the store alone", grey.cols, grey.rows, passes,
                keypoint_size, sizeof(cv::KeyPoint) + 32);
    std::fprintf(report, "  resident before the store fills: %.1f MB, the pool holds %.1f MB\n", start,
                morvane::pool_held_bytes() / mb);
    std::fprintf(report, "  %6s %9s %9s %6s %9s %10s %8s %8s", "frame", "resident", "growth", "frames", "keypoints",
                "largest", "per kp", "per max");
    std::fprintf(report, as_objtracker ? " %7s %9s\n" : " %7s\n", "pool", "obj kpts");
    int largest = 0;
    for (int i = 2; m.next(grey); ++i) {
        pyr_frame* f = t->process_frame_pipeline(grey.clone());
        if (f && as_objtracker && i == 100) {
            visual_object* obj = db->create_object("memory bench", 1);
            if (obj) {
                obj->add_frame(f, object_view_keypoints(t.get(), f, default_object_views(), object_view_budget));
                db->add_to_index(obj);
            }
        }
        if (f) {
            t->remove_unmatched_tracks(t->get_nth_frame_it(2));
            t->remove_frame(t->get_nth_frame(512));
        }
        int points = 0, frames = 0;
        for (tracks::frame_iterator it(t.get()); !it.end(); ++it, ++frames)
            points += it.frame->points.size();
        largest = std::max(largest, points);
        if (i % 100 != 0)
            continue;
        const double growth = (resident_mb() - start) * mb;
        std::fprintf(report, "  %6d %6.1f MB %6.1f MB %6d %9d %10d %8.0f %8.0f %4.0f MB", i, resident_mb(), growth / mb, frames,
                    points, largest, growth / points, growth / largest, morvane::pool_held_bytes() / mb);
        if (as_objtracker) {
            size_t stored = 0;
            for (id_cluster* c : db->clusters)
                stored += static_cast<visual_object*>(c)->keypoints.size();
            std::fprintf(report, " %9zu", stored);
        }
        std::fprintf(report, "\n");
        std::fflush(report);
    }
    return 0;
}

}

int main(int argc, char** argv)
{
    const char* only = argc > 1 ? argv[1] : 0;
    const int passes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
    std::string data;
    if (argc > 3) {
        data = argv[3];
    } else {
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        self[n > 0 ? n : 0] = 0;
        const std::string exe(self);
        data = exe.substr(0, exe.rfind('/')) + "/../sample-data";
    }
    int status = 0;
    for (const char* mode : {"store", "objtracker"}) {
        if (only && std::strcmp(only, mode) != 0)
            continue;
        // Each in a process of its own: resident memory is the process's.
        const pid_t child = fork();
        if (child == 0)
            _exit(run(std::strcmp(mode, "objtracker") == 0, passes, data));
        int s = 0;
        waitpid(child, &s, 0);
        if (!WIFEXITED(s) || WEXITSTATUS(s) != 0)
            status = 1;
    }
    return status;
}
