// Time to open an object database: 100 objects of 3000 keypoints each (a
// 640 x 480 stored image per object), the size a long learning session
// leaves. Opening reads every keypoint with its 1 KB patch, builds the
// objects and their inverted index.
//
// Beside it, the floor a caller cannot go below with SQLite: the same
// keypoint query stepped over every object, each column read and the patch
// bytes touched, building nothing. OpenCV has no routine for this.
// The file is in the page cache after the first pass; the median of the
// timed passes is printed.
//
// Usage: visual_database_bench [objects] [keypoints per object] [passes]

#include "morvane/handles.h"
#include "morvane/testing/timing.h"
#include "morvane/visual_database.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

const id_cluster_collection::query_flags rules =
    id_cluster_collection::QUERY_NORMALIZE | id_cluster_collection::QUERY_IDF;

bool fill(const std::string& path, int objects, int per_object)
{
    visual_database vdb(rules);
    if (!vdb.open(path.c_str()))
        return false;
    std::mt19937 g(7);
    // Cluster ids drawn as a crawler's id clusters would number them.
    std::uniform_int_distribution<uint32_t> cid(1, 60000);
    std::uniform_real_distribution<float> u(0, 640), v(0, 480), unit(0, 1);
    cv::Mat image(480, 640, CV_8UC1);
    pyr_keypoint k;
    for (int o = 0; o < objects; ++o) {
        cv::randu(image, 0, 256);
        visual_object* obj = vdb.create_object(("object " + std::to_string(o)).c_str(), 1);
        if (!obj || !vdb.start_update())
            return false;
        vdb.add_to_index(obj);
        int64_t img = vdb.add_image(image);
        obj->img_id = img;
        for (int i = 0; i < per_object; ++i) {
            k.cid = cid(g);
            k.u = u(g);
            k.v = v(g);
            k.scale = i % 4;
            k.descriptor.orientation = unit(g) * 6.28f;
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x)
                    k.descriptor.norm_patch[y][x] = unit(g);
            if (!obj->add_keypoint(&k, img))
                return false;
        }
        if (!vdb.finish_update())
            return false;
    }
    return true;
}

// Steps the keypoint query of every object; returns a checksum so that
// nothing is optimised away.
double raw_scan(const std::string& path, long* rows)
{
    sqlite3* raw = 0;
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, 0);
    morvane::sqlite_db db(raw);
    morvane::sqlite_stmt objects = morvane::prepare(db.get(), vdb_sql::select_objects);
    morvane::sqlite_stmt kpts = morvane::prepare(db.get(), vdb_sql::select_keypoints);
    double sum = 0;
    *rows = 0;
    while (sqlite3_step(objects.get()) == SQLITE_ROW) {
        sqlite3_reset(kpts.get());
        sqlite3_bind_int64(kpts.get(), 1, sqlite3_column_int64(objects.get(), 0));
        while (sqlite3_step(kpts.get()) == SQLITE_ROW) {
            sum += sqlite3_column_int(kpts.get(), 0) + sqlite3_column_double(kpts.get(), 2) +
                   sqlite3_column_double(kpts.get(), 3) + sqlite3_column_double(kpts.get(), 5);
            const unsigned char* p = static_cast<const unsigned char*>(sqlite3_column_blob(kpts.get(), 6));
            int n = sqlite3_column_bytes(kpts.get(), 6);
            sum += p[0] + p[n - 1];
            ++*rows;
        }
    }
    return sum;
}

}

int main(int argc, char** argv)
{
    const int objects = argc > 1 ? std::atoi(argv[1]) : 100;
    const int per_object = argc > 2 ? std::atoi(argv[2]) : 3000;
    const int passes = argc > 3 ? std::atoi(argv[3]) : 5;
    if (objects < 1 || per_object < 1 || passes < 1) {
        std::fprintf(stderr, "usage: %s [objects] [keypoints per object] [passes]\n", argv[0]);
        return 2;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/morvane_vdb_bench_" + std::to_string(getpid()) +
                       ".db";
    std::remove(path.c_str());

    double fill_us = morvane_test::elapsed_us([&] {
        if (!fill(path, objects, per_object)) {
            std::fprintf(stderr, "%s: can't fill the database\n", path.c_str());
            std::exit(1);
        }
    });
    long bytes = 0;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        std::fseek(f, 0, SEEK_END);
        bytes = std::ftell(f);
        std::fclose(f);
    }
    std::printf("%d objects x %d keypoints, file %.1f MB, written in %.2f s\n", objects, per_object,
                double(bytes) / 1e6, fill_us / 1e6);

    long rows = 0;
    double check = 0;
    raw_scan(path, &rows);  // warms the page cache
    double scan_us = morvane_test::median_of(passes, [&] { check += raw_scan(path, &rows); });

    size_t loaded = 0;
    double load_us = morvane_test::median_of(passes, [&] {
        visual_database vdb(rules);
        if (!vdb.open(path.c_str()))
            std::exit(1);
        loaded = 0;
        for (id_cluster* c : vdb.clusters)
            loaded += static_cast<visual_object*>(c)->keypoints.size();
    });
    // The reads alone, each pass on a freshly opened database.
    std::vector<double> reads;
    for (int p = 0; p < passes; ++p) {
        visual_database vdb(rules);
        if (!vdb.open(path.c_str()))
            std::exit(1);
        reads.push_back(morvane_test::elapsed_us([&] {
            for (id_cluster* c : vdb.clusters)
                vdb.get_image(static_cast<visual_object*>(c)->img_id);
        }));
    }
    double read_us = morvane_test::median(reads);

    std::printf("%-44s %10s %12s\n", "", "ms", "us/keypoint");
    std::printf("%-44s %10.1f %12.3f\n", "raw SQLite scan of the keypoint rows", scan_us / 1e3, scan_us / double(rows));
    std::printf("%-44s %10.1f %12.3f\n", "visual_database::open (objects + index)", load_us / 1e3,
                load_us / double(loaded));
    std::printf("%-44s %10.1f %12s\n", "get_image of every object's image, first time", read_us / 1e3, "-");
    std::printf("keypoints loaded %zu of %ld rows; checksum %.0f\n", loaded, rows, check > 0 ? 1.0 : 0.0);
    std::remove(path.c_str());
    return loaded == size_t(rows) ? 0 : 1;
}
