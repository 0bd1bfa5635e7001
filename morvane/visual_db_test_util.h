#ifndef MORVANE_VISUAL_DB_TEST_UTIL_H
#define MORVANE_VISUAL_DB_TEST_UTIL_H

// Helpers shared by the tests of the object database and visual objects.

#include "morvane/descfile.h"
#include "morvane/handles.h"
#include "morvane/repeatable_tree.h"
#include "morvane/sample_data.h"
#include "morvane/visual_database.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace vdb_testing {

inline std::string temp_path(const std::string& name)
{
    std::string p = testing::TempDir() + "morvane_vdb_" + std::to_string(getpid()) + "_" + name;
    std::remove(p.c_str());
    return p;
}

// The rules the graphical programs open their database with.
const id_cluster_collection::query_flags db_rules =
    id_cluster_collection::QUERY_NORMALIZE | id_cluster_collection::QUERY_IDF;

inline std::unique_ptr<visual_database> opened(const std::string& path)
{
    std::unique_ptr<visual_database> vdb(new visual_database(db_rules));
    EXPECT_TRUE(vdb->open(path.c_str()));
    return vdb;
}

// A second connection to the file, as another program would hold it.
inline morvane::sqlite_db connect(const std::string& path)
{
    sqlite3* raw = 0;
    EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    return morvane::sqlite_db(raw);
}

inline void exec(sqlite3* db, const std::string& sql)
{
    char* msg = 0;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), 0, 0, &msg), SQLITE_OK) << (msg ? msg : "") << "\n" << sql;
    sqlite3_free(msg);
}

inline int64_t count(sqlite3* db, const std::string& sql)
{
    morvane::sqlite_stmt s = morvane::prepare(db, sql.c_str());
    EXPECT_TRUE(s) << sql << ": " << sqlite3_errmsg(db);
    if (!s || sqlite3_step(s.get()) != SQLITE_ROW)
        return -1;
    return sqlite3_column_int64(s.get(), 0);
}

// A keypoint out of any frame, so that it keeps the cluster id it is given;
// its patch is a ramp marked by seed.
inline pyr_keypoint loose_keypoint(uint32_t cid, float u, float v, int scale, float seed)
{
    pyr_keypoint k;
    k.u = u;
    k.v = v;
    k.scale = scale;
    k.cid = cid;
    k.descriptor.orientation = seed * 0.25f;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            k.descriptor.norm_patch[y][x] = seed + 0.001f * float(y * 16 + x);
    return k;
}

// Views of the sample images, all of one size whose width is not a multiple of 4.
const int view_width = 317, view_height = 219;

inline cv::Mat view_of(const char* name, int dx = 0, int dy = 0)
{
    cv::Mat im = morvane::grey_sample_image(name);
    EXPECT_GE(im.cols, view_width + dx) << name;
    EXPECT_GE(im.rows, view_height + dy) << name;
    return im(cv::Rect(dx, dy, view_width, view_height)).clone();
}

inline std::vector<pyr_keypoint*> keypoints_of(tframe* f)
{
    std::vector<pyr_keypoint*> out;
    for (bucket2d<tkeypoint>::iterator it = f->points.begin(); !it.end(); ++it)
        out.push_back(static_cast<pyr_keypoint*>(it.elem()));
    return out;
}

// A vocabulary tree of the sample views' descriptors, built once per run.
inline const std::string& vocabulary_file()
{
    static std::string path;
    if (!path.empty())
        return path;
    std::string records = temp_path("words.desc");
    {
        morvane::file_ptr out(std::fopen(records.c_str(), "wb"));
        for (const char* name : {"box.png", "graf1.png", "fruits.jpg", "building.jpg"}) {
            kpt_tracker t(view_width, view_height, 3, 10);
            for (pyr_keypoint* k : keypoints_of(t.process_frame(view_of(name))))
                morvane::write_descriptor(out.get(), k->descriptor, -1);
        }
        EXPECT_TRUE(morvane::close_file(out));
    }
    testing::internal::CaptureStdout();
    std::unique_ptr<kmean_tree::node_t> tree(morvane::build_repeatable_tree(records.c_str(), 4, 5, 0));
    testing::internal::GetCapturedStdout();
    std::remove(records.c_str());
    path = temp_path("words.tree");
    EXPECT_TRUE(tree && tree->save(path.c_str()));
    return path;
}

// One id cluster per visual word, numbered as the words: a track's cluster
// id is then its most frequent word.
inline id_cluster_collection* word_clusters(unsigned words)
{
    id_cluster_collection* c = new id_cluster_collection(id_cluster_collection::QUERY_NORMALIZE);
    for (unsigned w = 1; w <= words; ++w) {
        id_cluster* cl = new id_cluster();
        cl->add(w, 1);
        c->add_cluster(cl);
    }
    return c;
}

// A tracker for the views with the vocabulary, and the word clusters when asked.
inline std::unique_ptr<kpt_tracker> view_tracker(bool with_clusters)
{
    std::unique_ptr<kpt_tracker> t(new kpt_tracker(view_width, view_height, 3, 10));
    EXPECT_TRUE(t->load_tree(vocabulary_file().c_str()));
    if (with_clusters)
        t->id_clusters.reset(word_clusters(unsigned(t->tree->count_leafs())));
    return t;
}

}

#endif
