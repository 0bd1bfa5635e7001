/*
 * Runs the object database against SQLite files on disk and checks both sides of it: the rows,
 * read back with plain SQL, and the clusters, index, caches and objects held in memory. Many tests
 * write inside a block, let the unique_ptr close the file at its end and open the same path again,
 * so that what they then check was read from the file. Failures are provoked with raw SQL,
 * triggers, read-only handles and a second connection. Printed messages are checked too; gtest
 * allows one open capture per stream, so each capture must be fetched before the next begins.
 */
#include "morvane/visual_database.h"

#include "morvane/le_io.h"
#include "morvane/testing/temp_files.h"
#include "morvane/testing/visual_db.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace morvane_test;

namespace {

cv::Mat random_image(int rows, int cols, int type, unsigned seed)
{
    // The output of std::mt19937 is fixed by the C++ standard, so a seed gives the same pixels on
    // every platform.
    cv::Mat m(rows, cols, type);
    std::mt19937 g(seed);
    // Counted in bytes, not pixels, so one loop serves any number of 8-bit channels: 11 columns of
    // CV_8UC3 are 11 * 3 = 33 bytes a row.
    for (int y = 0; y < rows; ++y)
        for (size_t x = 0; x < cols * m.elemSize(); ++x)
            m.ptr(y)[x] = (unsigned char)g();
    return m;
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b)
{
    // The order matters: cv::norm throws when sizes or types differ, so both are compared first. A
    // NORM_INF of 0 means that the largest difference between two values is 0.
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Creates the object and enters it in the clusters and the inverted index. While it is indexed the
// tests leave its deletion to the database; after remove_object they delete it themselves. EXPECT
// is used because the ASSERT macros return void and cannot stand in a function with a result.
visual_object* indexed_object(visual_database& vdb, const char* comment, int flags)
{
    visual_object* o = vdb.create_object(comment, flags);
    EXPECT_TRUE(o);
    if (o)
        vdb.add_to_index(o);
    return o;
}

// An object with an image, three keypoints (two sharing a cluster id) and an annotation.
visual_object* stocked_object(visual_database& vdb, const char* comment, uint32_t cid_base)
{
    visual_object* o = indexed_object(vdb, comment, 1);
    int64_t image = vdb.add_image(random_image(9, 13, CV_8UC1, cid_base));
    EXPECT_GE(image, 0);
    EXPECT_TRUE(vdb.start_update());
    for (int i = 0; i < 3; ++i) {
        // With cid_base 7 the keypoints get cluster ids 7, 7, 8, u of 1.5, 2.5, 3.5, v of 0, 2.25,
        // 4.5 and scales 0, 1, 2. The round-trip test rebuilds them with the same formulas, so
        // both places must change together.
        pyr_keypoint k = loose_keypoint(cid_base + (i == 2), 1.5f + i, 2.25f * i, i, float(cid_base + i));
        EXPECT_TRUE(o->add_keypoint(&k, image));
    }
    EXPECT_TRUE(vdb.finish_update());
    // Set by hand, as adding keypoints is not relied on to do it. The removal test needs it: the
    // images row that goes with the object is the one named here.
    o->img_id = image;
    EXPECT_TRUE(o->add_annotation(3.5f, 4.5f, 0, "door"));
    return o;
}

}

TEST(visual_database, new_file_gets_the_object_tables)
{
    // An edit that changes the length of the schema text fails here until the number is changed
    // with it.
    EXPECT_EQ(std::strlen(vdb_sql::schema), 537u);
    std::string path = temp_path("new.db");
    // The first pass creates the file, the second opens it with its tables in place. Both must be
    // silent and end in the same state.
    for (int pass = 0; pass < 2; ++pass) {
        testing::internal::CaptureStderr();
        std::unique_ptr<visual_database> vdb = opened(path);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(vdb->get_version(), 1);
        EXPECT_TRUE(vdb->clusters.empty());
        sqlite3* db = vdb->get_sqlite3_db();
        for (const char* name : {"images", "Objects", "Keypoints"})
            EXPECT_EQ(count(db, std::string("select count(*) from sqlite_master where type='table' and name='") +
                                    name + "'"),
                      1)
                << name;
        EXPECT_EQ(count(db, "select count(*) from sqlite_master where type='index' and name='keypoints_obj_idx'"), 1);
        // The annotations table is not part of a new file; the removal test finds it there once
        // add_annotation has run.
        EXPECT_EQ(count(db, "select count(*) from sqlite_master where name='annotations'"), 0);
        // A reader in another process must not make a commit fail at once.
        EXPECT_EQ(count(db, "pragma busy_timeout"), visual_database::busy_timeout_ms);
    }
}

TEST(visual_database, files_that_cannot_be_opened)
{
    std::string junk = temp_path("junk.db");
    {
        std::ofstream f(junk);
        f << std::string(4096, 'x');
    }
    // The two cases fail at different stages. The missing folder stops the open itself. The junk
    // file opens, since SQLite does not read a file until a statement needs it, and fails when the
    // tables are created. Either way no handle may be left behind.
    struct {
        std::string path;
        std::string message;
    } cases[] = {
        {"/nonexistent-folder/visual.db", "Can't open database: unable to open database file\n"},
        {junk, "Error while creating tables: file is not a database\n"},
    };
    for (const auto& c : cases) {
        visual_database vdb(db_rules);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(vdb.open(c.path.c_str()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(vdb.get_sqlite3_db(), nullptr);

        // Every write through the unconnected database fails cleanly.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_EQ(vdb.create_object("x", 1), nullptr);
        EXPECT_FALSE(vdb.start_update());
        EXPECT_FALSE(vdb.finish_update());
        EXPECT_EQ(vdb.add_image(cv::Mat(3, 3, CV_8UC1, cv::Scalar(7))), -1);
        EXPECT_EQ(vdb.get_image(1), nullptr);
        // Built directly, since create_object gives nothing without a connection. This way the
        // object's own writes reach the unconnected database as well.
        visual_object o(&vdb, 1, "x", 1);
        pyr_keypoint k = loose_keypoint(5, 1, 1, 0, 0);
        EXPECT_EQ(o.add_keypoint(&k, 1), nullptr);
        // A write that fails must not change the object in memory either: no keypoint, no
        // annotation, and the id stays 1, where a successful removal would set it to -1.
        EXPECT_EQ(o.nb_points(), 0);
        EXPECT_FALSE(o.add_annotation(1, 2, 0, "a"));
        EXPECT_TRUE(o.annotations.empty());
        EXPECT_FALSE(vdb.remove_object(&o));
        EXPECT_EQ(o.get_id(), 1);
        testing::internal::GetCapturedStdout();
        // Searched for rather than compared whole, as several of the calls above may print it.
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Error: no database is open\n"), std::string::npos);
    }
    visual_database vdb(db_rules);
    EXPECT_FALSE(vdb.connect_to_db(nullptr));
}

// What a writer asks before it writes: whether the file can be, and its name.
TEST(visual_database, a_file_opened_read_only_says_so)
{
    const std::string path = temp_path("read_only.db");
    {
        // The file must get its tables from a writable connection first, since a read-only handle
        // can create neither the file nor the tables.
        std::unique_ptr<visual_database> vdb = opened(path);
        EXPECT_FALSE(vdb->read_only());
        EXPECT_NE(std::string(vdb->file_name()).find("read_only.db"), std::string::npos);
    }
    sqlite3* raw = 0;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, 0), SQLITE_OK);
    visual_database vdb(db_rules);
    ASSERT_TRUE(vdb.connect_to_db(raw));
    EXPECT_TRUE(vdb.read_only());
    // Without a connection the answer is the cautious one, read-only, and the name is a fixed text
    // that can go into a message.
    visual_database none(db_rules);
    EXPECT_TRUE(none.read_only());
    EXPECT_STREQ(none.file_name(), "object database");
}

// Whether a row can be written is tried, not read from the open flags: the
// probe leaves no transaction open and nothing changed.
TEST(visual_database, writable_tries_a_write_and_takes_it_back)
{
    const std::string path = temp_path("writable.db");
    {
        std::unique_ptr<visual_database> vdb = opened(path);
        EXPECT_TRUE(vdb->writable());
        // Asked twice because a probe that left its transaction open would make the next one fail:
        // SQLite does not nest BEGIN. The start_update below would fail for the same reason.
        EXPECT_TRUE(vdb->writable());
        EXPECT_FALSE(vdb->in_update());
        EXPECT_TRUE(vdb->start_update());
        EXPECT_TRUE(vdb->finish_update());
    }
    sqlite3* raw = 0;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, 0), SQLITE_OK);
    visual_database ro(db_rules);
    ASSERT_TRUE(ro.connect_to_db(raw));
    // Connecting succeeds on a read-only handle; it is the attempted write that tells the
    // difference.
    EXPECT_FALSE(ro.writable());
    visual_database none(db_rules);
    EXPECT_FALSE(none.writable());
}

TEST(visual_database, objects_load_with_their_comments_and_flags)
{
    std::string path = temp_path("comments.db");
    // Text that would end the statement if pasted into SQL, a null pointer, an empty string, and
    // UTF-8 with both kinds of quotes. The index of each is also its flags value, 0 to 3.
    const char* comments[] = {"x'); drop table Objects;--", nullptr, "", "caf\xc3\xa9 \"quoted\" 'single'"};
    std::vector<int64_t> ids;
    {
        std::unique_ptr<visual_database> vdb = opened(path);
        for (int i = 0; i < 4; ++i) {
            visual_object* o = indexed_object(*vdb, comments[i], i);
            ASSERT_TRUE(o);
            // A null comment and an empty one cannot be told apart afterwards: both read as an
            // empty string.
            EXPECT_EQ(o->get_comment(), comments[i] ? comments[i] : "");
            ids.push_back(o->get_id());
        }
        EXPECT_EQ(vdb->get_version(), 1 + 4 * 2);  // each create and each add_to_index
        // Objects are loaded in row order whatever their ids: drop the first.
        exec(vdb->get_sqlite3_db(), "delete from Objects where obj_id=" + std::to_string(ids[0]) +
                                         "; insert into Objects (obj_id, comment, flags) values (100, 'late', 2)");
        // One keypoint each, in no stored image, so that every object loads.
        for (int64_t id : {ids[1], ids[2], ids[3], int64_t(100)})
            exec(vdb->get_sqlite3_db(), "insert into Keypoints (obj_id, cid, img_id, u, v, scale, orient, patch) "
                                        "values (" + std::to_string(id) + ", 3, -1, 1, 2, 0, 0, zeroblob(1024))");
    }
    std::unique_ptr<visual_database> vdb = opened(path);
    EXPECT_EQ(count(vdb->get_sqlite3_db(), "select count(*) from Objects"), 4);
    ASSERT_EQ(vdb->clusters.size(), 4u);
    std::vector<std::string> got;
    unsigned n = 0;
    for (id_cluster* c : vdb->clusters) {
        visual_object* o = static_cast<visual_object*>(c);
        // Two numbers are in play: id counts the loaded objects from 1, while get_id() is the
        // row's obj_id. The last object here has id 4 and obj_id 100.
        EXPECT_EQ(o->id, ++n);
        EXPECT_EQ(o->img_id, -1);  // its keypoint lies in no image
        EXPECT_EQ(o->get_total(), 1u);
        got.push_back(o->get_comment() + "/" + std::to_string(o->get_flags()) + "/" + std::to_string(o->get_id()));
    }
    // Written as comment/flags/obj_id. The first object, with flags 0, is deleted, so the list
    // starts with the null comment as an empty text and flags 1.
    std::vector<std::string> want = {"/1/" + std::to_string(ids[1]), "/2/" + std::to_string(ids[2]),
                                     std::string(comments[3]) + "/3/" + std::to_string(ids[3]), "late/2/100"};
    EXPECT_EQ(got, want);

    // The injected text stayed text, stored as given.
    visual_object* o = vdb->create_object(comments[0], 1);
    ASSERT_TRUE(o);
    // This object is never indexed, so the test owns it. Declared after vdb, it is destroyed
    // before the database whose pointer it was made with.
    std::unique_ptr<visual_object> owned(o);
    morvane::sqlite_stmt s = morvane::prepare(vdb->get_sqlite3_db(), "select comment from Objects where obj_id=?");
    sqlite3_bind_int64(s.get(), 1, o->get_id());
    ASSERT_EQ(sqlite3_step(s.get()), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)), comments[0]);
}

// An Objects row without keypoints (an earlier version committed the row
// before its keypoints, and a kill in between left it): named, and not
// loaded as an object, whose histogram would be empty.
TEST(visual_database, an_object_row_without_keypoints_is_named_and_skipped)
{
    std::string path = temp_path("empty_rows.db");
    int64_t kept = 0;
    {
        std::unique_ptr<visual_database> vdb = opened(path);
        // Rows with obj_id 1 and 3 stay empty around the stocked object, which gets 2, so both a
        // leading and a trailing empty row are met on loading.
        exec(vdb->get_sqlite3_db(), "insert into Objects (comment, flags) values ('Interactive, homography "
                                    "checking', 1)");
        kept = stocked_object(*vdb, "kept", 5)->get_id();
        exec(vdb->get_sqlite3_db(), "insert into Objects (comment, flags) values ('another', 1)");
    }
    testing::internal::CaptureStderr();
    std::unique_ptr<visual_database> vdb = opened(path);
    const std::string file = sqlite3_db_filename(vdb->get_sqlite3_db(), "main");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              file + ": object 1 has no keypoints; skipped\n" + file + ": object 3 has no keypoints; skipped\n");
    ASSERT_EQ(vdb->clusters.size(), 1u);
    const visual_object* o = static_cast<const visual_object*>(*vdb->clusters.begin());
    EXPECT_EQ(o->get_id(), kept);
    // Skipped rows use up no number: the object in row 2 is still the first one loaded.
    EXPECT_EQ(o->id, 1u);
    EXPECT_EQ(o->nb_points(), 3);
    // The rows stay in the file as they are.
    EXPECT_EQ(count(vdb->get_sqlite3_db(), "select count(*) from Objects"), 3);
}

TEST(visual_database, statements_are_cached_by_the_address_of_their_text)
{
    // Two named arrays always have different addresses, whereas equal string literals may be
    // merged into one. So the same text can be looked up here under two distinct keys.
    static const char first[] = "select count(*) from Objects";
    static const char second[] = "select count(*) from Objects";
    std::unique_ptr<visual_database> vdb = opened(temp_path("cache.db"));
    sqlite3_stmt* a = vdb->get_cached_stmt(first);
    ASSERT_TRUE(a);
    ASSERT_EQ(sqlite3_step(a), SQLITE_ROW);
    // Found again: reset, ready to run from the start.
    EXPECT_EQ(vdb->get_cached_stmt(first), a);
    // The query has a single row, so without the reset this step would return SQLITE_DONE.
    EXPECT_EQ(sqlite3_step(a), SQLITE_ROW);
    sqlite3_stmt* b = vdb->get_cached_stmt(second);
    EXPECT_NE(b, a);
    EXPECT_EQ(vdb->stmt_cache.size(), 2u);

    static const char broken[] = "select x from nowhere";
    testing::internal::CaptureStderr();
    EXPECT_EQ(vdb->get_cached_stmt(broken), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: no such table: nowhere\nWhile compiling: select x from nowhere\n");
    testing::internal::CaptureStderr();
    // With false as second argument a failed compile prints nothing; the result is still null.
    // Neither failure enters the cache, whose size stays 2.
    EXPECT_EQ(vdb->get_cached_stmt(broken, false), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(vdb->stmt_cache.size(), 2u);

    testing::internal::CaptureStdout();
    // exec_sql reports on stdout, whereas get_cached_stmt reports on stderr, so the capture
    // changes stream here.
    EXPECT_FALSE(vdb->exec_sql(vdb_sql::commit));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error message: cannot commit - no transaction is active\n");
}

TEST(visual_database, images_round_trip_with_their_row_stride)
{
    std::string path = temp_path("images.db");
    // Widths that are not a multiple of 4, grey and colour.
    cv::Mat grey = random_image(7, 13, CV_8UC1, 1);
    // A row of 11 colour pixels takes 33 bytes. The view stored below is 10 pixels wide, so its
    // rows must be written with a step of 30, without the parent's remaining 3 bytes.
    cv::Mat colour = random_image(5, 11, CV_8UC3, 2);
    int64_t grey_id, colour_id;
    {
        std::unique_ptr<visual_database> vdb = opened(path);
        grey_id = vdb->add_image(grey);
        colour_id = vdb->add_image(colour(cv::Rect(1, 1, 10, 4)));  // a view: its own stride is the parent's
        ASSERT_GE(grey_id, 1);
        ASSERT_GT(colour_id, grey_id);
        const cv::Mat* cached = vdb->get_image(grey_id);
        ASSERT_TRUE(cached);
        EXPECT_TRUE(same_pixels(*cached, grey));
        // The second call must return the same pointer: the image lives in the cache, and callers
        // neither own it nor free it.
        EXPECT_EQ(vdb->get_image(grey_id), cached);
        // Packs four columns into one integer because count() reads a single value: 10 wide, 4
        // high, step 30 and 3 channels give 10040303.
        EXPECT_EQ(count(vdb->get_sqlite3_db(), "select width*1000000+height*10000+step*10+channels from images where "
                                              "img_id=" + std::to_string(colour_id)),
                  10 * 1000000 + 4 * 10000 + 30 * 10 + 3);
        EXPECT_EQ(count(vdb->get_sqlite3_db(), "select length(data) from images where img_id=" +
                                                   std::to_string(colour_id)),
                  4 * 30);

        // A row written with padded rows, as an image with aligned rows stores it.
        morvane::sqlite_stmt s = morvane::prepare(
            vdb->get_sqlite3_db(), "insert into images (img_id, width, height, step, channels, data) values (50,13,7,16,1,?)");
        // Each row has 13 pixels and 3 filler bytes. A loader that ignored the step would take
        // 0xee for pixels and shift the rows after it, and the comparison with grey would fail.
        std::vector<unsigned char> padded(16 * 7, 0xee);
        for (int y = 0; y < 7; ++y)
            std::memcpy(&padded[16 * y], grey.ptr(y), 13);
        // SQLITE_STATIC makes SQLite keep the pointer without copying, so padded must stay
        // unchanged until the step has run.
        sqlite3_bind_blob(s.get(), 1, padded.data(), int(padded.size()), SQLITE_STATIC);
        ASSERT_EQ(sqlite3_step(s.get()), SQLITE_DONE);
    }
    std::unique_ptr<visual_database> vdb = opened(path);
    const cv::Mat* g = vdb->get_image(grey_id);
    const cv::Mat* c = vdb->get_image(colour_id);
    const cv::Mat* p = vdb->get_image(50);
    ASSERT_TRUE(g && c && p);
    EXPECT_TRUE(same_pixels(*g, grey));
    EXPECT_TRUE(same_pixels(*c, colour(cv::Rect(1, 1, 10, 4))));
    EXPECT_TRUE(same_pixels(*p, grey));
    EXPECT_EQ(vdb->get_image(grey_id), g);

    // Reading left no lock behind: another program commits at once.
    morvane::sqlite_db other = connect(path);
    // With a timeout of 0 a read lock still held by vdb would fail the commit at once, where a
    // longer timeout would only delay the failure.
    exec(other.get(), "pragma busy_timeout=0; begin; insert into Objects (comment) values ('w'); commit");

    testing::internal::CaptureStderr();
    EXPECT_EQ(vdb->get_image(-1), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Image -1 not found !\n");

    // A failed insert gives no id: nothing cached under the last row's id.
    exec(vdb->get_sqlite3_db(), "CREATE TRIGGER t BEFORE INSERT ON images BEGIN SELECT RAISE(ABORT,'full'); END;");
    const size_t cached = vdb->image_cache.size();
    testing::internal::CaptureStdout();
    EXPECT_EQ(vdb->add_image(grey), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error message: full\n");
    EXPECT_EQ(vdb->image_cache.size(), cached);
    EXPECT_EQ(vdb->get_image(50), p);
}

TEST(visual_database, damaged_image_rows_are_refused)
{
    std::unique_ptr<visual_database> vdb = opened(temp_path("damaged.db"));
    // Some rows agree with themselves in all but one point, so that one check has to catch them:
    // in the first, 7 * 12 = 84 matches the blob, but 12 bytes cannot hold 13 pixels. Others aim
    // at narrowing: 4294967309 is 2^32 + 13 and would pass for 13 if cut to 32 bits, and
    // 1073741824 * 4 is 2^32, which would wrap to 0.
    struct {
        const char* values;  // width, height, step, channels, data
        const char* what;
    } rows[] = {
        {"13, 7, 12, 1, zeroblob(84)", "step below the width"},
        {"13, 7, 13, 1, zeroblob(90)", "blob longer than height x step"},
        {"13, 7, 13, 1, zeroblob(13)", "blob shorter than height x step"},
        {"0, 7, 13, 1, zeroblob(91)", "no width"},
        {"13, -7, 13, 1, zeroblob(91)", "negative height"},
        {"13, 7, 13, 0, zeroblob(91)", "no channels"},
        {"4, 1, 4, 100000, zeroblob(4)", "too many channels"},
        {"4294967309, 1, 13, 1, zeroblob(13)", "a width past 32 bits"},
        {"1073741824, 4, 1073741824, 1, zeroblob(4)", "a product past 32 bits"},
        {"'wide', 7, 13, 1, zeroblob(91)", "text for a number"},
        {"13, 7, 13, 1, NULL", "no data"},
    };
    int id = 100;
    for (const auto& r : rows) {
        ++id;
        exec(vdb->get_sqlite3_db(), "insert into images (img_id, width, height, step, channels, data) values (" +
                                        std::to_string(id) + ", " + r.values + ")");
        for (int pass = 0; pass < 2; ++pass) {  // a failure is not cached
            testing::internal::CaptureStderr();
            EXPECT_EQ(vdb->get_image(id), nullptr) << r.what;
            std::string err = testing::internal::GetCapturedStderr();
            // rfind with position 0 matches at the start only, so this tests the prefix and leaves
            // the reason after it open.
            EXPECT_EQ(err.rfind("Image " + std::to_string(id) + " is damaged: ", 0), 0u) << r.what << ": " << err;
        }
    }
    EXPECT_TRUE(vdb->image_cache.empty());
}

TEST(visual_database, objects_round_trip_with_keypoints_and_annotations)
{
    std::string path = temp_path("objects.db");
    int64_t first_id, image;
    {
        std::unique_ptr<visual_database> vdb = opened(path);
        visual_object* o = stocked_object(*vdb, "first", 7);
        first_id = o->get_id();
        image = o->img_id;
        EXPECT_EQ(o->nb_points(), 3);
        EXPECT_EQ(o->get_total(), 3u);
        // Cluster ids 7, 7, 8 count as two for 7 and one for 8, three in total.
        EXPECT_EQ(o->get_freq(7), 2u);
        // Indexed objects enter the inverted index with every keypoint.
        EXPECT_EQ(vdb->index.at(8).size(), 1u);
        EXPECT_EQ(o->annotations.size(), 1u);
        stocked_object(*vdb, "second", 8);

        // The blob is the 256 floats, little-endian.
        morvane::sqlite_stmt s =
            morvane::prepare(vdb->get_sqlite3_db(), "select patch from Keypoints where obj_id=? order by kpt_id");
        sqlite3_bind_int64(s.get(), 1, first_id);
        ASSERT_EQ(sqlite3_step(s.get()), SQLITE_ROW);
        ASSERT_EQ(sqlite3_column_bytes(s.get(), 0), 1024);
        const unsigned char* b = static_cast<const unsigned char*>(sqlite3_column_blob(s.get(), 0));
        // Element 17 is row 1, column 1 of the 16 x 16 patch and starts at byte 68. The first
        // keypoint has seed 7, so the ramp gives 7.017 there.
        EXPECT_EQ(morvane::load_le<float>(b + 4 * 17), 7.0f + 0.001f * 17);
    }
    std::unique_ptr<visual_database> vdb;
    {
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        vdb = opened(path);
        // No annotations table problem, nothing printed.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    ASSERT_EQ(vdb->clusters.size(), 2u);
    visual_object* o = static_cast<visual_object*>(*vdb->clusters.begin());
    EXPECT_EQ(o->get_id(), first_id);
    // The object gets back the image that its keypoints name; in the comments test, where they
    // name -1, it loads with -1.
    EXPECT_EQ(o->img_id, image);
    EXPECT_EQ(o->histo, (id_cluster::histogram{{7, 2}, {8, 1}}));
    // The second object has cluster ids 8, 8, 9, so both objects are listed under 8. The count is
    // of objects, not of keypoints, of which there are three.
    EXPECT_EQ(vdb->index.at(8).size(), 2u);
    ASSERT_EQ(o->nb_points(), 3);
    int i = 0;
    // Equal cluster ids keep their order: keypoints 0 and 1, then 2.
    for (const db_keypoint& d : o->keypoints) {
        // Exact comparison is sound for these floats: SQLite stores a REAL as a double, and a
        // float survives the way there and back unchanged.
        pyr_keypoint k = loose_keypoint(7 + (i == 2), 1.5f + i, 2.25f * i, i, float(7 + i));
        EXPECT_EQ(d.cid, k.cid);
        EXPECT_EQ(d.img_id, image);
        EXPECT_EQ(d.u, k.u);
        EXPECT_EQ(d.v, k.v);
        EXPECT_EQ(d.scale, k.scale);
        EXPECT_EQ(d.descriptor.orientation, k.descriptor.orientation);
        EXPECT_EQ(std::memcmp(d.descriptor.norm_patch, k.descriptor.norm_patch, 1024), 0);
        ++i;
    }
    ASSERT_EQ(o->annotations.size(), 1u);
    const visual_object::annotation& a = *o->annotation_begin();
    EXPECT_EQ(a.x, 3.5f);
    EXPECT_EQ(a.y, 4.5f);
    EXPECT_EQ(a.descr, "door");
    EXPECT_EQ(a.type, 0);
    EXPECT_GE(a.id, 1);
}

TEST(visual_database, damaged_keypoint_rows_are_skipped)
{
    // A patch must have 256 * 4 = 1024 bytes, and a scale must fit an int: 2147483648 is 2^31, one
    // past the largest. The range has to be checked on the double, since converting one that does
    // not fit to int is undefined in C++.
    const struct {
        const char* values;  // scale, orientation and patch of the damaged row
        const char* message;
    } cases[] = {
        {"0, 0, zeroblob(1000)", ": a keypoint of object 1 has a patch of 1000 bytes instead of 1024; skipped\n"},
        {"1e300, 0, zeroblob(1024)", ": a keypoint of object 1 has a scale of 1e+300, which is no pyramid level; skipped\n"},
        {"-3000000000, 0, zeroblob(1024)",
         ": a keypoint of object 1 has a scale of -3e+09, which is no pyramid level; skipped\n"},
        {"2147483648.0, 0, zeroblob(1024)",
         ": a keypoint of object 1 has a scale of 2.14748e+09, which is no pyramid level; skipped\n"},
    };
    for (const auto& c : cases) {
        std::string path = temp_path("badkpt.db");
        // The path is the same in each round, so the old file goes first. Otherwise rows of
        // earlier cases would remain and the object would not be number 1.
        std::remove(path.c_str());
        {
            std::unique_ptr<visual_database> vdb = opened(path);
            stocked_object(*vdb, "o", 3);
            // Selecting from Objects, which has one row, adds exactly one damaged keypoint to that
            // object.
            exec(vdb->get_sqlite3_db(), std::string("insert into Keypoints (obj_id, cid, img_id, u, v, scale, orient, "
                                                    "patch) select obj_id, 9, 1, 0, 0, ") +
                                            c.values + " from Objects");
        }
        visual_database vdb(db_rules);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(vdb.open(path.c_str()));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, path + c.message);
        ASSERT_EQ(vdb.clusters.size(), 1u);
        // Only the damaged row is dropped; the three good keypoints of the same object still load.
        EXPECT_EQ(static_cast<visual_object*>(*vdb.clusters.begin())->nb_points(), 3);
    }
}

TEST(visual_database, removal_leaves_no_row_or_nothing_at_all)
{
    std::string path = temp_path("remove.db");
    std::unique_ptr<visual_database> vdb = opened(path);
    sqlite3* db = vdb->get_sqlite3_db();
    // The kept object has cluster ids 3, 3, 4 and the other 5, 5, 6. As they share none, the index
    // entry for 5 belongs to the removed object alone.
    visual_object* keep = stocked_object(*vdb, "keep", 3);
    visual_object* o = stocked_object(*vdb, "gone", 5);
    // Copied now, because a successful removal sets both members to -1 and the row counts below
    // still need them.
    const int64_t id = o->get_id(), image = o->img_id;
    // Gives the counts of Objects, Keypoints and images rows as one text, so "1 3 1" is the
    // stocked object in full and "0 0 0" is no trace of it.
    auto rows = [&] {
        return std::to_string(count(db, "select count(*) from Objects where obj_id=" + std::to_string(id))) + " " +
               std::to_string(count(db, "select count(*) from Keypoints where obj_id=" + std::to_string(id))) + " " +
               std::to_string(count(db, "select count(*) from images where img_id=" + std::to_string(image)));
    };
    ASSERT_EQ(rows(), "1 3 1");

    // Failures half-way: the trigger aborts the keypoint delete (the
    // transaction stays open and is rolled back), or rolls the whole
    // transaction back itself. Either way nothing changes.
    for (const char* action : {"ABORT", "ROLLBACK"}) {
        exec(db, std::string("CREATE TRIGGER no_delete BEFORE DELETE ON Keypoints BEGIN SELECT RAISE(") + action +
                     ",'x'); END;");
        const int version = vdb->get_version();
        testing::internal::CaptureStdout();
        EXPECT_FALSE(vdb->remove_object(o)) << action;
        // Exactly one message may appear. After RAISE(ROLLBACK) the transaction is already gone,
        // and another rollback would add a complaint of its own.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error message: x\n") << action;
        // Autocommit is on only when no transaction is open, so a true here shows that the failed
        // removal cleaned up in both cases.
        EXPECT_TRUE(sqlite3_get_autocommit(db)) << action;
        EXPECT_EQ(rows(), "1 3 1") << action;
        EXPECT_EQ(vdb->clusters.count(o), 1u);
        EXPECT_TRUE(vdb->index.at(5).find(o) != vdb->index.at(5).end());
        EXPECT_EQ(o->get_id(), id);
        EXPECT_EQ(o->img_id, image);
        EXPECT_EQ(o->get_total(), 3u);
        EXPECT_EQ(vdb->get_version(), version);
        // The next round creates a trigger of the same name, and the removal at the end must find
        // none.
        exec(db, "drop trigger no_delete");
    }

    // A removal inside another transaction does not take it over.
    ASSERT_TRUE(vdb->start_update());
    testing::internal::CaptureStdout();
    EXPECT_FALSE(vdb->remove_object(o));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error message: cannot start a transaction within a transaction\n");
    // Succeeds only if the refused removal left the outer transaction open: had it rolled that
    // back, there would be nothing to commit.
    EXPECT_TRUE(vdb->finish_update());
    EXPECT_EQ(rows(), "1 3 1");

    ASSERT_TRUE(vdb->remove_object(o));
    EXPECT_EQ(rows(), "0 0 0");
    EXPECT_EQ(vdb->clusters.count(o), 0u);
    // The entry itself must go once its last object is removed, not stay behind empty.
    EXPECT_EQ(vdb->index.count(5), 0u);
    EXPECT_EQ(o->get_id(), -1);
    EXPECT_EQ(o->img_id, -1);
    EXPECT_EQ(o->get_total(), 0u);
    EXPECT_TRUE(o->histo.empty());
    // Annotations and the cached image stay.
    EXPECT_EQ(count(db, "select count(*) from annotations where obj=" + std::to_string(id)), 1);
    EXPECT_TRUE(vdb->get_image(image));
    // Removal took the object out of the clusters, so the database no longer deletes it and the
    // caller must.
    delete o;
    EXPECT_EQ(count(db, "select count(*) from Keypoints where obj_id=" + std::to_string(keep->get_id())), 3);
}

TEST(visual_database, a_failed_commit_loses_nothing)
{
    std::string path = temp_path("busy.db");
    std::unique_ptr<visual_database> vdb = opened(path);
    sqlite3* db = vdb->get_sqlite3_db();
    // Has to come after the open, which sets the longer busy_timeout_ms on this connection.
    sqlite3_busy_timeout(db, 20);  // the test need not wait long for a reader that stays
    visual_object* o = indexed_object(*vdb, "o", 1);
    ASSERT_TRUE(o);

    // Another program reads and stays in its read transaction.
    morvane::sqlite_db reader = connect(path);
    exec(reader.get(), "begin");
    morvane::sqlite_stmt read = morvane::prepare(reader.get(), "select count(*) from Objects");
    // A plain BEGIN takes no lock. The first step of the SELECT does, and as the statement is not
    // run to its end, the lock stays.
    ASSERT_EQ(sqlite3_step(read.get()), SQLITE_ROW);

    ASSERT_TRUE(vdb->start_update());
    pyr_keypoint k = loose_keypoint(4, 1, 2, 0, 1);
    // The insert goes through despite the reader; a reader's lock stops the writer only when it
    // commits.
    EXPECT_TRUE(o->add_keypoint(&k, -1));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(vdb->finish_update());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error message: database is locked\n");
    // Rolled back: no transaction is left for later writes to join.
    EXPECT_TRUE(sqlite3_get_autocommit(db));
    testing::internal::CaptureStdout();
    // Outside an update create_object has to commit by itself, so it meets the same lock and must
    // return null, not an object without a row.
    EXPECT_EQ(vdb->create_object("while read", 1), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error message: database is locked\n");

    // The unfinished SELECT is finalized before the commit, since a statement still running would
    // hold the read lock beyond it.
    read.reset();
    exec(reader.get(), "commit");
    std::unique_ptr<visual_object> later(vdb->create_object("later", 1));
    ASSERT_TRUE(later);
    ASSERT_TRUE(vdb->start_update());
    pyr_keypoint k2 = loose_keypoint(6, 3, 4, 1, 2);
    EXPECT_TRUE(o->add_keypoint(&k2, -1));
    EXPECT_TRUE(vdb->finish_update());
    later.reset();
    vdb.reset();

    std::unique_ptr<visual_database> again = opened(path);
    // The list is read as an integer. A lone 6 gives 6, but if keypoint 4 of the failed update had
    // survived, "4,6" would read as 4.
    EXPECT_EQ(count(again->get_sqlite3_db(), "select group_concat(cid) from Keypoints"), 6);
    EXPECT_EQ(count(again->get_sqlite3_db(), "select count(*) from Objects where comment='later'"), 1);
    EXPECT_EQ(count(again->get_sqlite3_db(), "select count(*) from Objects where comment='while read'"), 0);
}
