// The object tracker's pipelined call per frame on a planar texture moving
// under known homographies, with 1, 10 and 100 objects in the database and
// learning on and off, beside the keypoint tracker's own pipelined call on
// the same frames. The objects are views of sample images; the first is the
// texture itself. Every configuration starts from a fresh copy of the
// database, and a time is the mean per frame over the sequence, best of a
// few passes. "vobj_tracker_bench N on|off" runs that configuration alone
// (for a profiler; "1 away" the object out of view); a last argument "-v" stores the objects from their view
// alone, without the views rendered of it. With one object the frames of
// another texture time the object out of view too, where every frame
// searches for it anew. With MORVANE_BENCH_NO_SYNC set, the runs' connections do
// not wait for the disk at a commit: a measurement of the rest of the cost
// only, never how the system runs.
#include "morvane/descfile.h"
#include "morvane/handles.h"
#include "morvane/object_views.h"
#include "morvane/testing/planar_sequence.h"
#include "morvane/testing/repeatable_tree.h"
#include "morvane/visual_database.h"
#include "morvane/vobj_tracker.h"

#include <opencv2/imgproc.hpp>
#include <sqlite3.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using morvane_test::planar_sequence;

namespace {

const int frames = 60;
int passes = 3;
// Objects stored as the programs add them: their view and views rendered of it.
bool with_views = true;
const char* const images[] = {"graf1.png", "building.jpg", "box.png", "fruits.jpg", "baboon.jpg", "messi5.jpg"};

std::string temp(const std::string& name)
{
    return "/tmp/morvane_vobj_bench_" + std::to_string(getpid()) + "_" + name;
}

std::string build_tree()
{
    const std::string records = temp("desc"), path = temp("tree");
    {
        morvane::file_ptr out(std::fopen(records.c_str(), "wb"));
        for (const char* name : images) {
            const planar_sequence seq(name, 8, 9);
            kpt_tracker t(planar_sequence::width, planar_sequence::height, 3, 16);
            for (const cv::Mat& im : seq.frames) {
                pyr_frame* f = t.process_frame(im.clone());
                for (bucket2d<tkeypoint>::iterator it = f->points.begin(); !it.end(); ++it)
                    morvane::write_descriptor(out.get(), static_cast<pyr_keypoint*>(it.elem())->descriptor, -1);
            }
        }
        morvane::close_file(out);
    }
    std::unique_ptr<kmean_tree::node_t> tree(morvane_test::build_repeatable_tree(records.c_str(), 6, 5, 0));
    std::remove(records.c_str());
    tree->save(path.c_str());
    return path;
}

void load(kpt_tracker& t, const std::string& tree)
{
    t.load_tree(tree.c_str());
    id_cluster_collection* c = new id_cluster_collection(id_cluster_collection::QUERY_NORMALIZE);
    for (int w = 1, leaves = t.tree->count_leafs(); w <= leaves; ++w) {
        id_cluster* cl = new id_cluster();
        cl->add(uint32_t(w), 1);
        c->add_cluster(cl);
    }
    t.id_clusters.reset(c);
}

// A database of n objects: the texture's view at frame 5 first, then views
// of the sample images under other homographies.
void make_database(const std::string& path, const std::string& tree, const planar_sequence& seq, int n)
{
    std::remove(path.c_str());
    visual_database vdb(id_cluster_collection::QUERY_NORMALIZE | id_cluster_collection::QUERY_IDF);
    vdb.open(path.c_str());
    for (int i = 0; i < n; ++i) {
        const planar_sequence views(images[i % 6], 12, 100 + i);
        const planar_sequence& s = i == 0 ? seq : views;
        vobj_tracker t(planar_sequence::width, planar_sequence::height, 3, 16, 0, true);
        load(t, tree);
        pyr_frame* f = 0;
        for (int j = 0; j <= 5 + (i / 6) % 6; ++j)
            f = t.kpt_tracker::process_frame(s.frames[j].clone());
        visual_object* o = vdb.create_object(images[i % 6], 1);
        o->add_frame(f, with_views ? object_view_keypoints(&t, f, default_object_views(), object_view_budget)
                                   : std::vector<pyr_keypoint>());
        vdb.add_to_index(o);
    }
}

// A fresh copy of the master database.
void copy_file(const std::string& from, const std::string& to)
{
    std::remove(to.c_str());
    std::FILE* in = std::fopen(from.c_str(), "rb");
    std::FILE* out = std::fopen(to.c_str(), "wb");
    char buf[1 << 16];
    size_t r;
    while ((r = std::fread(buf, 1, sizeof buf, in)) > 0)
        std::fwrite(buf, 1, r, out);
    std::fclose(in);
    std::fclose(out);
}

template <class Tracker>
double per_frame_ms(const planar_sequence& seq, Tracker& t)
{
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i <= frames; ++i) {
        t.process_frame_pipeline(i < frames ? seq.frames[i].clone() : cv::Mat());
        t.remove_unmatched_tracks(t.get_nth_frame_it(2));
        t.remove_empty_frames();
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / frames;
}

}

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[argc - 1]) == "-v") {
        with_views = false;
        --argc;
    }
    // One configuration only, once, when asked.
    const int only_n = argc > 2 ? std::atoi(argv[1]) : 0;
    const bool only_learn = argc > 2 && std::string(argv[2]) == "on";
    const bool only_away = argc > 2 && std::string(argv[2]) == "away";
    if (only_n > 0)
        passes = 1;
    const bool no_sync = std::getenv("MORVANE_BENCH_NO_SYNC") != 0;
    const planar_sequence seq("graf1.png", frames, 1);
    std::ostringstream quiet;
    std::streambuf* old = std::cout.rdbuf(quiet.rdbuf());
    // The tree builder reports its progress on standard output.
    std::fflush(stdout);
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    const std::string tree = build_tree();
    std::fflush(stdout);
    dup2(saved, 1);
    close(null);
    close(saved);

    double base = 1e30;
    for (int p = 0; p < passes; ++p) {
        kpt_tracker t(planar_sequence::width, planar_sequence::height, 3, 16);
        load(t, tree);
        base = std::min(base, per_frame_ms(seq, t));
    }
    std::cout.rdbuf(old);
    std::printf("%dx%d, %d frames, pipelined call per frame (ms)\n", int(planar_sequence::width),
                int(planar_sequence::height), frames);
    std::printf("keypoint tracker alone: %.2f\n", base);
    std::printf("objects stored %s\n", with_views ? "with the views rendered of them" : "from their view alone");
    if (no_sync)
        std::printf("(commits without waiting for the disk)\n");

    for (int n : {1, 10, 100}) {
        if (only_n > 0 && n != only_n)
            continue;
        const std::string master = temp("master.db"), copy = temp("run.db");
        std::cout.rdbuf(quiet.rdbuf());
        make_database(master, tree, seq, n);
        std::cout.rdbuf(old);
        // Best of the passes over seq from a fresh copy of the database;
        // frames found and rows learned in the last.
        auto timed = [&](const planar_sequence& shown, bool learn, int* found, int* learned) {
            double best = 1e30;
            for (int p = 0; p < passes; ++p) {
                copy_file(master, copy);
                std::cout.rdbuf(quiet.rdbuf());
                visual_database vdb(id_cluster_collection::QUERY_NORMALIZE | id_cluster_collection::QUERY_IDF);
                vdb.open(copy.c_str());
                if (no_sync)
                    sqlite3_exec(vdb.get_sqlite3_db(), "pragma synchronous=off", 0, 0, 0);
                const int before = sqlite3_total_changes(vdb.get_sqlite3_db());
                vobj_tracker t(planar_sequence::width, planar_sequence::height, 3, 16, &vdb, true);
                load(t, tree);
                t.learn = learn;
                best = std::min(best, per_frame_ms(shown, t));
                quiet.str("");
                std::cout.rdbuf(old);
                *found = 0;
                for (tracks::frame_iterator it(&t); !it.end(); ++it)
                    *found += !static_cast<vobj_frame*>(it.frame)->instances.empty();
                *learned = sqlite3_total_changes(vdb.get_sqlite3_db()) - before;
            }
            return best;
        };
        int found = 0, learned = 0;
        for (bool learn : {false, true}) {
            if (only_n > 0 && (learn != only_learn || only_away))
                continue;
            const double best = timed(seq, learn, &found, &learned);
            std::printf("%3d objects, learning %s: %.2f (%.2fx the keypoint tracker; %d rows learned)\n", n,
                        learn ? "on " : "off", best, best / base, learned);
        }
        if (n == 1 && (only_n == 0 || only_away)) {
            // The object out of view: every frame searches for it anew.
            const double best = timed(planar_sequence("baboon.jpg", frames, 1), false, &found, &learned);
            std::printf("  1 object, out of view:  %.2f (%.2fx the keypoint tracker; found in %d frames)\n", best,
                        best / base, found);
        }
        std::remove(master.c_str());
        std::remove(copy.c_str());
    }
    std::remove(tree.c_str());
    return 0;
}
