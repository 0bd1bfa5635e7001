/*
 * Loads the objects of an SQLite connection into the in-memory index and writes changes back as
 * rows. connect_to_db steps through the objects, fills each with its keypoints, indexes it and
 * then adds its annotations. Apart from the schema, the object scan and the write probe,
 * statements come from get_cached_stmt, which shares one prepared statement per text, so a caller
 * must be done with a statement before that text is asked for again. Images take their own path
 * through image_cache. The free functions at the end tally a frame's keypoints into a histogram
 * and hand it to a query or a collection.
 */
#include "morvane/visual_database.h"

#include "morvane/le_io.h"
#include "morvane/massert.h"
#include "morvane/sqlite_util.h"

#include <sqlite3.h>

#include <climits>
#include <cstdio>
#include <iostream>

namespace vdb_sql {
// Runs on each connect, so every statement in it must tolerate a file that already has the tables.
// The index serves the lookups by obj_id, which would otherwise scan all keypoints once per object
// while loading.
const char schema[] =
    "create table if not exists images (img_id integer primary key autoincrement,width integer,height "
    "integer,step integer,channels integer,data blob);\n"
    "create table if not exists Objects (obj_id integer primary key autoincrement,timestamp char(19) "
    "default CURRENT_TIMESTAMP,comment text,flags integer);\n"
    "create table if not exists Keypoints ( kpt_id integer primary key autoincrement,obj_id integer,cid "
    "integer,img_id integer,u real,v real,scale real,orient real,patch blob);\n"
    "CREATE INDEX IF NOT EXISTS keypoints_obj_idx on Keypoints (obj_id);";
const char select_objects[] = "select obj_id,comment,flags from Objects";
// load_object_rows reads these columns by position, 0 for cid to 6 for patch, so a change of order
// here must be made there too.
const char select_keypoints[] = "select cid, img_id, u, v, scale, orient, patch from Keypoints where obj_id=?";
const char select_annotations[] = "select rowid, x, y, type, descr from annotations where obj=?";
const char insert_object[] = "insert into Objects (comment, flags) values (?,?)";
const char insert_image[] = "insert into images (width, height, step, channels, data) values (?,?,?,?,?)";
const char select_image[] = "select width,height,step,channels,data from images where img_id = ?";
const char insert_keypoint[] =
    "insert into Keypoints (obj_id, cid, img_id, u, v, scale, orient, patch) values (?,?,?,?,?,?,?,?)";
const char create_annotations[] =
    "create table if not exists annotations (obj integer, x real, y real, type integer, descr text)";
const char insert_annotation[] = "insert into annotations (obj, x, y, type, descr) values (?,?,?,?,?)";
// SQLite ignores case in table names, so objects and keypoints here are the Objects and Keypoints
// of the schema.
const char delete_object[] = "delete from objects where obj_id=?";
const char delete_keypoints[] = "delete from keypoints where obj_id=?";
const char delete_image[] = "delete from images where img_id=?";
const char begin[] = "begin";
const char commit[] = "commit";
const char rollback[] = "rollback";
}

namespace {

// A stored patch is 256 floats of 4 bytes, 1024 bytes in all.
const int patch_bytes = 256 * 4;

const char* text_or_empty(const unsigned char* t)
{
    // SQLite gives a null pointer for a NULL column, which must not reach code that expects a
    // string.
    return t ? reinterpret_cast<const char*>(t) : "";
}

const morvane::sql_report step_failed(stdout, "Error message: ");

}

visual_database::visual_database(query_flags rules) : id_cluster_collection(rules) {}

visual_database::~visual_database() {}

const char* visual_database::file_name() const
{
    // SQLite names a temporary or in-memory database with an empty string, so both null and empty
    // fall back to the general name.
    const char* name = db ? sqlite3_db_filename(db.get(), "main") : 0;
    return name && *name ? name : "object database";
}

bool visual_database::read_only() const
{
    return !db || sqlite3_db_readonly(db.get(), "main") == 1;
}

// Call it with no update open: a begin inside a transaction fails, and the rollback below would
// end that transaction.
bool visual_database::writable() const
{
    sqlite3* handle = db.get();
    if (!handle || sqlite3_db_readonly(handle, "main") != 0)
        return false;
    const bool ok = sqlite3_exec(handle, "begin immediate; pragma user_version = user_version;", 0, 0, 0) == SQLITE_OK;
    // Autocommit is off only while a transaction is open, so nothing is rolled back when the begin
    // itself failed.
    if (!sqlite3_get_autocommit(handle))
        sqlite3_exec(handle, "rollback", 0, 0, 0);
    return ok;
}

bool visual_database::open(const char* path)
{
    morvane::sqlite_db handle = morvane::open_database(path);
    // The release hands ownership to connect_to_db, which keeps or closes the handle; a failed
    // open stops before it.
    return handle && connect_to_db(handle.release());
}

// A failure in the schema closes the connection again. A later failure returns false but leaves
// the connection open and the objects indexed so far in place.
bool visual_database::connect_to_db(sqlite3* handle)
{
    if (!handle)
        return false;
    // Statements belong to the connection they were prepared on.
    stmt_cache.clear();
    // The former connection, if any, is given up here, after its statements have been finalized
    // above.
    db.reset(handle);
    sqlite3_busy_timeout(handle, busy_timeout_ms);

    if (!morvane::exec(handle, vdb_sql::schema, morvane::sql_report(stderr, "Error while creating tables: "))) {
        db.reset();
        return false;
    }

    // This statement is local rather than cached: it stays on its row while the loaders below run
    // cached statements, and it is finalized on return, which ends its read of the file.
    morvane::sqlite_stmt objects = morvane::prepare_reported(handle, vdb_sql::select_objects);
    if (!objects)
        return false;
    bool ok = true;
    int rc;
    while ((rc = sqlite3_step(objects.get())) == SQLITE_ROW) {
        int64_t obj_id = sqlite3_column_int64(objects.get(), 0);
        const char* comment = text_or_empty(sqlite3_column_text(objects.get(), 1));
        int flags = sqlite3_column_int(objects.get(), 2);
        visual_object* obj = new visual_object(this, obj_id, comment, flags);
        // The object is not in the index yet, so on this path and the next it still has to be
        // deleted here. Once add_to_index has it, it must not be.
        if (!load_object_rows(obj)) {
            delete obj;
            ok = false;
            break;
        }
        // A row an add left without its keypoints (older versions committed
        // the row first) is no object: nothing could ever match it.
        if (obj->nb_points() == 0) {
            std::cerr << file_name() << ": object " << obj_id << " has no keypoints; skipped\n";
            delete obj;
            continue;
        }
        visual_object::prepare();
        add_to_index(obj);
        // Annotations are optional: failing to read them does not make the load fail.
        load_annotations(obj);
    }
    // After a break rc is still SQLITE_ROW and the failure has already been told, so only a scan
    // that ended by itself is checked here.
    if (ok && rc != SQLITE_DONE) {
        std::cerr << file_name() << ": can't read the objects: " << sqlite3_errmsg(handle) << "\n";
        ok = false;
    }
    ++version;
    return ok;
}

// A malformed row is reported and skipped without failing the load; false means that the statement
// could not be prepared or that reading broke off.
bool visual_database::load_object_rows(visual_object* obj)
{
    sqlite3_stmt* kpt_stmt = get_cached_stmt(vdb_sql::select_keypoints);
    if (!kpt_stmt)
        return false;
    sqlite3_bind_int64(kpt_stmt, 1, obj->obj_id);
    int rc;
    while ((rc = sqlite3_step(kpt_stmt)) == SQLITE_ROW) {
        int bytes = sqlite3_column_bytes(kpt_stmt, 6);
        if (bytes != patch_bytes) {
            std::cerr << file_name() << ": a keypoint of object " << obj->obj_id << " has a patch of " << bytes
                      << " bytes instead of " << patch_bytes << "; skipped\n";
            continue;
        }
        // A level outside the int range has no integer to truncate to.
        const double scale = sqlite3_column_double(kpt_stmt, 4);
        // The cast truncates toward zero, so the bounds lie one beyond the int range and are
        // excluded: 2147483647.5 becomes 2147483647 and passes, 2147483648.0 does not. Written as
        // a negated test, it would turn away a NaN as well.
        if (!(scale > double(INT_MIN) - 1 && scale < double(INT_MAX) + 1)) {
            std::cerr << file_name() << ": a keypoint of object " << obj->obj_id << " has a scale of " << scale
                      << ", which is no pyramid level; skipped\n";
            continue;
        }
        int64_t image = sqlite3_column_int64(kpt_stmt, 1);
        db_keypoint& d = obj->load_keypoint(uint32_t(sqlite3_column_int(kpt_stmt, 0)), image);
        d.u = float(sqlite3_column_double(kpt_stmt, 2));
        d.v = float(sqlite3_column_double(kpt_stmt, 3));
        d.scale = int(scale);
        d.descriptor.orientation = float(sqlite3_column_double(kpt_stmt, 5));
        // The size test above guarantees the 1024 bytes that these 256 floats are read from.
        morvane::load_floats_le(&d.descriptor.norm_patch[0][0],
                                static_cast<const unsigned char*>(sqlite3_column_blob(kpt_stmt, 6)), 256);
        // Each kept row overwrites this, so the object ends with the image of the last one.
        // remove_object deletes that image's row.
        obj->img_id = image;
    }
    bool ok = rc == SQLITE_DONE;
    // The message is read before the reset, while it still describes the failed step.
    if (!ok)
        std::cerr << file_name() << ": can't read the keypoints of object " << obj->obj_id << ": "
                  << sqlite3_errmsg(db.get()) << "\n";
    sqlite3_reset(kpt_stmt);
    return ok;
}

void visual_database::load_annotations(visual_object* obj)
{
    // The table is made on the first annotation: a file may have none.
    sqlite3_stmt* stmt = get_cached_stmt(vdb_sql::select_annotations, false);
    // Without the table the preparation fails, quietly because reports are off, and the object
    // simply has no annotations.
    if (!stmt)
        return;
    sqlite3_bind_int64(stmt, 1, obj->obj_id);
    while (sqlite3_step(stmt) == SQLITE_ROW)
        obj->annotations.emplace_back(sqlite3_column_int64(stmt, 0), float(sqlite3_column_double(stmt, 1)),
                                      float(sqlite3_column_double(stmt, 2)),
                                      text_or_empty(sqlite3_column_text(stmt, 4)), sqlite3_column_int(stmt, 3));
    sqlite3_reset(stmt);
}

// The cache keeps ownership, and the pointer is good until connect_to_db clears the cache. Equal
// texts at different addresses get separate statements.
sqlite3_stmt* visual_database::get_cached_stmt(const char* sql, bool report_errors)
{
    if (!db) {
        if (report_errors)
            std::cerr << "Error: no database is open\nWhile compiling: " << sql << "\n";
        return 0;
    }
    std::map<const char*, morvane::sqlite_stmt>::iterator it = stmt_cache.find(sql);
    if (it != stmt_cache.end()) {
        // SQLite refuses to bind to a statement that is still on a row, and a reset alone keeps
        // the old values, so a parameter left unbound would carry over from the last use.
        sqlite3_reset(it->second.get());
        sqlite3_clear_bindings(it->second.get());
        return it->second.get();
    }
    morvane::sqlite_stmt stmt =
        report_errors ? morvane::prepare_reported(db.get(), sql) : morvane::prepare(db.get(), sql);
    // A failure is not cached, so the same text is tried again next time: the annotations query
    // starts to work once the table has been made.
    if (!stmt)
        return 0;
    return stmt_cache.emplace(sql, std::move(stmt)).first->second.get();
}

bool visual_database::step_done(sqlite3_stmt* stmt)
{
    return morvane::step_done(stmt, step_failed);
}

bool visual_database::exec_sql(const char* sql)
{
    sqlite3_stmt* stmt = get_cached_stmt(sql);
    return stmt && step_done(stmt);
}

bool visual_database::start_update()
{
    return exec_sql(vdb_sql::begin);
}

bool visual_database::finish_update()
{
    return morvane::commit_or_rollback(db.get(), run_sql());
}

void visual_database::rollback_open_transaction()
{
    morvane::rollback_open(db.get(), run_sql());
}

morvane::sql_runner visual_database::run_sql()
{
    // The runner captures this, so it must not outlive the database.
    return [this](morvane::tx_step step) {
        return exec_sql(step == morvane::tx_step::begin    ? vdb_sql::begin
                        : step == morvane::tx_step::commit ? vdb_sql::commit
                                                           : vdb_sql::rollback);
    };
}

visual_object* visual_database::create_object(const char* comment, int flags)
{
    sqlite3_stmt* stmt = get_cached_stmt(vdb_sql::insert_object);
    if (!stmt)
        return 0;
    sqlite3_bind_text(stmt, 1, comment ? comment : "", -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(stmt, 2, flags);
    if (!step_done(stmt))
        return 0;
    // The row id is that of the connection's latest insert, so it must be read before anything
    // else is inserted. The object is the caller's until add_to_index.
    visual_object* obj = new visual_object(this, sqlite3_last_insert_rowid(db.get()), comment, flags);
    ++version;
    return obj;
}

void visual_database::add_to_index(visual_object* obj)
{
    add_cluster(obj);
}

// A delete that matches no row still runs to its end and counts as success, so an img_id of -1
// does not stop remove_object.
bool visual_database::delete_rows(const char* sql, int64_t id)
{
    sqlite3_stmt* stmt = get_cached_stmt(sql);
    if (!stmt)
        return false;
    sqlite3_bind_int64(stmt, 1, id);
    return step_done(stmt);
}

bool visual_database::remove_object(visual_object* obj)
{
    morvane::transaction t(db.get(), run_sql());
    if (!t.begun())
        return false;
    bool ok = delete_rows(vdb_sql::delete_object, obj->obj_id) && delete_rows(vdb_sql::delete_keypoints, obj->obj_id) &&
              delete_rows(vdb_sql::delete_image, obj->img_id);
    // Returning without a commit leaves the undoing to t, and the object and the index have not
    // been touched yet.
    if (!ok || !t.commit())
        return false;
    // Memory follows only after the commit, so that it agrees with the file. The object leaves the
    // index before clear empties it.
    remove_cluster(obj);
    obj->obj_id = -1;
    obj->img_id = -1;
    obj->clear();
    return true;
}

visual_database::row_result visual_database::add_keypoint_row(int64_t obj_id, const db_keypoint& d)
{
    sqlite3_stmt* stmt = get_cached_stmt(vdb_sql::insert_keypoint);
    if (!stmt)
        return row_unprepared;
    float values[256];
    // The same 1024 bytes that load_object_rows insists on, in a fixed byte order so that the file
    // can move between machines.
    unsigned char blob[sizeof values];
    d.descriptor.array(values);
    morvane::store_floats_le(blob, values, 256);
    int rc = sqlite3_bind_int64(stmt, 1, obj_id);
    MORVANE_ASSERT(rc==SQLITE_OK);
    // The unsigned cid goes through a signed int: 4294967295 is stored as -1, and the cast to
    // uint32_t in load_object_rows turns it back.
    rc = sqlite3_bind_int(stmt, 2, int(d.cid));
    MORVANE_ASSERT(rc==SQLITE_OK);
    rc = sqlite3_bind_int64(stmt, 3, d.img_id);
    MORVANE_ASSERT(rc==SQLITE_OK);
    rc = sqlite3_bind_double(stmt, 4, d.u);
    MORVANE_ASSERT(rc==SQLITE_OK);
    rc = sqlite3_bind_double(stmt, 5, d.v);
    MORVANE_ASSERT(rc==SQLITE_OK);
    rc = sqlite3_bind_double(stmt, 6, double(d.scale));
    MORVANE_ASSERT(rc==SQLITE_OK);
    rc = sqlite3_bind_double(stmt, 7, d.descriptor.orientation);
    MORVANE_ASSERT(rc==SQLITE_OK);
    rc = sqlite3_bind_blob(stmt, 8, blob, int(sizeof blob), SQLITE_TRANSIENT);
    MORVANE_ASSERT(rc==SQLITE_OK);
    return step_done(stmt) ? row_written : row_failed;
}

bool visual_database::add_annotation_row(int64_t obj_id, float x, float y, int type, const std::string& text,
                                         int64_t* row_id)
{
    // Must come before the insert, which cannot be prepared while the table is missing. Running it
    // each time costs little and also covers a table that vanished with a rolled-back update.
    sqlite3_stmt* stmt = get_cached_stmt(vdb_sql::create_annotations);
    if (!stmt || !step_done(stmt))
        return false;
    stmt = get_cached_stmt(vdb_sql::insert_annotation);
    if (!stmt)
        return false;
    sqlite3_bind_int64(stmt, 1, obj_id);
    sqlite3_bind_double(stmt, 2, x);
    sqlite3_bind_double(stmt, 3, y);
    sqlite3_bind_int(stmt, 4, type);
    sqlite3_bind_text(stmt, 5, text.data(), int(text.size()), SQLITE_TRANSIENT);
    if (!step_done(stmt))
        return false;
    *row_id = sqlite3_last_insert_rowid(db.get());
    return true;
}

bool visual_database::in_update() const
{
    return db && !sqlite3_get_autocommit(db.get());
}

// A rollback also takes back the id, so a later image may get the same one; a stale entry would
// then show the wrong pixels. Pointers that get_image gave for this image end here.
void visual_database::forget_image(int64_t image)
{
    if (image >= 0)
        image_cache.erase(image);
}

int64_t visual_database::add_image(const cv::Mat& _im)
{
    MORVANE_ASSERT(!_im.empty() && _im.depth() == CV_8U);
    sqlite3_stmt* stmt = get_cached_stmt(vdb_sql::insert_image);
    if (!stmt)
        return -1;
    // A clone has no gaps between rows even when the source is a region of a larger image, so step
    // times rows is the whole blob: 640 x 480 with 3 channels has a step of 1920 and 921600 bytes.
    cv::Mat clone = _im.clone();
    const int64_t bytes = int64_t(clone.step[0]) * clone.rows;
    int rc = sqlite3_bind_int(stmt, 1, clone.cols);
    MORVANE_ASSERT(rc == SQLITE_OK);
    rc = sqlite3_bind_int(stmt, 2, clone.rows);
    MORVANE_ASSERT(rc == SQLITE_OK);
    rc = sqlite3_bind_int(stmt, 3, int(clone.step[0]));
    MORVANE_ASSERT(rc == SQLITE_OK);
    rc = sqlite3_bind_int(stmt, 4, clone.channels());
    MORVANE_ASSERT(rc == SQLITE_OK);
    // The clone outlives the statement's use of the pixels: no copy.
    if (sqlite3_bind_blob64(stmt, 5, clone.data, sqlite3_uint64(bytes), SQLITE_STATIC) != SQLITE_OK) {
        // Unlike the small values above, the pixels can exceed SQLite's size limit for a blob, so
        // this is handled as a failure and not asserted.
        step_failed(db.get());
        sqlite3_clear_bindings(stmt);
        return -1;
    }
    // step_done clears the bindings, so the statement holds no pointer to the pixels once the
    // clone is gone.
    if (!step_done(stmt))
        return -1;
    int64_t id = sqlite3_last_insert_rowid(db.get());
    // The cache entry shares the clone's pixels through OpenCV's reference count, without a second
    // copy.
    image_cache[id] = clone;
    return id;
}

// The pointer stays valid while other images are added, since map entries do not move. Failures
// are not cached, so the next call reads the row again.
const cv::Mat* visual_database::get_image(int64_t id)
{
    std::map<int64_t, cv::Mat>::iterator cached = image_cache.find(id);
    if (cached != image_cache.end())
        return &cached->second;
    sqlite3_stmt* stmt = get_cached_stmt(vdb_sql::select_image);
    if (!stmt)
        return 0;
    int rc = sqlite3_bind_int64(stmt, 1, id);
    MORVANE_ASSERT(rc == SQLITE_OK);
    rc = sqlite3_step(stmt);
    const cv::Mat* result = 0;
    if (rc == SQLITE_ROW) {
        const int64_t width = sqlite3_column_int64(stmt, 0);
        const int64_t height = sqlite3_column_int64(stmt, 1);
        const int64_t step = sqlite3_column_int64(stmt, 2);
        const int64_t channels = sqlite3_column_int64(stmt, 3);
        const void* data = sqlite3_column_blob(stmt, 4);
        const int64_t bytes = sqlite3_column_bytes(stmt, 4);
        // The row is outside input: its sizes must describe its blob before
        // anything is built over it (limits keep the products in range).
        bool sane = width > 0 && height > 0 && width <= (1 << 24) && height <= (1 << 24) && channels >= 1 &&
                    channels <= CV_CN_MAX && step >= width * channels && step <= (int64_t(1) << 31) &&
                    data != 0 && step * height == bytes;
        // The size limits are tested before the last product is formed: a step of at most 2^31
        // times a height of at most 2^24 is 2^55, well inside 64 bits. A 640 x 480 image with 3
        // channels and a step of 1920 passes only with exactly 921600 bytes.
        if (sane) {
            // The view borrows the statement's memory, which the reset below invalidates, so the
            // pixels must be cloned before it. The view is never written through.
            cv::Mat view(int(height), int(width), CV_8UC(int(channels)), const_cast<void*>(data), size_t(step));
            result = &(image_cache[id] = view.clone());
        } else {
            std::cerr << "Image " << id << " is damaged: width " << width << ", height " << height << ", step " << step
                      << ", channels " << channels << ", " << bytes << " bytes !\n";
        }
    } else if (rc == SQLITE_DONE) {
        std::cerr << "Image " << id << " not found !\n";
    } else {
        std::cerr << "Error while searching for image " << id << ": " << sqlite3_errmsg(db.get()) << "\n";
    }
    // A statement left on its row would keep the file locked for writers.
    sqlite3_reset(stmt);
    return result;
}

incremental_query* visual_database::create_incremental_query()
{
    return new incremental_query(this);
}

namespace {

// A keypoint's word for the frame queries: its cluster id, or its visual
// word when the frame has no id clusters.
uint32_t query_word(const pyr_keypoint* k, bool cluster_ids)
{
    return cluster_ids ? k->cid : k->id;
}

}

void init_query_with_frame(incremental_query& q, pyr_frame* f)
{
    const bool cluster_ids = frame_has_id_clusters(f);
    id_cluster h;
    for (bucket2d<tkeypoint>::iterator it = f->points.begin(); !it.end(); ++it) {
        uint32_t w = query_word(static_cast<pyr_keypoint*>(it.elem()), cluster_ids);
        // Word 0 means that the keypoint has none. Three keypoints with word 7 make one entry of
        // count 3, passed to modify as (7, 3).
        if (w)
            h.add(w, 1);
    }
    // Emptied first, so that nothing from an earlier frame adds to the counts.
    q.clear();
    for (const auto& wc : h.histo)
        q.modify(wc.first, int(wc.second));
}

void update_query_with_frame(incremental_query& q, kpt_tracker* t)
{
    pyr_frame* frame = static_cast<pyr_frame*>(t->frame_list);
    // The tracker must already hold at least one frame.
    MORVANE_ASSERT(frame!=0);
    const bool cluster_ids = t->id_clusters != 0;
    id_cluster h;
    for (bucket2d<tkeypoint>::iterator it = frame->points.begin(); !it.end(); ++it) {
        pyr_keypoint* k = static_cast<pyr_keypoint*>(it.elem());
        if (!cluster_ids) {
            if (k->id)
                h.add(k->id, 1);
        } else if (k->track && k->cid) {
            // The keypoint's own cid only admits it; what is counted are the clusters its track
            // ranks, one vote each. If two tracks both rank cluster 12, it gets a count of 2.
            for (const incremental_query::ranked_cluster& r : static_cast<pyr_track*>(k->track)->query.results)
                h.add(r.cluster->id, 1);
        }
    }
    q.set(&h);
}

id_cluster* query_frame(id_cluster_collection& c, pyr_frame* f, float* score)
{
    id_cluster h;
    for (bucket2d<tkeypoint>::iterator it = f->points.begin(); !it.end(); ++it) {
        // There is no fallback to visual words here, unlike in init_query_with_frame: a frame
        // without cluster ids gives an empty histogram.
        uint32_t w = static_cast<pyr_keypoint*>(it.elem())->cid;
        if (w)
            h.add(w, 1);
    }
    return c.get_best_cluster(&h, score);
}
