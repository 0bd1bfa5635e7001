// build_clusters run as a process on small files made here: a tree of four
// words (constant means 0, 1, 2, 3), descriptor files of constant
// descriptors, cluster files and databases.

#include "morvane/descfile.h"
#include "morvane/handles.h"
#include "morvane/id_cluster.h"
#include "morvane/kmeantree.h"
#include "morvane/testing/id_clusters.h"
#include "morvane/testing/processes.h"
#include "morvane/testing/temp_files.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using morvane_test::ProcessResult;
using morvane_test::readFile;
using morvane_test::TempDir;
using morvane_test::writeFile;
using morvane_test::histograms;
using histogram = id_cluster::histogram;

const std::string usage_text =
    "Available options:\n"
    " -v <visual db> (database to write the result to)\n"
    " -C <visual db> (read clusters from this database)\n"
    " -c <cluster file>\n"
    " -d <descriptor file>\n"
    " -t <tree file>\n"
    " -T <threshold> (use -1 for convertion only)\n"
    " -o <output file>\n";

ProcessResult build_clusters(const TempDir& dir, std::vector<std::string> args)
{
    args.insert(args.begin(), BUILD_CLUSTERS);
    return morvane_test::runProcess(dir.dir, args);
}

// Word w + 1 for a descriptor of constant value w.
std::unique_ptr<kmean_tree::node_t> four_word_tree()
{
    std::unique_ptr<kmean_tree::node_t> root(new kmean_tree::node_t());
    for (int i = 0; i < 4; ++i) {
        kmean_tree::node_t* c = new kmean_tree::node_t();
        for (float& m : c->mean.mean)
            m = float(i);
        root->children[i] = c;
    }
    unsigned counter = 0;
    root->assign_leaf_ids(&counter);
    return root;
}

void save_tree(const std::string& path)
{
    ASSERT_TRUE(four_word_tree()->save(path.c_str()));
}

void save_tree_to_database(const std::string& path)
{
    ASSERT_TRUE(four_word_tree()->save_to_database(path.c_str()));
}

// Records (link, word - 1), each descriptor the constant word - 1.
void write_descriptors(const std::string& path, const std::vector<std::pair<int32_t, float>>& records)
{
    morvane::file_ptr f(std::fopen(path.c_str(), "ab"));
    ASSERT_TRUE(f);
    for (const auto& r : records) {
        std::vector<float> d(morvane::descriptor_floats, r.second);
        ASSERT_TRUE(morvane::write_descriptor_record(f.get(), r.first, d.data()));
    }
    ASSERT_TRUE(morvane::close_file(f));
}

void save_clusters(const std::string& path, const std::vector<histogram>& hs)
{
    id_cluster_collection col(id_cluster_collection::QUERY_NORMALIZE);
    morvane_test::add_all(col, hs);
    ASSERT_TRUE(col.save(path.c_str()));
}

std::vector<histogram> load_clusters(const std::string& path)
{
    id_cluster_collection col(id_cluster_collection::QUERY_NORMALIZE);
    EXPECT_TRUE(col.load(path.c_str())) << path;
    return histograms(col);
}

std::vector<histogram> load_table(const std::string& path)
{
    sqlite3* h = 0;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READONLY, 0), SQLITE_OK);
    morvane::sqlite_db db(h);
    id_cluster_collection col(id_cluster_collection::QUERY_NORMALIZE);
    EXPECT_TRUE(col.load(db.get())) << path;
    return histograms(col);
}

bool exists(const std::string& path)
{
    return std::filesystem::exists(path);
}

// A cluster file of raw 32-bit values, and extra_bytes of a cut value.
void write_words(const std::string& path, const std::vector<uint32_t>& values, size_t extra_bytes = 0)
{
    std::string bytes;
    for (uint32_t v : values)
        for (int i = 0; i < 4; ++i)
            bytes += char((v >> (8 * i)) & 0xff);
    writeFile(path, bytes + std::string(extra_bytes, '\x01'));
}

TEST(build_clusters, command_lines_it_does_not_accept)
{
    TempDir dir;
    const std::vector<std::vector<std::string>> lines = {
        {"-c"},
        {"-t", "tree.bin", "-c"},
        {"-x", "value"},
        {"-c", "a.bin", "b.bin", "c.bin"},
        {"tree.bin", "-t"},
    };
    for (const auto& args : lines) {
        ProcessResult r = build_clusters(dir, args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, usage_text);
        EXPECT_EQ(r.err, "");
    }
    // No database was opened (and so none created) for any of them.
    EXPECT_FALSE(exists(dir.path("visual.db")));
}

TEST(build_clusters, default_database_without_or_with_a_tree)
{
    TempDir dir;
    // A missing database is not created: it could hold no tree.
    ProcessResult r = build_clusters(dir, {});
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(exists(dir.path("visual.db")));
    EXPECT_EQ(r.err, "visual.db: unable to open database file\n"
                     "visual.db: no such database; the tree is read from it unless -t and -o are both given\n");

    // One without tree tables is left as it was.
    writeFile(dir.path("visual.db"), "");
    r = build_clusters(dir, {});
    EXPECT_EQ(r.status, 255);
    const std::string failed = "visual.db: unable to load tree\n";
    ASSERT_GE(r.err.size(), failed.size());
    EXPECT_EQ(r.err.substr(r.err.size() - failed.size()), failed) << r.err;
    EXPECT_EQ(readFile(dir.path("visual.db")), "");

    save_tree_to_database(dir.path("visual.db"));
    r = build_clusters(dir, {});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Nothing loaded!\n");
    EXPECT_EQ(r.out, "");

    // A run with only cluster files still loads the tree first.
    save_clusters(dir.path("a.bin"), {{{1, 1}}});
    r = build_clusters(dir, {"-t", "missing.tree", "-c", "a.bin", "-o", "out.bin"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("missing.tree: unable to load tree\n"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(dir.path("out.bin")));
}

TEST(build_clusters, conversion_only_copies_a_cluster_file_byte_for_byte)
{
    TempDir dir;
    save_tree(dir.path("tree.bin"));
    save_clusters(dir.path("a.bin"), {{{1, 2}, {3, 1}}, {{1, 2}, {3, 1}}, {{2, 5}}, {{3, 9}, {4, 1}}});
    ProcessResult r = build_clusters(dir, {"-T", "-1", "-t", "tree.bin", "-c", "a.bin", "-o", "b.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "4 clusters loaded.\n");
    EXPECT_EQ(r.err, "a.bin: loaded successfully.\n");
    EXPECT_EQ(readFile(dir.path("b.bin")), readFile(dir.path("a.bin")));
    EXPECT_FALSE(exists(dir.path("visual.db")));
}

TEST(build_clusters, sources_in_order_and_merging)
{
    TempDir dir;
    save_tree(dir.path("tree.bin"));
    save_clusters(dir.path("a.bin"), {{{1, 2}}, {{1, 2}}, {{1, 1}, {2, 1}}});
    save_clusters(dir.path("b.bin"), {{{3, 1}}, {{3, 1}, {4, 1}}, {{4, 2}}, {{2, 7}}});

    ProcessResult r = build_clusters(dir, {"-t", "tree.bin", "-c", "b.bin", "-c", "a.bin", "-o", "out.bin",
                                           "-T", "-1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "7 clusters loaded.\n");
    EXPECT_EQ(r.err, "b.bin: loaded successfully.\na.bin: loaded successfully.\n");
    std::vector<histogram> b_then_a = {{{3, 1}}, {{3, 1}, {4, 1}}, {{4, 2}}, {{2, 7}},
                                       {{1, 2}}, {{1, 2}}, {{1, 1}, {2, 1}}};
    EXPECT_EQ(load_clusters(dir.path("out.bin")), b_then_a);

    // A = {1:2}, B = {1:2}, C = {1:1, 2:1}: at 0.4 A and B merge, then absorb C;
    // at 0.6 only A and B merge.
    r = build_clusters(dir, {"-t", "tree.bin", "-c", "a.bin", "-o", "out.bin", "-T", "0.4"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("2 merges. 1 clusters left, over 3\n"), std::string::npos) << r.out;
    EXPECT_EQ(load_clusters(dir.path("out.bin")), (std::vector<histogram>{{{1, 5}, {2, 1}}}));
    r = build_clusters(dir, {"-t", "tree.bin", "-c", "a.bin", "-o", "out.bin", "-T", "0.6"});
    EXPECT_NE(r.out.find("1 merges. 2 clusters left, over 3\n"), std::string::npos) << r.out;

    // At 0 every pair sharing a word merges.
    r = build_clusters(dir, {"-t", "tree.bin", "-c", "b.bin", "-o", "out.bin", "-T", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(load_clusters(dir.path("out.bin")), (std::vector<histogram>{{{3, 2}, {4, 3}}, {{2, 7}}}));
}

// The lines of the merging say what was merged: the matrix is called empty
// only when no pair scored above the threshold.
TEST(build_clusters, merge_counts_are_the_merges_made)
{
    TempDir dir;
    save_tree(dir.path("tree.bin"));
    // A = {1:2}, B = {1:2}, C = {1:1, 2:1}: A-B score 1, A-C and B-C 0.5.
    save_clusters(dir.path("a.bin"), {{{1, 2}}, {{1, 2}}, {{1, 1}, {2, 1}}});
    const struct {
        const char* threshold;
        const char* end;
    } cases[] = {
        {"0.4", "Starting clustering...\n2 merges. 1 clusters left, over 3\n"},
        {"0.6", "Starting clustering...\n1 merges. 2 clusters left, over 3\n"},
        {"1", "Starting clustering...\nEmpty distance matrix.\n0 merges. 3 clusters left, over 3\n"},
    };
    for (const auto& c : cases) {
        ProcessResult r = build_clusters(dir, {"-t", "tree.bin", "-c", "a.bin", "-o", "out.bin", "-T", c.threshold});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string end = c.end;
        EXPECT_GE(r.out.size(), end.size());
        EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), end.size())), end) << c.threshold;
    }
}

TEST(build_clusters, one_cluster_per_track_of_a_descriptor_file)
{
    TempDir dir;
    save_tree(dir.path("tree.bin"));
    // A track opened by -1 and continued by links 0 or more; then a point
    // recording (all -1); then the crawler's form (all 0).
    write_descriptors(dir.path("track.dat"), {{-1, 0.f}, {0, 0.f}, {1028, 2.f}, {-1, 3.f}, {5, 3.f}});
    write_descriptors(dir.path("points.dat"), {{-1, 1.f}, {-1, 1.f}, {-1, 2.f}});
    write_descriptors(dir.path("crawler.dat"), {{0, 0.f}, {0, 1.f}, {0, 1.f}, {0, 3.f}});
    // A trailing incomplete record is not read.
    {
        morvane::file_ptr f(std::fopen(dir.path("crawler.dat").c_str(), "ab"));
        std::fwrite("\xff\xff\xff\xff\0\0", 1, 6, f.get());
    }

    ProcessResult r = build_clusters(dir, {"-T", "-1", "-t", "tree.bin", "-o", "out.bin", "-d", "track.dat",
                                           "-d", "points.dat", "-d", "crawler.dat", "-d", "missing.dat"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "6 clusters loaded.\n");
    EXPECT_EQ(r.err, "track.dat: loaded successfully.\n"
                     "points.dat: loaded successfully.\n"
                     "crawler.dat: loaded successfully.\n"
                     "missing.dat: No such file or directory\n"
                     "missing.dat: loading failed.\n");
    std::vector<histogram> expected = {{{1, 2}, {3, 1}}, {{4, 2}},                 // track.dat
                                       {{2, 1}}, {{2, 1}}, {{3, 1}},               // points.dat
                                       {{1, 1}, {2, 2}, {4, 1}}};                  // crawler.dat
    EXPECT_EQ(load_clusters(dir.path("out.bin")), expected);
}

TEST(build_clusters, records_that_are_not_finite_or_too_large_are_skipped)
{
    TempDir dir;
    save_tree(dir.path("tree.bin"));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The NaN record opens the second track: its successor must not join the first.
    write_descriptors(dir.path("d.dat"),
                      {{-1, 0.f}, {0, 0.f}, {-1, nan}, {0, 2.f}, {0, inf}, {0, -3.4e38f}, {-1, 1.f}});
    ProcessResult r = build_clusters(dir, {"-T", "-1", "-t", "tree.bin", "-o", "out.bin", "-d", "d.dat"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "d.dat: record 2 has a descriptor that is not finite or out of range, skipped\n"
                     "d.dat: record 4 has a descriptor that is not finite or out of range, skipped\n"
                     "d.dat: record 5 has a descriptor that is not finite or out of range, skipped\n"
                     "d.dat: loaded successfully.\n");
    EXPECT_EQ(load_clusters(dir.path("out.bin")), (std::vector<histogram>{{{1, 2}}, {{3, 1}}, {{2, 1}}}));
}

TEST(build_clusters, option_values_that_look_like_sources)
{
    TempDir dir;
    save_tree(dir.path("tree.bin"));
    save_clusters(dir.path("a.bin"), {{{1, 1}}, {{2, 3}}});
    // The output file is named "-d": the next word, "-t", is no descriptor file.
    ProcessResult r = build_clusters(dir, {"-o", "-d", "-t", "tree.bin", "-c", "a.bin", "-T", "-1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "a.bin: loaded successfully.\n");
    EXPECT_EQ(readFile(dir.path("-d")), readFile(dir.path("a.bin")));

    // A database named "-C" (not opened: -t and -o are given) does not make "-c" a database.
    r = build_clusters(dir, {"-v", "-C", "-c", "a.bin", "-t", "tree.bin", "-o", "out.bin", "-T", "-1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "a.bin: loaded successfully.\n");
}

// Input that cannot be taken as it stands: the run says which file or value
// and why on standard error, and ends with status 255 without writing, or goes
// on without the part that cannot be used.
TEST(build_clusters, damaged_input_and_bad_values_are_named)
{
    const uint32_t sep = 0xFFFFFFFFu;
    const struct {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string line;  // on standard error
        bool written;      // out.bin
    } cases[] = {
        {"a cut cluster file", {"-c", "cut.bin"}, 255, "cut.bin: record cut off at byte 32; no cluster loaded", false},
        {"a cut file among good ones", {"-c", "cut.bin", "-c", "a.bin"}, 0, "cut.bin: loading failed.", true},
        {"a threshold that is no number", {"-T", "abc", "-c", "a.bin"}, 255, "-T abc: the threshold must be a number",
         false},
        {"a threshold of nan", {"-T", "nan", "-c", "a.bin"}, 255, "-T nan: the threshold must be a number", false},
        {"a threshold past a float", {"-T", "1e999", "-c", "a.bin"}, 255, "-T 1e999: the threshold must be a number",
         false},
        {"a word twice past a count", {"-c", "twice.bin"}, 255,
         "twice.bin: counts of a word past 2147483647 at byte 24; no cluster loaded", false},
        // B and C together pass 2^31-1 in word 1; A joins one of them, and the
        // other can no longer join (it would stop the program before).
        {"merges past a count", {"-c", "big.bin", "-T", "0"}, 0,
         "pairs not merged: their counts would pass 2147483647.", true},
        // Clusters made with a bigger tree hold words this one never gives.
        {"clusters of another tree", {"-c", "past.bin"}, 255,
         "past.bin: clusters of another tree (word ids up to 5, tree.bin has 1 to 4)\npast.bin: loading failed.\n"
         "Nothing loaded!",
         false},
        {"clusters of another tree among good ones", {"-c", "past.bin", "-c", "a.bin"}, 0,
         "past.bin: loading failed.\na.bin: loaded successfully.", true},
        {"a table of another tree", {"-C", "past.db"}, 255,
         "past.db: clusters of another tree (word ids up to 5, tree.bin has 1 to 4)\n"
         "past.db: can't read clusters in database.",
         false},
        {"a word a cluster file cannot hold", {"-t", "wide.tree", "-C", "words.db"}, 255,
         "out.bin: word 4294967295 of cluster 1 can't be stored: in a cluster file it starts a cluster; nothing "
         "written",
         false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        save_tree(dir.path("tree.bin"));
        save_clusters(dir.path("a.bin"), {{{1, 1}}, {{2, 3}}});
        write_words(dir.path("cut.bin"), {sep, 1, 2, 3, 4, sep, 5, 6}, 2);  // the next word cut
        write_words(dir.path("twice.bin"), {sep, 1, 1, 2, 0x7FFFFFFF, 2, 1});
        write_words(dir.path("big.bin"), {sep, 2, 1, sep, 1, 0x60000000, 2, 1, sep, 1, 0x60000000, 2, 1});
        save_clusters(dir.path("past.bin"), {{{1, 1}}, {{5, 2}}});
        {
            std::unique_ptr<kmean_tree::node_t> wide = four_word_tree();
            wide->children[3]->id = 0xFFFFFFFFu;
            ASSERT_TRUE(wide->save(dir.path("wide.tree").c_str()));
            id_cluster_collection past(id_cluster_collection::QUERY_NORMALIZE);
            morvane_test::add_all(past, {{{1, 1}}, {{5, 2}}});
            sqlite3* h = 0;
            ASSERT_EQ(sqlite3_open(dir.path("past.db").c_str(), &h), SQLITE_OK);
            morvane::sqlite_db db(h);
            ASSERT_TRUE(past.save(db.get()));
        }
        {
            sqlite3* h = 0;
            ASSERT_EQ(sqlite3_open(dir.path("words.db").c_str(), &h), SQLITE_OK);
            morvane::sqlite_db db(h);
            ASSERT_EQ(sqlite3_exec(db.get(),
                                   "create table clusters (cid_val integer primary key,cnt integer);"
                                   "insert into clusters values (8589934591, 3);",
                                   0, 0, 0),
                      SQLITE_OK);
        }
        std::vector<std::string> args = {"-t", "tree.bin", "-o", "out.bin", "-T", "-1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcessResult r = build_clusters(dir, args);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
        EXPECT_NE((r.err + r.out).find(c.line + "\n"), std::string::npos) << c.what << "\n" << r.err << r.out;
        EXPECT_EQ(exists(dir.path("out.bin")), c.written) << c.what;
        EXPECT_FALSE(exists(dir.path("visual.db"))) << c.what;
        if (c.status == 255 && c.args[0] == "-T") {
            EXPECT_EQ(r.out, usage_text) << c.what;
        }
    }
}

TEST(build_clusters, database_sources_and_the_clusters_table)
{
    TempDir dir;
    save_tree_to_database(dir.path("visual.db"));
    save_clusters(dir.path("a.bin"), {{{1, 1}, {2, 1}}, {{3, 4}}});
    save_clusters(dir.path("b.bin"), {{{4, 2}}});

    // -t is ignored while the database is open: it holds the tree.
    ProcessResult r = build_clusters(dir, {"-t", "missing.tree", "-v", "visual.db", "-c", "a.bin", "-T", "-1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "2 clusters loaded.\n");
    EXPECT_EQ(load_table(dir.path("visual.db")), load_clusters(dir.path("a.bin")));

    // Read the table back as a source, together with a file; a database that
    // cannot be opened and one without the table are skipped.
    writeFile(dir.path("empty.db"), "");
    r = build_clusters(dir, {"-C", "visual.db", "-C", "nowhere/x.db", "-C", "empty.db", "-c", "b.bin", "-o",
                             "out.bin", "-T", "-1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "3 clusters loaded.\n");
    EXPECT_NE(r.err.find("nowhere/x.db: can't open database\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("empty.db: can't read clusters in database.\n"), std::string::npos) << r.err;
    EXPECT_EQ(load_clusters(dir.path("out.bin")), (std::vector<histogram>{{{1, 1}, {2, 1}}, {{3, 4}}, {{4, 2}}}));

    // A result that cannot be written is a failure.
    r = build_clusters(dir, {"-c", "b.bin", "-o", "nowhere/out.bin"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("nowhere/out.bin: No such file or directory"), std::string::npos) << r.err;
}

}
