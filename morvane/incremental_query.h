#ifndef MORVANE_INCREMENTAL_QUERY_H
#define MORVANE_INCREMENTAL_QUERY_H

// A word histogram that changes a little at a time, scored against an id
// cluster collection: changing one word touches only that word's index row.

#include "morvane/id_cluster.h"
#include "morvane/vecmap.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

class incremental_query {
public:
    struct ranked_cluster {
        id_cluster* cluster;
        float score;
        ranked_cluster(id_cluster* c, float s) : cluster(c), score(s) {}
        // Higher score first; equal scores in identity order.
        bool operator<(const ranked_cluster& o) const
        {
            if (score != o.score)
                return score > o.score;
            return id_cluster_less()(cluster, o.cluster);
        }
    };
    // Kept sorted: a few entries, rebuilt by every sort. Every track has a
    // query: its arrays live in the pool.
    typedef std::vector<ranked_cluster, morvane::pool_allocator<ranked_cluster>> result_set;
    // In identity order, like the index rows, so a row merges in one forward pass.
    typedef vecmap<id_cluster*, double, id_cluster_less, morvane::pool_allocator<std::pair<id_cluster*, double>>>
        score_map;
    // A position in the ranking. As with a set, a position past the last
    // entry equals end() whenever either was taken, so that
    // sort_results(n) == end() reads the same in any order of evaluation.
    class iterator {
    public:
        typedef std::forward_iterator_tag iterator_category;
        typedef ranked_cluster value_type;
        typedef std::ptrdiff_t difference_type;
        typedef const ranked_cluster* pointer;
        typedef const ranked_cluster& reference;

        iterator() : ranking(0), at(0) {}
        iterator(const result_set* ranking, size_t at) : ranking(ranking), at(at) {}
        reference operator*() const { return (*ranking)[at]; }
        pointer operator->() const { return &(*ranking)[at]; }
        iterator& operator++()
        {
            ++at;
            return *this;
        }
        iterator operator++(int)
        {
            iterator old = *this;
            ++at;
            return old;
        }
        bool operator==(const iterator& o) const
        {
            return ranking == o.ranking && (at == o.at || (past_end() && o.past_end()));
        }
        bool operator!=(const iterator& o) const { return !(*this == o); }

    private:
        bool past_end() const { return !ranking || at >= ranking->size(); }
        const result_set* ranking;
        size_t at;
    };

    result_set results;  // the ranking of the last sort
    score_map scores;  // running raw scores
    id_cluster words;  // the query histogram
    id_cluster_collection* collection;  // not owned; null makes every operation a no-op
    uint32_t version;  // the collection's version the scores were built for

    explicit incremental_query(id_cluster_collection* collection = 0);

    void clear();
    void modify(uint32_t word, int delta);
    void set(const id_cluster* h);
    iterator sort_results(unsigned n);
    iterator sort_results_min_ratio(float ratio);
    id_cluster* get_best(float* score);

    iterator begin() const { return iterator(&results, 0); }
    iterator end() const { return iterator(&results, results.size()); }

private:
    float ranking_score(double raw, float words_total) const;
    // Into results at its place in the ranking.
    void insert_ranked(id_cluster* c, float score);
};

#endif
