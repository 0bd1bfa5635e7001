#ifndef MORVANE_KMEANTREE_H
#define MORVANE_KMEANTREE_H

// The vocabulary tree: a k-means tree of at most four children per node that
// maps a 256-float descriptor to a visual word (a leaf, numbered from 1) by
// descending into the nearest child. Stored in a tree file or in the tables
// tree_nodes and tree_structure of an SQLite database; built from a
// descriptor file by hierarchical k-means.

#include <omp.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

struct kmean_tree {
    kmean_tree() = delete;

    // A descriptor is 256 consecutive floats, read through a pointer to the
    // first; the tree never owns them.
    typedef float descriptor_t;
    enum { descriptor_size = 256, nb_children = 4 };
    // Deeper than any real tree: readers reject more, so that no walk of a
    // hostile file can run out of stack.
    enum { max_tree_depth = 256 };
    // Descriptor and mean values lie within +-max_value, so that the float
    // difference of two of them, and with it every distance, stays finite.
    // The builder and the readers refuse anything beyond; real descriptors
    // are normalised patches, far inside.
    static constexpr float max_value = 8.5e37f;  // about a quarter of FLT_MAX
    static bool value_in_range(float v) { return v >= -max_value && v <= max_value; }

    struct mean_t {
        alignas(16) float mean[descriptor_size];

        mean_t();
        // Squared distance, float differences squared and summed in double.
        double distance(const descriptor_t* x) const;
        // Every element m becomes b*x + a*m, or b*x when a is 0.
        void accumulate(float a, float b, const descriptor_t* x);
        void set(const descriptor_t* x);
    };

    struct node_t {
        mean_t mean;
        uint32_t id;  // the word of a leaf, 1..N; 0 for an inner node
        node_t* children[nb_children];
        std::vector<const descriptor_t*> samples;  // training data, only while building

        node_t();
        // A node owns its subtree.
        ~node_t();
        node_t(const node_t&) = delete;
        node_t& operator=(const node_t&) = delete;

        bool is_leaf() const;
        int count_leafs() const;
        // Numbers the leaves depth-first from *counter + 1; with a null
        // counter the node's own id counts, ending as its number of leaves.
        void assign_leaf_ids(unsigned* counter);

        // The word of a descriptor, and its leaf through *leaf when given.
        unsigned get_id(const descriptor_t* d, node_t** leaf = 0, int depth = 0);
        // The words of n descriptors at once, as get_id gives them one by one,
        // and their leaves when leaves is not null; faster on a big tree,
        // where one descent waits on memory while the others compute.
        void get_ids(const descriptor_t* const* d, size_t n, unsigned* ids, node_t** leaves = 0);
        // The slot of the nearest child, the lowest among equally near ones;
        // the four distances are computed together, without allocating.
        int nearest_child(const descriptor_t* d) const;
        // (distance, slot) of every present child, nearest first.
        void cmp_scores(std::multimap<double, int>& out, const descriptor_t* d) const;

        // Lays out a copy of the subtree's means for the descent: one aligned
        // block per inner node holding its children's means side by side, so
        // that a step reads one block that can be fetched ahead. get_id and
        // get_ids on this node use it and give the same words. The loaders
        // and the builder pack the root; whoever changes the means or the
        // children afterwards packs again (or unpacks).
        void pack();
        void unpack();

        bool save(FILE* f) const;
        bool save(const char* path) const;
        bool load(FILE* f);

        bool save_to_database(const char* path) const;
        // On an open connection, in one transaction: a failed save keeps the
        // tree stored before.
        bool save_to_database(sqlite3* db) const;
        bool save(sqlite3* db, sqlite3_stmt* node_stmt, sqlite3_stmt* edge_stmt) const;

        void print_summary(int depth) const;

        // Building (hierarchical k-means).
        void recursive_split(int max_depth, int min_size, int depth);
        void run_and_split();
        void run_kmean(int iterations);

    private:
        struct packed_tree;
        bool load(FILE* f, int depth);
        packed_tree* packed;  // owned, null until packed
    };

    static node_t* load(const char* path);
    static node_t* load(sqlite3* db);
    // Whether the database has a table "tree_nodes" with at least one row.
    static bool held_by(sqlite3* db);
    static node_t* build_from_data(const char* path, int max_depth, int min_size, int max_records);

    // Guards thread_count (the thread budget of the nested splitting) and the
    // shared random generator of the seeding.
    static omp_lock_t lock;
    static int thread_count;
};

// Debug images: 256 floats as a 16x16 8-bit image stretched to its range.
void save_patch(const std::string& name, const float* values);
void save_node_images(const std::string& prefix, const kmean_tree::node_t* node);

#endif
