/*
 * Builds the fixtures that tests share, from SQLite connections and synthetic keypoints to a
 * visual vocabulary trained on sample images. Training runs a tracker over four views, writes
 * their descriptors to a scratch file and builds a tree from it; trackers and recognition files
 * then reuse that tree, with one cluster per leaf. Checks use EXPECT, which records a failure and
 * carries on, so later lines still run after a failed step.
 */
#include "morvane/testing/visual_db.h"

#include "morvane/descfile.h"
#include "morvane/testing/repeatable_tree.h"
#include "morvane/testing/sample_data.h"
#include "morvane/testing/temp_files.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace morvane_test {

std::unique_ptr<visual_database> opened(const std::string& path)
{
    std::unique_ptr<visual_database> vdb(new visual_database(db_rules));
    EXPECT_TRUE(vdb->open(path.c_str()));
    return vdb;
}

morvane::sqlite_db connect(const std::string& path)
{
    sqlite3* raw = 0;
    // SQLite usually hands back a handle even when opening fails, so raw is passed on whatever the
    // result.
    EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    return morvane::sqlite_db(raw);
}

void exec(sqlite3* db, const std::string& sql)
{
    char* msg = 0;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), 0, 0, &msg), SQLITE_OK) << (msg ? msg : "") << "\n" << sql;
    sqlite3_free(msg);
}

int64_t count(sqlite3* db, const std::string& sql)
{
    morvane::sqlite_stmt s = morvane::prepare(db, sql.c_str());
    EXPECT_TRUE(s) << sql << ": " << sqlite3_errmsg(db);
    // The null test matters because the EXPECT above does not return; a failed prepare gives -1,
    // just as an empty result does.
    if (!s || sqlite3_step(s.get()) != SQLITE_ROW)
        return -1;
    return sqlite3_column_int64(s.get(), 0);
}

pyr_keypoint loose_keypoint(uint32_t cid, float u, float v, int scale, float seed)
{
    pyr_keypoint k;
    k.u = u;
    k.v = v;
    k.scale = scale;
    k.cid = cid;
    k.descriptor.orientation = seed * 0.25f;
    // Values climb by 0.001 in row order: with seed 1, row 1 column 2 holds 1.018 and the last
    // cell 1.255.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            k.descriptor.norm_patch[y][x] = seed + 0.001f * float(y * 16 + x);
    return k;
}

cv::Mat view_of(const char* name, int dx, int dy)
{
    cv::Mat im = grey_sample_image(name);
    EXPECT_GE(im.cols, view_width + dx) << name;
    EXPECT_GE(im.rows, view_height + dy) << name;
    // The clone gives the view its own packed rows; the bare region would keep the row step of the
    // whole sample image.
    return im(cv::Rect(dx, dy, view_width, view_height)).clone();
}

// The pointers still belong to the frame's store, so use them while its tracker lives. The cast
// requires points created as pyr_keypoint.
std::vector<pyr_keypoint*> keypoints_of(tframe* f)
{
    std::vector<pyr_keypoint*> out;
    for (bucket2d<tkeypoint>::iterator it = f->points.begin(); !it.end(); ++it)
        out.push_back(static_cast<pyr_keypoint*>(it.elem()));
    return out;
}

const std::string& vocabulary_file()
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
        // Closed here so that buffered descriptors reach the disk before the tree builder opens
        // the file by name.
        EXPECT_TRUE(morvane::close_file(out));
    }
    testing::internal::CaptureStdout();
    std::unique_ptr<kmean_tree::node_t> tree(build_repeatable_tree(records.c_str(), 4, 5, 0));
    testing::internal::GetCapturedStdout();
    std::remove(records.c_str());
    path = temp_path("words.tree");
    EXPECT_TRUE(tree && tree->save(path.c_str()));
    return path;
}

// The caller owns the result. Ids start at 1, so three words give clusters for 1, 2 and 3.
id_cluster_collection* word_clusters(unsigned words)
{
    id_cluster_collection* c = new id_cluster_collection(id_cluster_collection::QUERY_NORMALIZE);
    for (unsigned w = 1; w <= words; ++w) {
        id_cluster* cl = new id_cluster();
        cl->add(w, 1);
        c->add_cluster(cl);
    }
    return c;
}

std::unique_ptr<kpt_tracker> view_tracker(bool with_clusters)
{
    std::unique_ptr<kpt_tracker> t(new kpt_tracker(view_width, view_height, 3, 10));
    EXPECT_TRUE(t->load_tree(vocabulary_file().c_str()));
    // Needs the tree loaded above, whose leaf count sets the number of clusters.
    if (with_clusters)
        t->id_clusters.reset(word_clusters(unsigned(t->tree->count_leafs())));
    return t;
}

std::vector<std::string> recognition_files(const TempDir& dir)
{
    copyFile(vocabulary_file(), dir.path("words.tree"));
    std::unique_ptr<kmean_tree::node_t> tree(kmean_tree::load(dir.path("words.tree").c_str()));
    EXPECT_TRUE(tree);
    std::unique_ptr<id_cluster_collection> clusters(word_clusters(unsigned(tree->count_leafs())));
    EXPECT_TRUE(clusters->save(dir.path("words.clusters").c_str()));
    return {"-t", "words.tree", "-c", "words.clusters"};
}

}
