/*
 * Small hand-built trees, clusters and SQLite files check the highest word, tree equality and the
 * detection of a stored tree. The equality cases start from two identical trees and change one
 * thing at a time, so each failure points at one part of the comparison.
 */
#include "morvane/vocabulary_match.h"

#include "morvane/handles.h"
#include "morvane/testing/id_clusters.h"
#include "morvane/testing/temp_files.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>

namespace {

// A root with n leaves numbered 1 to n, leaf i of mean i.
std::unique_ptr<kmean_tree::node_t> flat_tree(int n)
{
    std::unique_ptr<kmean_tree::node_t> root(new kmean_tree::node_t());
    for (int i = 0; i < n; ++i) {
        root->children[i] = new kmean_tree::node_t();
        root->children[i]->mean.mean[0] = float(i);
    }
    // Numbering starts after the counter's value, so 0 makes the first leaf word 1.
    unsigned counter = 0;
    root->assign_leaf_ids(&counter);
    return root;
}

TEST(vocabulary_match, highest_words_of_a_tree_and_of_clusters)
{
    std::unique_ptr<kmean_tree::node_t> tree = flat_tree(3);
    EXPECT_EQ(highest_word(*tree), 3u);
    // A leaf numbered out of order still counts by its number.
    tree->children[0]->id = 9;
    EXPECT_EQ(highest_word(*tree), 9u);
    // A root without children is itself a leaf, so its own id is the answer.
    kmean_tree::node_t leaf;
    leaf.id = 4;
    EXPECT_EQ(highest_word(leaf), 4u);

    id_cluster_collection clusters(id_cluster_collection::QUERY_NORMALIZE);
    EXPECT_EQ(highest_word(clusters), 0u);
    // The highest word, 7, is in the first cluster and the last one holds only 5, so taking the
    // last cluster's word would fail.
    morvane_test::add_all(clusters, {{{2, 1}, {7, 1}}, {{5, 3}}});
    EXPECT_EQ(highest_word(clusters), 7u);
}

TEST(vocabulary_match, trees_are_the_same_node_for_node)
{
    std::unique_ptr<kmean_tree::node_t> a = flat_tree(3), b = flat_tree(3);
    EXPECT_TRUE(same_tree(*a, *b));
    // flat_tree sets only element 0 of a mean; a change at 255 shows that the comparison reaches
    // far beyond it.
    b->children[1]->mean.mean[255] = 0.5f;
    EXPECT_FALSE(same_tree(*a, *b));
    b = flat_tree(3);
    b->children[2]->id = 4;
    EXPECT_FALSE(same_tree(*a, *b));
    // The same leaves under another parent slot are another tree.
    b = flat_tree(3);
    // Slot 3 is empty in a tree of three leaves, so the swap moves leaf 3 there with its id and
    // mean unchanged.
    std::swap(b->children[2], b->children[3]);
    EXPECT_FALSE(same_tree(*a, *b));
    EXPECT_FALSE(same_tree(*a, *flat_tree(4)));

    // Written to tables and read back, a tree is the same.
    morvane_test::TempDir dir;
    const std::string path = dir.path("tree.db");
    ASSERT_TRUE(a->save_to_database(path.c_str()));
    sqlite3* h = 0;
    ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
    // Declared after dir, db is destroyed before it, as is the tree loaded through it.
    morvane::sqlite_db db(h);
    std::unique_ptr<kmean_tree::node_t> stored(kmean_tree::load(db.get()));
    ASSERT_TRUE(stored);
    EXPECT_TRUE(same_tree(*a, *stored));
}

TEST(vocabulary_match, a_database_holds_a_tree_when_its_node_table_has_rows)
{
    morvane_test::TempDir dir;
    const struct {
        const char* sql;
        bool holds;
    } cases[] = {
        {"", false},
        {"create table tree_nodes (ptr integer primary key,id integer,mean blob);", false},
        {"create table tree_nodes (ptr integer primary key,id integer,mean blob);"
         "insert into tree_nodes values (1, 1, zeroblob(1024));",
         true},
    };
    EXPECT_FALSE(kmean_tree::held_by(nullptr));
    for (const auto& c : cases) {
        // c refers into the array, so its offset from the start is the case number: the files are
        // db0, db1 and db2, and no case sees another's tables.
        const std::string path = dir.path("db" + std::to_string(&c - cases));
        sqlite3* h = 0;
        ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
        morvane::sqlite_db db(h);
        ASSERT_EQ(sqlite3_exec(db.get(), c.sql, 0, 0, 0), SQLITE_OK);
        // The second and third cases differ only by the inserted row, so a check for the table
        // alone would fail the second.
        EXPECT_EQ(kmean_tree::held_by(db.get()), c.holds) << c.sql;
    }
}

}
