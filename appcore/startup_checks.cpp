/*
 * Tells at start whether the database, the tree and the clusters can serve together, with a line
 * for what can't. The checks read what was loaded before, so each comes after the loading it
 * judges. keep_clusters_of_the_tree is the one that also changes the tracker; the others just
 * report.
 */
#include "appcore/startup_checks.h"

#include "morvane/vocabulary_match.h"

#include <iostream>
#include <memory>

const char* tree_source(const char* tree_file, const char* database_file)
{
    return tree_file ? tree_file : database_file;
}

bool report_database_use(const visual_database& db, const char* database_file)
{
    if (!db.get_sqlite3_db()) {
        std::cout << database_file << ": not usable as the object database: objects can't be added or learned\n";
        return false;
    }
    if (!db.writable()) {
        std::cout << database_file << ": can't be written: objects can't be added or learned\n";
        return false;
    }
    return true;
}

void report_missing_tree(const kpt_tracker& tracker, const char* tree_source)
{
    if (!tracker.tree)
        std::cout << tree_source << ": no vocabulary tree, so recognition is off. scripts/prepare-sample-data.sh "
                                    "makes a tree and clusters (see the README); start with -t tree.bin -c "
                                    "clusters.bin\n";
}

bool keep_clusters_of_the_tree(kpt_tracker& tracker, const char* clusters_source, const char* tree_source)
{
    if (!tracker.id_clusters)
        return false;
    // Without a tree there is no word range to compare with, so the clusters stay.
    if (!tracker.tree)
        return true;
    // Words count from 1: with a tree of 1000 words, clusters reaching word 1000 pass and clusters
    // reaching 1001 are dropped.
    const uint32_t words = highest_word(*tracker.tree), used = highest_word(*tracker.id_clusters);
    if (used <= words)
        return true;
    std::cerr << clusters_source << ": clusters of another tree (word ids up to " << used << ", " << tree_source
              << " has 1 to " << words << "); not used" << std::endl;
    tracker.drop_clusters();
    return false;
}

void report_database_tree(const visual_database& db, const kpt_tracker& tracker, const char* tree_file,
                          const char* database_file)
{
    sqlite3* handle = db.get_sqlite3_db();
    // Without a tree file or without objects there is no mismatch to tell. The handle is tested
    // for a stored tree before one is loaded from it.
    if (!tree_file || !tracker.tree || db.clusters.empty() || !kmean_tree::held_by(handle))
        return;
    std::unique_ptr<kmean_tree::node_t> stored(kmean_tree::load(handle));
    if (stored && same_tree(*stored, *tracker.tree))
        return;
    std::cerr << database_file << ": holds another tree than " << tree_file << "; its " << db.clusters.size()
              << " objects will not be recognised" << std::endl;
}
