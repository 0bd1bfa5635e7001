/*
 * Runs visual_object and its database on real tracker frames and on hand-made keypoints, and
 * compares the outcome with values worked out independently in each test. The storing tests check
 * memory against rows counted in SQL, partly through a second connection that sees committed data
 * only. The matching and query tests share view_objects, an in-memory database with one object per
 * view. The verify tests pass a null database, because verify needs just the pairs, the flags and
 * the object's own keypoints.
 */
#include "morvane/visual_object.h"

#include "morvane/le_io.h"
#include "morvane/testing/temp_files.h"
#include "morvane/testing/visual_db.h"
#include "morvane/visual_database.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

using namespace morvane_test;

namespace {

// What a keypoint leaves in the file: cluster id, position, level,
// orientation and a hash of the patch's bytes.
typedef std::tuple<uint32_t, float, float, int, float, uint64_t> stored_record;

// The cluster id is a separate argument because a frame keypoint may be stored under its visual
// word, which its own cid does not show.
stored_record record_of(const pyr_keypoint& k, uint32_t cid)
{
    // 256 floats of 4 bytes fill the 1024 bytes exactly.
    unsigned char blob[1024];
    float values[256];
    k.descriptor.array(values);
    morvane::store_floats_le(blob, values, 256);
    // Folds the bytes into one number in order, so two records are equal only if their patches
    // hash alike, with no tolerance for rounding.
    uint64_t h = 14695981039346656037ull;
    for (unsigned char b : blob)
        h = (h ^ b) * 1099511628211ull;
    return stored_record(cid, k.u, k.v, k.scale, k.descriptor.orientation, h);
}

std::vector<stored_record> records_of(const visual_object& o)
{
    // The records come out in the set's order, by cluster id and then by insertion, so comparing
    // two vectors checks the order as well.
    std::vector<stored_record> out;
    for (const db_keypoint& d : o.keypoints)
        out.push_back(record_of(d, d.cid));
    return out;
}

// The frame a program adds as an object: the newest of its tracker, after
// the view was seen twice so that its keypoints have tracks (and, with id
// clusters, cluster ids).
pyr_frame* seen_twice(kpt_tracker& t, const char* name, int dx = 0, int dy = 0)
{
    // The second view lies one pixel further on: with dx 2 and dy 1 the tracker sees (2, 1) and
    // then (3, 1), and the frame of (3, 1) is returned.
    t.process_frame(view_of(name, dx, dy));
    return t.process_frame(view_of(name, dx + 1, dy));
}

visual_object* object_of_frame(visual_database& vdb, const char* name, int flags, pyr_frame* f)
{
    visual_object* o = vdb.create_object(name, flags);
    // EXPECT and an explicit return stand in for ASSERT, which works only in functions returning
    // void.
    EXPECT_TRUE(o);
    if (!o)
        return 0;
    EXPECT_EQ(o->add_frame(f), 0);
    visual_object::prepare();
    // Indexed after the frame is stored, when the histogram is already filled.
    vdb.add_to_index(o);
    return o;
}

std::string rows_of(sqlite3* db, int64_t obj)
{
    // Gives for example "42 1": 42 keypoint rows of this object, then the image rows of the whole
    // file, whichever object they belong to.
    return std::to_string(count(db, "select count(*) from Keypoints where obj_id=" + std::to_string(obj))) + " " +
           std::to_string(count(db, "select count(*) from images"));
}

}

TEST(visual_object, a_real_frame_round_trips_as_an_object)
{
    std::string path = temp_path("frame.db");
    std::unique_ptr<kpt_tracker> t = view_tracker(false);
    cv::Mat image = view_of("box.png");
    pyr_frame* f = t->process_frame(image);
    std::vector<pyr_keypoint*> kps = keypoints_of(f);
    ASSERT_GT(kps.size(), 50u);
    // Without id clusters the visual word is the stored cluster id; a
    // keypoint without a word is not stored.
    kps[3]->id = 0;
    // Sorts as the object will: words 7, 3, 7 at grid places 0, 1, 2 come out as places 1, 0, 2,
    // because equal ids keep the order in which add_frame walks the grid.
    std::multiset<std::tuple<uint32_t, size_t>> order;  // cid, then grid order
    std::vector<stored_record> want;
    for (size_t i = 0; i < kps.size(); ++i)
        if (kps[i]->id)
            order.emplace(kps[i]->id, i);
    for (const auto& o : order)
        want.push_back(record_of(*kps[std::get<1>(o)], std::get<0>(o)));
    // Declared outside the block because they outlive the first database, which closes at the
    // block's end. What is checked after it must therefore have come from the file.
    int64_t obj_id, img_id;
    {
        std::unique_ptr<visual_database> vdb = opened(path);
        const int version = vdb->get_version();
        visual_object* o = vdb->create_object("box", 1);
        ASSERT_TRUE(o);
        ASSERT_EQ(o->add_frame(f), 0);
        // create, one step per keypoint and the end of the frame's transaction
        EXPECT_EQ(vdb->get_version(), version + 1 + int(want.size()) + 1);
        vdb->add_to_index(o);
        EXPECT_EQ(o->nb_points(), int(want.size()));
        EXPECT_EQ(o->get_total(), want.size());
        EXPECT_EQ(records_of(*o), want);
        obj_id = o->get_id();
        img_id = o->img_id;
        EXPECT_EQ(count(vdb->get_sqlite3_db(), "select count(*) from Keypoints where obj_id=" + std::to_string(obj_id) +
                                                   " and img_id=" + std::to_string(img_id)),
                  int64_t(want.size()));
    }
    std::unique_ptr<visual_database> vdb = opened(path);
    ASSERT_EQ(vdb->clusters.size(), 1u);
    // The database lists its members as id_cluster pointers; the cast holds because the member
    // stored here is a visual_object.
    visual_object* o = static_cast<visual_object*>(*vdb->clusters.begin());
    EXPECT_EQ(o->get_id(), obj_id);
    EXPECT_EQ(o->img_id, img_id);
    EXPECT_EQ(o->get_comment(), "box");
    // The same vector as before closing, so loading must also restore the insertion order among
    // equal cluster ids.
    EXPECT_EQ(records_of(*o), want);
    for (const db_keypoint& d : o->keypoints)
        EXPECT_EQ(d.img_id, img_id);
    const cv::Mat* stored = vdb->get_image(img_id);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), image.size());
    // A largest pixel difference of 0 means that the image is stored without loss.
    EXPECT_EQ(cv::norm(*stored, image, cv::NORM_INF), 0);
}

TEST(visual_object, frames_without_cluster_ids_store_only_their_image)
{
    std::unique_ptr<visual_database> vdb = opened(temp_path("empty.db"));
    // No vocabulary: no words. Id clusters but a first frame: no tracks, no cluster ids.
    kpt_tracker bare(view_width, view_height, 3, 10);
    std::unique_ptr<kpt_tracker> clustered = view_tracker(true);
    // Both trackers reach the same result by different routes: one gives keypoints no word, the
    // other no cluster id. In store_keypoint either one ends as id 0, which is skipped without an
    // error.
    for (kpt_tracker* t : {&bare, clustered.get()}) {
        pyr_frame* f = t->process_frame(view_of("graf1.png"));
        ASSERT_GT(f->points.size(), 50);
        // This object is never put in the index, so the test owns and deletes it. Where a test
        // calls add_to_index it keeps a plain pointer instead.
        std::unique_ptr<visual_object> o(vdb->create_object("none", 1));
        ASSERT_TRUE(o);
        EXPECT_EQ(o->add_frame(f), 0);
        EXPECT_EQ(o->nb_points(), 0);
        // Row ids start at 1, while -1 would mean that no image was stored.
        EXPECT_GE(o->img_id, 1);
        EXPECT_TRUE(vdb->get_image(o->img_id));
        // Only the keypoint count is compared, as the image count grows with each pass of the
        // loop.
        EXPECT_EQ(rows_of(vdb->get_sqlite3_db(), o->get_id()).substr(0, 2), "0 ");
    }
}

// An object's row, image and keypoints in one transaction of the caller's:
// the frame's rows join it, and are in the file when it commits, gone when
// it rolls back; a failure inside changes the object back and leaves the
// transaction to the caller.
TEST(visual_object, inside_a_transaction_of_the_callers_the_frame_joins_it)
{
    std::string path = temp_path("joined.db");
    std::unique_ptr<visual_database> vdb = opened(path);
    sqlite3* db = vdb->get_sqlite3_db();
    std::unique_ptr<kpt_tracker> t = view_tracker(true);
    pyr_frame* f = seen_twice(*t, "fruits.jpg");
    // A second connection to the same file, blind to whatever the first has not yet committed.
    morvane::sqlite_db reader = connect(path);
    auto objects = [&] { return count(reader.get(), "select count(*) from Objects"); };
    // The committing case must stay last: the earlier ones expect a file without objects, and so
    // does each check made before the commit.
    const struct {
        const char* what;
        const char* refusal;
        bool commit;
    } cases[] = {
        {"rolled back", nullptr, false},
        {"a keypoint refused", "CREATE TRIGGER t BEFORE INSERT ON Keypoints BEGIN SELECT RAISE(ABORT,'no'); END;",
         false},
        {"committed", nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.refusal)
            exec(db, c.refusal);
        // Opened before create_object, so that the object's own row belongs to the transaction as
        // well. add_frame then finds an update running and neither commits nor rolls back.
        ASSERT_TRUE(vdb->start_update());
        std::unique_ptr<visual_object> o(vdb->create_object("joined", 1));
        ASSERT_TRUE(o);
        testing::internal::CaptureStdout();
        EXPECT_EQ(o->add_frame(f), c.refusal ? -1 : 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.refusal ? "Error message: no\n" : "");
        // Nothing is in the file for another reader before the caller's commit.
        EXPECT_FALSE(sqlite3_get_autocommit(db));
        // Holds after a refusal as well as after a success: add_frame has left the transaction
        // open in both cases, and the reader still sees nothing.
        EXPECT_EQ(objects(), 0);
        if (c.refusal) {
            EXPECT_EQ(o->nb_points(), 0);
            EXPECT_EQ(o->img_id, -1);
        } else {
            EXPECT_GT(o->nb_points(), 30);
        }
        if (c.commit) {
            ASSERT_TRUE(vdb->finish_update());
            EXPECT_EQ(objects(), 1);
            EXPECT_EQ(rows_of(reader.get(), o->get_id()), std::to_string(o->nb_points()) + " 1");
        } else {
            // The refused case comes here too: the object is already back as it was, but the rows
            // written so far go away only with this rollback.
            ASSERT_TRUE(vdb->exec_sql(vdb_sql::rollback));
            EXPECT_EQ(objects(), 0);
            EXPECT_EQ(count(reader.get(), "select count(*) from Keypoints"), 0);
            EXPECT_EQ(count(reader.get(), "select count(*) from images"), 0);
        }
        // The trigger was made before the transaction began, so the rollback does not remove it
        // and it would refuse the next case's keypoints.
        if (c.refusal)
            exec(db, "drop trigger t");
    }
}

TEST(visual_object, a_failed_frame_changes_neither_file_nor_object)
{
    std::string path = temp_path("failed_frame.db");
    std::unique_ptr<visual_database> vdb = opened(path);
    sqlite3* db = vdb->get_sqlite3_db();
    // A short wait of 20 ms, so that the case with a locked file fails soon instead of waiting for
    // the reader.
    sqlite3_busy_timeout(db, 20);
    std::unique_ptr<kpt_tracker> t = view_tracker(true);
    pyr_frame* f = seen_twice(*t, "fruits.jpg");
    int with_cid = 0;
    for (pyr_keypoint* k : keypoints_of(f))
        with_cid += k->cid != 0;
    // The half-way cases need more than ten keypoints, or their triggers would never fire within
    // the frame.
    ASSERT_GT(with_cid, 30);
    // Keypoints of other views of it go in with the frame's, in its transaction.
    const std::vector<pyr_keypoint> more = {loose_keypoint(3, 10.5f, 20.25f, 1, 0.5f),
                                            loose_keypoint(3, 40, 50, 0, 0.25f), loose_keypoint(9, 70, 80, 2, 0.75f)};
    // Lets in the frame's keypoints and the first extra one, then refuses the second: with 40 in
    // the frame, 41 rows are present when the 42nd insert fails. The string has a name because the
    // table below keeps a pointer into it.
    const std::string fail_after_the_frame = "CREATE TRIGGER t BEFORE INSERT ON Keypoints WHEN (select count(*) from "
                                             "Keypoints) >= " + std::to_string(with_cid + 1) +
                                             " BEGIN SELECT RAISE(ABORT,'no keypoint'); END;";
    visual_object* o = vdb->create_object("fruits", 1);
    ASSERT_TRUE(o);
    vdb->add_to_index(o);

    morvane::sqlite_db reader = connect(path);
    // Each case fails at a later or different point: the image, the eleventh keypoint, an abort
    // that ends the transaction by itself, the extra keypoints and the commit. The message tells
    // that the intended step failed and not an earlier one.
    struct {
        const char* what;
        const char* setup;
        const char* teardown;
        const char* message;
    } cases[] = {
        {"image insert fails", "CREATE TRIGGER t BEFORE INSERT ON images BEGIN SELECT RAISE(ABORT,'no image'); END;",
         "drop trigger t", "Error message: no image\n"},
        {"a keypoint insert fails half-way",
         "CREATE TRIGGER t BEFORE INSERT ON Keypoints WHEN (select count(*) from Keypoints) >= 10 BEGIN SELECT "
         "RAISE(ABORT,'no keypoint'); END;",
         "drop trigger t", "Error message: no keypoint\n"},
        {"SQLite rolls back by itself",
         "CREATE TRIGGER t BEFORE INSERT ON Keypoints WHEN (select count(*) from Keypoints) >= 10 BEGIN SELECT "
         "RAISE(ROLLBACK,'rolled back'); END;",
         "drop trigger t", "Error message: rolled back\n"},
        {"a keypoint of another view fails", fail_after_the_frame.c_str(), "drop trigger t",
         "Error message: no keypoint\n"},
        {"the commit fails", 0, 0, "Error message: database is locked\n"},
    };
    for (const auto& c : cases) {
        morvane::sqlite_stmt read;
        if (c.setup) {
            exec(db, c.setup);
        } else {
            // A plain begin takes no lock. The first step of the select does, and the reader holds
            // that shared lock while the transaction is open, which keeps the writer from
            // committing.
            exec(reader.get(), "begin");
            read = morvane::prepare(reader.get(), "select count(*) from images");
            ASSERT_EQ(sqlite3_step(read.get()), SQLITE_ROW);
        }
        // Taken before each attempt, since a failed one must not leave its image in the cache.
        const size_t cached = vdb->image_cache.size();
        testing::internal::CaptureStdout();
        EXPECT_EQ(o->add_frame(f, more), -1) << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message) << c.what;
        // Autocommit is on again only when no transaction is left open. This also covers the case
        // where SQLite had already ended it before add_frame came to roll back.
        EXPECT_TRUE(sqlite3_get_autocommit(db)) << c.what;
        EXPECT_EQ(rows_of(db, o->get_id()), "0 0") << c.what;
        EXPECT_EQ(o->nb_points(), 0) << c.what;
        // Ids whose count falls back to zero must leave the histogram altogether, not stay with a
        // count of 0.
        EXPECT_TRUE(o->histo.empty()) << c.what;
        EXPECT_EQ(o->img_id, -1) << c.what;
        EXPECT_TRUE(vdb->index.empty()) << c.what;
        EXPECT_EQ(vdb->image_cache.size(), cached) << c.what;
        if (c.teardown) {
            exec(db, c.teardown);
        } else {
            // The statement goes before the commit, because a read still pending would hold its
            // lock beyond it.
            read.reset();
            exec(reader.get(), "commit");
        }
    }
    // The same frame and the same object succeed after five failures, so nothing left behind gets
    // in the way.
    ASSERT_EQ(o->add_frame(f, more), 0);
    EXPECT_EQ(o->nb_points(), with_cid + 3);
    EXPECT_EQ(rows_of(db, o->get_id()), std::to_string(with_cid + 3) + " 1");
    // Stored as given, under the object's image.
    for (const pyr_keypoint& k : more) {
        // The positions are compared as decimal text, which works because values such as 10.5 and
        // 20.25 are exact both in a float and in six decimals.
        EXPECT_EQ(count(db, "select count(*) from Keypoints where cid=" + std::to_string(k.cid) + " and u=" +
                                std::to_string(k.u) + " and v=" + std::to_string(k.v) +
                                " and img_id=" + std::to_string(o->img_id)),
                  1);
    }
}

TEST(visual_object, find_gives_the_keypoints_of_one_cluster_id)
{
    // A null database will do: add and find touch only the keypoints and the histogram.
    visual_object o(0, 1, "o", 0);
    const uint32_t cids[] = {9, 3, 5, 3};
    // u holds the index, so positions later reveal the insertion order. The counts returned are 1,
    // 1, 1 and then 2, when the second 3 arrives.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(o.add(db_keypoint(loose_keypoint(cids[i], float(i), 0, 0, 0), 7)), i == 3 ? 2 : 1);
    EXPECT_EQ(o.nb_points(), 4);
    EXPECT_EQ(o.get_total(), 4u);
    visual_object::keypoint_iterator b, e;
    o.find(3, b, e);
    ASSERT_EQ(std::distance(b, e), 2);
    EXPECT_EQ(b->u, 1.0f);  // insertion order among equals
    EXPECT_EQ(std::next(b)->u, 3.0f);
    EXPECT_EQ(b->img_id, 7);
    o.find(9, b, e);
    ASSERT_EQ(std::distance(b, e), 1);
    EXPECT_EQ(b->u, 0.0f);
    o.find(4, b, e);  // absent between stored ids
    EXPECT_EQ(b, e);
    // The range is empty, yet it does not sit at the end of the set but on 5, the next id above 4.
    EXPECT_EQ(b->cid, 5u);
    o.find(10, b, e);  // beyond every stored id
    EXPECT_EQ(b, o.keypoints.end());
    EXPECT_EQ(e, o.keypoints.end());
}

TEST(visual_object, annotations_are_listed_only_when_stored)
{
    std::string path = temp_path("annotations.db");
    {
        std::unique_ptr<visual_database> vdb = opened(path);
        visual_object* o = vdb->create_object("o", 0);
        ASSERT_TRUE(o);
        vdb->add_to_index(o);
        // A keypoint, so that the object loads again.
        pyr_keypoint k = loose_keypoint(5, 1, 2, 0, 1);
        // Written outside add_frame and under image id -1: a keypoint can be stored for an object
        // that has no image.
        ASSERT_TRUE(o->add_keypoint(&k, -1));
        // The quote and the SQL after it must come back as plain text, which shows that the value
        // is not pasted into the statement.
        EXPECT_TRUE(o->add_annotation(1.5f, 2.5f, 0, "x'); drop table annotations;--"));
        exec(vdb->get_sqlite3_db(),
             "CREATE TRIGGER t BEFORE INSERT ON annotations BEGIN SELECT RAISE(ABORT,'refused'); END;");
        testing::internal::CaptureStdout();
        EXPECT_FALSE(o->add_annotation(3, 4, 0, "lost"));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error message: refused\n");
        exec(vdb->get_sqlite3_db(), "drop trigger t");
        EXPECT_TRUE(o->add_annotation(5, 6, 2, ""));
        ASSERT_EQ(o->annotations.size(), 2u);
        // Row ids keep growing although an insert was refused between the two.
        EXPECT_LT(o->annotations[0].id, o->annotations[1].id);
    }
    std::unique_ptr<visual_database> vdb = opened(path);
    // The annotations are loaded along with the object when the file is opened; no further call is
    // needed.
    visual_object* o = static_cast<visual_object*>(*vdb->clusters.begin());
    std::vector<std::string> got;
    for (visual_object::annotation_iterator a = o->annotation_begin(); a != o->annotation_end(); ++a)
        got.push_back(std::to_string(a->x) + " " + std::to_string(a->y) + " " + std::to_string(a->type) + " " +
                      a->descr);
    // std::to_string prints six decimals, hence 1.500000. The refused text is missing, and the
    // empty one is kept as a row of its own.
    EXPECT_EQ(got, (std::vector<std::string>{"1.500000 2.500000 0 x'); drop table annotations;--",
                                             "5.000000 6.000000 2 "}));
}

namespace {

// Pairs whose model points map to their frame points by h, every fifth
// one an outlier; the db keypoints live in store.
struct pair_set {
    std::vector<db_keypoint> model;
    std::vector<pyr_keypoint> frame;
    std::vector<visual_object::correspondence> pairs;
    std::vector<bool> inlier;

    pair_set(int n, const cv::Matx33d& h)
    {
        // A fixed seed gives the same points in each run, so the exact counts expected below are
        // repeatable.
        std::mt19937 g(5);
        std::uniform_real_distribution<float> pos(0, 300);
        model.reserve(n);
        frame.reserve(n);
        for (int i = 0; i < n; ++i) {
            cv::Vec3d m(pos(g), pos(g), 1);
            // The product is homogeneous; the division by p[2] below turns it into a frame
            // position.
            cv::Vec3d p = h * m;
            // Indices 4, 9, 14 and so on are outliers: 8 of 40, which leaves 32 inliers.
            bool in = i % 5 != 4;
            model.emplace_back(loose_keypoint(1, float(m[0]), float(m[1]), 0, 0), 1);
            frame.push_back(in ? loose_keypoint(1, float(p[0] / p[2]), float(p[1] / p[2]), 0, 0)
                               : loose_keypoint(1, pos(g), pos(g), 0, 0));
            inlier.push_back(in);
        }
        // Pointers are taken only now that both vectors are complete and will not move their
        // elements.
        for (int i = 0; i < n; ++i)
            pairs.emplace_back(&model[i], &frame[i], 1.0f);
    }
};

const cv::Matx33d model_to_frame(0.9, 0.1, 12, -0.05, 1.1, -7, 0.0002, 0.0001, 1);

}

TEST(visual_object, verify_keeps_the_inliers_of_the_homography)
{
    testing::internal::CaptureStdout();
    // Flags 3 sets both checks, and the result must match flag 1 because the homography takes
    // precedence.
    for (int flags : {1, 3}) {
        visual_object o(0, 1, "o", flags);
        pair_set s(40, model_to_frame);
        std::vector<visual_object::correspondence> pairs = s.pairs;
        EXPECT_FLOAT_EQ(o.verify(0, pairs), 32.0f / 40.0f) << flags;
        std::vector<db_keypoint*> want;
        for (int i = 0; i < 40; ++i)
            if (s.inlier[i])
                want.push_back(&s.model[i]);
        std::vector<db_keypoint*> got;
        for (const auto& p : pairs)
            got.push_back(p.obj_kpt);
        // Compared in order: verify drops pairs but does not rearrange those that stay.
        EXPECT_EQ(got, want) << flags;
        ASSERT_EQ(o.verify_mat.type(), CV_64FC1);
        // A homography is defined only up to scale, so it is divided by its last entry, which is 1
        // in model_to_frame.
        cv::Mat h = o.verify_mat / o.verify_mat.at<double>(2, 2);
        EXPECT_LT(cv::norm(h, cv::Mat(model_to_frame), cv::NORM_INF), 1e-3) << flags << "\n" << h;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Filtered: 32, initial: 40\nFiltered: 32, initial: 40\n");

    // Too few pairs, or no check: 0, pairs untouched, no matrix.
    for (auto c : {std::make_pair(1, 15), std::make_pair(0, 40)}) {
        // 15 is the largest number of pairs still turned away; 40 would be enough, but flags 0
        // asks for no check.
        visual_object o(0, 1, "o", c.first);
        pair_set s(c.second, model_to_frame);
        std::vector<visual_object::correspondence> pairs = s.pairs;
        EXPECT_EQ(o.verify(0, pairs), 0.0f);
        EXPECT_EQ(pairs.size(), size_t(c.second));
        // Verify returned before it reached the line that creates the matrix.
        EXPECT_TRUE(o.verify_mat.empty());
    }
    // Sixteen pairs are enough to try; all on one point give no model and no pairs.
    visual_object o(0, 1, "o", 1);
    // This matrix sends every point to (5, 5). The stored points are then moved to (3, 3) through
    // s.model, and the pairs see it because they point into that vector.
    pair_set s(16, cv::Matx33d(0, 0, 5, 0, 0, 5, 0, 0, 1));
    for (auto& m : s.model)
        m.u = m.v = 3;
    std::vector<visual_object::correspondence> pairs = s.pairs;
    EXPECT_EQ(o.verify(0, pairs), 0.0f);
    EXPECT_TRUE(pairs.empty());
}

TEST(visual_object, verify_counts_each_keypoint_once_and_rejects_a_collapse)
{
    testing::internal::CaptureStdout();
    // Every inlier's frame keypoint also pairs with a second stored keypoint
    // at the same place, as two cluster ids of one point give: it counts once.
    {
        visual_object o(0, 1, "o", 1);
        pair_set s(40, model_to_frame);
        // The copies have the same positions and cluster id but other addresses, so they count as
        // different stored keypoints.
        std::vector<db_keypoint> twins(s.model);
        std::vector<visual_object::correspondence> pairs = s.pairs;
        for (int i = 0; i < 40; ++i)
            if (s.inlier[i])
                pairs.emplace_back(&twins[i], &s.frame[i], 1.0f);
        ASSERT_EQ(pairs.size(), 72u);
        // 40 pairs plus 32 twins make 72. One pair per frame keypoint stays, and the ratio is
        // still taken over all 72, about 0.44.
        EXPECT_FLOAT_EQ(o.verify(0, pairs), 32.0f / 72.0f);
        std::set<const pyr_keypoint*> frame_kpts;
        for (const auto& p : pairs)
            frame_kpts.insert(p.frame_kpt);
        // As many distinct frame keypoints as pairs kept, so none is used twice.
        EXPECT_EQ(frame_kpts.size(), 32u);
    }
    // Stored keypoints spread over the object all pair with frame keypoints
    // within a pixel of one place: a model that folds the object onto them
    // agrees with every pair, and is no find.
    {
        visual_object o(0, 1, "o", 1);
        pair_set s(40, model_to_frame);
        for (int i = 0; i < 40; ++i) {
            // The frame points differ by at most 0.12 across and 0.08 down, far within the 5 pixel
            // RANSAC threshold, so only the plausibility checks on the homography can reject this.
            s.frame[i].u = 100 + 0.02f * float(i % 7);
            s.frame[i].v = 120 + 0.02f * float(i % 5);
        }
        std::vector<visual_object::correspondence> pairs = s.pairs;
        EXPECT_EQ(o.verify(0, pairs), 0.0f);
        EXPECT_TRUE(pairs.empty());
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Filtered: 32, initial: 72\nFiltered: 0, initial: 40\n");
}

TEST(visual_object, verify_with_a_fundamental_matrix)
{
    // Points of a box seen by two cameras: no homography, an epipolar geometry.
    std::mt19937 g(3);
    std::uniform_real_distribution<double> coord(-1, 1);
    const double f = 300;
    std::vector<db_keypoint> model;
    std::vector<pyr_keypoint> frame;
    model.reserve(60);
    frame.reserve(60);
    for (int i = 0; i < 60; ++i) {
        // Depths run from 3 to 5. Points on one plane would fit a homography, and this spread
        // prevents that.
        cv::Vec3d x(coord(g), coord(g), 4 + coord(g));
        cv::Vec3d y(x[0] * 0.98 - x[2] * 0.2 + 0.5, x[1], x[0] * 0.2 + x[2] * 0.98 + 0.1);  // turned and moved
        // Projects a point by dividing by its depth, scaling by f and shifting to the image centre
        // at (160, 120).
        model.emplace_back(loose_keypoint(1, float(160 + f * x[0] / x[2]), float(120 + f * x[1] / x[2]), 0, 0), 1);
        // Every sixth pair is an outlier at a random place: 10 of 60, which leaves 50 true ones.
        if (i % 6 == 5)
            frame.push_back(loose_keypoint(1, float(300 * (coord(g) + 1)), float(200 * (coord(g) + 1)), 0, 0));
        else
            frame.push_back(loose_keypoint(1, float(160 + f * y[0] / y[2]), float(120 + f * y[1] / y[2]), 0, 0));
    }
    std::vector<visual_object::correspondence> pairs;
    for (int i = 0; i < 60; ++i)
        pairs.emplace_back(&model[i], &frame[i], 1.0f);
    visual_object o(0, 1, "o", 2);
    testing::internal::CaptureStdout();
    float r = o.verify(0, pairs);
    testing::internal::GetCapturedStdout();
    // At least 50 and not exactly: a random point may happen to lie near its epipolar line and be
    // kept. The ratio is therefore checked against the actual count.
    EXPECT_GE(pairs.size(), 50u);
    EXPECT_FLOAT_EQ(r, float(pairs.size()) / 60.0f);
    // Every kept pair lies near its epipolar line.
    cv::Matx33d F(o.verify_mat);
    for (const auto& p : pairs) {
        cv::Vec3d m(p.obj_kpt->u, p.obj_kpt->v, 1), q(p.frame_kpt->u, p.frame_kpt->v, 1);
        // F takes a model point to a line in the frame. The product with q, divided by the length
        // of the line's normal, is the distance in pixels, checked against the same 5 that RANSAC
        // uses.
        cv::Vec3d line = F * m;
        EXPECT_LT(std::abs(q.dot(line)) / std::hypot(line[0], line[1]), 5.0);
    }
}

namespace {

const char* const view_names[] = {"box.png", "graf1.png", "fruits.jpg", "building.jpg"};

// A database in memory with one object per view; with id clusters each
// object is the view's second frame, whose keypoints have cluster ids.
struct view_objects {
    visual_database vdb;
    std::vector<visual_object*> objects;

    explicit view_objects(bool with_clusters) : vdb(db_rules)
    {
        // A constructor cannot use ASSERT, so a failure to open is reported and construction goes
        // on.
        EXPECT_TRUE(vdb.open(":memory:"));
        for (const char* name : view_names) {
            // The tracker and its frames are gone at the end of each pass, so the objects have to
            // live on what they copied.
            std::unique_ptr<kpt_tracker> t = view_tracker(with_clusters);
            pyr_frame* f = with_clusters ? seen_twice(*t, name) : t->process_frame(view_of(name));
            objects.push_back(object_of_frame(vdb, name, 1, f));
            EXPECT_GT(objects.back()->nb_points(), 30) << name;
        }
    }
};

id_cluster::histogram histogram_of(const id_cluster& c)
{
    return c.histo;
}

}

TEST(visual_database_queries, a_frame_ranks_the_object_it_shows_first)
{
    for (bool with_clusters : {false, true}) {
        view_objects db(with_clusters);
        for (size_t i = 0; i < db.objects.size(); ++i) {
            const char* name = view_names[i];
            // The same scene a little further on.
            std::unique_ptr<kpt_tracker> t = view_tracker(with_clusters);
            // With clusters the frame used lies at (3, 1), since seen_twice adds one more pixel;
            // without them it lies at (2, 1).
            pyr_frame* f = with_clusters ? seen_twice(*t, name, 2, 1) : t->process_frame(view_of(name, 2, 1));

            std::unique_ptr<incremental_query> q(db.vdb.create_incremental_query());
            init_query_with_frame(*q, f);
            // The expected histogram, counted by hand: one per keypoint under its cluster id or
            // word, with id 0 left out.
            id_cluster::histogram words;
            for (pyr_keypoint* k : keypoints_of(f))
                if (uint32_t w = with_clusters ? k->cid : k->id)
                    ++words[w];
            EXPECT_EQ(histogram_of(q->words), words) << name;
            q->sort_results(3);
            ASSERT_FALSE(q->results.empty()) << name;
            EXPECT_EQ(q->results.begin()->cluster, db.objects[i]) << name << " clusters " << with_clusters;

            // From the tracks: every cluster their queries rank, or the words.
            std::unique_ptr<incremental_query> u(db.vdb.create_incremental_query());
            update_query_with_frame(*u, t.get());
            id_cluster::histogram ranked;
            // Here a keypoint with a track counts once for each cluster its query ranks, so one
            // keypoint may add several words, unlike the count above.
            for (pyr_keypoint* k : keypoints_of(f)) {
                if (!with_clusters) {
                    if (k->id)
                        ++ranked[k->id];
                } else if (k->track && k->cid) {
                    for (const auto& r : static_cast<pyr_track*>(k->track)->query.results)
                        ++ranked[r.cluster->id];
                }
            }
            EXPECT_EQ(histogram_of(u->words), ranked) << name;
            u->sort_results(3);
            ASSERT_FALSE(u->results.empty()) << name;
            EXPECT_EQ(u->results.begin()->cluster, db.objects[i]) << name << " clusters " << with_clusters;

            if (with_clusters) {
                float score = 0;
                EXPECT_EQ(query_frame(db.vdb, f, &score), db.objects[i]) << name;
                EXPECT_GT(score, 0);
            }
        }
    }
}

TEST(visual_database_queries, an_updated_query_follows_the_database)
{
    view_objects db(true);
    std::unique_ptr<kpt_tracker> t = view_tracker(true);
    pyr_frame* f = seen_twice(*t, "fruits.jpg", 2, 1);
    std::unique_ptr<incremental_query> q(db.vdb.create_incremental_query());
    init_query_with_frame(*q, f);
    q->sort_results(4);
    // Makes sure that the object ranks first before it is removed; otherwise its removal would
    // prove little.
    ASSERT_EQ(q->results.begin()->cluster, db.objects[2]);

    // The object leaves the database: the next update rebuilds the scores.
    ASSERT_TRUE(db.vdb.remove_object(db.objects[2]));
    // Removal leaves the object to the caller, who deletes it. The pointer in db.objects stays
    // behind and must not be used again.
    delete db.objects[2];
    t->process_frame(view_of("fruits.jpg", 4, 1));
    update_query_with_frame(*q, t.get());
    std::unique_ptr<incremental_query> fresh(db.vdb.create_incremental_query());
    // Scores the same words from scratch, as a reference for the query that was updated step by
    // step.
    fresh->set(&q->words);
    q->sort_results(4);
    fresh->sort_results(4);
    ASSERT_FALSE(q->results.empty());
    std::vector<std::pair<id_cluster*, float>> a, b;
    for (const auto& r : q->results)
        a.emplace_back(r.cluster, r.score);
    for (const auto& r : fresh->results)
        b.emplace_back(r.cluster, r.score);
    // Clusters, order and scores must match exactly, with no rounding tolerance for the
    // incremental path.
    EXPECT_EQ(a, b);
}

TEST(visual_object, correspondences_by_visual_word)
{
    view_objects db(false);
    visual_object* box = db.objects[0];
    // First the view the box was learned from, then a different one.
    for (int other = 0; other < 2; ++other) {
        std::unique_ptr<kpt_tracker> t = view_tracker(false);
        pyr_frame* f = t->process_frame(view_of(view_names[other]));
        std::vector<visual_object::correspondence> out;
        float r = box->get_correspondences_std(f, out);

        size_t want_pairs = 0;
        std::set<uint32_t> matched;
        for (pyr_keypoint* k : keypoints_of(f)) {
            // Counts matches by plain search through the stored keypoints, independent of find. A
            // frame keypoint with id 0 matches nothing, since id 0 is never stored.
            size_t n = 0;
            for (const db_keypoint& s : box->keypoints)
                n += s.cid == k->id;
            want_pairs += n;
            if (n)
                matched.insert(k->id);
        }
        EXPECT_EQ(out.size(), want_pairs);
        for (const auto& c : out) {
            EXPECT_EQ(c.obj_kpt->cid, c.frame_kpt->id);
            EXPECT_EQ(c.score, 1.0f);
        }
        double matched_idf = 0, object_idf = 0;
        // Each matched word adds its idf once, even if many frame keypoints carry it.
        for (uint32_t w : matched)
            matched_idf += db.vdb.idf(w);
        for (const auto& wc : box->histo)
            object_idf += db.vdb.idf(wc.first);
        EXPECT_NEAR(r, matched_idf / object_idf, 1e-6) << view_names[other];
        if (other == 0)
            EXPECT_NEAR(r, 1.0, 1e-6);  // the very view: every word of the object
        else
            EXPECT_LT(r, 0.9);
    }

    // With a homography check the pairs that agree with the view's motion stay.
    std::unique_ptr<kpt_tracker> t = view_tracker(false);
    pyr_frame* f = t->process_frame(view_of("box.png", 2, 1));
    std::vector<visual_object::correspondence> out;
    testing::internal::CaptureStdout();
    float r = box->get_correspondences(f, out);
    std::string printed = testing::internal::GetCapturedStdout();
    // The printed line must report as many kept pairs as are in out; the number after this prefix
    // is the count before the check.
    std::string head = "Filtered: " + std::to_string(out.size()) + ", initial: ";
    ASSERT_EQ(printed.rfind(head, 0), 0u) << printed;
    // std::stof reads that count and stops at the line break.
    EXPECT_FLOAT_EQ(r, float(out.size()) / std::stof(printed.substr(head.size())));
    EXPECT_GT(out.size(), 60u);
    EXPECT_GT(r, 0.15f) << printed;
    // The kept pairs fit a homography estimated within 5 px, not the true shift
    // itself: nearly all lie close to the shift, none far from it.
    size_t close = 0;
    for (const auto& c : out) {
        // Moving the view by (2, 1) moves its content the other way: a keypoint stored at u 50 is
        // expected at 48.
        float du = c.frame_kpt->u - (c.obj_kpt->u - 2);
        float dv = c.frame_kpt->v - (c.obj_kpt->v - 1);
        EXPECT_LT(std::hypot(du, dv), 12.0f);
        close += std::hypot(du, dv) < 5.5f;
    }
    // In whole numbers: of 65 pairs kept, at least 58 must be close.
    EXPECT_GE(close, out.size() * 9 / 10);
}

TEST(visual_object, correspondences_by_cluster_id_follow_the_tracks)
{
    view_objects db(true);
    visual_object* fruits = db.objects[2];
    std::unique_ptr<kpt_tracker> t = view_tracker(true);
    pyr_frame* f = seen_twice(*t, "fruits.jpg", 2, 1);
    std::vector<visual_object::correspondence> out;
    float r = fruits->get_correspondences_std(f, out);
    ASSERT_GT(out.size(), 30u);
    EXPECT_GT(r, 0.5f) << out.size();
    EXPECT_LE(r, 1.0f);
    for (const auto& c : out) {
        pyr_keypoint* k = c.frame_kpt;
        // In this mode pairs come only from keypoints that have both a track and a cluster id.
        ASSERT_TRUE(k->track && k->cid);
        // The track's ranking was replaced by the clusters within 0.7 of its best.
        incremental_query& q = static_cast<pyr_track*>(k->track)->query;
        bool ranked = false;
        for (const auto& rc : q.results) {
            // The pair may come from any cluster left in the ranking, not just from the best one.
            ranked |= rc.cluster->id == c.obj_kpt->cid;
            EXPECT_GT(rc.score, 0.7f * q.results.begin()->score);
        }
        EXPECT_TRUE(ranked);
        EXPECT_EQ(c.score, 1.0f);
    }
    // A frame of another view shares fewer of the object's cluster ids.
    std::unique_ptr<kpt_tracker> o = view_tracker(true);
    std::vector<visual_object::correspondence> other;
    // The frame of the other view goes through its own tracker, so its tracks and rankings are not
    // mixed with those of the first.
    EXPECT_LT(fruits->get_correspondences_std(seen_twice(*o, "graf1.png"), other), r);
}
