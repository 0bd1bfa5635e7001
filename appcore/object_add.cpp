#include "appcore/object_add.h"

#include "morvane/sqlite_util.h"
#include "morvane/visual_object.h"

#include <iostream>
#include <memory>

visual_object* add_view_as_object(visual_database& db, kpt_tracker& tracker, pyr_frame* f, const char* name,
                                  int flags, const char* database_file, const char* tree_source,
                                  const std::vector<object_view>& views)
{
    std::cout << "Adding object " << name << std::endl;
    // Without words no keypoint has a cluster id to be stored under.
    if (!tracker.tree) {
        std::cout << tree_source << ": no vocabulary tree, so recognition is off: nothing added\n";
        return nullptr;
    }
    if (!db.get_sqlite3_db()) {
        std::cout << database_file << ": the object database is not open: nothing added\n";
        return nullptr;
    }
    // Views are rendered before anything is written: the transaction below
    // holds the file only while it writes.
    const std::vector<pyr_keypoint> more = object_view_keypoints(&tracker, f, views, object_view_budget);
    auto nothing_added = [&](const char* why) -> visual_object* {
        std::cout << database_file << ": " << why << ": nothing added" << std::endl;
        return nullptr;
    };
    // The object's row, its image and its keypoints in one transaction: a
    // program stopped at any moment leaves the whole object or nothing.
    morvane::transaction add(db.get_sqlite3_db(), db.run_sql());
    if (!add.begun())
        return nothing_added("can't add the object");
    std::unique_ptr<visual_object> obj(db.create_object(name, flags));
    if (!obj)
        return nothing_added("can't add the object");
    if (obj->add_frame(f, more) != 0)
        return nothing_added("can't store the view");
    // Loading skips an object without keypoints, and so none is stored.
    const bool stored = obj->nb_points() > 0;
    if (!stored || !add.commit()) {
        db.image_cache.erase(obj->img_id);
        return nothing_added(stored ? "can't store the view" : "the view has no keypoint with a cluster id");
    }
    db.add_to_index(obj.get());
    return obj.release();
}
