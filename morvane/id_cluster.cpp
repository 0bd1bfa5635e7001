/*
 * Keeps word-count histograms as clusters and scores a query cluster against the members of a
 * collection through an inverted index from word to the members holding it. Changes to a member's
 * counts go through the collection, which updates histogram, index row and norm together; changing
 * a member directly would leave its rows behind. Norms are recomputed lazily by set_query_rules,
 * which get_scores calls before it scans the rows. Scoring accumulates in per-member scratch slots
 * and must be closed by end_scoring. Files are read in full before any cluster joins, and checked
 * before any byte is written.
 */
#include "morvane/id_cluster.h"

#include "morvane/handles.h"
#include "morvane/le_io.h"
#include "morvane/massert.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Numbers the clusters in order of construction, copies included; being atomic, it gives two
// threads different numbers.
std::atomic<uint64_t> next_sequence(0);

}

// ---------------------------------------------------------------- id_cluster

id_cluster::id_cluster() : total(0), id(0), norm(0), sequence(next_sequence++), slot(0) {}

// A copy takes the contents but is a new object: it gets its own sequence and no slot, so it
// belongs to no collection until added.
id_cluster::id_cluster(const id_cluster& a)
    : histo(a.histo), total(a.total), id(a.id), norm(a.norm), sequence(next_sequence++), slot(0)
{
}

// Assignment leaves sequence and slot alone, because this object keeps its own identity and any
// scratch slot it holds.
id_cluster& id_cluster::operator=(const id_cluster& a)
{
    histo = a.histo;
    total = a.total;
    id = a.id;
    norm = a.norm;
    return *this;
}

// Returns the word's new count, or 0 once its entry is gone. A negative amount takes counts away,
// and an entry that reaches zero is erased, so the histogram holds no zero counts.
int id_cluster::add(uint32_t word, int amount)
{
    if (amount == 0)
        return 0;
    // Summed in 64 bits so that a total of 3 with amount -5 shows as -2 to the assertion instead
    // of wrapping to a huge unsigned value.
    int64_t tot = int64_t(total) + amount;
    MORVANE_ASSERT(tot>=0);
    total = uint32_t(tot);

    histogram::iterator it = histo.find(word);
    if (it == histo.end()) {
        MORVANE_ASSERT(amount>0);
        histo.emplace(word, uint32_t(amount));
        return amount;
    }
    int64_t count = int64_t(it->second) + amount;
    if (count <= 0) {
        histo.erase(it);
        return 0;
    }
    it->second = uint32_t(count);
    return int(it->second);
}

void id_cluster::clear()
{
    histo.clear();
    total = 0;
    norm = 0;
    id = 0;
}

uint32_t id_cluster::get_freq(uint32_t word) const
{
    histogram::const_iterator it = histo.find(word);
    return it == histo.end() ? 0 : it->second;
}

void id_cluster::print() const
{
    for (const auto& wc : histo)
        std::printf("\t%u:%u(%g)\n", wc.first, wc.second, double(float(wc.second) / float(total)));
}

float id_cluster::dotprod(const id_cluster& a) const
{
    // An empty cluster scores 0 against anything, which also keeps the divisions below away from a
    // zero total.
    if (total == 0 || a.total == 0)
        return 0;
    histogram::const_iterator it1 = histo.begin();
    histogram::const_iterator it2 = a.histo.begin();
    MORVANE_ASSERT(it1!=histo.end() && it2!=a.histo.end());
    double sum = 0;
    // Walks both histograms in ascending word order, advancing the side with the smaller word, so
    // only shared words add a term: for words 2, 5, 9 against 5, 7 that is 5 alone.
    while (it1 != histo.end() && it2 != a.histo.end()) {
        if (it1->first < it2->first) {
            ++it1;
        } else if (it2->first < it1->first) {
            ++it2;
        } else {
            sum += (double(it1->second) / total) * it2->second / a.total;
            ++it1;
            ++it2;
        }
    }
    return float(sum / uint32_t(total * a.total));
}

// ----------------------------------------------------- id_cluster_collection

id_cluster_collection::cluster_dist_t::cluster_dist_t(id_cluster* _a, id_cluster* _b, float s) : score(s)
{
    MORVANE_ASSERT(_a!=_b);
    // Stored in identity order, so the pair (a, b) and the pair (b, a) become the same value.
    if (id_cluster_less()(_a, _b)) {
        lower = _a;
        higher = _b;
    } else {
        lower = _b;
        higher = _a;
    }
}

bool id_cluster_collection::cluster_dist_t::operator<(const cluster_dist_t& o) const
{
    // Score decides first. The two clusters break ties, so different pairs with equal scores stay
    // apart in an ordered container.
    if (score != o.score)
        return score < o.score;
    id_cluster_less less;
    if (lower != o.lower)
        return less(lower, o.lower);
    return less(higher, o.higher);
}

id_cluster_collection::id_cluster_collection(query_flags r) : version(0), rules(r), rules_valid(false) {}

id_cluster_collection::~id_cluster_collection()
{
    for (id_cluster* c : clusters)
        delete c;
}

// Slots are stored one above their index in scratch, leaving 0 to mean none. The first member gets
// slot 1 for scratch[0]; a freed index is reused before scratch grows.
void id_cluster_collection::take_slot(id_cluster* c)
{
    if (free_slots.empty()) {
        scratch.emplace_back();
        c->slot = unsigned(scratch.size());
    } else {
        c->slot = free_slots.back() + 1;
        free_slots.pop_back();
    }
}

void id_cluster_collection::release_slot(id_cluster* c)
{
    // The entry is reset here because take_slot hands a reused one out as it stands.
    member_scratch& s = scratch_of(c);
    s.score = 0;
    s.touched = false;
    s.stale = false;
    s.links.clear();
    free_slots.push_back(c->slot - 1);
    c->slot = 0;
}

void id_cluster_collection::erase_row_entry(uint32_t word, id_cluster* c)
{
    inverted_index::iterator row = index.find(word);
    if (row == index.end())
        return;
    // An emptied row is dropped as well: idf divides by the row's size, so a row must have at
    // least one member.
    row->second.erase(c);
    if (row->second.empty())
        index.erase(row);
}

// The collection takes ownership and deletes c in its destructor or in clear. Adding a cluster
// that is already a member keeps its id and slot and only writes its counts into the index again.
void id_cluster_collection::add_cluster(id_cluster* c)
{
    ++version;
    rules_valid = false;
    // A new member changes every idf.
    untrack_norms();
    if (clusters.insert(c).second) {
        // The size is taken after the insertion, so the first member gets id 1;
        // get_best_cluster(word) uses 0 for no cluster.
        c->id = uint32_t(clusters.size());
        take_slot(c);
    }
    MORVANE_ASSERT(c->id!=0);
    for (const auto& wc : c->histo)
        index[wc.first][c] = float(wc.second);
}

// Ownership goes back to the caller, since c is not deleted here. For a cluster that is no member,
// only version changes.
void id_cluster_collection::remove_cluster(id_cluster* c)
{
    cluster_set::iterator it = clusters.find(c);
    if (it != clusters.end()) {
        // Norms computed before stay in use, though every idf has changed.
        untrack_norms();
        clusters.erase(it);
        // Entries naming c would dangle once the caller deletes it.
        if (!scratch_of(c).links.empty())
            remove_from_distance_matrix(c);
        // The slot must go after untrack_norms and the links check, because both reach c's scratch
        // entry through it.
        release_slot(c);
        for (const auto& wc : c->histo) {
            erase_row_entry(wc.first, c);
            // best is not kept current, but must not point at a cluster the caller may delete.
            std::map<uint32_t, id_cluster*>::iterator b = best.find(wc.first);
            if (b != best.end() && b->second == c)
                best.erase(b);
        }
    }
    ++version;
}

// Changes one count and brings the index and the norm bookkeeping in line. A cluster that is no
// member gets its histogram changed but no index entry.
void id_cluster_collection::update_cluster(id_cluster* c, uint32_t word, int amount)
{
    if (amount == 0)
        return;
    const bool member = clusters.count(c) != 0;
    const bool idf_rules = (rules & QUERY_IDF) != 0;
    // Both values must be read before add and the index update below, which change whether c holds
    // the word and how long its row is.
    const bool was_held = c->get_freq(word) != 0;
    const float idf_before = member && idf_rules ? idf(word) : 0.0f;
    // Counts are unsigned; add's int result is taken back as such.
    uint32_t n = uint32_t(c->add(word, amount));
    // With idf or binary weighting the norm is put off to the next set_query_rules. Otherwise it
    // is simply the total and is set at once.
    if (rules & (QUERY_IDF | QUERY_BINARY))
        rules_valid = false;
    else
        c->norm = float(c->total);
    ++version;
    if (!member)
        return;
    if (n > 0)
        index[word][c] = float(n);
    else
        erase_row_entry(word, c);
    if (!norms_tracked || !(rules & (QUERY_IDF | QUERY_BINARY)))
        return;
    // c's own counts changed, so its norm is stale whatever happened to the idf.
    mark_stale(c);
    // Only a member joining or leaving the word's row can change its idf,
    // and with it the norms of the row's members.
    if (idf_rules && was_held != (n > 0) && idf(word) != idf_before) {
        // If c was the last holder the row is gone by now, and no other norm depends on the word.
        inverted_index::iterator row = index.find(word);
        if (row != index.end())
            for (const auto& cv : row->second)
                mark_stale(cv.first);
    }
}

// Moves the counts of b into a, then removes and deletes b, so a and b must be different clusters
// and the caller must drop b after true. On false nothing has changed.
bool id_cluster_collection::merge_clusters(id_cluster* a, id_cluster* b)
{
    // Checked before anything moves: the sum must still be storable.
    if (uint64_t(a->total) + b->total > UINT32_MAX)
        return false;
    for (const auto& wc : b->histo)
        if (uint64_t(a->get_freq(wc.first)) + wc.second > max_count)
            return false;
    // Only the words of b change counts in a, so only their rows need a's new count.
    for (const auto& wc : b->histo) {
        uint32_t n = uint32_t(a->add(wc.first, int(wc.second)));
        index[wc.first][a] = float(n);
    }
    remove_cluster(b);
    delete b;
    // Without idf a norm depends on its own cluster only: keep the others
    // current instead of recomputing every norm after each merge.
    if (rules_valid && !(rules & QUERY_IDF))
        a->norm = compute_norm(a);
    else
        rules_valid = false;
    ++version;
    return true;
}

void id_cluster_collection::clear()
{
    // Must come before the deletions: it follows the pointers in stale_norms to reset their flags.
    untrack_norms();
    for (id_cluster* c : clusters)
        delete c;
    clusters.clear();
    index.clear();
    best.clear();
    distances.clear();
    scratch.clear();
    free_slots.clear();
    touched.clear();
    ++version;
}

// The sum over c's words of count times idf, where QUERY_BINARY replaces the count by 1 and a
// missing QUERY_IDF replaces the idf by 1. For counts 3 and 1 the norm is 4 without flags and 2
// with QUERY_BINARY alone.
float id_cluster_collection::compute_norm(const id_cluster* c) const
{
    if (!(rules & (QUERY_IDF | QUERY_BINARY)))
        return float(c->total);
    float norm = 0;
    for (const auto& wc : c->histo) {
        float v = (rules & QUERY_BINARY) ? 1.0f : float(wc.second);
        float f = (rules & QUERY_IDF) ? idf(wc.first) : 1.0f;
        norm += v * f;
    }
    return norm;
}

void id_cluster_collection::mark_stale(id_cluster* c)
{
    member_scratch& s = scratch_of(c);
    // The flag keeps a cluster from being listed twice, however many of its words change.
    if (s.stale)
        return;
    s.stale = true;
    stale_norms.push_back(c);
}

// Gives up the list of stale norms, so the next set_query_rules that finds rules_valid false
// recomputes every member's norm.
void id_cluster_collection::untrack_norms()
{
    for (id_cluster* c : stale_norms)
        scratch_of(c).stale = false;
    stale_norms.clear();
    norms_tracked = false;
}

void id_cluster_collection::set_query_rules(query_flags r)
{
    // Three cases: norms still valid under the same rules need nothing, tracked norms under the
    // same rules need only the stale ones recomputed, and anything else takes a full pass.
    if (rules_valid && rules == r)
        return;
    if (norms_tracked && rules == r) {
        // The same values as a full pass: each norm depends only on its own
        // counts and the idf of its words.
        for (id_cluster* c : stale_norms) {
            c->norm = compute_norm(c);
            scratch_of(c).stale = false;
        }
        stale_norms.clear();
    } else {
        rules = r;
        for (id_cluster* c : clusters)
            c->norm = compute_norm(c);
        // Clears flags left from earlier tracking; it also switches tracking off, so the line
        // after it has to follow.
        untrack_norms();
        norms_tracked = true;
    }
    rules_valid = true;
}

float id_cluster_collection::idf(inverted_index::const_iterator row) const
{
    size_t n_members = clusters.size();
    // With a single member the logarithm would be 0 and cancel every term, so the weight is 1
    // instead.
    if (n_members < 2)
        return 1.0f;
    return logf(float(n_members / row->second.size()));
}

float id_cluster_collection::idf(uint32_t word) const
{
    inverted_index::const_iterator row = index.find(word);
    // A word without a row is held by no member and gets weight 0.
    if (row == index.end())
        return 0.0f;
    return idf(row);
}

namespace {

// The terms of q's score against each member sharing a word, in the order
// the score is defined by (words ascending, then identity order): add_term
// accumulates one term and returns the running score. Returns the best score,
// the first member to reach it going through *best.
template <class AddTerm>
double scan_terms(const id_cluster_collection& col, const id_cluster* q, bool from_lower, id_cluster** best,
                  AddTerm add_term)
{
    const bool normalize = col.rules & id_cluster_collection::QUERY_NORMALIZE;
    double best_score = 0.0;
    for (const auto& wc : q->histo) {
        id_cluster_collection::inverted_index::const_iterator row = col.index.find(wc.first);
        if (row == col.index.end())
            continue;
        double a = wc.second;
        if (normalize)
            a /= double(q->total);
        if (col.rules & id_cluster_collection::QUERY_IDF)
            a *= double(col.idf(row));
        // With from_lower the row is entered at q in identity order, so running this for each
        // member in turn meets a pair once, from its lower side.
        id_cluster_collection::index_row::const_iterator it =
            from_lower ? row->second.lower_bound(const_cast<id_cluster*>(q)) : row->second.begin();
        for (; it != row->second.end(); ++it) {
            id_cluster* c = it->first;
            if (c == q)
                continue;
            double n = it->second;
            if (normalize)
                n /= double(c->total);
            MORVANE_ASSERT(n>0);
            double s = add_term(c, a * n);
            // Comparing running scores is enough because terms are not negative, so a score never
            // falls again. The comparison is strict: a member that only equals the best does not
            // replace it, and terms of 0 leave *best unset.
            if (best && s > best_score) {
                best_score = s;
                *best = c;
            }
        }
    }
    return best_score;
}

}

// Leaves the scores in scratch and lists the members reached in touched. The caller reads them
// there and then calls end_scoring.
void id_cluster_collection::score_members(const id_cluster* q, id_cluster** best, double* best_score,
                                          bool from_lower)
{
    touched.clear();
    double b = scan_terms(*this, q, from_lower, best, [this](id_cluster* c, double term) {
        member_scratch& s = scratch_of(c);
        // A score is zeroed at its first term, so members that share no word with q cost nothing.
        // A flag left set from an earlier scan would add to the old score and keep the member off
        // the list.
        if (!s.touched) {
            s.touched = true;
            s.score = 0;
            touched.push_back(c);
        }
        return s.score += term;
    });
    if (best_score)
        *best_score = b;
}

void id_cluster_collection::end_scoring()
{
    for (id_cluster* c : touched)
        scratch_of(c).touched = false;
    touched.clear();
}

// Adds q's scores to the map. An empty map is filled through scratch; one with entries is added to
// in place, and best then compares the accumulated sums, though only of members that share a word
// with q. *best_score is written only when best is given too.
void id_cluster_collection::get_scores(const id_cluster* q, score_map& scores, id_cluster** best, float* best_score)
{
    if (best)
        *best = 0;
    set_query_rules(rules);
    double b;
    if (scores.empty()) {
        // Accumulate in the members' scratch, then fill the map in key order.
        score_members(q, best, &b, false);
        // Sorted by the map's order, each entry belongs at the end, so the hint spares a search
        // per insertion.
        std::sort(touched.begin(), touched.end(), id_cluster_less());
        for (id_cluster* c : touched)
            scores.emplace_hint(scores.end(), c, scratch_of(c).score);
        end_scoring();
    } else {
        b = scan_terms(*this, q, false, best, [&scores](id_cluster* c, double term) { return scores[c] += term; });
    }
    if (best && best_score)
        *best_score = float(b);
}

id_cluster* id_cluster_collection::get_best_cluster(const id_cluster* q, float* _best_s)
{
    float unused;
    if (!_best_s)
        _best_s = &unused;
    score_map scores;
    id_cluster* b = 0;
    get_scores(q, scores, &b, _best_s);
    // Holds the score to 0..1, the range for two normalised histograms without idf; raw counts of
    // 3 and 4 for one shared word would already give 12.
    MORVANE_ASSERT(*_best_s>=0 && *_best_s<=1);
    return b;
}

// Reads the table built by cmp_best_clusters, so the answer is as old as that call. 0 means that
// the word has no entry.
uint32_t id_cluster_collection::get_best_cluster(uint32_t word) const
{
    std::map<uint32_t, id_cluster*>::const_iterator it = best.find(word);
    return it == best.end() ? 0 : it->second->id;
}

void id_cluster_collection::cmp_best_clusters()
{
    best.clear();
    for (const auto& row : index) {
        id_cluster* winner = 0;
        float most = 0;
        for (const auto& cv : row.second) {
            // The largest count wins and a tie stays with the earlier member: counts 3, 5, 5 pick
            // the second.
            if (!winner || cv.second > most) {
                winner = cv.first;
                most = cv.second;
            }
        }
        if (winner)
            best[row.first] = winner;
    }
}

void id_cluster_collection::print() const
{
    std::printf("Ambiguities:\n");
    size_t non_ambiguous = 0;
    for (const auto& row : index) {
        if (row.second.size() == 1) {
            ++non_ambiguous;
            continue;
        }
        size_t strong = 0;
        for (const auto& cv : row.second)
            if (cv.second > 0.1f)
                ++strong;
        std::printf(" %zu(%zu) ", row.second.size(), strong);
    }
    std::printf("\n.. and %zu non-ambiguous nodes, over %zu. Total number of clusters: %zu\n", non_ambiguous,
                index.size(), clusters.size());
}

// ---------------------------------------------------------------- cluster file

namespace {

enum read_result { read_ok, read_end, read_short };

// Reads one four-byte little-endian value. No bytes and no error is a proper end; one to three
// bytes, or a read error, is read_short.
read_result read_value(FILE* f, int32_t& value)
{
    unsigned char buf[4];
    size_t n = std::fread(buf, 1, 4, f);
    if (n == 4) {
        value = morvane::load_le<int32_t>(buf);
        return read_ok;
    }
    return n == 0 && !std::ferror(f) ? read_end : read_short;
}

}

bool id_cluster_collection::load(const char* path)
{
    morvane::file_ptr f(std::fopen(path, "rb"));
    if (!f) {
        std::perror(path);
        return false;
    }
    return load(f.get(), path);
}

// Adds the file's clusters to those already held. f stays open for the caller, and name serves
// only the messages.
bool id_cluster_collection::load(FILE* f, const char* name)
{
    ++version;
    // The clusters join only when the whole file has been read without fault.
    std::vector<std::unique_ptr<id_cluster>> loaded;
    std::unique_ptr<id_cluster> pending;
    const char* fault = 0;
    long offset = 0;         // of the value being read
    long cluster_start = 0;  // of the pending cluster's -1
    // offset moves 4 per value: in a file -1, 5, 3, -1 the word 5 is at 4, its count at 8 and the
    // second cluster starts at 12.
    for (;; offset += 4) {
        int32_t value;
        read_result r = read_value(f, value);
        if (r == read_end)
            break;
        if (r == read_short) {
            fault = "record cut off";
            break;
        }
        if (value == -1) {
            if (pending) {
                // A cluster is checked when the next one starts, as its end has no mark of its
                // own; the last is checked after the loop.
                if (pending->total == 0) {
                    fault = "empty cluster";
                    offset = cluster_start;
                    break;
                }
                loaded.push_back(std::move(pending));
            }
            pending.reset(new id_cluster());
            cluster_start = offset;
            continue;
        }
        if (!pending) {
            fault = "word before the first cluster";
            break;
        }
        offset += 4;
        int32_t count;
        r = read_value(f, count);
        if (r != read_ok) {
            fault = "record cut off";
            offset -= 4;  // where the cut record starts
            break;
        }
        if (count <= 0) {
            fault = "count out of range";
            break;
        }
        // A word given twice adds up; the sum must still fit a count.
        if (uint64_t(pending->get_freq(uint32_t(value))) + uint64_t(count) > max_count) {
            fault = "counts of a word past 2147483647";
            break;
        }
        if (uint64_t(pending->total) + uint64_t(count) > UINT32_MAX) {
            fault = "counts of a cluster past 32 bits";
            break;
        }
        pending->add(uint32_t(value), count);
    }
    if (!fault && pending) {
        if (pending->total == 0) {
            fault = "empty cluster";
            offset = cluster_start;
        } else {
            loaded.push_back(std::move(pending));
        }
    }

    const bool io_error = std::ferror(f);
    // Saved before further library calls can change errno, then restored for perror.
    const int err = errno;
    if (fault) {
        if (io_error) {
            errno = err;
            std::perror(name);
        } else {
            std::fprintf(stderr, "%s: file format error\n", name);
            std::fprintf(stderr, "%s: %s at byte %ld; no cluster loaded\n", name, fault, offset);
        }
        return false;
    }
    // release hands each cluster to the collection; on a fault the unique_ptrs delete them
    // instead.
    for (std::unique_ptr<id_cluster>& c : loaded)
        add_cluster(c.release());
    rules_valid = false;
    cmp_best_clusters();
    return true;
}

namespace {

// What the writers cannot store so that their readers take it back: in a
// file the word 0xFFFFFFFF reads as the start of a cluster; anywhere a count
// beyond max_count reads as out of range. Empty when everything fits.
std::string unstorable(const id_cluster_collection& col, bool file)
{
    for (const id_cluster* c : col.clusters)
        for (const auto& wc : c->histo) {
            if (file && wc.first == 0xFFFFFFFFu)
                return "word 4294967295 of cluster " + std::to_string(c->id) +
                       " can't be stored: in a cluster file it starts a cluster";
            if (wc.second > id_cluster_collection::max_count)
                return "count " + std::to_string(wc.second) + " of word " + std::to_string(wc.first) +
                       " in cluster " + std::to_string(c->id) + " is past 2147483647";
        }
    return std::string();
}

}

bool id_cluster_collection::storable(const id_cluster_collection& col, bool file, const char* name)
{
    const std::string problem = unstorable(col, file);
    if (problem.empty())
        return true;
    std::fprintf(stderr, "%s: %s; nothing written\n", name, problem.c_str());
    return false;
}

// Writes each cluster as -1 followed by its word and count pairs, so one with word 5 counted 3
// times takes 12 bytes. A failed write returns false with the earlier bytes already handed to f.
bool id_cluster_collection::save(FILE* f) const
{
    if (!storable(*this, true, "cluster file"))
        return false;
    for (const id_cluster* c : clusters) {
        if (!morvane::write_le<int32_t>(f, -1))
            return false;
        for (const auto& wc : c->histo)
            if (!morvane::write_le<uint32_t>(f, wc.first) || !morvane::write_le<uint32_t>(f, wc.second))
                return false;
    }
    return true;
}

// Tells how many leading bytes of the file form whole clusters, or -1 when a read fails. With -1,
// 5, 3, 7 and two stray bytes, size is 18, values_end 16 and pairs 12 / 8 = 1, so the result is
// 12.
long long id_cluster_collection::whole_clusters_end(int fd, long long size)
{
    // Only a cluster's start reads -1: no word of a file is 0xFFFFFFFF and
    // no count is negative. So the last -1 opens the last cluster, and the
    // values after it must be whole pairs, at least one.
    const long long values_end = size - size % 4;
    unsigned char buf[4096];
    long long at = values_end;  // the values from at to values_end hold no -1
    while (at > 0) {
        // Blocks are read backwards from the end. Both values_end and the buffer size are
        // multiples of 4, so no value straddles two blocks.
        const long long from = std::max(0LL, at - (long long)sizeof(buf));
        const size_t want = size_t(at - from);
        if (pread(fd, buf, want, off_t(from)) != ssize_t(want))
            return -1;
        for (size_t i = want; i >= 4; i -= 4) {
            if (morvane::load_le<int32_t>(buf + i - 4) != -1)
                continue;
            const long long start = from + (long long)i - 4;
            const long long pairs = (values_end - start - 4) / 8;
            // A last cluster without one whole pair is left out entirely, by ending at its -1.
            return pairs == 0 ? start : start + 4 + 8 * pairs;
        }
        at = from;
    }
    return 0;  // no cluster starts in it
}

bool id_cluster_collection::save(const char* path) const
{
    // Checked before the file is made: a refused save leaves no empty file behind.
    if (!storable(*this, true, path))
        return false;
    return morvane::write_file(path, [this](FILE* f) { return save(f); });
}
