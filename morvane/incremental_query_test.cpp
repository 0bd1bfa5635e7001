#include "morvane/incremental_query.h"

#include "morvane/testing/id_clusters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <vector>

using namespace morvane_test;
typedef id_cluster::histogram histo;
typedef id_cluster_collection::query_flags flags;

namespace {

const flags normalize = id_cluster_collection::QUERY_NORMALIZE;

typedef std::vector<std::pair<id_cluster*, float>> ranking;

ranking ranked(incremental_query& q, unsigned n = 1000)
{
    ranking out;
    for (auto it = q.sort_results(n); it != q.end(); ++it)
        out.emplace_back(it->cluster, it->score);
    return out;
}

TEST(incremental_query, scores_a_query_against_the_collection)
{
    id_cluster_collection col(normalize);
    std::vector<id_cluster*> c = add_all(col, {{{1, 2}, {2, 2}}});
    incremental_query q(&col);
    for (int i = 0; i < 3; ++i)
        q.modify(1, 1);
    EXPECT_EQ(ranked(q), (ranking{{c[0], 0.5f}}));  // (3 * 2 / 4) / 3

    float s = 0;
    EXPECT_EQ(q.get_best(&s), c[0]);
    EXPECT_EQ(s, 0.5f);

    q.modify(9, 1);  // a word no cluster holds: the histogram changes, no score does
    EXPECT_EQ(q.words.get_freq(9), 1u);
    EXPECT_EQ(q.scores.size(), 1u);
    EXPECT_EQ(ranked(q), (ranking{{c[0], 0.375f}}));
}

TEST(incremental_query, an_emptied_query_ranks_its_leftovers_at_zero)
{
    id_cluster_collection col(normalize);
    std::vector<id_cluster*> c = add_all(col, {{{1, 2}}, {{1, 1}, {2, 1}}});
    incremental_query q(&col);
    q.modify(1, 1);
    q.modify(1, -1);
    EXPECT_TRUE(q.words.histo.empty());
    EXPECT_EQ(q.words.total, 0u);
    // The entries stay, and with nothing to divide by they rank as 0, not NaN.
    EXPECT_EQ(ranked(q), (ranking{{c[0], 0.0f}, {c[1], 0.0f}}));
    EXPECT_TRUE(q.sort_results_min_ratio(0.98f) == q.end());
}

TEST(incremental_query, a_norm_of_zero_gives_no_score)
{
    // Both members hold word 1 only: its idf is 0, so are their norms.
    id_cluster_collection col(id_cluster_collection::QUERY_NORMALIZE | id_cluster_collection::QUERY_IDF);
    add_all(col, {{{1, 1}}, {{1, 2}}});
    incremental_query q(&col);
    q.modify(1, 2);
    EXPECT_TRUE(q.scores.empty());
    EXPECT_TRUE(ranked(q).empty());
    EXPECT_EQ(q.get_best(0), nullptr);
}

TEST(incremental_query, rankings)
{
    id_cluster_collection col(normalize);
    std::vector<id_cluster*> c = add_all(col, {{{1, 1}}, {{1, 1}}, {{1, 1}}});
    incremental_query q(&col);
    q.words.add(1, 1);  // total 1: ranking scores are the raw scores
    struct ratio_case {
        double best, other;
        size_t ranked;
    };
    // 0.49 is not above 0.98 * 0.5; 0.491 is.
    for (ratio_case t : {ratio_case{0.5, 0.49, 1}, ratio_case{0.5, 0.491, 2}, ratio_case{0.0, 0.0, 0}}) {
        q.scores.clear();
        q.scores[c[2]] = t.best;
        q.scores[c[0]] = t.other;
        size_t n = 0;
        for (auto it = q.sort_results_min_ratio(0.98f); it != q.end(); ++it)
            ++n;
        EXPECT_EQ(n, t.ranked) << t.other;
        if (n) {
            EXPECT_EQ(q.begin()->cluster, c[2]);
        }
    }

    q.scores.clear();
    q.scores[c[2]] = 0.3;
    q.scores[c[1]] = 0.2;
    q.scores[c[0]] = 0.3;
    EXPECT_EQ(ranked(q, 2), (ranking{{c[0], 0.3f}, {c[2], 0.3f}}));  // ties in identity order
    EXPECT_TRUE(ranked(q, 0).empty());
}

TEST(incremental_query, set_applies_differences_or_rebuilds)
{
    id_cluster_collection col(normalize);
    std::vector<id_cluster*> c = add_all(col, {{{1, 2}, {2, 2}}, {{2, 1}, {3, 3}}});
    incremental_query q(&col);
    id_cluster h;
    h.add(1, 1);
    h.add(2, 2);
    q.set(&h);
    ranking before = ranked(q);
    EXPECT_EQ(before, (ranking{{c[0], 0.5f}, {c[1], 0.5f / 3}}));

    q.set(&h);  // equal: nothing changes
    EXPECT_EQ(ranked(q), before);

    h.add(2, -2);
    h.add(3, 4);
    q.set(&h);  // 2 leaves, 3 comes, 1 stays
    EXPECT_EQ(q.words.histo, (histo{{1, 1}, {3, 4}}));
    EXPECT_EQ(ranked(q), (ranking{{c[1], 0.6f}, {c[0], 0.1f}}));

    // The collection moved on: the next set scores the new member too.
    std::vector<id_cluster*> added = add_all(col, {{{1, 5}}});
    q.set(&h);
    EXPECT_EQ(q.version, uint32_t(col.get_version()));
    EXPECT_EQ(ranked(q).size(), 3u);
    EXPECT_EQ(ranked(q)[1], (std::pair<id_cluster*, float>{added[0], 0.2f}));

    id_cluster empty;
    q.set(&empty);
    EXPECT_TRUE(q.words.histo.empty() && q.scores.empty());
}

TEST(incremental_query, without_a_collection_nothing_happens)
{
    incremental_query q;
    q.modify(1, 1);
    id_cluster h;
    h.add(1, 1);
    q.set(&h);
    EXPECT_TRUE(q.words.histo.empty());
    EXPECT_TRUE(q.sort_results(3) == q.end());
    EXPECT_TRUE(q.sort_results_min_ratio(0.5f) == q.end());
    EXPECT_EQ(q.get_best(0), nullptr);
}

TEST(incremental_query, scores_under_each_rule)
{
    // A = {1: 2, 2: 2}, B = {1: 1, 3: 3}, C = {2: 4}, D = {9: 1}; the query is {1: 3, 2: 1}.
    // Under idf (N = 4): idf(1) = idf(2) = log 2, idf(3) = log 4; norms A 4 log 2, B 7 log 2, C 4 log 2.
    struct rule_case {
        int rules;
        double a, b, c;
    };
    const std::vector<rule_case> cases = {
        {1, 0.5, 0.1875, 0.25},          // sum q_w c_w / c.total, over the query's total
        {3, 0.5, 3.0 / 28, 0.25},        // sum q_w c_w idf_w / c.norm, over the total
        {5, 0.75, 0.25, 0.25},           // sum min(q_w, c_w) / c.total
        {9, 1.0, 0.5, 1.0},              // counts clipped to 1, norms count words
        {4, 3.0, 1.0, 1.0},              // min, no normalisation
    };
    for (const rule_case& t : cases) {
        id_cluster_collection col{flags(t.rules)};
        std::vector<id_cluster*> c = add_all(col, {{{1, 2}, {2, 2}}, {{1, 1}, {3, 3}}, {{2, 4}}, {{9, 1}}});
        incremental_query q(&col);
        q.modify(2, 1);
        q.modify(1, 2);
        q.modify(1, 1);
        ranking r = ranked(q);
        ASSERT_EQ(r.size(), 3u) << "rules " << t.rules;
        for (const auto& cs : r) {
            double expected = cs.first == c[0] ? t.a : cs.first == c[1] ? t.b : t.c;
            EXPECT_NEAR(cs.second, expected, 1e-6) << "rules " << t.rules;
        }
    }
}

// After every change, the running ranking equals one rebuilt from scratch
// and, under rule 1, the running scores divided by the query's total are
// what get_scores gives. Totals are
// powers of two and counts small, so that every score is exact in float and
// the comparison can be exact, ties included.
TEST(incremental_query, random_changes_match_a_rebuilt_query)
{
    for (int rules : {1, 5}) {
        std::mt19937 rng(rules);
        id_cluster_collection col{flags(rules)};
        const uint32_t vocabulary = 12;
        for (int i = 0; i < 30; ++i) {
            id_cluster* c = new id_cluster();
            for (uint32_t left = (i % 2) ? 8 : 16; left > 0; --left)
                c->add(1 + rng() % vocabulary, 1);
            col.add_cluster(c);
        }
        incremental_query q(&col);
        for (int step = 0; step < 300; ++step) {
            if (step % 10 == 9) {
                id_cluster h;
                for (uint32_t w = 1 + rng() % 3; w > 0; --w)
                    h.add(1 + rng() % vocabulary, 1 + int(rng() % 3));
                q.set(&h);
            } else {
                uint32_t w = 1 + rng() % vocabulary;
                q.modify(w, (q.words.get_freq(w) > 0 && rng() % 3 == 0) ? -1 : 1);
            }
            incremental_query fresh(&col);
            fresh.set(&q.words);
            // Entries whose score came back to 0 stay in the running query only.
            ranking running;
            for (const auto& cs : ranked(q))
                if (cs.second != 0)
                    running.push_back(cs);
            ASSERT_EQ(running, ranked(fresh)) << "rules " << rules << ", step " << step;

            if (rules == 1 && q.words.total > 0) {
                // get_scores divides by the query's total as it goes; the running raw scores do not.
                id_cluster_collection::score_map scores;
                col.get_scores(&q.words, scores);
                for (const auto& cs : running) {
                    ASSERT_NEAR(q.scores[cs.first] / q.words.total, scores[cs.first], 1e-6) << "step " << step;
                    ASSERT_NEAR(cs.second, scores[cs.first], 1e-6) << "step " << step;
                }
                ASSERT_EQ(running.size(), scores.size());
            }
        }
    }
}


// The running query with one map lookup per row entry, as plainly as it can
// be written: the arithmetic every faster form has to repeat bit for bit.
struct reference_query {
    typedef std::map<id_cluster*, double, id_cluster_less> score_map;
    id_cluster_collection& col;
    id_cluster words;
    score_map scores;

    void modify(uint32_t word, int delta)
    {
        if (delta == 0)
            return;
        uint32_t new_count = uint32_t(words.add(word, delta));
        uint32_t old_count = new_count - uint32_t(delta);
        auto row = col.index.find(word);
        if (row == col.index.end())
            return;
        const int rules = col.rules;
        const float f = (rules & id_cluster_collection::QUERY_IDF) ? col.idf(row) : 1.0f;
        col.set_query_rules(col.rules);
        if (rules & id_cluster_collection::QUERY_BINARY) {
            old_count = std::min(old_count, 1u);
            new_count = std::min(new_count, 1u);
        }
        for (const auto& cv : row->second) {
            id_cluster* c = cv.first;
            float weight = f;
            if (rules & id_cluster_collection::QUERY_NORMALIZE) {
                if (c->norm == 0)
                    continue;
                weight = f / c->norm;
            }
            float v = cv.second;
            if (rules & id_cluster_collection::QUERY_BINARY)
                v = std::min(v, 1.0f);
            float oc, nc;
            if (rules & id_cluster_collection::QUERY_MIN) {
                oc = std::min(v, float(old_count)) * weight;
                nc = std::min(v, float(new_count)) * weight;
            } else {
                oc = v * float(old_count) * weight;
                nc = v * float(new_count) * weight;
            }
            auto it = scores.find(c);
            if (it != scores.end())
                it->second = double(float(it->second + nc - oc));
            else if (nc > 0.0f)
                scores[c] = double(nc);
        }
    }

    // Word by word in ascending order, the order the query applies a new histogram in.
    void set(const id_cluster& h)
    {
        if (h.histo.empty()) {
            words.clear();
            scores.clear();
            return;
        }
        std::map<uint32_t, int> diff;
        for (const auto& wc : words.histo)
            diff[wc.first] -= int(wc.second);
        for (const auto& wc : h.histo)
            diff[wc.first] += int(wc.second);
        for (const auto& d : diff)
            modify(d.first, d.second);
    }

    float ranking_score(double raw) const
    {
        float r = float(raw);
        const int rules = col.rules;
        if ((rules & id_cluster_collection::QUERY_NORMALIZE) &&
            !(rules & (id_cluster_collection::QUERY_MIN | id_cluster_collection::QUERY_BINARY)))
            return words.total == 0 ? 0.0f : r / float(words.total);
        return r;
    }

    // Every score ranked, then the first n, or those above ratio times the best.
    ranking ranked(unsigned n, float ratio) const
    {
        std::set<incremental_query::ranked_cluster> all;
        for (const auto& cs : scores)
            all.emplace(cs.first, ranking_score(cs.second));
        ranking out;
        for (const auto& r : all)
            if (out.size() < n && (ratio == 0 || r.score > ratio * all.begin()->score))
                out.emplace_back(r.cluster, r.score);
        return out;
    }
};

ranking ranked_above(incremental_query& q, float ratio)
{
    ranking out;
    for (auto it = q.sort_results_min_ratio(ratio); it != q.end(); ++it)
        out.emplace_back(it->cluster, it->score);
    return out;
}

// Uneven counts, idf and every rule: scores bit for bit those of the plain
// form, through long runs of changes that add, take back and replace words.
TEST(incremental_query, random_changes_repeat_the_plain_arithmetic)
{
    for (int rules = 0; rules < 16; ++rules) {
        SCOPED_TRACE(rules);
        std::mt19937 rng(100 + rules);
        id_cluster_collection col{flags(rules)};
        const uint32_t vocabulary = 40;
        for (int i = 0; i < 200; ++i) {
            id_cluster* c = new id_cluster();
            for (uint32_t left = 1 + rng() % 12; left > 0; --left)
                c->add(1 + rng() % vocabulary, 1 + int(rng() % 5));
            col.add_cluster(c);
        }
        incremental_query q(&col);
        reference_query ref{col, {}, {}};
        for (int step = 0; step < 400; ++step) {
            if (step % 25 == 24) {
                id_cluster h;
                for (uint32_t w = rng() % 6; w > 0; --w)
                    h.add(1 + rng() % (vocabulary + 3), 1 + int(rng() % 4));
                q.set(&h);
                ref.set(h);
            } else {
                // Words past the vocabulary have no row.
                const uint32_t w = 1 + rng() % (vocabulary + 3);
                const int have = int(q.words.get_freq(w));
                const int delta = (have > 0 && rng() % 3 == 0) ? -1 - int(rng() % have) : 1 + int(rng() % 3);
                q.modify(w, delta);
                ref.modify(w, delta);
            }
            ASSERT_EQ(q.words.histo, ref.words.histo) << "step " << step;
            typedef std::vector<std::pair<id_cluster*, double>> entries;
            ASSERT_EQ(entries(q.scores.begin(), q.scores.end()), entries(ref.scores.begin(), ref.scores.end()))
                << "step " << step;
            ASSERT_EQ(ranked(q, 5), ref.ranked(5, 0)) << "step " << step;
            ASSERT_EQ(ranked_above(q, 0.7f), ref.ranked(~0u, 0.7f)) << "step " << step;
        }
    }
}

}
