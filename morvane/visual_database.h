#ifndef MORVANE_VISUAL_DATABASE_H
#define MORVANE_VISUAL_DATABASE_H

// The object database: the learned objects of the system. In memory an id
// cluster collection whose members are visual objects (histograms of the
// cluster ids of their keypoints), so that its index finds the objects that
// share cluster ids with a frame; on disk one SQLite file holding the
// objects, their keypoints, stored images and annotations.

#include "morvane/handles.h"
#include "morvane/id_cluster.h"
#include "morvane/incremental_query.h"
#include "morvane/kpttracker.h"
#include "morvane/sqlite_util.h"
#include "morvane/visual_object.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <map>
#include <string>

// Every SQL text the object modules run. The statement cache finds a
// statement by the address of its text, so each is one constant.
namespace vdb_sql {
extern const char schema[];
extern const char select_objects[];
extern const char select_keypoints[];
extern const char select_annotations[];
extern const char insert_object[];
extern const char insert_image[];
extern const char select_image[];
extern const char insert_keypoint[];
extern const char create_annotations[];
extern const char insert_annotation[];
extern const char delete_object[];
extern const char delete_keypoints[];
extern const char delete_image[];
extern const char begin[];
extern const char commit[];
extern const char rollback[];
}

class visual_database : public id_cluster_collection {
public:
    // How long a write waits for a reader in another process before it fails.
    enum { busy_timeout_ms = 5000 };

    // Members are destroyed in reverse order: statements, images, connection.
    morvane::sqlite_db db;  // null until open or connect_to_db succeeds
    std::map<int64_t, cv::Mat> image_cache;  // stored images already decoded
    std::map<const char*, morvane::sqlite_stmt> stmt_cache;  // keyed by the text's address

    explicit visual_database(query_flags rules);
    ~visual_database() override;
    visual_database(const visual_database&) = delete;
    visual_database& operator=(const visual_database&) = delete;

    // Opens (or creates) the file read-write and loads it.
    bool open(const char* path);
    // Adopts the handle, creates the object tables when missing and loads
    // every object with its keypoints and annotations; a row without any
    // keypoint to load is named on stderr and skipped.
    bool connect_to_db(sqlite3* handle);
    sqlite3* get_sqlite3_db() const { return db.get(); }
    // Whether the file cannot be written: opened read-only, or none is open.
    bool read_only() const;
    // Whether rows can be written now: a change made and rolled back at once,
    // which fails on a read-only file or in a folder where no journal can be
    // made beside it.
    bool writable() const;
    // The file's name for messages ("object database" without one).
    const char* file_name() const;

    // The prepared statement of that text, reset and ready to bind; null when
    // it cannot be prepared (or nothing is connected).
    sqlite3_stmt* get_cached_stmt(const char* sql, bool report_errors = true);
    // Runs a statement without parameters or rows.
    bool exec_sql(const char* sql);
    bool start_update();
    // Commits; a failed commit is rolled back, so that later writes do not
    // join a transaction that will never be committed.
    bool finish_update();
    // Runs the statements of a transaction through exec_sql, for a
    // morvane::transaction around several writes.
    morvane::sql_runner run_sql();

    // A new object with its Objects row, not yet indexed; null on failure.
    visual_object* create_object(const char* comment, int flags);
    // From now on the database owns the object.
    void add_to_index(visual_object* obj);
    // Deletes the object's rows in one transaction and takes it out of the
    // index; on failure nothing has changed. The caller deletes the object
    // after a success.
    bool remove_object(visual_object* obj);

    // The rows of an object's keypoints and annotations, which the object
    // stores through these.
    enum row_result { row_unprepared, row_failed, row_written };
    // Inserts the Keypoints row of k, a keypoint of object obj_id, under its
    // cid in its image. A failed insert is told on standard output; a row
    // that cannot be prepared (no usable connection) is row_unprepared.
    row_result add_keypoint_row(int64_t obj_id, const db_keypoint& k);
    // Inserts an annotations row (the table made on first use) and gives its
    // row id; false, after a message, when it was not stored.
    bool add_annotation_row(int64_t obj_id, float x, float y, int type, const std::string& text, int64_t* row_id);
    // Whether an update (a transaction) is open on the connection.
    bool in_update() const;
    // Ends a transaction left open, if any: after a failed update.
    void rollback_open_transaction();
    // An image stored in an update that was rolled back leaves the cache
    // (-1: none).
    void forget_image(int64_t image);

    // Stores a copy of an 8-bit image and keeps it cached; -1 on failure.
    int64_t add_image(const cv::Mat& _im);
    // The stored image, owned by the cache; null when missing or unreadable.
    const cv::Mat* get_image(int64_t id);

    // A new query on this collection, owned by the caller.
    incremental_query* create_incremental_query();

private:
    // Steps a statement that returns no row, reports a failure, and leaves
    // it reset with its bindings cleared.
    bool step_done(sqlite3_stmt* stmt);
    bool delete_rows(const char* sql, int64_t id);
    bool load_object_rows(visual_object* obj);
    void load_annotations(visual_object* obj);
};

// The query scores exactly the cluster ids of the frame's keypoints (their
// words when the frame's tracker has no id clusters).
void init_query_with_frame(incremental_query& q, pyr_frame* f);
// Brings the query to the clusters ranked by the tracks through the
// tracker's newest frame.
void update_query_with_frame(incremental_query& q, kpt_tracker* t);
// The best cluster of c for the frame's cluster ids, its score through score.
id_cluster* query_frame(id_cluster_collection& c, pyr_frame* f, float* score);

#endif
