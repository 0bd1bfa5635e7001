#ifndef MORVANE_ID_CLUSTER_H
#define MORVANE_ID_CLUSTER_H

// Id clusters: histograms of visual words (or of cluster ids, for learned
// objects), gathered in a collection with an inverted index that scores a
// query histogram against every member sharing a word with it.

#include "morvane/object_pool.h"
#include "morvane/vecmap.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <utility>
#include <vector>

struct sqlite3;

class id_cluster {
public:
    // Track queries gain and lose words with every frame: nodes in the pool.
    typedef std::map<uint32_t, uint32_t, std::less<uint32_t>,
                     morvane::pool_allocator<std::pair<const uint32_t, uint32_t>>>
        histogram;

    histogram histo;  // word -> count, every count at least 1
    uint32_t total;   // sum of the counts
    uint32_t id;      // number in the collection, 0 = not numbered
    float norm;       // normalisation weight, set by the collection
    // Creation order, the identity every set and map of clusters is ordered by,
    // so that saved files, merge numbering and ties repeat from run to run.
    const uint64_t sequence;

    id_cluster();
    // A copy is a new cluster with the same histogram, later in identity order.
    id_cluster(const id_cluster& a);
    id_cluster& operator=(const id_cluster& a);
    virtual ~id_cluster() {}

    // Adds a signed amount to one word's count; returns the new count (0 when
    // the word left the histogram). Taking back more than was added is a bug.
    int add(uint32_t word, int amount);
    void clear();
    uint32_t get_freq(uint32_t word) const;

    void print() const;
    float dotprod(const id_cluster& a) const;

private:
    friend class id_cluster_collection;
    unsigned slot;  // 1 + the collection's scratch position while a member, else 0
};

// Identity order of clusters (and of the objects derived from them).
struct id_cluster_less {
    bool operator()(const id_cluster* a, const id_cluster* b) const { return a->sequence < b->sequence; }
};

class id_cluster_collection {
public:
    enum query_flags {
        QUERY_NORMALIZE = 1,
        QUERY_IDF = 2,
        QUERY_MIN = 4,
        QUERY_BINARY = 8
    };

    typedef std::set<id_cluster*, id_cluster_less> cluster_set;
    // The members holding one word, each with its count of the word.
    typedef vecmap<id_cluster*, float, id_cluster_less> index_row;
    typedef std::map<uint32_t, index_row> inverted_index;
    typedef std::map<id_cluster*, double, id_cluster_less> score_map;

    // One entry of the distance matrix: a pair of members scoring above a threshold.
    struct cluster_dist_t {
        id_cluster* lower;   // first of the pair in identity order
        id_cluster* higher;
        float score;
        // Where the entry sits in the link lists of lower and higher, so that
        // removing a cluster's entries costs no search; not part of the order.
        mutable unsigned lower_link = 0, higher_link = 0;
        cluster_dist_t(id_cluster* _a, id_cluster* _b, float s);
        bool operator<(const cluster_dist_t& o) const;
    };
    typedef std::set<cluster_dist_t> distance_set;

    cluster_set clusters;
    inverted_index index;
    std::map<uint32_t, id_cluster*> best;  // recomputed after loads only
    distance_set distances;
    int version;
    query_flags rules;
    bool rules_valid;  // the members' norms are current for rules

    explicit id_cluster_collection(query_flags rules);
    virtual ~id_cluster_collection();

    void add_cluster(id_cluster* c);
    void remove_cluster(id_cluster* c);
    void update_cluster(id_cluster* c, uint32_t word, int amount);
    // Counts in files and tables lie within 1 .. max_count, totals within 32 bits.
    static const uint32_t max_count = 0x7FFFFFFF;
    // False, changing nothing, when a count or the total would leave that range.
    bool merge_clusters(id_cluster* a, id_cluster* b);
    void clear();

    void set_query_rules(query_flags r);
    float idf(uint32_t word) const;
    float idf(inverted_index::const_iterator row) const;

    void get_scores(const id_cluster* q, score_map& scores, id_cluster** best = 0, float* best_score = 0);
    id_cluster* get_best_cluster(const id_cluster* q, float* score);
    uint32_t get_best_cluster(uint32_t word) const;
    void cmp_best_clusters();
    int get_version() const { return version; }

    // A damaged file adds nothing: the clusters join only when the whole file is sound.
    bool load(const char* path);
    // The same from an open stream, to its end; name is the one its messages give.
    bool load(FILE* f, const char* name);
    bool save(FILE* f) const;
    bool save(const char* path) const;
    // Where the last whole cluster of a cluster file of size bytes ends, read
    // back from its end through fd (as load numbers its values): size when
    // it ends in a cluster of whole pairs, or is empty; -1 when it cannot be
    // read. A cut between two pairs cannot be told.
    static long long whole_clusters_end(int fd, long long size);
    bool load(sqlite3* db, const char* table = 0);
    bool save(sqlite3* db, const char* table = 0) const;

    void print() const;

    // The distance matrix: every pair above a threshold, the best one last.
    // reduce merges greedily as if it kept this matrix, through leaner
    // bookkeeping of its own; it leaves the matrix empty.
    void add_to_distance_matrix(id_cluster* c, float threshold);
    void remove_from_distance_matrix(id_cluster* c);
    void build_distance_matrix(float threshold);
    void reduce(float threshold);

private:
    // Scratch space of each member: its running score during a scoring pass,
    // its place in identity order during reduce, and the distance entries that name it.
    struct member_scratch {
        double score = 0;
        uint32_t rank = 0;
        bool touched = false;
        bool stale = false;  // listed in stale_norms
        std::vector<distance_set::iterator> links;
    };
    std::vector<member_scratch> scratch;
    std::vector<unsigned> free_slots;
    std::vector<id_cluster*> touched;
    // While norms_tracked, every member's norm is what recomputing all of
    // them would give, except those listed in stale_norms: a count change
    // then costs the norms it really changes, not a pass over every member.
    bool norms_tracked = false;
    std::vector<id_cluster*> stale_norms;

    struct merger;  // the merge loop of reduce
    friend struct merger;

    // Whether every count (and in a file every word) can be read back; false
    // after a message naming the file or table.
    static bool storable(const id_cluster_collection& col, bool file, const char* name);
    void take_slot(id_cluster* c);
    void release_slot(id_cluster* c);
    member_scratch& scratch_of(const id_cluster* c) { return scratch[c->slot - 1]; }
    float compute_norm(const id_cluster* c) const;
    void mark_stale(id_cluster* c);
    void untrack_norms();
    // Scores q against the members sharing a word, into the members' scratch;
    // from_lower skips those before q in identity order. Fills touched.
    void score_members(const id_cluster* q, id_cluster** best, double* best_score, bool from_lower);
    void end_scoring();
    void erase_row_entry(uint32_t word, id_cluster* c);

    void enter_distance(id_cluster* a, id_cluster* b, float score);
    void unlink_distance(id_cluster* c, distance_set::iterator e);
    bool has_distance(id_cluster* a, id_cluster* b);
    void enter_pairs(id_cluster* c, float threshold, bool from_lower);
    bool counts_exact_in_float() const;
};

inline id_cluster_collection::query_flags operator|(id_cluster_collection::query_flags a,
                                                    id_cluster_collection::query_flags b)
{
    return id_cluster_collection::query_flags(int(a) | int(b));
}

#endif
