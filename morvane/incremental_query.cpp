/*
 * Scores the clusters of a collection against a bag of words and ranks them. Word changes go
 * through modify, which walks the word's row in the inverted index and adjusts the running scores,
 * so set can move from one query to the next by applying just the differing counts. The sort
 * methods then turn raw scores into the shared result list, which the next sort or clear
 * overwrites. The stored version ties the scores to one state of the collection.
 */
#include "morvane/incremental_query.h"

#include "morvane/vecmap.h"

#include <algorithm>
#include <iterator>

typedef id_cluster_collection collection_t;

namespace {

// The first entry from `from` on that is not before c, where every entry
// before `from` is: steps that double from the last place found, since a
// row's clusters come in the same order as the scores.
incremental_query::score_map::iterator seek(incremental_query::score_map::iterator from,
                                            incremental_query::score_map::iterator end, const id_cluster* c)
{
    // For example, if the target is 6 places on, the probes at +1 and +3 succeed, the one at +7
    // fails, and the binary search covers places 3 to 6. An empty range returns end.
    id_cluster_less less;
    ptrdiff_t step = 1;
    while (end - from > step && less(from[step].first, c)) {
        from += step;
        step *= 2;
    }
    return std::lower_bound(from, from + std::min(step, end - from), c,
                            [&less](const std::pair<id_cluster*, double>& p, const id_cluster* k) { return less(p.first, k); });
}

// Scratch of the queries, one per thread rather than per query (every track
// has one), kept between calls so that a warm query does not allocate: the
// clusters a modify scores for the first time, the word count changes of a set.
thread_local incremental_query::score_map::container_type fresh;
thread_local std::vector<std::pair<uint32_t, int>> diff;

}

incremental_query::incremental_query(id_cluster_collection* c)
    : collection(c), version(c ? uint32_t(c->get_version()) : 0)
{
}

void incremental_query::clear()
{
    results.clear();
    words.clear();
    scores.clear();
    version = collection ? uint32_t(collection->get_version()) : 0;
}

void incremental_query::modify(uint32_t word, int delta)
{
    if (!collection || delta == 0)
        return;
    uint32_t new_count = uint32_t(words.add(word, delta));
    // Unsigned wraparound makes this right for removals too: a new count of 3 after a delta of -2
    // gives an old count of 5.
    uint32_t old_count = new_count - uint32_t(delta);

    collection_t::inverted_index::const_iterator row = collection->index.find(word);
    if (row == collection->index.end())
        return;
    const int rules = collection->rules;
    const float f = (rules & collection_t::QUERY_IDF) ? collection->idf(row) : 1.0f;
    collection->set_query_rules(collection->rules);

    if (rules & collection_t::QUERY_BINARY) {
        // With both counts capped, going from 2 to 3 occurrences gives equal old and new
        // contributions and leaves existing scores as they were.
        old_count = std::min(old_count, 1u);
        new_count = std::min(new_count, 1u);
    }
    id_cluster_less less;
    score_map::iterator pos = scores.begin();
    fresh.clear();
    for (const auto& cv : row->second) {
        id_cluster* c = cv.first;
        float weight = f;
        if (rules & collection_t::QUERY_NORMALIZE) {
            // A norm of 0 (every word of idf 0) has no weight to give: no score.
            if (c->norm == 0)
                continue;
            weight = f / c->norm;
        }
        float v = cv.second;
        if (rules & collection_t::QUERY_BINARY)
            v = std::min(v, 1.0f);
        // Contribution of this word before and after the change. Under QUERY_MIN with v 2, weight
        // 0.5 and a count going from 1 to 3, these are 0.5 and 1.0, so the score rises by 0.5.
        float oc, nc;
        if (rules & collection_t::QUERY_MIN) {
            oc = std::min(v, float(old_count)) * weight;
            nc = std::min(v, float(new_count)) * weight;
        } else {
            oc = v * float(old_count) * weight;
            nc = v * float(new_count) * weight;
        }
        // The search resumes from the last position, which stays valid because new clusters wait
        // in fresh until the loop ends.
        pos = seek(pos, scores.end(), c);
        if (pos != scores.end() && !less(c, pos->first))
            pos->second = double(float(pos->second + nc - oc));
        else if (nc > 0.0f)
            fresh.emplace_back(c, double(nc));
    }
    scores.insert_sorted(fresh);
}

void incremental_query::set(const id_cluster* h)
{
    if (!collection)
        return;
    // Scores built on another version of the collection can't be adjusted by differences, so the
    // query is rebuilt word by word.
    if (version != uint32_t(collection->get_version())) {
        clear();
        for (const auto& wc : h->histo)
            modify(wc.first, int(wc.second));
        return;
    }

    // The changes are gathered first because modify alters words, whose histogram is being walked
    // here. Going from {1:2, 4:1} to {1:3, 7:1} yields +1 for word 1, -1 for 4 and +1 for 7.
    diff.clear();
    id_cluster::histogram::const_iterator a = words.histo.begin(), b = h->histo.begin();
    while (a != words.histo.end() || b != h->histo.end()) {
        if (b == h->histo.end() || (a != words.histo.end() && a->first < b->first)) {
            diff.emplace_back(a->first, -int(a->second));
            ++a;
        } else if (a == words.histo.end() || b->first < a->first) {
            diff.emplace_back(b->first, int(b->second));
            ++b;
        } else {
            if (a->second != b->second)
                diff.emplace_back(a->first, int(b->second) - int(a->second));
            ++a;
            ++b;
        }
    }
    // Subtracting the last words would leave their clusters in scores, since modify never erases
    // an entry; clearing drops them.
    if (h->histo.empty()) {
        clear();
        return;
    }
    for (const auto& d : diff)
        modify(d.first, d.second);
}

// Reads the collection unchecked, so callers must have ruled out a null one.
float incremental_query::ranking_score(double raw, float words_total) const
{
    float r = float(raw);
    const int rules = collection->rules;
    if ((rules & collection_t::QUERY_NORMALIZE) && !(rules & (collection_t::QUERY_MIN | collection_t::QUERY_BINARY))) {
        // An emptied query has nothing to divide by: its leftovers rank as 0.
        if (words_total == 0)
            return 0.0f;
        r /= words_total;
    }
    return r;
}

void incremental_query::insert_ranked(id_cluster* c, float score)
{
    const ranked_cluster r(c, score);
    results.insert(std::lower_bound(results.begin(), results.end(), r), r);
}

incremental_query::iterator incremental_query::sort_results(unsigned n)
{
    if (!collection)
        return end();
    results.clear();
    // Without this exit, the loop would call back() on an empty list.
    if (n == 0)
        return end();
    const float t = float(words.total);
    for (const auto& cs : scores) {
        float r = ranking_score(cs.second, t);
        if (results.size() < n) {
            // Keeps the best n so far: with n = 2 and scores 3, 1, 2, the 2 replaces the 1. A tie
            // with the last entry doesn't displace it.
            insert_ranked(cs.first, r);
        } else if (r > results.back().score) {
            results.pop_back();
            insert_ranked(cs.first, r);
        }
    }
    return begin();
}

incremental_query::iterator incremental_query::sort_results_min_ratio(float ratio)
{
    if (!collection)
        return end();
    results.clear();
    const float t = float(words.total);
    for (const auto& cs : scores) {
        float r = ranking_score(cs.second, t);
        // The best score so far is a provisional bar, so entries let in early may fall below the
        // final one.
        if (results.empty() || r > ratio * results.front().score)
            insert_ranked(cs.first, r);
    }
    if (!results.empty()) {
        // With ratio 0.5 and scores 4, 3, 10, all three get in, then the limit of 5 leaves just
        // the 10. The comparison is strict, so a best score of 0 empties the list.
        const float limit = ratio * results.front().score;
        result_set::iterator it = results.begin();
        while (it != results.end() && it->score > limit)
            ++it;
        results.erase(it, results.end());
    }
    return begin();
}

// Replaces any earlier sorted results. When it returns 0, *score is left untouched.
id_cluster* incremental_query::get_best(float* score)
{
    if (!collection)
        return 0;
    sort_results(5);
    if (results.empty())
        return 0;
    if (score)
        *score = results.front().score;
    return results.front().cluster;
}
