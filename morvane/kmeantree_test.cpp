/*
 * Checks the vocabulary tree's descent, leaf numbering and two stored forms. Trees come from
 * seeded generators, so a failure repeats. Probes go down through get_id and get_ids, packed and
 * unpacked, and must reach the leaves of ranked_leaf, which ranks the children by double distance.
 * The kernel tests hold the single-precision sums to the rounding bounds that the descent's
 * shortcuts rely on. The storage tests read saved trees back and give the loaders damaged input,
 * comparing the messages word for word. Leaves must be numbered before ids can tell them apart,
 * and a changed tree must be packed again.
 */
#include "morvane/kmeantree.h"

#include "morvane/handles.h"
#include "morvane/kmeantree_kernels.h"
#include "morvane/le_io.h"
#include "morvane/patchtagger.h"
#include "morvane/simd.h"
#include "morvane/testing/sample_data.h"
#include "morvane/testing/sample_patches.h"
#include "morvane/testing/temp_files.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using node_t = kmean_tree::node_t;
using tree_ptr = std::unique_ptr<node_t>;

using morvane_test::temp_path;

// Descriptors drawn from the same range, -1 to 2, as the means of random_tree, so that they fall
// among the nodes and spread over many leaves. The same n and seed give the same probes.
struct probe_set {
    std::vector<std::vector<float>> d;
    explicit probe_set(int n, unsigned seed = 1)
    {
        std::mt19937 g(seed);
        std::uniform_real_distribution<float> u(-1, 2);
        d.assign(n, std::vector<float>(256));
        for (auto& v : d)
            for (float& x : v)
                x = u(g);
    }
};

// With one value in all 256 places, distances can be worked out by hand: nodes of 0 and 2 are 256
// * 2 * 2 = 1024 apart.
node_t* make_node(float value, uint32_t id = 0)
{
    node_t* n = new node_t();
    for (float& m : n->mean.mean)
        m = value;
    n->id = id;
    return n;
}

// A tree of the builder's form: random means, some slots left null.
node_t* random_tree(std::mt19937& g, int depth, bool gaps)
{
    std::uniform_real_distribution<float> u(-1, 2);
    node_t* n = new node_t();
    for (float& m : n->mean.mean)
        m = u(g);
    if (depth == 0)
        return n;
    // With gaps, slots 0 to 2 are each dropped when the draw is a multiple of 4, while slot 3 is
    // kept. An inner node thus has at least one child and cannot turn into a leaf early: the
    // leaves lie exactly depth levels down, and only the number of children varies.
    for (int i = 0; i < 4; ++i)
        if (!gaps || (g() % 4 != 0) || i == 3)
            n->children[i] = random_tree(g, depth - 1, gaps);
    return n;
}

tree_ptr numbered_random_tree(int depth, bool gaps, unsigned seed = 7)
{
    std::mt19937 g(seed);
    tree_ptr t(random_tree(g, depth, gaps));
    // The counter lives outside the tree, so the root keeps id 0 like the other inner nodes.
    // Leaves get 1, 2, 3 and so on, depth first in slot order.
    unsigned c = 0;
    t->assign_leaf_ids(&c);
    return t;
}

// Counts inner nodes as well as leaves, because both take a record in the tree file; count_leafs
// would not give the file's size.
int count_nodes(const node_t* n)
{
    int c = 1;
    for (const node_t* ch : n->children)
        if (ch)
            c += count_nodes(ch);
    return c;
}

// The trees are separate objects, so their leaves are compared by id and by the bytes of their
// means, not by address. A failed ASSERT leaves this helper but not the test that called it.
void expect_same_words(node_t* a, node_t* b)
{
    probe_set p(300);
    for (auto& v : p.d) {
        node_t *la = 0, *lb = 0;
        ASSERT_EQ(a->get_id(v.data(), &la), b->get_id(v.data(), &lb));
        ASSERT_EQ(std::memcmp(la->mean.mean, lb->mean.mean, sizeof(la->mean.mean)), 0);
    }
    EXPECT_EQ(a->count_leafs(), b->count_leafs());
}

TEST(kmean_tree, many_descents_at_once)
{
    // An uneven tree, and counts that are not multiples of the group.
    tree_ptr t = numbered_random_tree(4, true, 11);
    probe_set p(203);
    std::vector<const float*> d;
    for (auto& v : p.d)
        d.push_back(v.data());
    // The counts cover no group at all, groups that are not full, and 203 = 25 * 8 + 3, where full
    // groups are followed by a partial one. The tree is not packed here, so get_ids takes its walk
    // over the nodes.
    for (size_t n : {0, 1, 7, 203}) {
        // The filler cannot pass for a result: a tree of depth 4 has at most 4^4 = 256 leaves, so
        // an entry that get_ids left unwritten would differ from the id of get_id.
        std::vector<unsigned> ids(n, 12345);
        std::vector<node_t*> leaves(n, nullptr);
        t->get_ids(d.data(), n, ids.data(), leaves.data());
        for (size_t i = 0; i < n; ++i) {
            node_t* leaf = 0;
            ASSERT_EQ(ids[i], t->get_id(d[i], &leaf));
            ASSERT_EQ(leaves[i], leaf);
        }
    }
    std::vector<unsigned> ids(203);
    t->get_ids(d.data(), d.size(), ids.data());
    // The last descriptor sits in the final group of three (200, 201, 202). This call passes no
    // leaf array, so get_ids must fill the ids without writing leaves.
    EXPECT_EQ(ids[202], t->get_id(d[202]));
}

// The descent by the ranking of every child's double distance, node by node.
node_t* ranked_leaf(node_t* n, const float* d)
{
    // A multimap keeps equal keys in the order they were inserted, and cmp_scores inserts the
    // slots in ascending order. The first entry is therefore the lowest slot among equally near
    // children, the same rule for ties as exact_child has.
    std::multimap<double, int> scores;
    while (!n->is_leaf()) {
        n->cmp_scores(scores, d);
        n = n->children[scores.begin()->second];
    }
    return n;
}

// Children spread around their parent, narrower at every level: the nearest
// child is often a near thing, and the single-precision shortcut must see it.
node_t* narrow_tree(std::mt19937& g, const std::vector<float>& centre, float spread, int depth, bool gaps)
{
    node_t* n = new node_t();
    n->mean.set(centre.data());
    if (depth == 0)
        return n;
    std::normal_distribution<float> noise(0, spread);
    std::vector<float> child(256);
    for (int i = 0; i < 4; ++i) {
        // Slot 2 survives whatever is drawn, so an inner node keeps a child. Slots 0 and 1 can
        // both be missing, which moves the first present child, the one the packed differences are
        // taken from, to slot 1 or 2.
        if (gaps && g() % 3 == 0 && i != 2)
            continue;
        for (int j = 0; j < 256; ++j)
            child[j] = centre[j] + noise(g);
        // From a spread of 1 at depth 5, the children lie about 1, 0.1, 0.01, 1e-3 and 1e-4 from
        // their parents, level by level. A single tree thus leads from clear decisions down to
        // ones that single precision may have to leave to the double sums.
        n->children[i] = narrow_tree(g, child, spread * 0.1f, depth - 1, gaps);
    }
    return n;
}

TEST(kmean_tree, packed_descent_gives_the_ranked_leaves)
{
    probe_set p(300, 3);
    std::mt19937 g(9);
    std::vector<tree_ptr> trees;
    trees.push_back(numbered_random_tree(4, true, 13));
    for (float spread : {1.0f, 1e-3f})
        for (bool gaps : {false, true})
            trees.emplace_back(narrow_tree(g, p.d[0], spread, 5, gaps));
    // Children farther apart than halves reach, above children that are not.
    trees.emplace_back(narrow_tree(g, p.d[0], 1e5f, 3, true));
    // Exact ties between children.
    trees.push_back(numbered_random_tree(2, false, 17));
    // Only the mean is copied. The two children keep their own subtrees and leaf ids, so taking
    // slot 2 instead of slot 1 on the tie shows as a different leaf.
    trees.back()->children[2]->mean = trees.back()->children[1]->mean;
    // A root that is itself a leaf: pack() returns without making blocks, and get_id must give the
    // root and its id 7.
    trees.emplace_back(make_node(0.5f, 7));

    // Beside the random probes, probes near the first present child's mean,
    // where its subtree's children are nearly as far.
    std::normal_distribution<float> jitter(0, 1e-4f);
    for (tree_ptr& t : trees) {
        // Numbering would change the lone leaf's id from 7 to 1. The trees of narrow_tree do need
        // it, as their nodes still have id 0 and wrong leaves would go unnoticed in the id checks.
        if (!t->is_leaf()) {
            unsigned c = 0;
            t->assign_leaf_ids(&c);
        }
        std::vector<std::vector<float>> probes = p.d;
        const float* near = t->mean.mean;
        // Running downwards lets the lowest present slot have the last word. A tree without
        // children keeps the root's own mean as the centre of its probes.
        for (int i = 3; i >= 0; --i)
            if (t->children[i])
                near = t->children[i]->mean.mean;
        for (int i = 0; i < 100; ++i) {
            probes.emplace_back(near, near + 256);
            // The factor runs through 0, 1, 2, 3, so a quarter of these probes equal the child's
            // mean exactly, at distance 0, and the others lie up to a few 1e-4 away in a typical
            // coordinate.
            for (float& x : probes.back())
                x += jitter(g) * (float)(i % 4);
        }
        std::vector<const float*> d;
        std::vector<node_t*> expected;
        for (auto& v : probes) {
            d.push_back(v.data());
            expected.push_back(ranked_leaf(t.get(), v.data()));
        }
        // The blocks point at the tree's own nodes rather than at copies, so the leaves found
        // before packing can be compared by address with those found after it.
        t->pack();
        std::vector<unsigned> ids(d.size());
        std::vector<node_t*> leaves(d.size());
        t->get_ids(d.data(), d.size(), ids.data(), leaves.data());
        for (size_t i = 0; i < d.size(); ++i) {
            node_t* leaf = 0;
            ASSERT_EQ(t->get_id(d[i], &leaf), expected[i]->id) << i;
            ASSERT_EQ(leaf, expected[i]);
            ASSERT_EQ(leaves[i], expected[i]);
            ASSERT_EQ(ids[i], expected[i]->id);
        }
    }

    // A tree changed after packing is packed again; unpacked, it walks its nodes.
    tree_ptr& t = trees[0];
    // Blocks hold the child pointers and the differences of the means as they were when pack()
    // ran. A change to the nodes reaches the packed descent only through another pack(), which
    // drops the old blocks first.
    std::swap(t->children[0], t->children[3]);
    t->pack();
    for (auto& v : p.d)
        ASSERT_EQ(t->get_id(v.data()), ranked_leaf(t.get(), v.data())->id);
    std::swap(t->children[0], t->children[3]);
    // Once unpack() has cleared the blocks, get_id reads the child pointers directly, so the slots
    // swapped back need no further step.
    t->unpack();
    for (auto& v : p.d)
        ASSERT_EQ(t->get_id(v.data()), ranked_leaf(t.get(), v.data())->id);
}

// Two children far apart and probes near the plane between them: closer to
// it than the halves' error in the differences of their means, which must
// then not decide.
TEST(kmean_tree, near_ties_of_distant_children)
{
    std::mt19937 g(21);
    std::uniform_real_distribution<float> u(-2, 2), side(-1, 1);
    std::vector<float> c(256), d(256);
    for (int i = 0; i < 256; ++i) {
        c[i] = u(g);
        d[i] = u(g);
    }
    tree_ptr t(new node_t());
    for (int k = 0; k < 2; ++k) {
        node_t* child = new node_t();
        // The children are c + d and c - d, with c halfway between them. Coordinates of their
        // difference, 2d, reach 4 in magnitude, where neighbouring halves are 2^-8 apart and the
        // rounding error can be 2^-9, about 0.002.
        for (int i = 0; i < 256; ++i)
            child->mean.mean[i] = c[i] + (k ? -d[i] : d[i]);
        child->id = k + 1;
        t->children[k] = child;
    }
    double d2 = 0;
    for (float v : d)
        d2 += (double)v * v;
    std::vector<std::vector<float>> probes;
    for (int n = 0; n < 400; ++n) {
        // E_0 - E_1 = -4 alpha |d|^2: between 1e-3 and 1e-1 either way.
        const double gap = std::pow(10.0, -1 - 2 * std::fabs(side(g))) * (n % 2 ? 1 : -1);
        // For x = c + alpha d the distances are (1 - alpha)^2 |d|^2 and (1 + alpha)^2 |d|^2. With
        // |d|^2 near 341, a gap of 0.1 needs alpha of about -7.3e-5. Odd n has a positive gap and
        // leans towards child 1, even n towards child 0.
        const double alpha = gap / (-4 * d2);
        probes.emplace_back(256);
        for (int i = 0; i < 256; ++i)
            probes.back()[i] = float(c[i] + alpha * d[i]);
    }
    std::vector<node_t*> expected;
    for (auto& x : probes)
        expected.push_back(ranked_leaf(t.get(), x.data()));
    t->pack();
    for (size_t n = 0; n < probes.size(); ++n)
        ASSERT_EQ(t->get_id(probes[n].data()), expected[n]->id) << n;
}

// Every finite half is a float exactly and back; a float goes to the nearest
// half, ties to even; the dot products stay within their bound.
TEST(kmean_tree, half_precision)
{
    using namespace morvane::tree_kernels;
    for (uint32_t h = 0; h < 0x10000; ++h) {
        // An exponent field of all ones means infinity or NaN, which the finite round trip leaves
        // out.
        if ((h & 0x7c00) == 0x7c00)
            continue;
        const int e = (h >> 10) & 0x1f, m = h & 0x3ff;
        // A nonzero exponent field adds the implicit leading bit, 1024, and a zero field means a
        // subnormal, m * 2^-24. For 0x3c00, e is 15 and m is 0, which gives 1024 * 2^-10 = 1.
        const double expected = (h & 0x8000 ? -1 : 1) * (e ? std::ldexp(1024 + m, e - 25) : std::ldexp(m, -24));
        ASSERT_EQ((double)from_half(uint16_t(h)), expected) << h;
        // Comparing bits also checks the sign of zero: 0x8000 stands for -0, which compares equal
        // to 0 as a number but must come back as 0x8000.
        ASSERT_EQ(to_half(from_half(uint16_t(h))), h) << h;
    }
    // Halves next to 1 are 2^-10 apart, so 1 + 2^-11 is a tie between 0x3c00 and 0x3c01 and goes
    // to the even 0x3c00. The largest finite half is 65504 and the next step would be 65536; 65519
    // lies just below their midpoint, 65520, and rounds down.
    struct {
        float f;
        uint16_t h;
    } cases[] = {
        {1.0f + 0x1p-11f, 0x3c00},           // a tie between 1 and the next half: to even
        {1.0f + 3 * 0x1p-11f, 0x3c02},       // a tie: up to even
        {1.0f + 0x1p-11f + 0x1p-20f, 0x3c01},  // past the tie
        {65519.0f, 0x7bff},                  // the largest half
        {0x1p-25f, 0x0000},                  // half the smallest subnormal: to even, zero
        {0x1.8p-24f, 0x0002},                // a subnormal tie: up to even
        {-0x1p-14f, 0x8400},                 // the smallest normal
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_half(c.f), c.h) << c.f;

    std::mt19937 g(3);
    std::normal_distribution<float> n(0, 2);
    std::vector<uint16_t> h(3 * 256);
    std::vector<float> x(256);
    for (int trial = 0; trial < 50; ++trial) {
        // Trials 0, 5, 10 and so on shrink the values to around 2e-5, mostly below 2^-14 (about
        // 6.1e-5), the smallest normal half. The dot products are thereby tried on subnormal
        // halves too.
        for (uint16_t& v : h)
            v = to_half(n(g) * (trial % 5 == 0 ? 1e-5f : 1.0f));
        for (float& v : x)
            v = n(g);
        float out[3];
        half_dots3(h.data(), x.data(), out);
        for (int c = 0; c < 3; ++c) {
            double exact = 0, bound = 0;
            for (int i = 0; i < 256; ++i) {
                exact += (double)x[i] * from_half(h[c * 256 + i]);
                // The error is measured against the sum of the magnitudes, not against the dot
                // product, which can come out near zero when terms cancel while the roundings stay
                // as large as the terms.
                bound += std::fabs((double)x[i] * from_half(h[c * 256 + i]));
            }
            EXPECT_LE(std::fabs(out[c] - exact), 40 * 0x1p-24 * bound) << trial << " " << c;
        }
    }
}

// The descent's single-precision sums on the processor's widest kernels and
// on the baseline ones, over descriptors of real patches and random ones:
// either way within their bounds of the exact sums, and the same words,
// those of the exact ranking, packed and not.
TEST(kmean_tree, wide_kernels_give_the_baseline_words)
{
    using namespace morvane::tree_kernels;
    std::vector<std::vector<float>> probes = probe_set(200, 5).d;
    const patch_tagger* tagger = patch_tagger::singleton();
    for (const char* name : {"graf1.png", "box_in_scene.png"}) {
        const cv::Mat grey = morvane_test::grey_sample_image(name);
        ASSERT_FALSE(grey.empty()) << name;
        for (const cv::KeyPoint& k : morvane_test::sample_patch_centres(grey, 150)) {
            patch_tagger::compact_descriptor d;
            tagger->cmp_descriptor(morvane_test::patch_at(grey, k), &d, 0.25f, 0.5f);
            probes.emplace_back(256);
            d.array(probes.back().data());
        }
    }
    // The first 200 probes are random, so this asks for more than 200 descriptors from the images.
    // It also ensures that probes.back(), the centre of the narrow trees below, comes from a
    // patch.
    ASSERT_GT(probes.size(), 400u);

    // Trees around a real descriptor, narrow enough for near ties, and a random one.
    std::mt19937 g(31);
    std::vector<tree_ptr> trees;
    for (float spread : {0.05f, 1e-3f})
        trees.emplace_back(narrow_tree(g, probes.back(), spread, 4, true));
    trees.push_back(numbered_random_tree(4, true, 23));
    // One flat list, tree after tree and probe after probe within each tree. The loops that read
    // it with e must keep this order.
    std::vector<node_t*> expected;
    for (tree_ptr& t : trees) {
        unsigned c = 0;
        t->assign_leaf_ids(&c);
        for (const auto& x : probes)
            expected.push_back(ranked_leaf(t.get(), x.data()));
    }

    // The halves have a generator of their own, so drawing them has no effect on the trees, which
    // take theirs from g.
    std::mt19937 h(37);
    std::normal_distribution<float> n(0, 2);
    std::vector<uint16_t> halves(3 * 256);
    for (uint16_t& v : halves)
        v = to_half(n(h));
    for (bool baseline : {false, true}) {
        SCOPED_TRACE(baseline ? "baseline kernels" : "widest kernels");
        morvane::simd::force_baseline(baseline);
        const float* m[4] = {probes[0].data(), probes[1].data(), probes[2].data(), probes[3].data()};
        for (const auto& x : probes) {
            float approx[4], dots[3];
            double exact[4];
            approx_distances4(m, x.data(), approx);
            distances4(m, x.data(), exact);
            double norm2 = 0;
            for (float v : x)
                norm2 += (double)v * v;
            // The first four probes are the means themselves. There the exact distance is 0 and so
            // is the bound, and the single-precision sum must be exactly 0 as well.
            for (int c = 0; c < 4; ++c)
                ASSERT_LE(std::fabs(approx[c] - exact[c]), 40 * 0x1p-24 * exact[c]);
            ASSERT_LE(std::fabs(approx_norm2(x.data()) - norm2), 40 * 0x1p-24 * norm2);
            half_dots3(halves.data(), x.data(), dots);
            for (int c = 0; c < 3; ++c) {
                double dot = 0, bound = 0;
                for (int i = 0; i < 256; ++i) {
                    dot += (double)x[i] * from_half(halves[c * 256 + i]);
                    bound += std::fabs((double)x[i] * from_half(halves[c * 256 + i]));
                }
                ASSERT_LE(std::fabs(dots[c] - dot), 40 * 0x1p-24 * bound);
            }
        }
        size_t e = 0;
        for (tree_ptr& t : trees) {
            t->unpack();
            for (const auto& x : probes)
                ASSERT_EQ(t->get_id(x.data()), expected[e++]->id);
            t->pack();
            // Steps back to the tree's first entry, so that the packed descents are held to the
            // same leaves as the unpacked ones. After the packed loop, e stands at the next tree's
            // entries.
            e -= probes.size();
            for (const auto& x : probes)
                ASSERT_EQ(t->get_id(x.data()), expected[e++]->id);
        }
    }
    // The last round leaves the baseline forced; without this, later tests in the same process
    // would run on it too.
    morvane::simd::force_baseline(false);
}

// Children of a tree read back sit in slots 0..k-1, in the original order.
void expect_compacted(const node_t* built, const node_t* read)
{
    // Children in slots 1 and 3, for example, must be found in slots 0 and 1 after reading.
    // Keeping their order matters for the descent, where an exact tie goes to the lower slot.
    int k = 0;
    for (const node_t* c : built->children) {
        if (!c)
            continue;
        // Stops here when the child is missing, since the lines after it read through the pointer.
        ASSERT_TRUE(read->children[k]);
        EXPECT_EQ(read->children[k]->id, c->id);
        EXPECT_EQ(std::memcmp(read->children[k]->mean.mean, c->mean.mean, sizeof(c->mean.mean)), 0);
        expect_compacted(c, read->children[k]);
        ++k;
    }
    for (; k < 4; ++k)
        EXPECT_FALSE(read->children[k]);
    EXPECT_EQ(read->id, built->id);
}

TEST(kmean_tree, descent_ranking_and_ties)
{
    // Children in slots 1 and 3 with means 0 and 2; a descriptor of 1s is as
    // far from both and goes to the lower slot.
    tree_ptr root(make_node(0));
    root->children[1] = make_node(0, 1);
    root->children[3] = make_node(2, 2);
    std::vector<float> one(256, 1.0f), near2(256, 1.9f);
    node_t* leaf = 0;
    EXPECT_EQ(root->get_id(one.data(), &leaf), 1u);
    EXPECT_EQ(leaf, root->children[1]);
    // A descriptor of 1.9s is 256 * 0.1^2 = 2.56 from the mean in slot 3 and 256 * 1.9^2 = 924.16
    // from the one in slot 1. The result is the slot number 3, not the position among the present
    // children.
    EXPECT_EQ(root->nearest_child(near2.data()), 3);
    EXPECT_EQ(root->get_id(near2.data()), 2u);

    std::multimap<double, int> scores;
    // A stale entry that would sort before any distance: if cmp_scores did not clear the map, the
    // size would be 3 and the first key -1.
    scores.insert(std::make_pair(-1.0, 9));
    root->cmp_scores(scores, one.data());
    ASSERT_EQ(scores.size(), 2u);
    EXPECT_EQ(scores.begin()->first, 256.0);
    EXPECT_EQ(scores.begin()->second, 1);
    EXPECT_EQ(std::next(scores.begin())->second, 3);
    // The comparison can be exact: the float difference is a multiple of 2^-23 with at most 20
    // significant bits, so its square fits in 40 bits and the sum of 256 squares in 48, within a
    // double's 53.
    double d = (double)(2.0f - 1.9f);
    EXPECT_EQ(root->children[3]->mean.distance(near2.data()), 256 * d * d);

    // Four children at once give the distances of each alone.
    tree_ptr four = numbered_random_tree(1, false);
    probe_set p(50);
    for (auto& v : p.d) {
        int best = 0;
        for (int i = 1; i < 4; ++i)
            if (four->children[i]->mean.distance(v.data()) < four->children[best]->mean.distance(v.data()))
                best = i;
        EXPECT_EQ(four->nearest_child(v.data()), best);
    }

    // Near ties, which single precision cannot tell apart, and exact ties.
    tree_ptr close(numbered_random_tree(1, false));
    std::mt19937 g(5);
    std::uniform_real_distribution<float> u(-1e-6f, 1e-6f);
    // Child i differs from child 0 in coordinate i alone, by at most about 1e-6. That moves a
    // distance of around 384 by some 6e-6, while choose_child needs a lead of about 1e-5 * 768 =
    // 0.0077, so the double sums have to decide.
    for (int i = 1; i < 4; ++i)
        for (int j = 0; j < 256; ++j)
            close->children[i]->mean.mean[j] = close->children[0]->mean.mean[j] + (j == i ? u(g) : 0);
    close->children[3]->mean = close->children[2]->mean;
    for (auto& v : p.d) {
        int best = 0;
        for (int i = 1; i < 4; ++i)
            if (close->children[i]->mean.distance(v.data()) < close->children[best]->mean.distance(v.data()))
                best = i;
        EXPECT_EQ(close->nearest_child(v.data()), best);
        // Child 3 is a copy of child 2 and ties with it for every probe, so the lower slot must
        // win and 3 must not come back.
        EXPECT_NE(close->nearest_child(v.data()), 3);
    }

    tree_ptr single(make_node(0.5f, 7));
    EXPECT_EQ(single->count_leafs(), 1);
    for (auto& v : p.d) {
        leaf = 0;
        EXPECT_EQ(single->get_id(v.data(), &leaf), 7u);
        EXPECT_EQ(leaf, single.get());
    }
}

TEST(kmean_tree, leaf_numbering)
{
    tree_ptr t = numbered_random_tree(2, false);
    EXPECT_EQ(t->count_leafs(), 16);
    EXPECT_EQ(t->id, 0u);
    unsigned expected = 1;
    for (node_t* c : t->children) {
        EXPECT_EQ(c->id, 0u);
        for (node_t* l : c->children)
            EXPECT_EQ(l->id, expected++);
    }
    // Without a counter the root counts its own leaves.
    t->assign_leaf_ids(0);
    // Given no counter, the root uses its own id as one, and so ends up holding the number of
    // leaves, 16, instead of 0.
    EXPECT_EQ(t->id, 16u);
    EXPECT_EQ(t->children[3]->children[3]->id, 16u);
}

TEST(kmean_tree, mean_operations)
{
    kmean_tree::mean_t m;
    for (float v : m.mean)
        ASSERT_EQ(v, 0.0f);
    std::vector<float> x(256, 4.0f), y(256, 8.0f);
    // A factor of 0 for the old mean overwrites it: 0.5 * 4 = 2. The next call mixes, 0.5 * 8 +
    // 0.5 * 2 = 5, and the distance to 8 is then 256 * 3^2.
    m.accumulate(0, 0.5f, x.data());
    EXPECT_EQ(m.mean[10], 2.0f);
    m.accumulate(0.5f, 0.5f, y.data());
    EXPECT_EQ(m.mean[255], 5.0f);
    EXPECT_EQ(m.distance(y.data()), 256 * 9.0);
}

TEST(kmean_tree, tree_file_round_trip)
{
    tree_ptr t = numbered_random_tree(3, true);
    std::string path = temp_path("round.tree");
    ASSERT_TRUE(t->save(path.c_str()));
    tree_ptr back(kmean_tree::load(path.c_str()));
    ASSERT_TRUE(back);
    // The file holds a child count but no slot numbers, so gaps close on reading and a
    // slot-by-slot comparison would fail for a tree with gaps.
    expect_compacted(t.get(), back.get());
    expect_same_words(t.get(), back.get());

    // Field layout: 0xAB, id, 256 floats, child count.
    morvane::file_ptr f(std::fopen(path.c_str(), "rb"));
    // One record is 1 + 4 + 256 * 4 + 1 = 1030 bytes: the id starts at byte 1, the mean at 5, and
    // the count is the last byte, 1029.
    unsigned char rec[1030];
    ASSERT_EQ(std::fread(rec, 1, sizeof(rec), f.get()), sizeof(rec));
    EXPECT_EQ(rec[0], 0xab);
    EXPECT_EQ(morvane::load_le<uint32_t>(rec + 1), 0u);
    EXPECT_EQ(morvane::load_le<float>(rec + 5), t->mean.mean[0]);
    int k = 0;
    for (node_t* c : t->children)
        k += c != 0;
    EXPECT_EQ(rec[1029], k);
    std::fseek(f.get(), 0, SEEK_END);
    EXPECT_EQ(std::ftell(f.get()), 1030L * count_nodes(t.get()));
    std::remove(path.c_str());

    testing::internal::CaptureStderr();
    // On Linux, /dev/full opens normally but fails writes with "no space left", so this reaches
    // the write errors, and the path after it the error on opening.
    EXPECT_FALSE(t->save("/dev/full"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "/dev/full: No space left on device\n");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(t->save("/nonexistent/dir/x.tree"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "/nonexistent/dir/x.tree: No such file or directory\n");
}

// ---- corrupt tree files ----

struct record {
    uint8_t marker;
    uint32_t id;
    float value;
    int k;  // the count byte; may lie
};

std::string bytes_of(const std::vector<record>& recs)
{
    std::string s;
    for (const record& r : recs) {
        // Built byte by byte rather than by copying the struct, whose padding and byte order need
        // not match the file's.
        unsigned char b[1030];
        b[0] = r.marker;
        morvane::store_le(b + 1, r.id);
        for (int i = 0; i < 256; ++i)
            morvane::store_le(b + 5 + 4 * i, r.value);
        b[1029] = (uint8_t)r.k;
        s.append((const char*)b, sizeof(b));
    }
    return s;
}

TEST(kmean_tree, corrupt_tree_files)
{
    const float nan = std::nanf("");
    std::vector<record> chain;
    // 300 inner nodes with one child each and a valid leaf below make 301 levels. Marker, ids and
    // counts are in order, so depth is the sole reason to refuse the file.
    for (int i = 0; i < 300; ++i)
        chain.push_back({0xab, 0, 0.5f, 1});
    chain.push_back({0xab, 1, 0.5f, 0});
    // A file that is valid as it stands. Cutting it to 600 of its 1030 bytes ends it in the middle
    // of the mean.
    std::string leaf = bytes_of({{0xab, 1, 0.5f, 0}});

    struct {
        const char* what;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"empty file", "", "loading failed\n"},
        {"cut record", leaf.substr(0, 600), "error: can't read tree data!\nloading failed\n"},
        {"children missing", bytes_of({{0xab, 0, 0.5f, 2}, {0xab, 1, 0.5f, 0}}), "loading failed\n"},
        {"bad marker", bytes_of({{0xaa, 1, 0.5f, 0}}), "check failed\nloading failed\n"},
        {"bad marker of a child", bytes_of({{0xab, 0, 0.5f, 1}, {0x00, 1, 0.5f, 0}}), "check failed\nloading failed\n"},
        {"five children", bytes_of({{0xab, 0, 0.5f, 5}}), "error: too many branches!\nloading failed\n"},
        {"leaf id 0", bytes_of({{0xab, 0, 0.5f, 1}, {0xab, 0, 0.5f, 0}}), "child has no id!\nloading failed\n"},
        {"mean not finite", bytes_of({{0xab, 0, 0.5f, 1}, {0xab, 1, nan, 0}}),
         "error: tree node with a mean that is not finite or out of range!\nloading failed\n"},
        // Finite, but its distance to a descriptor can overflow.
        {"mean out of range", bytes_of({{0xab, 0, 0.5f, 1}, {0xab, 1, -1e38f, 0}}),
         "error: tree node with a mean that is not finite or out of range!\nloading failed\n"},
        {"deep chain", bytes_of(chain), "error: tree deeper than 256 levels!\nloading failed\n"},
    };
    std::string path = temp_path("corrupt.tree");
    for (const auto& c : cases) {
        morvane::file_ptr f(std::fopen(path.c_str(), "wb"));
        std::fwrite(c.bytes.data(), 1, c.bytes.size(), f.get());
        // Closing writes out what stdio still buffers; load opens the path anew and could
        // otherwise see a shorter file.
        ASSERT_TRUE(morvane::close_file(f));
        testing::internal::CaptureStderr();
        tree_ptr t(kmean_tree::load(path.c_str()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.what;
        EXPECT_FALSE(t) << c.what;
    }
    std::remove(path.c_str());

    testing::internal::CaptureStderr();
    EXPECT_FALSE(kmean_tree::load("/nonexistent.tree"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "/nonexistent.tree: No such file or directory\n");
}

TEST(kmean_tree, leaf_with_id_0_is_written_with_a_warning)
{
    tree_ptr t(make_node(0));
    t->children[0] = make_node(1, 1);
    // Saving and loading differ on purpose in this check: save writes the leaf with id 0, warns
    // and succeeds, while load refuses the same file.
    t->children[1] = make_node(2, 0);
    std::string path = temp_path("id0.tree");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(t->save(path.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: writing a tree file that contains a leaf with id=0!\n");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(kmean_tree::load(path.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "child has no id!\nloading failed\n");
    std::remove(path.c_str());
}

// ---- tables tree_nodes and tree_structure ----

struct db_fixture {
    morvane::sqlite_db db;
    db_fixture()
    {
        sqlite3* raw = 0;
        EXPECT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
        db.reset(raw);
    }
    void exec(const std::string& sql)
    {
        char* msg = 0;
        ASSERT_EQ(sqlite3_exec(db.get(), sql.c_str(), 0, 0, &msg), SQLITE_OK) << (msg ? msg : "") << sql;
    }
    void tables()
    {
        exec("create table tree_nodes (ptr integer primary key,id integer,mean blob);"
             "create table tree_structure (parent integer,child integer);");
    }
    // A node whose mean is bytes bytes of value.
    void node(int64_t ptr, uint32_t id, float value, int bytes = 1024)
    {
        std::vector<unsigned char> b(bytes);
        // Whole floats only, so the loop stays within the blob when bytes is not a multiple of 4.
        for (int i = 0; i + 4 <= bytes; i += 4)
            morvane::store_le(b.data() + i, value);
        morvane::sqlite_stmt s = morvane::prepare(db.get(), "insert into tree_nodes (ptr,id,mean) values (?,?,?)");
        sqlite3_bind_int64(s.get(), 1, ptr);
        sqlite3_bind_int(s.get(), 2, (int)id);
        sqlite3_bind_blob(s.get(), 3, b.data(), bytes, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(s.get()), SQLITE_DONE);
    }
    // The loader reads the edges in rowid order, so the order of these calls decides which slot a
    // child gets. Parent 0 marks the root row.
    void edge(int64_t parent, int64_t child)
    {
        exec("insert into tree_structure values (" + std::to_string(parent) + "," + std::to_string(child) + ")");
    }
    // Root 1 with leaves 2 and 3.
    void small_tree()
    {
        tables();
        node(1, 0, 0);
        node(2, 1, 0);
        node(3, 2, 1);
        edge(1, 2);
        edge(1, 3);
        edge(0, 1);
    }
};

TEST(kmean_tree, database_round_trip)
{
    tree_ptr t = numbered_random_tree(3, true);
    std::string path = temp_path("round.db");
    std::remove(path.c_str());
    ASSERT_TRUE(t->save_to_database(path.c_str()));
    // Saving again replaces the rows.
    ASSERT_TRUE(t->save_to_database(path.c_str()));

    sqlite3* raw = 0;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, 0), SQLITE_OK);
    morvane::sqlite_db db(raw);
    tree_ptr back(kmean_tree::load(db.get()));
    ASSERT_TRUE(back);
    expect_compacted(t.get(), back.get());
    expect_same_words(t.get(), back.get());

    morvane::sqlite_stmt s = morvane::prepare(db.get(), "select count(*) from tree_nodes");
    ASSERT_EQ(sqlite3_step(s.get()), SQLITE_ROW);
    int nodes = sqlite3_column_int(s.get(), 0);
    s = morvane::prepare(db.get(), "select count(*), sum(parent=0) from tree_structure");
    ASSERT_EQ(sqlite3_step(s.get()), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s.get(), 0), nodes);  // n-1 edges and the root row
    EXPECT_EQ(sqlite3_column_int(s.get(), 1), 1);
    // The statement still belongs to the connection, and SQLite wants statements finalized before
    // the connection closes. The file is removed after both are gone.
    s.reset();
    db.reset();
    std::remove(path.c_str());

    // The cast picks the overload that takes a connection; a bare 0 would fit the path version as
    // well.
    EXPECT_FALSE(kmean_tree::load((sqlite3*)0));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(t->save_to_database("/nonexistent/dir/x.db"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Can't open database: unable to open database file\n");
}

TEST(kmean_tree, tables_that_do_not_form_a_tree)
{
    const float inf = INFINITY;
    struct {
        const char* what;
        std::function<void(db_fixture&)> fill;
        const char* message;
    } cases[] = {
        {"missing table", [](db_fixture&) {},
         "Error: no such table: tree_nodes\nWhile compiling: select ptr,id,mean from tree_nodes\n"},
        {"missing structure",
         [](db_fixture& f) { f.exec("create table tree_nodes (ptr integer primary key,id integer,mean blob)"); },
         "Error: no such table: tree_structure\nWhile compiling: select parent,child from tree_structure order by rowid\n"},
        {"short mean blob",
         [](db_fixture& f) {
             f.small_tree();
             // Node 4 appears in no edge, so the loader has to check the rows of tree_nodes
             // themselves, not merely the nodes that the root reaches.
             f.node(4, 3, 0, 1000);
         },
         "database: tree_nodes entry 4 has a mean of 1000 bytes instead of 1024\n"},
        {"mean not finite",
         [&](db_fixture& f) {
             f.small_tree();
             f.node(4, 3, inf);
         },
         "database: tree_nodes entry 4 has a mean that is not finite or out of range\n"},
        {"mean out of range",
         [&](db_fixture& f) {
             f.small_tree();
             // 3e38 is still a finite float, below the maximum of about 3.4e38, and is refused for
             // its size.
             f.node(4, 3, 3e38f);
         },
         "database: tree_nodes entry 4 has a mean that is not finite or out of range\n"},
        // One rule with the tree file: a leaf must have a word.
        {"leaf id 0",
         [](db_fixture& f) {
             f.tables();
             f.node(1, 0, 0);
             f.node(2, 1, 0);
             f.node(3, 0, 1);
             f.edge(1, 2);
             f.edge(1, 3);
             f.edge(0, 1);
         },
         "entry 3 has id=0 and no children!\ndatabase: the tree has a leaf with id 0, which no word can be; not "
         "loaded\n"},
        {"unknown child",
         [](db_fixture& f) {
             f.small_tree();
             f.edge(1, 99);
         },
         "database: tree_structure refers to node 99, which is not in tree_nodes\n"},
        {"unknown parent",
         [](db_fixture& f) {
             f.small_tree();
             f.node(4, 3, 0);
             f.edge(77, 4);
         },
         "database: tree_structure refers to node 77, which is not in tree_nodes\n"},
        {"fifth child",
         [](db_fixture& f) {
             f.small_tree();
             // Node 1 already has children 2 and 3. Nodes 4 and 5 fill the remaining slots, and 6
             // is the one too many.
             for (int i = 4; i < 7; ++i) {
                 f.node(i, i, 0);
                 f.edge(1, i);
             }
         },
         "database: tree_structure gives node 1 a fifth child\n"},
        {"no root row",
         [](db_fixture& f) {
             f.tables();
             f.node(1, 1, 0);
         },
         "database: tree_structure has no root row\n"},
        {"two parents",
         [](db_fixture& f) {
             f.small_tree();
             f.edge(2, 3);
         },
         "database: tree_structure gives node 3 two parents\n"},
        {"root is a child",
         [](db_fixture& f) {
             f.small_tree();
             f.edge(3, 1);
         },
         "database: tree_structure makes the root 1 a child\n"},
        {"cycle",
         [](db_fixture& f) {
             f.small_tree();
             // Nodes 10 and 11 have one parent each and hang apart from the root's tree, so
             // neither the check for two parents nor a walk down from the root would notice them.
             f.node(10, 0, 0);
             f.node(11, 0, 0);
             f.edge(10, 11);
             f.edge(11, 10);
         },
         "database: tree_structure holds a cycle through node 10\n"},
        {"deep chain",
         [](db_fixture& f) {
             f.tables();
             f.exec("begin");
             for (int i = 1; i <= 300; ++i) {
                 // The id is 1 for the last node and 0 for the others, so the leaf has a word and
                 // the depth of 300 remains the only fault. The first edge is the root row, from 0
                 // to 1.
                 f.node(i, i == 300, 0);
                 f.edge(i == 1 ? 0 : i - 1, i);
             }
             f.exec("commit");
         },
         "database: tree deeper than 256 levels\n"},
    };
    for (const auto& c : cases) {
        // A fresh in-memory database for each case, so no rows carry over from the one before.
        db_fixture f;
        c.fill(f);
        testing::internal::CaptureStderr();
        tree_ptr t(kmean_tree::load(f.db.get()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.what;
        EXPECT_FALSE(t) << c.what;
    }
}

TEST(kmean_tree, tables_in_their_own_order)
{
    // Edges in rowid order give the slots; the last root row wins and the
    // nodes outside the tree are released, however deep they nest; a leaf
    // with id 0 outside the tree is a warning.
    db_fixture f;
    f.tables();
    f.node(5, 0, 0);
    f.node(9, 0, 0);
    f.node(3, 7, 3);
    f.node(2, 1, 1);
    f.node(8, 4, 9);
    // Node 8 is named root first and node 5 later, so 5 wins. Its children were entered as 3 and
    // then 2, which puts id 7 in slot 0 and id 1 in slot 1, against the order of their keys.
    f.edge(0, 8);
    f.edge(5, 3);
    f.edge(5, 2);
    f.edge(0, 5);
    f.exec("begin");
    // A chain of 300 nodes, deeper than the 256 levels allowed in a tree, but it hangs on no root
    // row and must not stop the load. Its last node has id 1, which leaves node 9 as the only leaf
    // to warn about.
    for (int i = 100; i < 400; ++i) {
        f.node(i, i == 399, 0);
        if (i > 100)
            f.edge(i - 1, i);
    }
    f.exec("commit");
    testing::internal::CaptureStderr();
    tree_ptr t(kmean_tree::load(f.db.get()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "entry 9 has id=0 and no children!\n");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->children[0]->id, 7u);
    EXPECT_EQ(t->children[1]->id, 1u);
    EXPECT_FALSE(t->children[2]);
    // 1.2 is 256 * 0.2^2 = 10.24 from the leaf of 1s and 256 * 1.8^2 = 829.44 from the leaf of 3s,
    // so the word is 1.
    std::vector<float> near1(256, 1.2f);
    EXPECT_EQ(t->get_id(near1.data()), 1u);
    EXPECT_EQ(t->count_leafs(), 2);
}

// A save that fails half-way (here the database is full) keeps the tree
// stored before it.
TEST(kmean_tree, failed_save_keeps_the_stored_tree)
{
    std::string path = temp_path("full.db");
    std::remove(path.c_str());
    tree_ptr small = numbered_random_tree(1, false, 3);
    // 1 + 4 + 16 + 64 + 256 = 341 nodes have 349184 bytes of means. The limit of 40 pages set
    // below holds 163840 bytes at SQLite's usual page size of 4096, so the small tree fits and
    // this one cannot.
    tree_ptr big = numbered_random_tree(4, false, 4);
    {
        sqlite3* raw = 0;
        ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        morvane::sqlite_db db(raw);
        ASSERT_TRUE(small->save_to_database(db.get()));
        ASSERT_EQ(sqlite3_exec(db.get(), "pragma max_page_count=40", 0, 0, 0), SQLITE_OK);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(big->save_to_database(db.get()));
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("morvane/kmeantree.cpp:"), std::string::npos) << out;
        EXPECT_NE(out.find(": error: database or disk is full"), std::string::npos) << out;
        // Autocommit is on again only when no transaction is open, so the failed save has ended
        // its own and the connection stays usable.
        EXPECT_TRUE(sqlite3_get_autocommit(db.get()));
    }
    sqlite3* raw = 0;
    // Opened anew after the first connection has closed, so the tree comes from what the file
    // holds and not from that connection's state.
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    morvane::sqlite_db db(raw);
    tree_ptr back(kmean_tree::load(db.get()));
    ASSERT_TRUE(back);
    expect_same_words(small.get(), back.get());
    db.reset();
    std::remove(path.c_str());
}

}
