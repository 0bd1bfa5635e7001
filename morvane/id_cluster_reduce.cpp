// Greedy agglomerative merging of the clusters of a collection: the
// best-scoring pair above a threshold is merged until no pair is left.

#include "morvane/id_cluster.h"

#include "morvane/massert.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

// ---------------------------------------------------------------- distance matrix

void id_cluster_collection::enter_distance(id_cluster* a, id_cluster* b, float score)
{
    std::pair<distance_set::iterator, bool> ins = distances.insert(cluster_dist_t(a, b, score));
    if (!ins.second)
        return;
    const cluster_dist_t& e = *ins.first;
    std::vector<distance_set::iterator>& ll = scratch_of(e.lower).links;
    std::vector<distance_set::iterator>& hl = scratch_of(e.higher).links;
    e.lower_link = unsigned(ll.size());
    e.higher_link = unsigned(hl.size());
    ll.push_back(ins.first);
    hl.push_back(ins.first);
}

// Takes e out of c's link list, moving the list's last entry into its place.
void id_cluster_collection::unlink_distance(id_cluster* c, distance_set::iterator e)
{
    std::vector<distance_set::iterator>& links = scratch_of(c).links;
    unsigned pos = e->lower == c ? e->lower_link : e->higher_link;
    distance_set::iterator moved = links.back();
    links[pos] = moved;
    (moved->lower == c ? moved->lower_link : moved->higher_link) = pos;
    links.pop_back();
}

bool id_cluster_collection::has_distance(id_cluster* a, id_cluster* b)
{
    const std::vector<distance_set::iterator>& la = scratch_of(a).links;
    const std::vector<distance_set::iterator>& lb = scratch_of(b).links;
    const bool a_shorter = la.size() <= lb.size();
    id_cluster* other = a_shorter ? b : a;
    for (distance_set::iterator e : a_shorter ? la : lb)
        if (e->lower == other || e->higher == other)
            return true;
    return false;
}

void id_cluster_collection::enter_pairs(id_cluster* c, float threshold, bool from_lower)
{
    score_members(c, 0, 0, from_lower);
    // Each pair keeps the entry it got first; a cluster without entries has none to check.
    bool check = !scratch_of(c).links.empty();
    for (id_cluster* o : touched) {
        float s = float(scratch_of(o).score);
        if (s > threshold && !(check && has_distance(c, o)))
            enter_distance(c, o, s);
    }
    end_scoring();
}

void id_cluster_collection::add_to_distance_matrix(id_cluster* c, float threshold)
{
    set_query_rules(rules);
    enter_pairs(c, threshold, false);
}

void id_cluster_collection::remove_from_distance_matrix(id_cluster* c)
{
    std::vector<distance_set::iterator> links;
    links.swap(scratch_of(c).links);
    for (distance_set::iterator e : links) {
        unlink_distance(e->lower == c ? e->higher : e->lower, e);
        distances.erase(e);
    }
}

bool id_cluster_collection::counts_exact_in_float() const
{
    for (const id_cluster* c : clusters)
        for (const auto& wc : c->histo)
            if (wc.second > (1u << 24))
                return false;
    return true;
}

namespace {

void print_progress(size_t i, size_t n, size_t entries)
{
    std::printf("% 3d%% - % 8d elements\r", int(100.0f * i / n), int(entries));
    std::fflush(stdout);
}

}

void id_cluster_collection::build_distance_matrix(float threshold)
{
    distances.clear();
    for (member_scratch& s : scratch)
        s.links.clear();
    set_query_rules(rules);

    // Without idf a pair scores the same from either side, bit for bit, as long
    // as every count converts to float exactly: then each pair is scored once,
    // from its lower member, which is where it would be entered first anyway.
    const bool symmetric = !(rules & QUERY_IDF) && counts_exact_in_float();
    const size_t n = clusters.size();
    size_t i = 0;
    for (id_cluster* c : clusters) {
        enter_pairs(c, threshold, symmetric);
        print_progress(++i, n, distances.size());
    }
}

// ---------------------------------------------------------------- reduce
//
// reduce gives the result of the distance matrix above (every pair scoring
// above the threshold, the best one merged, the merged cluster's pairs scored
// again), but a matrix of every pair costs too much when common words put
// thousands of clusters above the threshold with one another. So:
//
// - Each pair is kept by the cluster that scored it (the lower one at the
//   start, the merged one afterwards) in a list sorted like the matrix; an
//   ordered set holds the best pair of every list. A pair naming a cluster that
//   was merged since is stale and dropped when it comes up: the first pair
//   that comes up and is not stale is the one the matrix would merge next.
// - Under normalisation alone a score is bilinear in the two histograms
//   divided by their totals (their shares), so the score of a merged cluster
//   with c lies between the scores of its two parts with c. Every cluster
//   keeps its near partners (a score above the threshold less a margin far
//   wider than rounding); the merged cluster's pairs can only be among the
//   near partners of its parts, and only those are scored again.
// - In the first pass, bounds skip most pairs: a score never exceeds the
//   largest share of either side, nor the sum over the query's words of its
//   share times the largest share any cluster gives the word.
// - Scores are computed with the very arithmetic of get_scores, in the same
//   order, so they are equal to the bit.
//
// Other rules (idf), counts beyond float precision or a threshold near 0
// score the merged cluster against the whole index instead, as the matrix does.

namespace {

const double near_margin = 1e-9;  // near partners: score above threshold - near_margin
const double rounding = 1e-10;    // far above the rounding error of a score

typedef std::vector<std::pair<uint32_t, uint32_t>> word_counts;

double share(uint32_t count, uint32_t total)
{
    return double(float(count)) / double(total);
}

double term(uint32_t q_count, uint32_t q_total, uint32_t c_count, uint32_t c_total)
{
    return (double(q_count) / double(q_total)) * share(c_count, c_total);
}

bool word_less(const std::pair<uint32_t, uint32_t>& a, uint32_t w)
{
    return a.first < w;
}

// q's score against c as get_scores computes it: shared words ascending.
double exact_score(const word_counts& q, uint32_t q_total, const word_counts& c, uint32_t c_total)
{
    double s = 0;
    if (q.size() > 8 * c.size() || c.size() > 8 * q.size()) {
        const bool q_smaller = q.size() <= c.size();
        const word_counts& small = q_smaller ? q : c;
        const word_counts& large = q_smaller ? c : q;
        word_counts::const_iterator from = large.begin();
        for (const auto& wc : small) {
            from = std::lower_bound(from, large.end(), wc.first, word_less);
            if (from == large.end())
                break;
            if (from->first != wc.first)
                continue;
            s += q_smaller ? term(wc.second, q_total, from->second, c_total)
                           : term(from->second, q_total, wc.second, c_total);
        }
        return s;
    }
    word_counts::const_iterator a = q.begin(), b = c.begin();
    while (a != q.end() && b != c.end()) {
        if (a->first < b->first) {
            ++a;
        } else if (b->first < a->first) {
            ++b;
        } else {
            s += term(a->second, q_total, b->second, c_total);
            ++a;
            ++b;
        }
    }
    return s;
}

}

struct id_cluster_collection::merger {
    // A pair, clusters named by rank (identity order), with the merge count
    // of each when it was scored.
    struct pair_t {
        float score;
        uint32_t lower, higher;
        uint32_t lower_stamp, higher_stamp;
        bool operator<(const pair_t& o) const
        {
            if (score != o.score)
                return score < o.score;
            if (lower != o.lower)
                return lower < o.lower;
            return higher < o.higher;
        }
    };
    struct head_t {
        pair_t pair;
        uint32_t owner;
        bool operator<(const head_t& o) const
        {
            if (pair < o.pair || o.pair < pair)
                return pair < o.pair;
            return owner < o.owner;
        }
    };
    struct node_t {
        id_cluster* cluster;
        word_counts words;  // the histogram, as a vector
        uint32_t stamp = 0;
        bool alive = true;
        std::vector<pair_t> pairs;   // ascending, the best last
        std::vector<uint32_t> near;  // near partners (may repeat, may name merged clusters)
        uint32_t seen = 0;           // mark of the current merge or first-pass query
        // First pass: the largest share, and the running bound.
        double dominance = 0, partial = 0, share_sum = 0;
    };
    // The clusters holding a word whose largest share can pass the threshold.
    struct word_row {
        double bound = 0;  // the largest share of the word
        std::vector<std::pair<uint32_t, double>> strong;  // (rank, share), largest share first
    };

    id_cluster_collection& col;
    const float threshold;
    bool near_mode;
    std::vector<node_t> nodes;
    std::set<head_t> heads;
    std::unordered_map<uint32_t, word_row> rows;
    uint32_t mark = 0;
    size_t n_pairs = 0;

    merger(id_cluster_collection& c, float t) : col(c), threshold(t)
    {
        nodes.reserve(col.clusters.size());
        for (id_cluster* cl : col.clusters) {
            col.scratch_of(cl).rank = uint32_t(nodes.size());
            nodes.emplace_back();
            nodes.back().cluster = cl;
        }
        near_mode = (col.rules & QUERY_NORMALIZE) && !(col.rules & QUERY_IDF) &&
                    double(t) - near_margin - 3 * rounding > 0 && col.counts_exact_in_float();
    }

    double score(uint32_t q, uint32_t c) const
    {
        return exact_score(nodes[q].words, nodes[q].cluster->total, nodes[c].words, nodes[c].cluster->total);
    }

    pair_t make_pair(uint32_t a, uint32_t b, float s) const
    {
        uint32_t lo = std::min(a, b), hi = std::max(a, b);
        return {s, lo, hi, nodes[lo].stamp, nodes[hi].stamp};
    }

    bool fresh(const pair_t& p) const
    {
        const node_t& l = nodes[p.lower];
        const node_t& h = nodes[p.higher];
        return l.alive && h.alive && l.stamp == p.lower_stamp && h.stamp == p.higher_stamp;
    }

    void drop_head(uint32_t o)
    {
        if (!nodes[o].pairs.empty())
            heads.erase({nodes[o].pairs.back(), o});
    }
    void push_head(uint32_t o)
    {
        if (!nodes[o].pairs.empty())
            heads.insert({nodes[o].pairs.back(), o});
    }
    void set_pairs(uint32_t o, std::vector<pair_t>& list)
    {
        drop_head(o);
        std::sort(list.begin(), list.end());
        nodes[o].pairs.swap(list);
        push_head(o);
    }

    static void copy_words(node_t& n)
    {
        n.words.assign(n.cluster->histo.begin(), n.cluster->histo.end());
    }
    // a's words after b was merged into it, without walking a's histogram.
    static void merge_words(node_t& a, const node_t& b)
    {
        word_counts merged;
        merged.reserve(a.words.size() + b.words.size());
        word_counts::const_iterator i = a.words.begin(), j = b.words.begin();
        while (i != a.words.end() || j != b.words.end()) {
            if (j == b.words.end() || (i != a.words.end() && i->first < j->first))
                merged.push_back(*i++);
            else if (i == a.words.end() || j->first < i->first)
                merged.push_back(*j++);
            else {
                merged.emplace_back(i->first, i->second + j->second);
                ++i;
                ++j;
            }
        }
        a.words.swap(merged);
    }

    void prepare_bounds();
    void find_partners(uint32_t q, std::vector<std::pair<uint32_t, double>>& found);
    void pairs_by_index(uint32_t q, bool from_lower, std::vector<pair_t>& list);
    void build();
    // False when the pair cannot merge (its counts would not fit): nothing changed.
    bool merge(const pair_t& p);
    int run();
    size_t refused = 0;
};

void id_cluster_collection::merger::prepare_bounds()
{
    const double limit = double(threshold) - near_margin - 3 * rounding;
    for (node_t& n : nodes)
        for (const auto& wc : n.words)
            n.dominance = std::max(n.dominance, share(wc.second, n.cluster->total));
    for (const auto& r : col.index) {
        word_row& row = rows[r.first];
        for (const auto& cv : r.second) {
            const uint32_t rank = col.scratch_of(cv.first).rank;
            double y = double(cv.second) / double(cv.first->total);
            row.bound = std::max(row.bound, y);
            // A cluster whose every share is at most the limit scores no more with anyone.
            if (nodes[rank].dominance > limit)
                row.strong.emplace_back(rank, y);
        }
        std::sort(row.strong.begin(), row.strong.end(),
                  [](const std::pair<uint32_t, double>& a, const std::pair<uint32_t, double>& b) {
                      return a.second > b.second || (a.second == b.second && a.first < b.first);
                  });
    }
}

// The partners of q later in identity order that score above the threshold
// less the near margin, with their scores.
void id_cluster_collection::merger::find_partners(uint32_t q, std::vector<std::pair<uint32_t, double>>& found)
{
    found.clear();
    const node_t& nq = nodes[q];
    const double keep = double(threshold) - near_margin - rounding;
    const double limit = double(threshold) - near_margin - 3 * rounding;
    if (nq.dominance <= limit)
        return;

    struct word_term {
        const word_row* row;  // null once the word is left out
        double x;             // q's share of the word
        double bound;         // x times the largest share of the word
    };
    std::vector<word_term> terms;
    terms.reserve(nq.words.size());
    for (const auto& wc : nq.words) {
        const word_row& row = rows[wc.first];
        double x = double(wc.second) / double(nq.cluster->total);
        terms.push_back({&row, x, x * row.bound});
    }
    // Leave out the longest rows whose bounds together stay under the limit:
    // a partner must share one of the words that are left.
    std::sort(terms.begin(), terms.end(),
              [](const word_term& a, const word_term& b) { return a.row->strong.size() > b.row->strong.size(); });
    double rest = 0, rest_x_max = 0;
    for (word_term& t : terms) {
        if (rest + t.bound <= limit) {
            rest += t.bound;
            rest_x_max = std::max(rest_x_max, t.x);
            t.row = 0;
        }
    }

    size_t kept = 0;
    for (const word_term& t : terms)
        kept += t.row != 0;
    ++mark;
    std::vector<uint32_t> touched;
    for (const word_term& t : terms) {
        if (!t.row)
            continue;
        for (const auto& e : t.row->strong) {
            // With a single word left, a smaller share can only score less.
            if (kept == 1 && t.x * e.second + rest <= limit)
                break;
            if (e.first <= q)
                continue;
            node_t& c = nodes[e.first];
            if (c.seen != mark) {
                c.seen = mark;
                c.partial = 0;
                c.share_sum = 0;
                touched.push_back(e.first);
            }
            c.partial += t.x * e.second;
            c.share_sum += e.second;
        }
    }
    for (uint32_t r : touched) {
        const node_t& c = nodes[r];
        double bound = c.partial + std::min(rest, rest_x_max * std::max(0.0, 1.0 - c.share_sum));
        if (bound <= limit)
            continue;
        double s = score(q, r);
        if (s > keep)
            found.emplace_back(r, s);
    }
}

// The pairs of q scored through the whole index, as the matrix does.
void id_cluster_collection::merger::pairs_by_index(uint32_t q, bool from_lower, std::vector<pair_t>& list)
{
    col.score_members(nodes[q].cluster, 0, 0, from_lower);
    for (id_cluster* o : col.touched) {
        float s = float(col.scratch_of(o).score);
        if (s > threshold)
            list.push_back(make_pair(q, col.scratch_of(o).rank, s));
    }
    col.end_scoring();
}

void id_cluster_collection::merger::build()
{
    for (node_t& n : nodes)
        copy_words(n);
    if (near_mode)
        prepare_bounds();
    // Pairs are scored from their lower member, where the matrix enters them first.
    std::vector<std::pair<uint32_t, double>> found;
    std::vector<pair_t> list;
    for (uint32_t q = 0; q < nodes.size(); ++q) {
        list.clear();
        if (near_mode) {
            find_partners(q, found);
            for (const auto& f : found) {
                nodes[q].near.push_back(f.first);
                nodes[f.first].near.push_back(q);
                if (float(f.second) > threshold)
                    list.push_back(make_pair(q, f.first, float(f.second)));
            }
        } else {
            pairs_by_index(q, true, list);
        }
        n_pairs += list.size();
        set_pairs(q, list);
        print_progress(q + 1, nodes.size(), n_pairs);
    }
    rows.clear();
}

bool id_cluster_collection::merger::merge(const pair_t& p)
{
    const uint32_t a = p.lower, b = p.higher;
    node_t& na = nodes[a];
    node_t& nb = nodes[b];
    bool exact = true;
    for (const auto& wc : nb.words)
        if (uint64_t(na.cluster->get_freq(wc.first)) + wc.second > (1u << 24))
            exact = false;
    if (!col.merge_clusters(na.cluster, nb.cluster))
        return false;
    near_mode = near_mode && exact;
    merge_words(na, nb);
    ++na.stamp;
    drop_head(b);
    std::vector<pair_t>().swap(nb.pairs);
    word_counts().swap(nb.words);
    nb.alive = false;
    nb.cluster = 0;

    std::vector<pair_t> list;
    if (near_mode) {
        ++mark;
        std::vector<uint32_t> near;
        const double keep = double(threshold) - near_margin - rounding;
        for (const std::vector<uint32_t>* from : {&na.near, &nb.near}) {
            for (uint32_t x : *from) {
                node_t& nx = nodes[x];
                if (!nx.alive || x == a || nx.seen == mark)
                    continue;
                nx.seen = mark;
                double s = score(a, x);
                if (s <= keep)
                    continue;
                // Both sides must know the pair: a list rebuilt after a merge
                // may have dropped a partner that still names it.
                near.push_back(x);
                if (nx.near.empty() || nx.near.back() != a)
                    nx.near.push_back(a);
                if (float(s) > threshold)
                    list.push_back(make_pair(a, x, float(s)));
            }
        }
        na.near.swap(near);
    } else {
        pairs_by_index(a, false, list);
    }
    std::vector<uint32_t>().swap(nb.near);
    set_pairs(a, list);
    return true;
}

int id_cluster_collection::merger::run()
{
    int merges = 0;
    for (;;) {
        if (heads.empty()) {
            // Said only when no pair ever scored above the threshold: after
            // merges the count that follows tells how the matrix emptied.
            if (merges == 0 && refused == 0)
                std::printf("Empty distance matrix.\n");
            break;
        }
        head_t top = *heads.rbegin();
        if (!fresh(top.pair)) {
            heads.erase(std::prev(heads.end()));
            nodes[top.owner].pairs.pop_back();
            push_head(top.owner);
            continue;
        }
        if (merge(top.pair)) {
            ++merges;
            continue;
        }
        // Both stay as they are; the pair goes, and the next one comes up.
        ++refused;
        heads.erase(std::prev(heads.end()));
        nodes[top.owner].pairs.pop_back();
        push_head(top.owner);
    }
    return merges;
}

void id_cluster_collection::reduce(float threshold)
{
    // Entries of an earlier matrix would outlive the clusters merged away.
    distances.clear();
    for (member_scratch& s : scratch)
        s.links.clear();
    set_query_rules(rules);

    std::printf("Building initial distance matrix...\n");
    int merges;
    size_t n0, refused;
    {
        merger m(*this, threshold);
        m.build();
        std::printf("\ndone. ");
        n0 = clusters.size();
        std::printf("Starting clustering...\n");
        merges = m.run();
        refused = m.refused;
    }
    std::printf("%d merges. %d clusters left, over %d\n", merges, int(clusters.size()), int(n0));
    if (refused)
        std::printf("%zu pairs not merged: their counts would pass %u.\n", refused, max_count);

    set_query_rules(rules);
    ++version;
    uint32_t id = 0;
    for (id_cluster* c : clusters)
        c->id = ++id;
}
