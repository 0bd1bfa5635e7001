// The offline pipeline end to end on opencv-doc's images, every step a real
// process: raw descriptors, a tree built from them, id clusters from two
// crawlers at once, merged by build_clusters into a file and into the
// database. The files must load back and the printed counts add up.

#include "morvane/descfile.h"
#include "morvane/handles.h"
#include "morvane/id_cluster.h"
#include "morvane/kmeantree.h"
#include "morvane/testing/processes.h"
#include "morvane/testing/sample_data.h"
#include "morvane/testing/temp_files.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using morvane_test::sample_path;
using morvane_test::ChildProcess;
using morvane_test::ProcessResult;
using morvane_test::readFile;
using morvane_test::TempDir;

// The number that stands right before every occurrence of suffix in text.
std::vector<long> numbers_before(const std::string& text, const std::string& suffix)
{
    std::vector<long> out;
    for (size_t at = text.find(suffix); at != std::string::npos; at = text.find(suffix, at + 1)) {
        size_t begin = at;
        while (begin > 0 && std::isdigit((unsigned char)text[begin - 1]))
            --begin;
        if (begin < at)
            out.push_back(std::stol(text.substr(begin, at - begin)));
    }
    return out;
}

long sum(const std::vector<long>& v)
{
    long s = 0;
    for (long x : v)
        s += x;
    return s;
}

TEST(pipeline, crawl_build_tree_cluster_merge_and_store)
{
    TempDir dir;
    const std::string views = "4";

    // Raw descriptors of random views of three training images.
    ProcessResult r = morvane_test::runProcess(
        dir.dir, {CRAWLER, "-D", "descriptors.dat", "-n", views, sample_path("box.png"), sample_path("home.jpg"),
                  sample_path("fruits.jpg")});
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t bytes = readFile(dir.path("descriptors.dat")).size();
    ASSERT_EQ(bytes % morvane::descriptor_record_size, 0u);
    const size_t records = bytes / morvane::descriptor_record_size;
    ASSERT_GT(records, 1000u);

    // A tree of at most 4^3 words, built from the first 3000 records.
    r = morvane_test::runProcess(dir.dir, {MAKE_SAMPLE_TREE, "-d", "descriptors.dat", "-t", "tree.bin", "-v",
                                           "visual.db", "-l", "3", "-m", "16", "-n", "3000"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::unique_ptr<kmean_tree::node_t> tree(kmean_tree::load(dir.path("tree.bin").c_str()));
    ASSERT_TRUE(tree);
    const int words = tree->count_leafs();
    EXPECT_GT(words, 16);
    EXPECT_LE(words, 64);
    EXPECT_NE(r.out.find("Tree has " + std::to_string(words) + " leafs.\n"), std::string::npos) << r.out;

    // Two crawlers append the clusters of other images to one file at once.
    const std::vector<std::string> common = {CRAWLER, "-C", "crawled.bin", "-t", "tree.bin", "-n", views,
                                             "-r", "0.5"};
    std::vector<std::string> a = common, b = common;
    a.insert(a.end(), {sample_path("box.png"), sample_path("butterfly.jpg")});
    b.insert(b.end(), {sample_path("baboon.jpg"), sample_path("messi5.jpg")});
    ChildProcess first(dir.dir, a), second(dir.dir, b);
    ProcessResult ra = first.wait(), rb = second.wait();
    ASSERT_EQ(ra.status, 0) << ra.err;
    ASSERT_EQ(rb.status, 0) << rb.err;
    std::vector<long> kept = numbers_before(ra.out + rb.out, " points left (");
    ASSERT_EQ(kept.size(), 4u) << ra.out << rb.out;
    EXPECT_EQ(numbers_before(ra.out + rb.out, " views. "), std::vector<long>(4, 2)) << "half of " << views;
    const long crawled = sum(kept);
    ASSERT_GT(crawled, 20);

    id_cluster_collection loaded(id_cluster_collection::QUERY_NORMALIZE);
    ASSERT_TRUE(loaded.load(dir.path("crawled.bin").c_str()));
    EXPECT_EQ(long(loaded.clusters.size()), crawled);
    for (const id_cluster* c : loaded.clusters) {
        EXPECT_GE(c->total, 2u);
        for (const auto& wc : c->histo) {
            EXPECT_GE(wc.first, 1u);
            EXPECT_LE(wc.first, unsigned(words));
        }
    }

    // Conversion only: the two crawlers' file comes back byte for byte.
    r = morvane_test::runProcess(dir.dir, {BUILD_CLUSTERS, "-T", "-1", "-t", "tree.bin", "-c", "crawled.bin", "-o",
                                           "copy.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(crawled) + " clusters loaded.\n");
    EXPECT_TRUE(readFile(dir.path("copy.bin")) == readFile(dir.path("crawled.bin")));

    // Merged into a cluster file.
    r = morvane_test::runProcess(dir.dir, {BUILD_CLUSTERS, "-t", "tree.bin", "-c", "crawled.bin", "-o",
                                           "merged.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "crawled.bin: loaded successfully.\n");
    EXPECT_EQ(numbers_before(r.out, " clusters loaded."), std::vector<long>{crawled});
    long merges = -1, left = -1, over = -1;
    size_t summary = r.out.find(" merges. ");
    ASSERT_NE(summary, std::string::npos) << r.out;
    summary = r.out.find_last_of("\r\n", summary) + 1;
    ASSERT_EQ(std::sscanf(r.out.c_str() + summary, "%ld merges. %ld clusters left, over %ld\n", &merges, &left, &over),
              3)
        << r.out;
    EXPECT_EQ(over, crawled);
    EXPECT_EQ(left + merges, crawled);
    EXPECT_GT(merges, 0);
    id_cluster_collection merged(id_cluster_collection::QUERY_NORMALIZE);
    ASSERT_TRUE(merged.load(dir.path("merged.bin").c_str()));
    EXPECT_EQ(long(merged.clusters.size()), left);
    // Merging keeps every observation.
    uint64_t before = 0, after = 0;
    for (const id_cluster* c : loaded.clusters)
        before += c->total;
    for (const id_cluster* c : merged.clusters)
        after += c->total;
    EXPECT_EQ(after, before);

    // Into the database, whose tree is read: nothing is left to merge.
    r = morvane_test::runProcess(dir.dir, {BUILD_CLUSTERS, "-v", "visual.db", "-c", "merged.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(numbers_before(r.out, " clusters loaded."), std::vector<long>{left});
    EXPECT_NE(r.out.find("0 merges. " + std::to_string(left) + " clusters left, over " + std::to_string(left)),
              std::string::npos)
        << r.out;
    sqlite3* h = 0;
    ASSERT_EQ(sqlite3_open_v2(dir.path("visual.db").c_str(), &h, SQLITE_OPEN_READONLY, 0), SQLITE_OK);
    morvane::sqlite_db db(h);
    id_cluster_collection table(id_cluster_collection::QUERY_NORMALIZE);
    ASSERT_TRUE(table.load(db.get()));
    EXPECT_EQ(long(table.clusters.size()), left);
    std::unique_ptr<kmean_tree::node_t> db_tree(kmean_tree::load(db.get()));
    ASSERT_TRUE(db_tree);
    EXPECT_EQ(db_tree->count_leafs(), words);
    auto file_cluster = merged.clusters.begin();
    for (const id_cluster* c : table.clusters)
        EXPECT_EQ(c->histo, (*file_cluster++)->histo);
}

}
