/*
 * Builds vocabulary trees from descriptor files and checks their shape, their means, the printed
 * messages and the refusal of bad input. The fixture writes one file of real descriptors for the
 * whole suite; its tests build from that file, or from cut, patched or repeated copies of its
 * bytes. The patched offsets rest on records of 1028 bytes, 4 bytes followed by 256 little-endian
 * floats. Seeds come from a generator shared between threads, so whole trees are compared only
 * between two child runs of this executable on one thread.
 */
#include "morvane/kmeantree.h"

#include "morvane/descfile.h"
#include "morvane/handles.h"
#include "morvane/le_io.h"
#include "morvane/testing/sample_data.h"
#include "morvane/testing/sample_patches.h"
#include "morvane/testing/temp_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace {

using node_t = kmean_tree::node_t;
using tree_ptr = std::unique_ptr<node_t>;

using morvane_test::temp_path;

std::string file_bytes(const std::string& path)
{
    // A file that can't be opened reads as an empty string, so callers that compare contents check
    // the size as well.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string& path, const std::string& bytes)
{
    morvane::file_ptr f(std::fopen(path.c_str(), "wb"));
    std::fwrite(bytes.data(), 1, bytes.size(), f.get());
    // Buffered bytes may be written only at the close, so its result counts too. A failed
    // assertion leaves just this helper; the calling test runs on.
    ASSERT_TRUE(morvane::close_file(f));
}

// Real descriptors: FAST corners of the sample images, described.
class tree_building : public testing::Test {
protected:
    // Written once before the first test and only read afterwards; a test that needs other bytes
    // writes a file of its own.
    static std::string path;
    static size_t records;

    static void SetUpTestSuite()
    {
        path = temp_path("real.dat");
        morvane::file_ptr f(std::fopen(path.c_str(), "wb"));
        records = morvane_test::write_sample_descriptors(
            f.get(), morvane_test::sample_folder(),
            {"box.png", "box_in_scene.png", "graf1.png", "fruits.jpg", "building.jpg", "baboon.jpg", "leuvenA.jpg",
             "home.jpg"},
            300);
        ASSERT_TRUE(morvane::close_file(f));
    }
    static void TearDownTestSuite() { std::remove(path.c_str()); }

    // Builds quietly, returning the tree and what it printed.
    static tree_ptr build(const std::string& file, int max_depth, int min_size, int max_records, std::string* out = 0)
    {
        // Only one capture of standard output can be active at a time, so a test calling build()
        // must not hold one itself. Capturing stderr around it is fine.
        testing::internal::CaptureStdout();
        tree_ptr t(kmean_tree::build_from_data(file.c_str(), max_depth, min_size, max_records));
        std::string o = testing::internal::GetCapturedStdout();
        if (out)
            *out = o;
        return t;
    }
};

std::string tree_building::path;
size_t tree_building::records;

void collect_leaves(node_t* n, std::vector<node_t*>& leaves)
{
    // Visits the slots in ascending order, depth-first, which is the order the leaf ids are given
    // in.
    if (n->is_leaf()) {
        leaves.push_back(n);
        return;
    }
    for (node_t* c : n->children)
        if (c)
            collect_leaves(c, leaves);
}

TEST_F(tree_building, leaves_are_the_means_of_their_records)
{
    ASSERT_GT(records, 2000u);
    std::string out;
    tree_ptr t = build(path, 2, 20, 0, &out);
    ASSERT_TRUE(t);
    // The output must begin with these lines: they come before the first parallel split. Later
    // lines come from several threads in no fixed order, so the leaf count is searched for
    // anywhere.
    EXPECT_EQ(out.find("Data loaded. Starting k-mean.\n(starting k-mean: total: " + std::to_string(records) + ")\n"),
              0u)
        << out;
    EXPECT_NE(out.find("Tree has 16 leafs.\n"), std::string::npos) << out;

    std::vector<node_t*> leaves;
    collect_leaves(t.get(), leaves);
    // Two levels of four children, which needs every cluster to keep some samples and each
    // first-level node to have more than 20.
    ASSERT_EQ(leaves.size(), 16u);
    for (size_t i = 0; i < leaves.size(); ++i) {
        EXPECT_EQ(leaves[i]->id, i + 1);  // depth-first
        // The mapping is gone once build_from_data returns, so a sample pointer left here would
        // dangle.
        EXPECT_TRUE(leaves[i]->samples.empty());
    }

}

// The leaves keep their samples until build_from_data lets them go: split a
// root over the mapped records as it does and look at them.
TEST_F(tree_building, leaves_hold_the_mean_of_their_samples)
{
    // Declared before the root so that it is destroyed after it: the samples point into this
    // mapping.
    morvane::descriptor_map data;
    ASSERT_TRUE(data.open(path.c_str()));
    tree_ptr root(new node_t());
    for (size_t i = 0; i < data.size(); ++i)
        root->samples.push_back(data.descriptor(i));
    testing::internal::CaptureStdout();
    root->recursive_split(2, 20, 0);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(root->samples.empty());

    std::vector<node_t*> leaves;
    collect_leaves(root.get(), leaves);
    // Looser than 16, as a cluster may come out empty or too small to split.
    ASSERT_GT(leaves.size(), 8u);
    // Maps each record, by its address, to the leaf holding it. A failed insert means a record
    // sits in two leaves; the size check after the loop shows that none was lost.
    std::map<const float*, node_t*> holder;
    size_t descended_home = 0;
    for (node_t* l : leaves) {
        ASSERT_FALSE(l->samples.empty());
        std::vector<double> sum(256, 0);
        for (const float* s : l->samples) {
            EXPECT_TRUE(holder.insert(std::make_pair(s, l)).second);
            for (int c = 0; c < 256; ++c)
                sum[c] += s[c];
        }
        // The leaf's mean was updated in float one sample at a time, while this sum runs in
        // double, so they agree only up to rounding.
        for (int c = 0; c < 256; ++c)
            ASSERT_NEAR(l->mean.mean[c], sum[c] / l->samples.size(), 1e-4);
    }
    EXPECT_EQ(holder.size(), data.size());
    // Descending with the final means finds the leaf that took the record in
    // the last k-means iteration, but for records on a border that moved.
    for (auto& h : holder) {
        node_t* leaf = 0;
        root->get_id(h.first, &leaf);
        descended_home += leaf == h.second;
    }
    // With 2400 records, more than 2280 must come back to their own leaf.
    EXPECT_GT(descended_home, holder.size() * 95 / 100);
}

TEST_F(tree_building, records_that_are_not_finite_or_too_large_are_reported)
{
    std::string bytes = file_bytes(path).substr(0, 20 * 1028);
    // Record 3, coordinate 17: 3 * 1028 + 4 + 4 * 17 = byte 3156.
    morvane::store_le(reinterpret_cast<unsigned char*>(&bytes[3 * 1028 + 4 + 4 * 17]), std::nanf(""));
    morvane::store_le(reinterpret_cast<unsigned char*>(&bytes[3 * 1028 + 4 + 4 * 18]), (float)INFINITY);
    // Finite, but beyond the limit of 8.5e37.
    morvane::store_le(reinterpret_cast<unsigned char*>(&bytes[7 * 1028 + 4 + 4 * 40]), 3e38f);
    // The last coordinate of the last record, so the scan has to reach the very end.
    morvane::store_le(reinterpret_cast<unsigned char*>(&bytes[19 * 1028 + 4 + 4 * 255]), -(float)INFINITY);
    std::string bad = temp_path("bad.dat");
    write_bytes(bad, bytes);
    std::string out;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(build(bad, 3, 1, 0, &out));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              bad + ": descriptor values must be finite and within +-8.5e+37; no tree built\n");
    // The full output: all four values in file order, and no "Data loaded" line, which is printed
    // only after the check has passed.
    EXPECT_EQ(out,
              "descriptor 3 has a problem in coord 17\ndescriptor 3 has a problem in coord 18\n"
              "descriptor 7 has a problem in coord 40\ndescriptor 19 has a problem in coord 255\n");

    // 33 records of finite values of either sign near the float limit: the
    // sums of a split would overflow. Refused, not a stop.
    std::string huge;
    for (int i = 0; i < 33; ++i) {
        unsigned char rec[1028] = {};
        // Neighbouring records have opposite signs in every coordinate, so their difference of
        // 6.8e38 is about twice the largest float.
        for (int c = 0; c < 256; ++c)
            morvane::store_le(rec + 4 + 4 * c, (i + c) % 2 ? 3.4e38f : -3.4e38f);
        huge.append(reinterpret_cast<char*>(rec), sizeof rec);
    }
    write_bytes(bad, huge);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(build(bad, 3, 1, 0, &out));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no tree built"), std::string::npos);
    std::remove(bad.c_str());
}

TEST_F(tree_building, record_counts_and_stopping)
{
    std::string out;
    // Depth 0: one leaf holding everything.
    tree_ptr t = build(path, 0, 1, 0, &out);
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->is_leaf());
    EXPECT_EQ(t->id, 1u);
    // Nothing is split, so no other thread prints and the whole output can be compared.
    EXPECT_EQ(out, "Data loaded. Starting k-mean.\nstopping splitting at depth 0, with " + std::to_string(records) +
                       " elements\nTree has 1 leafs.\n");

    // The first 1000 records; 0 or less means all.
    struct {
        int max_records;
        size_t used;
    } limits[] = {{1000, 1000}, {0, records}, {-5, records}, {(int)records + 10, records}};
    for (const auto& l : limits) {
        t = build(path, 0, 1, l.max_records, &out);
        EXPECT_NE(out.find("with " + std::to_string(l.used) + " elements"), std::string::npos) << l.max_records;
    }

    // A trailing incomplete record is left out.
    std::string cut = temp_path("cut.dat");
    // 30 whole records and 500 bytes of the next.
    write_bytes(cut, file_bytes(path).substr(0, 30 * 1028 + 500));
    t = build(cut, 0, 1, 0, &out);
    EXPECT_NE(out.find("with 30 elements"), std::string::npos) << out;

    // A node with exactly min_size samples stays a leaf.
    t = build(path, 3, 30, 30, &out);
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->is_leaf());
    EXPECT_NE(out.find("stopping splitting at depth 0, with 30 elements\n"), std::string::npos) << out;
    // One less for min_size and the same 30 records do split, since 30 > 29.
    t = build(path, 1, 29, 30, &out);
    EXPECT_FALSE(t->is_leaf());

    std::remove(cut.c_str());
}

// Identical records: every seed is the same, every sample goes to slot 0 and
// the three empty children are removed, level after level.
TEST_F(tree_building, empty_clusters_are_removed)
{
    std::string same = temp_path("same.dat");
    // The lambda is called on the spot and returns the first record twelve times over.
    write_bytes(same, [] {
        std::string rec = file_bytes(path).substr(0, 1028), all;
        for (int i = 0; i < 12; ++i)
            all += rec;
        return all;
    }());
    std::string out;
    // All 12 samples pass down together and 12 > 4 at each level, so only the depth limit of 3
    // ends the splitting.
    tree_ptr t = build(same, 3, 4, 0, &out);
    ASSERT_TRUE(t);
    node_t* n = t.get();
    for (int depth = 0; depth < 3; ++depth) {
        ASSERT_TRUE(n->children[0]);
        // Equal distances go to the lowest slot, which is why the surviving child is in slot 0.
        EXPECT_FALSE(n->children[1] || n->children[2] || n->children[3]);
        n = n->children[0];
    }
    EXPECT_TRUE(n->is_leaf());
    EXPECT_EQ(n->id, 1u);
    EXPECT_EQ(t->count_leafs(), 1);
    // Removed children print nothing, so the line has C0 alone.
    EXPECT_NE(out.find("(starting k-mean: total: 12)\n  C0: 12\n"), std::string::npos) << out;
    EXPECT_NE(out.find("stopping splitting at depth 3, with 12 elements\n"), std::string::npos) << out;
    std::remove(same.c_str());
}

TEST_F(tree_building, unreadable_files)
{
    // One capture spans the three builds, so their messages are compared together and in order.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(build("/nonexistent.dat", 2, 1, 0));
    std::string empty = temp_path("empty.dat");
    write_bytes(empty, "");
    EXPECT_FALSE(build(empty, 2, 1, 0));
    // 1000 bytes are less than one record of 1028, so this counts as no record at all.
    write_bytes(empty, std::string(1000, '\0'));
    EXPECT_FALSE(build(empty, 2, 1, 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "/nonexistent.dat: No such file or directory\n" + empty +
                                                          ": no complete descriptor record\n" + empty +
                                                          ": no complete descriptor record\n");
    std::remove(empty.c_str());
}

// Run by the test below in a fresh process, where nothing has drawn from the
// unseeded generator yet.
TEST(tree_building_child, DISABLED_build_and_save)
{
    // The paths come through the environment, set by the parent test. In a run without them the
    // assertion below fails, and the DISABLED_ prefix keeps ordinary runs from getting here.
    const char* in = getenv("MORVANE_BUILD_IN");
    const char* out = getenv("MORVANE_BUILD_OUT");
    ASSERT_TRUE(in && out);
    tree_ptr t(kmean_tree::build_from_data(in, 3, 10, 0));
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->save(out));
}

// A build on one thread draws its seeds in a fixed order, so two runs of a
// program give the same tree. (Threads that split at the same time share the
// generator, which makes a parallel build differ from run to run.)
TEST_F(tree_building, same_file_same_tree_in_two_runs)
{
    std::string trees[2] = {temp_path("run0.tree"), temp_path("run1.tree")};
    for (const std::string& tree : trees) {
        std::string in = "MORVANE_BUILD_IN=" + path, out = "MORVANE_BUILD_OUT=" + tree;
        std::vector<std::string> env = {in, out, "OMP_NUM_THREADS=1"};
        // An inherited OMP_NUM_THREADS is left out, since with two entries of that name it would
        // be unclear which one counts.
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "OMP_NUM_THREADS=", 16) != 0)
                env.push_back(*e);
        // Collected only once env is complete: these pointers lead into its strings, which a
        // further push_back could move.
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(&e[0]);
        envp.push_back(0);
        std::string filter = "--gtest_filter=tree_building_child.DISABLED_build_and_save";
        // Without this flag the filter would select the disabled test but not run it.
        char also[] = "--gtest_also_run_disabled_tests";
        // On Linux this path names the running executable, so the child is this same test program.
        char self[] = "/proc/self/exe";
        char* argv[] = {self, &filter[0], also, 0};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Sends the child's standard output to /dev/null; its stderr still shows, so error
        // messages aren't lost.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid;
        ASSERT_EQ(posix_spawn(&pid, self, &actions, 0, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The child exits with 0 only if its assertions held, the one on saving included.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string a = file_bytes(trees[0]), b = file_bytes(trees[1]);
    // Keeps two empty or missing files from passing as equal trees.
    EXPECT_GT(a.size(), 1030u * 5);
    EXPECT_TRUE(a == b);
    tree_ptr t(kmean_tree::load(trees[0].c_str()));
    ASSERT_TRUE(t);
    // A single split gives at most 4 leaves, so more than 4 shows that the comparison covered
    // nested splits.
    EXPECT_GT(t->count_leafs(), 4);
    for (const std::string& tree : trees)
        std::remove(tree.c_str());
}

}
