// Building the vocabulary tree from a descriptor file by hierarchical k-means
// with k = 4, the children of every split node split in turn in parallel.

#include "morvane/kmeantree.h"

#include "morvane/descfile.h"
#include "morvane/massert.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

using node_t = kmean_tree::node_t;

omp_lock_t kmean_tree::lock;
// Starts at 1 for the calling thread. A split that gives its children threads of their own adds 3
// and takes them off again when done, so nested splits go 1, 4, 7, 10, and above 7 nothing more is
// added.
int kmean_tree::thread_count = 1;

namespace {

void init_lock()
{
    // Threads splitting at the same time may arrive here together; one initialises the lock and
    // the others wait until it is done.
    static std::once_flag once;
    std::call_once(once, [] { omp_init_lock(&kmean_tree::lock); });
}

void clear_samples(node_t* n)
{
    // Swapping with an empty vector frees the storage, which clear() would keep.
    std::vector<const kmean_tree::descriptor_t*>().swap(n->samples);
    for (node_t* c : n->children)
        if (c)
            clear_samples(c);
}

}

node_t* kmean_tree::build_from_data(const char* path, int max_depth, int min_size, int max_records)
{
    morvane::descriptor_map data;
    if (!data.open(path))
        return 0;
    size_t n = data.size();
    // A limit of 0 or less, or one beyond the file, leaves every record in use.
    if (max_records > 0 && (size_t)max_records < n)
        n = (size_t)max_records;
    if (n == 0) {
        std::fprintf(stderr, "%s: no complete descriptor record\n", path);
        return 0;
    }

    std::unique_ptr<node_t> root(new node_t());
    root->samples.reserve(n);
    for (size_t i = 0; i < n; ++i)
        root->samples.push_back(data.descriptor(i));

    // Finite values so large that a float difference overflows would make a
    // distance infinite: refused with the values that are not finite.
    bool bad = false;
    // The scan goes on after a hit, so one run reports every bad coordinate. NaN fails both
    // comparisons of value_in_range and is caught too.
    for (size_t i = 0; i < n; ++i) {
        const float* d = data.descriptor(i);
        for (int c = 0; c < descriptor_size; ++c)
            if (!value_in_range(d[c])) {
                std::printf("descriptor %zu has a problem in coord %d\n", i, c);
                bad = true;
            }
    }
    if (bad) {
        // Flushed so that the coordinate lines come out before the message on stderr.
        std::fflush(stdout);
        std::fprintf(stderr, "%s: descriptor values must be finite and within +-%g; no tree built\n", path,
                     double(max_value));
        return 0;
    }

    std::printf("Data loaded. Starting k-mean.\n");
    init_lock();
    root->recursive_split(max_depth, min_size, 0);

    unsigned leaves = 0;
    root->assign_leaf_ids(&leaves);
    std::printf("Tree has %u leafs.\n", leaves);
    // The samples point into the mapping, which goes away now.
    clear_samples(root.get());
    // Packed last, because the packed copy doesn't follow later changes to means or children.
    root->pack();
    return root.release();
}

void node_t::recursive_split(int max_depth, int min_size, int depth)
{
    // The root is at depth 0, so a max_depth of 2 allows two levels of splits and at most 4 * 4 =
    // 16 leaves.
    if (depth >= max_depth) {
        std::printf("stopping splitting at depth %d, with %d elements\n", depth, (int)samples.size());
        return;
    }
    // A node that already has children skips k-means and only passes the call on to them.
    if (is_leaf()) {
        // k-means needs more samples than clusters.
        if ((int)samples.size() > min_size && samples.size() > 4) {
            run_and_split();
        } else {
            std::printf("stopping splitting at depth %d, with %d elements\n", depth, (int)samples.size());
            return;
        }
    }

    init_lock();
    int reserve = 0;
    omp_set_lock(&kmean_tree::lock);
    if (kmean_tree::thread_count > 7) {
        omp_set_nested(0);
    } else {
        omp_set_nested(1);
        // The calling thread takes one of the four children itself, so the split costs three more.
        reserve = 3;
        kmean_tree::thread_count += reserve;
    }
    omp_unset_lock(&kmean_tree::lock);

#pragma omp parallel for schedule(static)
    for (int i = 0; i < 4; ++i)
        if (children[i])
            children[i]->recursive_split(max_depth, min_size, depth + 1);

    omp_set_lock(&kmean_tree::lock);
    kmean_tree::thread_count -= reserve;
    omp_unset_lock(&kmean_tree::lock);
}

void node_t::run_and_split()
{
    // The child pointers are overwritten next; a node that had children would lose its subtrees.
    MORVANE_ASSERT(is_leaf());
    for (node_t*& c : children)
        c = new node_t();
    run_kmean(32);
    std::vector<const kmean_tree::descriptor_t*>().swap(samples);
}

void node_t::run_kmean(int iterations)
{
    const unsigned k = 4;
    const size_t n = samples.size();
    MORVANE_ASSERT(n>k);
    for (node_t* c : children)
        MORVANE_ASSERT(c != 0);
    std::printf("(starting k-mean: total: %d)\n", (int)n);

    // Seeds may repeat. The generator is shared by the threads that split at
    // the same time; the lock keeps its state sound.
    init_lock();
    omp_set_lock(&kmean_tree::lock);
    for (node_t* c : children) {
        double r = drand48();
        // drand48 stays below 1, so the index stays below n: with n = 10 and r = 0.99 it is 9.
        c->mean.set(samples[(unsigned)(n * r)]);
    }
    omp_unset_lock(&kmean_tree::lock);

    float count[4];
    mean_t acc[4];
    for (int j = 0; j < iterations; ++j) {
        bool last = j == iterations - 1;
        for (float& c : count)
            c = 0;
        for (const kmean_tree::descriptor_t* s : samples) {
            int c = nearest_child(s);
            if (last)
                children[c]->samples.push_back(s);
            count[c] += 1;
            // A running mean: the third sample enters with weight 1/3 against 2/3 for the mean so
            // far. The first has a = 0, which overwrites what acc held from the round before, so
            // acc is never cleared.
            acc[c].accumulate((count[c] - 1) / count[c], 1 / count[c], s);
        }
        for (int c = 0; c < 4; ++c)
            children[c]->mean = acc[c];
    }

    for (int c = 0; c < 4; ++c) {
        // The counts are those of the last round, the one that handed out the samples, so a child
        // removed here holds none.
        if (count[c] == 0) {
            delete children[c];
            children[c] = 0;
        } else {
            std::printf("  C%d: %d", c, (int)children[c]->samples.size());
        }
    }
    std::printf("\n");
}
