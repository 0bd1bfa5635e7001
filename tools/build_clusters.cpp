// build_clusters: gathers id clusters from descriptor files (one cluster per
// track), cluster files and the "clusters" table of databases, merges similar
// ones and writes the result to a cluster file or to the object database.

#include "morvane/descfile.h"
#include "morvane/handles.h"
#include "morvane/id_cluster.h"
#include "morvane/kmeantree.h"
#include "morvane/option_values.h"
#include "morvane/vocabulary_match.h"

#include <sqlite3.h>

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

const char usage_text[] =
    "Available options:\n"
    " -v <visual db> (database to write the result to)\n"
    " -C <visual db> (read clusters from this database)\n"
    " -c <cluster file>\n"
    " -d <descriptor file>\n"
    " -t <tree file>\n"
    " -T <threshold> (use -1 for convertion only)\n"
    " -o <output file>\n";

int usage()
{
    std::fputs(usage_text, stdout);
    return -1;
}

bool is_option(const char* arg, const char* name)
{
    return std::strcmp(arg, name) == 0;
}

bool is_source(const char* arg)
{
    return is_option(arg, "-d") || is_option(arg, "-c") || is_option(arg, "-C");
}

// The tree's distance must stay finite: such a record cannot be quantised.
bool quantisable(const float* d)
{
    for (int i = 0; i < morvane::descriptor_floats; ++i)
        if (!kmean_tree::value_in_range(d[i]))
            return false;
    return true;
}

// One cluster per track of a descriptor file: a negative link opens a track,
// and the cluster counts the words of the track's records.
bool load_patch_track(id_cluster_collection& clusters, const char* path, kmean_tree::node_t* tree)
{
    morvane::descriptor_reader reader;
    if (!reader.open(path))
        return false;
    std::unique_ptr<id_cluster> pending(new id_cluster());
    int32_t link;
    float descriptor[morvane::descriptor_floats];
    for (unsigned long record = 0; reader.next(link, descriptor); ++record) {
        if (link < 0 && pending->total > 0) {
            clusters.add_cluster(pending.release());
            pending.reset(new id_cluster());
        }
        // A skipped record still opens its track, so that the records after
        // it are not counted into the track before.
        if (!quantisable(descriptor)) {
            std::fprintf(stderr, "%s: record %lu has a descriptor that is not finite or out of range, skipped\n",
                         path, record);
            continue;
        }
        pending->add(tree->get_id(descriptor, 0, 0), 1);
    }
    if (pending->total > 0)
        clusters.add_cluster(pending.release());
    return true;
}

// The tree the clusters of files and tables must have been made with, and
// where it was read from.
struct tree_words {
    uint32_t highest;
    const char* source;
};

// Clusters read from a file or a table join the result in their order, and
// only when all their words are words of the tree: those of another tree
// load without a fault and then mean other words.
bool take_clusters(id_cluster_collection& clusters, id_cluster_collection& loaded, const char* path,
                   const tree_words& tree)
{
    const uint32_t used = highest_word(loaded);
    if (used > tree.highest) {
        std::fprintf(stderr, "%s: clusters of another tree (word ids up to %u, %s has 1 to %u)\n", path, used,
                     tree.source, tree.highest);
        return false;
    }
    // Taken from the end, where the index rows lose their last entries.
    std::vector<id_cluster*> order(loaded.clusters.begin(), loaded.clusters.end());
    for (auto it = order.rbegin(); it != order.rend(); ++it)
        loaded.remove_cluster(*it);
    for (id_cluster* c : order)
        clusters.add_cluster(c);
    return true;
}

bool load_cluster_file(id_cluster_collection& clusters, const char* path, const tree_words& tree)
{
    id_cluster_collection loaded(id_cluster_collection::QUERY_NORMALIZE);
    return loaded.load(path) && take_clusters(clusters, loaded, path, tree);
}

void load_database_clusters(id_cluster_collection& clusters, const char* path, const tree_words& tree)
{
    sqlite3* handle = 0;
    int rc = sqlite3_open_v2(path, &handle, SQLITE_OPEN_READONLY, 0);
    // The handle is allocated even when the open fails.
    morvane::sqlite_db db(handle);
    if (rc != SQLITE_OK) {
        std::fprintf(stderr, "%s: can't open database\n", path);
        return;
    }
    id_cluster_collection loaded(id_cluster_collection::QUERY_NORMALIZE);
    if (!loaded.load(db.get()) || !take_clusters(clusters, loaded, path, tree))
        std::fprintf(stderr, "%s: can't read clusters in database.\n", path);
}

bool file_exists(const char* path)
{
    morvane::file_ptr f(std::fopen(path, "rb"));
    return f != nullptr;
}

void report_load(const char* path, bool ok)
{
    std::fprintf(stderr, "%s: %s\n", path, ok ? "loaded successfully." : "loading failed.");
}

}

int main(int argc, char** argv)
{
    const char* db_name = "visual.db";
    const char* tree_file = 0;
    const char* output = 0;
    float threshold = 0.7f;

    // Every option takes a value; the sources are read in the second pass.
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc)
            return usage();
        const char* opt = argv[i];
        const char* value = argv[i + 1];
        if (is_option(opt, "-v"))
            db_name = value;
        else if (is_option(opt, "-t"))
            tree_file = value;
        else if (is_option(opt, "-T")) {
            double t;
            if (!morvane::read_number_value(value, -FLT_MAX, FLT_MAX, &t)) {
                std::fprintf(stderr, "-T %s: the threshold must be a number\n", value);
                return usage();
            }
            threshold = float(t);
        }
        else if (is_option(opt, "-o"))
            output = value;
        else if (!is_source(opt))
            return usage();
    }

    // The database is opened for the tree, and written only without -o. It is
    // never created: a new one would hold no tree, and a failed run would leave
    // an empty file behind.
    morvane::sqlite_db db;
    if (!(tree_file && output)) {
        sqlite3* handle = 0;
        int rc = sqlite3_open_v2(db_name, &handle, output ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE, 0);
        db.reset(handle);
        if (rc != SQLITE_OK) {
            std::fprintf(stderr, "%s: %s\n", db_name, sqlite3_errmsg(handle));
            if (!file_exists(db_name))
                std::fprintf(stderr, "%s: no such database; the tree is read from it unless -t and -o are both "
                                     "given\n",
                             db_name);
            return -1;
        }
    }

    std::unique_ptr<kmean_tree::node_t> tree(db ? kmean_tree::load(db.get()) : kmean_tree::load(tree_file));
    if (!tree) {
        std::fprintf(stderr, "%s: unable to load tree\n", db ? db_name : tree_file);
        return -1;
    }

    const tree_words words = {highest_word(*tree), db ? db_name : tree_file};
    id_cluster_collection clusters(id_cluster_collection::QUERY_NORMALIZE);
    // The first pass accepted only option-value pairs, so the sources stand
    // at the odd positions.
    for (int i = 1; i + 1 < argc; i += 2) {
        const char* opt = argv[i];
        const char* path = argv[i + 1];
        if (is_option(opt, "-d"))
            report_load(path, load_patch_track(clusters, path, tree.get()));
        else if (is_option(opt, "-c"))
            report_load(path, load_cluster_file(clusters, path, words));
        else if (is_option(opt, "-C"))
            load_database_clusters(clusters, path, words);
    }

    if (clusters.clusters.empty()) {
        std::fprintf(stderr, "Nothing loaded!\n");
        return -1;
    }
    std::printf("%zu clusters loaded.\n", clusters.clusters.size());

    if (threshold >= 0)
        clusters.reduce(threshold);

    bool ok;
    if (output || !db)
        ok = clusters.save(output);
    else
        ok = clusters.save(db.get());
    return ok ? 0 : -1;
}
