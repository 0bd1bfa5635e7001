/*
 * Checks which clusters reduce merges for a given threshold, and that the numbering, norms and
 * printed counts come out right. The usual path is to fill a collection with histograms, run
 * reduce with its output captured, and compare the histograms left, in identity order. Small
 * hand-worked cases fix the order of merges. Random ones are held against two references: a loop
 * over the collection's own distance matrix, and a brute-force search that works on plain
 * histograms alone. The last test drives the distance matrix directly, since the first reference
 * relies on its order and upkeep.
 */
#include "morvane/id_cluster.h"

#include "morvane/testing/id_clusters.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace morvane_test;
typedef id_cluster::histogram histo;
typedef id_cluster_collection::query_flags flags;

namespace {

const flags normalize = id_cluster_collection::QUERY_NORMALIZE;

std::string reduce_quietly(id_cluster_collection& col, float threshold)
{
    ::testing::internal::CaptureStdout();
    // gtest allows one stdout capture at a time, so a caller must not have one open here.
    col.reduce(threshold);
    return ::testing::internal::GetCapturedStdout();
}

std::vector<uint32_t> ids(const id_cluster_collection& col)
{
    std::vector<uint32_t> out;
    for (const id_cluster* c : col.clusters)
        out.push_back(c->id);
    return out;
}

TEST(reduce, merges_the_best_pairs_first)
{
    // A-B score 1.0, A-C and B-C 0.5.
    const std::vector<histo> abc = {{{1, 2}}, {{1, 2}}, {{1, 1}, {2, 1}}};
    {
        id_cluster_collection col(normalize);
        add_all(col, abc);
        int version = col.get_version();
        // The element counts are the pairs held so far: A brings A-B and A-C, B adds B-C, and C
        // finds both of its pairs present, hence 2, 3, 3.
        EXPECT_EQ(reduce_quietly(col, 0.4f),
                  "Building initial distance matrix...\n"
                   " 33% -        2 elements\r 66% -        3 elements\r 100% -        3 elements\r"
                  "\ndone. Starting clustering...\n"
                  "2 merges. 1 clusters left, over 3\n");
        // A and B give {1: 4}, which still scores 4/4 * 1/2 = 0.5 with C, above 0.4, so C joins as
        // well: 4 + 1 = 5 of word 1.
        EXPECT_EQ(histograms(col), (std::vector<histo>{{{1, 5}, {2, 1}}}));
        EXPECT_EQ(ids(col), (std::vector<uint32_t>{1}));
        EXPECT_GT(col.get_version(), version);
    }
    {
        id_cluster_collection col(normalize);
        add_all(col, abc);
        // At 0.6 the merged pair's 0.5 with C is too low, so the run stops after one merge.
        std::string out = reduce_quietly(col, 0.6f);
        EXPECT_NE(out.find("\n1 merges. 2 clusters left, over 3\n"), std::string::npos) << out;
        EXPECT_EQ(histograms(col), (std::vector<histo>{{{1, 4}}, {{1, 1}, {2, 1}}}));
        EXPECT_EQ(ids(col), (std::vector<uint32_t>{1, 2}));
    }
}

TEST(reduce, a_threshold_of_one_only_renumbers)
{
    id_cluster_collection col(normalize);
    std::vector<id_cluster*> c = add_all(col, {{{1, 1}}, {{1, 1}}, {{2, 1}}});
    // Removal hands the cluster back to the caller, who deletes it. Two members stay, so the next
    // one added takes number 3 although a 3 exists.
    col.remove_cluster(c[1]);
    delete c[1];
    add_all(col, {{{2, 1}}});  // numbered 3 again
    EXPECT_EQ(ids(col), (std::vector<uint32_t>{1, 3, 3}));
    // The two {2: 1} clusters score exactly 1, and a score has to exceed the threshold, so no pair
    // qualifies. The numbers are still made consecutive.
    std::string out = reduce_quietly(col, 1.0f);
    EXPECT_NE(out.find("Starting clustering...\nEmpty distance matrix.\n0 merges. 3 clusters left, over 3\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(ids(col), (std::vector<uint32_t>{1, 2, 3}));

    id_cluster_collection twins(normalize);
    add_all(twins, {{{7, 3}}, {{7, 1}}});
    reduce_quietly(twins, 0.99f);  // identical single words score 1
    EXPECT_EQ(histograms(twins), (std::vector<histo>{{{7, 4}}}));
}

TEST(reduce, equal_scores_merge_the_pair_last_in_identity_order)
{
    // A-B and C-D score 1: C-D comes last and merges first; then A-B; then
    // the pairs of E, all at 0.5: C-E is last. A-C end at 0.25.
    id_cluster_collection col(normalize);
    add_all(col, {{{1, 1}}, {{1, 1}}, {{2, 1}}, {{2, 1}}, {{1, 1}, {2, 1}}});
    reduce_quietly(col, 0.45f);
    // Had A-E gone before C-E, the result would be {1: 3, 2: 1} and {2: 2}, so these histograms
    // show which of the tied pairs was taken.
    EXPECT_EQ(histograms(col), (std::vector<histo>{{{1, 2}}, {{1, 1}, {2, 3}}}));
}

TEST(reduce, norms_stay_current)
{
    for (int rules : {1, 9, 3}) {
        // Braces are needed: with parentheses this line would declare a function taking a
        // parameter named rules.
        id_cluster_collection col{flags(rules)};
        add_all(col, {{{1, 3}, {2, 1}}, {{1, 3}}, {{1, 2}, {3, 1}}, {{4, 1}}, {{5, 2}}});
        reduce_quietly(col, 0.5f);
        EXPECT_TRUE(col.rules_valid) << rules;
        std::vector<float> kept;
        for (const id_cluster* c : col.clusters)
            kept.push_back(c->norm);
        // With the flag cleared, set_query_rules has to work the norms out afresh from the
        // histograms, which gives the values to compare with.
        col.rules_valid = false;
        col.set_query_rules(col.rules);
        // After a reduction the numbers run from 1 without gaps, so id - 1 is the index into kept.
        // The comparison is exact: a norm carried through merges may not drift by even one bit.
        for (const id_cluster* c : col.clusters)
            EXPECT_EQ(c->norm, kept[c->id - 1]) << "rules " << rules;
    }
}

// ---------------------------------------------------------------- references

// The merge loop as the distance matrix of every pair runs it.
int reduce_by_matrix(id_cluster_collection& col, float threshold)
{
    ::testing::internal::CaptureStdout();
    col.build_distance_matrix(threshold);
    ::testing::internal::GetCapturedStdout();
    int merges = 0;
    while (!col.distances.empty()) {
        // A copy, because the removals below erase this entry from the set. The last entry has the
        // highest score and, among equals, the pair last in identity order.
        id_cluster_collection::cluster_dist_t top = *col.distances.rbegin();
        ++merges;
        // The old entries of both clusters go before the merge. Adding a pair that is present
        // keeps its entry, so a leftover one would hold the score from before the merge, and the
        // higher cluster is deleted by it.
        col.remove_from_distance_matrix(top.lower);
        col.remove_from_distance_matrix(top.higher);
        col.merge_clusters(top.lower, top.higher);
        col.add_to_distance_matrix(top.lower, threshold);
    }
    return merges;
}

// Greedy merging by brute force over every pair, under normalisation alone:
// the histograms in identity order.
std::vector<histo> reduce_by_brute_force(std::vector<histo> hs, float threshold)
{
    auto total = [](const histo& h) {
        uint32_t t = 0;
        for (const auto& wc : h)
            t += wc.second;
        return t;
    };
    for (;;) {
        bool found = false;
        float best = 0;
        size_t bi = 0, bj = 0;
        for (size_t i = 0; i < hs.size(); ++i) {
            for (size_t j = i + 1; j < hs.size(); ++j) {
                double s = 0;
                // Each shared word adds the product of its shares in both clusters: {1: 2} and {1:
                // 1, 2: 1} give 2/2 * 1/2 = 0.5. One count passes through float because the
                // collection's index holds counts as floats.
                for (const auto& wc : hs[i]) {
                    auto o = hs[j].find(wc.first);
                    if (o != hs[j].end())
                        s += (double(wc.second) / total(hs[i])) * (double(float(o->second)) / total(hs[j]));
                }
                // Rounded before comparing, so that sums differing only in the last bits of a
                // double count as equal and identity order decides.
                float f = float(s);
                // The best score; among equals, the pair last in identity order.
                if (f > threshold && (!found || f > best || (f == best && (i > bi || (i == bi && j > bj))))) {
                    found = true;
                    best = f;
                    bi = i;
                    bj = j;
                }
            }
        }
        if (!found)
            return hs;
        // bj is greater than bi, so the merged cluster keeps the earlier place and erasing bj does
        // not shift it. Positions in hs therefore remain identity order.
        for (const auto& wc : hs[bj])
            hs[bi][wc.first] += wc.second;
        hs.erase(hs.begin() + long(bj));
    }
}

// Clusters as views of points: a dominant word and some noise, or flat ones.
std::vector<histo> random_clusters(std::mt19937& rng, int n, uint32_t vocabulary, bool concentrated, int spread = 10)
{
    std::vector<histo> hs(n);
    for (histo& h : hs) {
        uint32_t dominant = 1 + rng() % vocabulary;
        // Draws 2 to spread + 1 words, so the total of a cluster is 2 to 11 with the default
        // spread.
        for (int d = 2 + int(rng() % spread); d > 0; --d) {
            // A flat cluster skips the first draw, so one seed gives unrelated clusters in the two
            // modes.
            uint32_t w = (concentrated && rng() % 10 < 8) ? dominant : 1 + rng() % vocabulary;
            ++h[w];
        }
    }
    return hs;
}

TEST(reduce, matches_brute_force_on_random_clusters)
{
    std::mt19937 rng(5);
    for (bool concentrated : {true, false}) {
        // At 0, sharing a single word is enough to merge, which makes the longest chains of
        // merges.
        for (float threshold : {0.2f, 0.45f, 0.7f, 0.0f}) {
            std::vector<histo> hs = random_clusters(rng, 50, 8, concentrated);
            id_cluster_collection col(normalize);
            add_all(col, hs);
            reduce_quietly(col, threshold);
            EXPECT_EQ(histograms(col), reduce_by_brute_force(hs, threshold))
                << "threshold " << threshold << (concentrated ? ", concentrated" : ", flat");
        }
    }
}

TEST(reduce, matches_the_full_distance_matrix)
{
    struct matrix_case {
        int rules;
        float threshold;
        bool concentrated;
        int clusters, vocabulary, spread, seeds;
    };
    // Many small runs: a pair lost after a chain of merges shows in few of them.
    const std::vector<matrix_case> cases = {
        {1, 0.6f, true, 60, 10, 10, 2},  {3, 0.3f, true, 60, 10, 10, 2},  {3, 0.1f, false, 60, 10, 10, 2},
        {1, -1.0f, false, 60, 10, 10, 2}, {9, 0.45f, true, 100, 4, 4, 20}, {1, 0.2f, false, 50, 10, 4, 20},
        {1, 0.45f, false, 100, 4, 10, 20},
    };
    for (const matrix_case& t : cases) {
        // Each seed restarts the generator, so the seed in a failure message is enough to repeat
        // that run alone.
        for (int seed = 0; seed < t.seeds; ++seed) {
            std::mt19937 rng(seed);
            std::vector<histo> hs = random_clusters(rng, t.clusters, t.vocabulary, t.concentrated, t.spread);
            id_cluster_collection fast{flags(t.rules)}, full{flags(t.rules)};
            add_all(fast, hs);
            add_all(full, hs);
            std::string out = reduce_quietly(fast, t.threshold);
            int merges = reduce_by_matrix(full, t.threshold);
            ASSERT_EQ(histograms(fast), histograms(full))
                << "rules " << t.rules << ", threshold " << t.threshold << ", seed " << seed;
            // The leading newline keeps a count of 2 from matching inside "12 merges. ".
            ASSERT_NE(out.find("\n" + std::to_string(merges) + " merges. "), std::string::npos) << out;
        }
    }
}

TEST(reduce, counts_beyond_float_precision)
{
    // Counts past 2^24 no longer convert to float exactly: merging carries on
    // by the index, as the full matrix does.
    const std::vector<histo> hs = {{{1, 1u << 24}}, {{1, 1u << 24}, {2, 3}}, {{1, 5}, {2, 1}}, {{2, 1}}};
    id_cluster_collection fast(normalize), full(normalize);
    add_all(fast, hs);
    add_all(full, hs);
    reduce_quietly(fast, 0.5f);
    reduce_by_matrix(full, 0.5f);
    EXPECT_EQ(histograms(fast), histograms(full));
    // The first three end as {1: 2^25 + 5, 2: 4}, a count that float cannot hold. The last cluster
    // stays apart, as its best score is 1/6, with the third.
    EXPECT_EQ(histograms(fast).size(), 2u);
}

TEST(reduce, pairs_whose_counts_would_pass_a_count_stay_apart)
{
    // Every pair scores 1; A and B together pass 2^31-1 in word 1: B takes C
    // (the pair last in identity order), then A cannot join.
    const uint32_t half = 0x40000000u;
    id_cluster_collection col(normalize);
    add_all(col, {{{1, half}}, {{1, half}}, {{1, 5}}});
    const std::string out = reduce_quietly(col, 0.5f);
    // B and C hold 2^30 + 5 of word 1. With A's 2^30 that makes 2147483653, past the limit, so the
    // pair is reported although it scores 1.
    EXPECT_NE(out.find("\n1 merges. 2 clusters left, over 3\n1 pairs not merged: their counts would pass "
                       "2147483647.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(histograms(col), (std::vector<histo>{{{1, half}}, {{1, half + 5}}}));
    EXPECT_EQ(ids(col), (std::vector<uint32_t>{1, 2}));
}

TEST(distance_matrix, entries_follow_their_clusters)
{
    id_cluster_collection col(normalize);
    std::vector<id_cluster*> c = add_all(col, {{{1, 1}}, {{1, 1}}, {{1, 1}, {2, 1}}});
    col.add_to_distance_matrix(c[2], 0.4f);
    col.add_to_distance_matrix(c[2], 0.4f);  // present pairs keep their entry
    ASSERT_EQ(col.distances.size(), 2u);
    // The earlier identity is stored as lower even when the pair was added from its later cluster.
    EXPECT_EQ(col.distances.begin()->lower, c[0]);
    EXPECT_EQ(col.distances.begin()->higher, c[2]);
    EXPECT_EQ(col.distances.begin()->score, 0.5f);
    col.add_to_distance_matrix(c[0], 0.4f);
    EXPECT_EQ(col.distances.rbegin()->score, 1.0f);
    col.remove_cluster(c[2]);  // a removed cluster takes its entries along
    EXPECT_EQ(col.distances.size(), 1u);
    delete c[2];
    // Takes the entry A-B out although B is its higher side; B itself remains a member.
    col.remove_from_distance_matrix(c[1]);
    EXPECT_TRUE(col.distances.empty());

    // The threadsafe style runs the test binary again for the child process instead of continuing
    // from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(id_cluster_collection::cluster_dist_t(c[0], c[0], 1), "Assertion `_a!=_b' failed");
}

}
