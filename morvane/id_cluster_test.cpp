/*
 * Checks a single cluster's counting, then the collection that indexes clusters by word, and last
 * the two ways a collection is stored: a binary file and an SQLite table. The collection tests
 * follow one change through the state that must agree with it: the members, the index rows, the
 * norms, the numbers and the version. The storage tests write with save and read back with load,
 * or feed load hand-made bytes and rows, and then check that a refused load or save left the
 * earlier contents as they were. Clusters belong to the collection once added, and to the caller
 * again once removed.
 */
#include "morvane/id_cluster.h"

#include "morvane/handles.h"
#include "morvane/le_io.h"
#include "morvane/testing/id_clusters.h"
#include "morvane/testing/temp_files.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace morvane_test;
typedef id_cluster::histogram histo;
typedef id_cluster_collection::query_flags flags;

namespace {

const flags normalize = id_cluster_collection::QUERY_NORMALIZE;
const flags idf_rules = id_cluster_collection::QUERY_NORMALIZE | id_cluster_collection::QUERY_IDF;

// ---------------------------------------------------------------- id_cluster

TEST(id_cluster, add_counts_and_takes_back)
{
    id_cluster c;
    // add returns the word's count after the change, not the amount added.
    EXPECT_EQ(c.add(5, 2), 2);
    EXPECT_EQ(c.add(5, 0), 0);  // nothing changes, even for a present word
    EXPECT_EQ(c.get_freq(5), 2u);
    EXPECT_EQ(c.add(5, 3), 5);
    EXPECT_EQ(c.add(7, 1), 1);
    // The total covers both words: 5 of word 5 and 1 of word 7.
    EXPECT_EQ(c.total, 6u);
    EXPECT_EQ(c.add(5, -5), 0);  // all of it taken back: the word leaves
    EXPECT_EQ(c.get_freq(5), 0u);
    EXPECT_EQ(c.histo, (histo{{7, 1}}));
    EXPECT_EQ(c.total, 1u);

    // Set by hand, since a cluster outside a collection has neither, and clear must reset them
    // along with the counts.
    c.id = 4;
    c.norm = 2;
    c.clear();
    EXPECT_TRUE(c.histo.empty());
    EXPECT_EQ(c.total + c.id, 0u);
    EXPECT_EQ(c.norm, 0.0f);
}

TEST(id_cluster, taking_back_what_was_not_added_stops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The total is checked first: on an empty cluster it would fall to -1. The second case has a
    // total of 2, which stays positive at 1, and so reaches the check on the word's own count.
    EXPECT_DEATH(id_cluster().add(1, -1), "Assertion `tot>=0' failed");
    EXPECT_DEATH(
        {
            id_cluster c;
            c.add(1, 2);
            c.add(9, -1);
        },
        "Assertion `amount>0' failed");
}

TEST(id_cluster, identity_order_is_creation_order)
{
    std::vector<id_cluster*> made;
    for (int i = 0; i < 20; ++i)
        made.push_back(new id_cluster());
    made.push_back(new id_cluster(*made[3]));  // a copy is a new, later identity
    // Inserted in reverse, so that the order of insertion cannot produce the expected order by
    // itself.
    std::set<id_cluster*, id_cluster_less> in_order(made.rbegin(), made.rend());
    EXPECT_TRUE(std::equal(in_order.begin(), in_order.end(), made.begin()));
    // No collection owns these clusters, so the test deletes them.
    for (id_cluster* c : made)
        delete c;
}

// ---------------------------------------------------------------- collection

// A cluster that reports its destruction, to see the collection delete it.
struct watched_cluster : id_cluster {
    // Belongs to the test and must outlive the cluster, whose destructor writes to it.
    int* deleted;
    explicit watched_cluster(int* d) : deleted(d) {}
    // The base destructor is virtual, so a delete through an id_cluster pointer is counted here
    // too.
    ~watched_cluster() override { ++*deleted; }
};

std::vector<std::pair<id_cluster*, float>> row_of(const id_cluster_collection& col, uint32_t word)
{
    // Looks the word up without creating a row. A missing row and an empty one look alike to
    // callers, so a test that cares which it is asks the index itself.
    auto it = col.index.find(word);
    if (it == col.index.end())
        return {};
    return {it->second.begin(), it->second.end()};
}

TEST(id_cluster_collection, add_remove_update_keep_the_index)
{
    id_cluster_collection col(normalize);
    std::vector<id_cluster*> c = add_all(col, {{{1, 2}, {2, 1}}, {{1, 1}}, {{3, 4}}});
    // One step of the version for each cluster added.
    EXPECT_EQ(col.get_version(), 3);
    EXPECT_EQ(c[0]->id, 1u);
    EXPECT_EQ(c[2]->id, 3u);
    EXPECT_EQ(row_of(col, 1), (std::vector<std::pair<id_cluster*, float>>{{c[0], 2.0f}, {c[1], 1.0f}}));

    col.add_cluster(c[1]);  // again: same id, same place
    EXPECT_EQ(c[1]->id, 2u);
    EXPECT_EQ(col.clusters.size(), 3u);

    col.update_cluster(c[1], 2, 3);
    EXPECT_EQ(row_of(col, 2), (std::vector<std::pair<id_cluster*, float>>{{c[0], 1.0f}, {c[1], 3.0f}}));
    EXPECT_EQ(c[1]->norm, 4.0f);  // normalisation alone: the norm follows the total
    // Takes back the whole count of 4, which empties both the histogram and the row of word 3.
    col.update_cluster(c[2], 3, -4);
    EXPECT_EQ(col.index.count(3), 0u);  // an empty row goes
    EXPECT_TRUE(c[2]->histo.empty());

    int version = col.get_version();
    col.remove_cluster(c[0]);
    // The emptied c[2] is still a member: losing its last word does not remove a cluster.
    EXPECT_EQ(col.clusters.size(), 2u);
    EXPECT_EQ(row_of(col, 1), (std::vector<std::pair<id_cluster*, float>>{{c[1], 1.0f}}));
    col.remove_cluster(c[0]);  // not a member: only the version moves
    EXPECT_EQ(col.get_version(), version + 2);
    // The second removal above still needed the pointer, and the collection no longer owns the
    // cluster, so it is deleted only now.
    delete c[0];

    int deleted = 0;
    col.add_cluster(new watched_cluster(&deleted));
    col.clear();
    EXPECT_EQ(deleted, 1);
    EXPECT_TRUE(col.clusters.empty() && col.index.empty());
}

TEST(id_cluster_collection, merge_moves_counts_and_deletes_the_other)
{
    id_cluster_collection col(normalize);
    int deleted = 0;
    std::vector<id_cluster*> c = add_all(col, {{{1, 2}, {2, 1}}});
    watched_cluster* b = new watched_cluster(&deleted);
    // Filled before it joins, so that add_cluster enters these counts in the index.
    b->add(2, 3);
    b->add(5, 1);
    col.add_cluster(b);
    // Brings the norms up to date, so that the norm checked at the end is one the merge had to
    // maintain.
    col.set_query_rules(normalize);
    int version = col.get_version();

    EXPECT_TRUE(col.merge_clusters(c[0], b));
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(col.clusters.size(), 1u);
    // Word 2 adds up to 1 + 3 = 4, and word 5 moves over with its count. The total of 7 is also
    // the norm under normalisation alone.
    EXPECT_EQ(c[0]->histo, (histo{{1, 2}, {2, 4}, {5, 1}}));
    EXPECT_EQ(c[0]->id, 1u);
    EXPECT_EQ(row_of(col, 2), (std::vector<std::pair<id_cluster*, float>>{{c[0], 4.0f}}));
    EXPECT_EQ(row_of(col, 5), (std::vector<std::pair<id_cluster*, float>>{{c[0], 1.0f}}));
    EXPECT_EQ(col.get_version(), version + 2);  // the removal and the merge
    EXPECT_EQ(c[0]->norm, 7.0f);
}

TEST(id_cluster_collection, a_merge_past_what_a_count_holds_changes_nothing)
{
    // The second pair keeps each word within its limit, but its total would be 3 * 2147483647 =
    // 6442450941, above 4294967295. The two limits are thus tested apart.
    const struct {
        std::vector<histo> pair;
    } cases[] = {
        {{{{1, 0x7FFFFFFF}}, {{1, 1}}}},                            // a word past 2^31-1
        {{{{1, 0x7FFFFFFF}, {2, 0x7FFFFFFF}}, {{3, 0x7FFFFFFF}}}},  // the total past 32 bits
    };
    for (const auto& t : cases) {
        id_cluster_collection col(normalize);
        std::vector<id_cluster*> c = add_all(col, t.pair);
        const int version = col.get_version();
        EXPECT_FALSE(col.merge_clusters(c[0], c[1]));
        EXPECT_EQ(histograms(col), t.pair);
        EXPECT_EQ(col.get_version(), version);
        // The other cluster must still be in the index: two members hold word 1 in the first case
        // and one in the second.
        EXPECT_EQ(row_of(col, 1).size(), t.pair[1].count(1) + 1);
    }
}

TEST(id_cluster_collection, idf)
{
    struct idf_case {
        int members, holding;
        float expected;
    };
    // The quotient is a whole number before the logarithm: 10 members with 3 holding give log 3,
    // and 10 with 6 give log 1 = 0. A lone member holding the word gets 1 instead of 0.
    for (idf_case t : {idf_case{1, 1, 1.0f}, idf_case{2, 2, 0.0f}, idf_case{10, 3, logf(3)}, idf_case{10, 6, 0.0f}}) {
        id_cluster_collection col(normalize);
        // The members without word 7 get a word of their own, from 100 up, so they raise the
        // member count and nothing else.
        for (int i = 0; i < t.members; ++i)
            add_all(col, {i < t.holding ? histo{{7, 1}} : histo{{100 + uint32_t(i), 1}}});
        EXPECT_EQ(col.idf(7), t.expected) << t.members << " members, " << t.holding << " holding";
        // A word that no member holds gives 0, with no division by its empty row.
        EXPECT_EQ(col.idf(8), 0.0f);
    }
}

TEST(id_cluster_collection, norms_follow_the_rules)
{
    // 4 members: word 1 in two (idf log 2), word 3 in one (idf log 4).
    id_cluster_collection col(normalize);
    std::vector<id_cluster*> c = add_all(col, {{{1, 2}, {3, 5}}, {{1, 1}}, {{4, 1}}, {{4, 1}}});
    struct norm_case {
        int rules;
        float expected;
    };
    const float l2 = logf(2), l4 = logf(4);
    // Rules 1 and 5 give the total, 2 + 5. Rule 3 weights each count by the idf of its word. Rule
    // 9 counts the distinct words, 2, and rule 11 adds up their idf values.
    for (norm_case t : {norm_case{1, 7.0f}, norm_case{5, 7.0f}, norm_case{3, 2 * l2 + 5 * l4}, norm_case{9, 2.0f},
                        norm_case{11, l2 + l4}}) {
        col.set_query_rules(flags(t.rules));
        EXPECT_FLOAT_EQ(c[0]->norm, t.expected) << "rules " << t.rules;
        EXPECT_TRUE(col.rules_valid);
    }
    col.update_cluster(c[0], 1, 1);  // under idf or binary the norms go stale
    EXPECT_FALSE(col.rules_valid);
}

// q = {1: 1, 2: 1}; A = {1: 2, 2: 2}, B = {1: 1, 3: 3}, C = {2: 4}, and three
// members sharing nothing with q, so that under idf N = 6.
struct scoring : ::testing::Test {
    // Not a member of the collection, so it is neither indexed nor counted in the idf.
    id_cluster q;
    std::vector<id_cluster*> c;
    void fill(id_cluster_collection& col)
    {
        // A test may fill several collections in turn. Without the clear the counts of q would
        // grow each time, and the raw products under rules 0 with them.
        q.clear();
        q.add(1, 1);
        q.add(2, 1);
        c = add_all(col, {{{1, 2}, {2, 2}}, {{1, 1}, {3, 3}}, {{2, 4}}, {{9, 1}}, {{9, 1}}, {{8, 1}}});
    }
};

TEST_F(scoring, get_scores_under_each_rule)
{
    // Taken from the float logarithm, because idf gives a float: log(3.0) in double would differ
    // by more than EXPECT_DOUBLE_EQ accepts.
    const double l3 = double(logf(3));
    struct score_case {
        int rules;
        double a, b, cc;
    };
    // Min and binary change only incremental queries.
    for (score_case t : {score_case{1, 0.5, 0.125, 0.5}, score_case{5, 0.5, 0.125, 0.5}, score_case{9, 0.5, 0.125, 0.5},
                         score_case{3, 0.5 * l3, 0.125 * l3, 0.5 * l3}, score_case{0, 4, 1, 4}}) {
        id_cluster_collection col{flags(t.rules)};
        fill(col);
        id_cluster_collection::score_map scores;
        id_cluster* best = 0;
        // Starts at a value no score here can have, so that the check below shows it was written.
        float best_score = -1;
        col.get_scores(&q, scores, &best, &best_score);
        // Members that share no word with q get no entry. This comes before the lookups below,
        // because operator[] would add a missing entry and hide the difference.
        ASSERT_EQ(scores.size(), 3u) << "rules " << t.rules;
        EXPECT_DOUBLE_EQ(scores[c[0]], t.a) << "rules " << t.rules;
        EXPECT_DOUBLE_EQ(scores[c[1]], t.b);
        EXPECT_DOUBLE_EQ(scores[c[2]], t.cc);
        // A and C tie; A reached the score first (word 2, identity order).
        EXPECT_EQ(best, c[0]);
        EXPECT_FLOAT_EQ(best_score, float(t.a));
    }
}

TEST_F(scoring, get_scores_skips_the_query_and_adds_to_the_map)
{
    id_cluster_collection col(normalize);
    fill(col);
    id_cluster_collection::score_map scores;
    // A score that is already in the map is the base for the new one: 1.0 + 1/2 * 1/4 = 1.125.
    scores[c[1]] = 1.0;
    col.get_scores(c[0], scores);  // a member as the query
    // Uses count, since operator[] would itself create the entry that must be absent.
    EXPECT_EQ(scores.count(c[0]), 0u);
    EXPECT_DOUBLE_EQ(scores[c[1]], 1.0 + 0.5 * 0.25);
    EXPECT_DOUBLE_EQ(scores[c[2]], 0.5);
}

TEST(id_cluster_collection, best_cluster_ties_go_to_the_earlier_word_then_identity)
{
    id_cluster_collection col(normalize);
    // X (earlier identity) reaches 0.5 through word 2, Y through word 1.
    std::vector<id_cluster*> c = add_all(col, {{{2, 1}}, {{1, 1}}, {{2, 1}}});
    id_cluster q;
    q.add(1, 1);
    q.add(2, 1);
    float s = 0;
    // Words are taken in ascending order. Y gets its 0.5 from word 1, and the equal scores from
    // word 2 come later and do not displace it.
    EXPECT_EQ(col.get_best_cluster(&q, &s), c[1]);
    EXPECT_EQ(s, 0.5f);

    id_cluster only2;
    only2.add(2, 3);
    EXPECT_EQ(col.get_best_cluster(&only2, &s), c[0]);  // same score, same word: identity order
    id_cluster none;
    none.add(42, 1);
    // Without a shared word the result is null, and the score is set to 0 rather than left at its
    // previous value.
    EXPECT_EQ(col.get_best_cluster(&none, &s), nullptr);
    EXPECT_EQ(s, 0.0f);
}

TEST(id_cluster_collection, best_member_of_a_word)
{
    id_cluster_collection col(normalize);
    std::vector<id_cluster*> c = add_all(col, {{{1, 2}}, {{1, 3}, {2, 1}}, {{1, 3}}});
    col.cmp_best_clusters();
    EXPECT_EQ(col.get_best_cluster(1u), c[1]->id);  // first of the two with 3
    EXPECT_EQ(col.get_best_cluster(2u), c[1]->id);
    // Numbers start at 1, which leaves 0 free to mean that no cluster holds the word.
    EXPECT_EQ(col.get_best_cluster(3u), 0u);

    // c[0] now holds the most of both words, with 5 and 1, yet the answers are 0: a merge drops
    // the deleted cluster from the table of best members without choosing a successor.
    col.merge_clusters(c[0], c[1]);  // the best of words 1 and 2 is gone: no dangling answer
    EXPECT_EQ(col.get_best_cluster(2u), 0u);
    EXPECT_EQ(col.get_best_cluster(1u), 0u);
}

// ---------------------------------------------------------------- cluster file

std::vector<unsigned char> bytes_of(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void write_words(const std::string& path, const std::vector<uint32_t>& values, size_t extra_bytes = 0)
{
    // The handle closes the file on return, so the values have reached it before the caller loads
    // it.
    morvane::file_ptr f(std::fopen(path.c_str(), "wb"));
    for (uint32_t v : values)
        morvane::write_le(f.get(), v);
    for (size_t i = 0; i < extra_bytes; ++i)
        std::fputc(0, f.get());
}

TEST(cluster_file, layout_order_and_numbering)
{
    TempDir dir;
    const std::string path = dir.path("clusters.bin");
    {
        id_cluster_collection col(normalize);
        id_cluster* first = cluster_of({{5, 1}, {1, 2}});
        id_cluster* second = cluster_of({{7, 3}});
        col.add_cluster(second);  // added first, saved second: files follow identity order
        col.add_cluster(first);
        ASSERT_TRUE(col.save(path.c_str()));
    }
    // A cluster starts with the value 0xFFFFFFFF, followed by word and count pairs in ascending
    // word order, in little-endian 32-bit values. The numbers are not stored: the cluster {7: 3}
    // was number 1 when saved and comes back as 2.
    EXPECT_EQ(bytes_of(path), (std::vector<unsigned char>{0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 1,
                                                          0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 7, 0, 0, 0, 3, 0, 0, 0}));

    id_cluster_collection col(normalize);
    ASSERT_TRUE(col.load(path.c_str()));
    ASSERT_TRUE(col.load(path.c_str()));  // a second load continues the numbering
    std::vector<uint32_t> ids;
    for (id_cluster* c : col.clusters)
        ids.push_back(c->id);
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(histograms(col), (std::vector<histo>{{{1, 2}, {5, 1}}, {{7, 3}}, {{1, 2}, {5, 1}}, {{7, 3}}}));
    EXPECT_EQ(col.get_version(), 6);  // one per load and one per cluster
    // Clusters 2 and 4 both hold 3 of word 7; the earlier identity wins. load has already chosen
    // the best members.
    EXPECT_EQ(col.get_best_cluster(7u), 2u);
}

TEST(cluster_file, a_damaged_file_loads_nothing_and_says_where)
{
    const uint32_t sep = 0xFFFFFFFF;
    struct bad_file {
        std::vector<uint32_t> values;
        size_t extra_bytes;
        const char* fault;  // and the offset
    };
    // Offsets are four times the index of the value at fault; a cut-off record is reported where
    // it begins. In the case past 32 bits, 2 * 2147483647 + 2 = 4294967296 is one too many, and it
    // shows at the last count, index 6, byte 24.
    const std::vector<bad_file> cases = {
        {{sep, 1, 1, sep}, 0, "empty cluster at byte 12"},
        {{sep, 1, 1, sep, sep, 2, 2}, 0, "empty cluster at byte 12"},
        {{sep, 1, 0}, 0, "count out of range at byte 8"},
        {{sep, 1, 0x80000000}, 0, "count out of range at byte 8"},
        {{3, 1, sep, 1, 1}, 0, "word before the first cluster at byte 0"},
        {{sep, 1, 1, sep, 2}, 0, "record cut off at byte 16"},
        {{sep, 1, 1, sep, 2, 5}, 2, "record cut off at byte 24"},
        {{sep, 1, 1}, 2, "record cut off at byte 12"},
        {{sep, 1, 1, 2}, 3, "record cut off at byte 12"},
        {{sep, 1, 0x7FFFFFFF, 2, 0x7FFFFFFF, 3, 2}, 0, "counts of a cluster past 32 bits at byte 24"},
        // A word given twice adds up past what a count can hold.
        {{sep, 4, 0x7FFFFFFF, 4, 1}, 0, "counts of a word past 2147483647 at byte 16"},
    };
    TempDir dir;
    const std::string good = dir.path("good.bin"), bad = dir.path("bad.bin");
    write_words(good, {sep, 4, 4});
    for (const bad_file& t : cases) {
        write_words(bad, t.values, t.extra_bytes);
        id_cluster_collection col(normalize);
        // Loads a sound file first, to see that a failed load leaves the existing members alone.
        ASSERT_TRUE(col.load(good.c_str()));
        const int version = col.get_version();
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(col.load(bad.c_str())) << t.fault;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  bad + ": file format error\n" + bad + ": " + t.fault + "; no cluster loaded\n");
        EXPECT_EQ(histograms(col), (std::vector<histo>{{{4, 4}}})) << t.fault;
        // A failed load still moves the version by one, the same step a successful load makes
        // besides its clusters.
        EXPECT_EQ(col.get_version(), version + 1) << t.fault;
    }
    // A word given twice within the limit adds up.
    write_words(bad, {sep, 4, 0x7FFFFFFE, 4, 1});
    id_cluster_collection col(normalize);
    ASSERT_TRUE(col.load(bad.c_str()));
    // 2147483646 + 1 is exactly the largest count allowed.
    EXPECT_EQ(histograms(col), (std::vector<histo>{{{4, 0x7FFFFFFF}}}));
}

// What one writer stores its reader takes back, or the writer refuses it.
TEST(cluster_file, what_cannot_be_read_back_is_not_written)
{
    TempDir dir;
    const std::string path = dir.path("c.bin");
    id_cluster_collection col(normalize);
    add_all(col, {{{1, 1}}, {{0xFFFFFFFFu, 2}}});
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(col.save(path.c_str()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              path + ": word 4294967295 of cluster 2 can't be stored: in a cluster file it starts a cluster; "
                     "nothing written\n");
    // The refusal comes before the file is opened, so not even an empty one appears.
    EXPECT_FALSE(std::ifstream(path).good());
    // The table stores that word; a count past 2^31-1 fits neither.
    morvane::sqlite_db db;
    {
        sqlite3* h = 0;
        ASSERT_EQ(sqlite3_open(":memory:", &h), SQLITE_OK);
        db.reset(h);
    }
    // In the table the word has the low half of cid_val to itself: cluster 2 with word 4294967295
    // is stored as 12884901887, which cannot be mistaken for anything else.
    ASSERT_TRUE(col.save(db.get()));
    id_cluster_collection back(normalize);
    ASSERT_TRUE(back.load(db.get()));
    EXPECT_EQ(histograms(back), histograms(col));

    id_cluster* big = *col.clusters.begin();
    // Writes to the histogram directly to get a count that save must refuse. The index is now out
    // of step, which does not matter here because save reads the histograms.
    big->histo[1] = 0x80000000u;
    big->total = 0x80000000u;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(col.save(db.get()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "clusters: count 2147483648 of word 1 in cluster 1 is past 2147483647; nothing written\n");
}

TEST(cluster_file, empty_missing_and_unwritable)
{
    TempDir dir;
    const std::string empty = dir.path("empty.bin");
    id_cluster_collection col(normalize);
    ASSERT_TRUE(col.save(empty.c_str()));  // nothing to write: an empty file
    EXPECT_TRUE(bytes_of(empty).empty());
    EXPECT_TRUE(col.load(empty.c_str()));
    EXPECT_TRUE(col.clusters.empty());

    const std::string missing = dir.path("missing.bin");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(col.load(missing.c_str()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), missing + ": No such file or directory\n");

    add_all(col, {{{1, 1}}});
    ::testing::internal::CaptureStderr();
    // /dev/full is a Linux device that refuses data with a "no space" error. The few bytes of this
    // cluster stay in the buffer until the close, so save must check that step too.
    EXPECT_FALSE(col.save("/dev/full"));  // the write fails only at the close
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "/dev/full: No space left on device\n");
}

// ---------------------------------------------------------------- cluster table

morvane::sqlite_db open_db(const std::string& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)
{
    sqlite3* db = 0;
    // SQLite usually supplies a handle even when opening fails, and that handle needs closing as
    // well, so it goes to the owner without a check.
    sqlite3_open_v2(path.c_str(), &db, flags, 0);
    return morvane::sqlite_db(db);
}

// Returns void because a gtest ASSERT leaves the function with a plain return. It ends this helper
// only, not the calling test.
void exec(sqlite3* db, const std::string& sql)
{
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), 0, 0, 0), SQLITE_OK) << sqlite3_errmsg(db);
}

std::vector<std::pair<int64_t, int64_t>> rows_of(sqlite3* db, const char* table)
{
    std::vector<std::pair<int64_t, int64_t>> rows;
    morvane::sqlite_stmt st = morvane::prepare(db, (std::string("select cid_val,cnt from ") + table).c_str());
    // A statement that failed to prepare is null and gives no rows. No order is requested, but a
    // table made by save has cid_val as its integer primary key, so its rows come in ascending
    // order.
    while (st && sqlite3_step(st.get()) == SQLITE_ROW)
        rows.emplace_back(sqlite3_column_int64(st.get(), 0), sqlite3_column_int64(st.get(), 1));
    return rows;
}

TEST(cluster_table, round_trip_through_a_file)
{
    TempDir dir;
    const std::string path = dir.path("visual.db");
    {
        id_cluster_collection col(normalize);
        add_all(col, {{{3, 2}, {0xFFFFFFF0u, 1}}, {{3, 5}}});
        morvane::sqlite_db db = open_db(path);
        ASSERT_TRUE(col.save(db.get()));
        // cid_val = number * 2^32 + word, the word taken as unsigned
        EXPECT_EQ(rows_of(db.get(), "clusters"),
                  (std::vector<std::pair<int64_t, int64_t>>{{(1ll << 32) + 3, 2},
                                                            {(1ll << 32) + 0xFFFFFFF0ll, 1},
                                                            {(2ll << 32) + 3, 5}}));
        ASSERT_TRUE(col.save(db.get(), "copy"));
    }
    morvane::sqlite_db db = open_db(path, SQLITE_OPEN_READONLY);
    // A null name stands for "clusters", so both tables written above are read.
    for (const char* table : {(const char*)0, "copy"}) {
        id_cluster_collection col(normalize);
        ASSERT_TRUE(col.load(db.get(), table));
        EXPECT_EQ(histograms(col), (std::vector<histo>{{{3, 2}, {0xFFFFFFF0u, 1}}, {{3, 5}}}));
        EXPECT_EQ((*col.clusters.rbegin())->id, 2u);
        // Unlike a file load, a table load adds no step of its own to the version.
        EXPECT_EQ(col.get_version(), 2);  // one per cluster
        EXPECT_EQ(col.get_best_cluster(3u), 2u);
    }
}

// Rows in another order than their numbers (a table made elsewhere, without
// the primary key): the clusters keep their numbers, and identity order
// follows them, so that a file made from the table numbers them the same.
TEST(cluster_table, identity_order_follows_the_numbers_not_the_rows)
{
    TempDir dir;
    morvane::sqlite_db db = open_db(":memory:");
    exec(db.get(), "create table clusters (cid_val integer,cnt integer)");
    // The high 32 bits are the cluster and the low ones the word: 12884901895 is 3 * 2^32 + 7,
    // 4294967298 is 2^32 + 2 and 8589934593 is 2 * 2^32 + 1. Cluster 1 has word 2 in two rows, 4 +
    // 1 = 5.
    exec(db.get(), "insert into clusters values (12884901895, 1), (4294967298, 4), (8589934593, 2), "
                   "(4294967298, 1)");
    id_cluster_collection col(normalize);
    ASSERT_TRUE(col.load(db.get()));
    EXPECT_EQ(histograms(col), (std::vector<histo>{{{2, 5}}, {{1, 2}}, {{7, 1}}}));
    std::vector<uint32_t> ids;
    for (const id_cluster* c : col.clusters)
        ids.push_back(c->id);
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3}));
    const std::string path = dir.path("c.bin");
    // A cluster file holds no numbers, only an order, so the round trip matches only if identity
    // order equals number order.
    ASSERT_TRUE(col.save(path.c_str()));
    id_cluster_collection back(normalize);
    ASSERT_TRUE(back.load(path.c_str()));
    EXPECT_EQ(histograms(back), histograms(col));
}

TEST(cluster_table, failed_saves_change_nothing)
{
    TempDir dir;
    const std::string path = dir.path("visual.db");
    id_cluster_collection old_col(normalize), new_col(normalize);
    add_all(old_col, {{{1, 1}}});
    add_all(new_col, {{{2, 2}}, {{3, 3}}});
    {
        morvane::sqlite_db db = open_db(path);
        ASSERT_TRUE(old_col.save(db.get()));
    }
    {
        morvane::sqlite_db db = open_db(path, SQLITE_OPEN_READONLY);
        ::testing::internal::CaptureStderr();
        // A read-only database still lets the transaction begin, so it is the drop and create step
        // that fails, with 8, SQLITE_READONLY.
        EXPECT_FALSE(new_col.save(db.get()));
        std::string err = ::testing::internal::GetCapturedStderr();
        // rfind with position 0 looks at the start of the text alone, so this is a test for a
        // prefix.
        EXPECT_EQ(err.rfind("clusters: can't create/clear table: rc=8\n", 0), 0u) << err;
    }
    {
        // Inside the caller's transaction: refused, and the caller's work is still its own.
        morvane::sqlite_db db = open_db(path);
        exec(db.get(), "create table other (x integer)");
        exec(db.get(), "begin");
        exec(db.get(), "insert into other values (1)");
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(new_col.save(db.get()));
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("clusters: can't begin transaction"),
                  std::string::npos);
        // Autocommit is off while a transaction is open, so the caller's transaction survived the
        // refused save.
        EXPECT_FALSE(sqlite3_get_autocommit(db.get()));
        exec(db.get(), "rollback");
        EXPECT_EQ(rows_of(db.get(), "clusters"), (std::vector<std::pair<int64_t, int64_t>>{{(1ll << 32) + 1, 1}}));
        // A duplicate number (a removal, then an addition) fails the insert: rolled back.
        id_cluster_collection dup(normalize);
        std::vector<id_cluster*> c = add_all(dup, {{{4, 1}}, {{5, 1}}});
        dup.remove_cluster(c[0]);
        delete c[0];
        // One member is left after the removal, so this cluster is also numbered 2. Both hold word
        // 5, and both rows would get cid_val 2 * 2^32 + 5, which the primary key rejects.
        add_all(dup, {{{5, 1}}});
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(dup.save(db.get()));
        EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("error while inserting rows: ", 0), 0u);
        // By the time the insert failed, the old table had been dropped and a new one created.
        // Autocommit being on again shows that the transaction has ended; the load below shows
        // that the old rows are back.
        EXPECT_TRUE(sqlite3_get_autocommit(db.get()));
    }
    id_cluster_collection back(normalize);
    // Opens the file afresh, to read what was really stored and not the state of an earlier
    // connection.
    morvane::sqlite_db db = open_db(path);
    ASSERT_TRUE(back.load(db.get()));
    EXPECT_EQ(histograms(back), (std::vector<histo>{{{1, 1}}}));
}

TEST(cluster_table, rows_that_are_not_clusters_load_nothing)
{
    struct bad_table {
        const char* what;
        const char* rows;
        const char* message;
    };
    // 4294967297 is cluster 1, word 1, and 7 alone has a high half of 0. In the row for a huge
    // number, -4294967295 read as unsigned is cluster 4294967295, word 1. It is refused as a gap
    // after cluster 1, without creating the numbers between. The total case reaches 2 * 2147483647
    // + 2 = 4294967296, one past 32 bits.
    const std::vector<bad_table> cases = {
        {"count 0", "(4294967297, 0)", "clusters: count 0 out of range in cluster 1, word 1\n"},
        {"negative count", "(4294967297, -3)", "clusters: count -3 out of range in cluster 1, word 1\n"},
        {"count past 32 bits", "(4294967297, 4294967296)",
         "clusters: count 4294967296 out of range in cluster 1, word 1\n"},
        {"cluster 0", "(4294967297, 1), (7, 1)", "clusters: cluster number 0 in word 7\n"},
        {"a gap", "(4294967297, 1), (12884901889, 1)", "clusters: cluster 2 is missing\n"},
        {"a huge number", "(4294967297, 1), (-4294967295, 1)", "clusters: cluster 2 is missing\n"},
        {"counts past the total", "(4294967297, 2147483647), (4294967298, 2147483647), (4294967299, 2)",
         "clusters: counts of cluster 1 exceed 32 bits\n"},
        {"text", "(4294967297, 'x')", "clusters: row with a value that is not an integer\n"},
        {"a word twice past a count", "(4294967297, 2147483647), (4294967297, 1)",
         "clusters: counts of word 1 in cluster 1 past 2147483647\n"},
    };
    for (const bad_table& t : cases) {
        morvane::sqlite_db db = open_db(":memory:");
        // Without the primary key, so that a row can name a word twice.
        exec(db.get(), "create table clusters (cid_val integer,cnt integer)");
        exec(db.get(), std::string("insert into clusters values ") + t.rows);
        id_cluster_collection col(normalize);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(col.load(db.get())) << t.what;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), t.message) << t.what;
        EXPECT_TRUE(col.clusters.empty()) << t.what;
        // load gathers the rows apart and adds clusters after the last check, so the version has
        // not moved at all.
        EXPECT_EQ(col.get_version(), 0) << t.what;
    }

    morvane::sqlite_db db = open_db(":memory:");
    id_cluster_collection col(normalize);
    // The cast picks the overload: a bare 0 would fit the file name as well as the database. A
    // null database is refused without a message.
    EXPECT_FALSE(col.load(static_cast<sqlite3*>(0)));
    EXPECT_FALSE(col.save(static_cast<sqlite3*>(0)));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(col.load(db.get()));
    // The name becomes part of the SQL text, so it is checked before a statement is built from it.
    EXPECT_FALSE(col.load(db.get(), "clusters; drop table x"));
    EXPECT_FALSE(col.save(db.get(), "a b"));
    // The messages appear in call order, one for each refused call.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "DB error: no such table: clusters\nclusters; drop table x: invalid table name\na b: invalid table name\n");
}

}
