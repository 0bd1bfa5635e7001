// The object database reader on any rows of its tables: loading every
// object with its keypoints and annotations, then every stored image.

#include "morvane/fuzz/fuzz_rows.h"
#include "morvane/visual_database.h"
#include "morvane/visual_object.h"

#include <vector>

namespace {

// The order gives each table its number in the input, and the seed maker lists the same tables in
// the same order. The counts must match the columns created below, or the insert cannot be
// prepared.
const std::vector<morvane_fuzz::table_shape> tables = {
    {"images", 6}, {"Objects", 4}, {"Keypoints", 9}, {"annotations", 5}};

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    sqlite3* db = morvane_fuzz::memory_database();
    if (!db)
        return 0;
    // The system's schema, then the rows; the database adopts the connection.
    visual_database vdb(id_cluster_collection::query_flags(id_cluster_collection::QUERY_NORMALIZE |
                                                           id_cluster_collection::QUERY_IDF));
    // The tables must exist before insert_rows prepares its statements, because a missing one ends
    // the insertion at its first row.
    sqlite3_exec(db,
                 "create table if not exists images (img_id integer primary key autoincrement,width "
                 "integer,height integer,step integer,channels integer,data blob);"
                 "create table if not exists Objects (obj_id integer primary key autoincrement,timestamp "
                 "char(19) default CURRENT_TIMESTAMP,comment text,flags integer);"
                 "create table if not exists Keypoints ( kpt_id integer primary key autoincrement,obj_id "
                 "integer,cid integer,img_id integer,u real,v real,scale real,orient real,patch blob);"
                 "create table if not exists annotations (obj integer, x real, y real, type integer, descr text)",
                 0, 0, 0);
    morvane_fuzz::insert_rows(db, tables, data, size);
    // Connecting comes after the inserts, since the clusters are read right afterwards with no
    // further load.
    vdb.connect_to_db(db);
    if (!vdb.get_sqlite3_db())
        return 0;
    std::vector<int64_t> images;
    // The cast relies on this database holding visual_object instances in its cluster list.
    for (const id_cluster* c : vdb.clusters)
        images.push_back(static_cast<const visual_object*>(c)->img_id);
    // Image 1 is asked for in any case, so get_image runs even when no object was loaded.
    images.push_back(1);
    for (int64_t id : images) {
        // Null is an accepted answer for a missing or refused image; one that is returned must
        // have 8-bit pixels.
        const cv::Mat* im = vdb.get_image(id);
        if (im)
            FUZZ_CHECK(!im->empty() && im->depth() == CV_8U);
    }
    return 0;
}
