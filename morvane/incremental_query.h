#ifndef MORVANE_INCREMENTAL_QUERY_H
#define MORVANE_INCREMENTAL_QUERY_H

// A word histogram that changes a little at a time, scored against an id
// cluster collection: changing one word touches only that word's index row.

#include "morvane/id_cluster.h"
#include "morvane/vecmap.h"

#include <cstdint>
#include <set>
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
    typedef std::set<ranked_cluster> result_set;
    // In identity order, like the index rows, so a row merges in one forward pass.
    typedef vecmap<id_cluster*, double, id_cluster_less> score_map;
    typedef result_set::const_iterator iterator;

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

    iterator begin() const { return results.begin(); }
    iterator end() const { return results.end(); }

private:
    float ranking_score(double raw, float words_total) const;

    // Scratch kept between calls so that a warm query does not allocate.
    score_map::container_type fresh;  // clusters a modify scores for the first time
    std::vector<std::pair<uint32_t, int>> diff;  // word count changes of a set
};

#endif
