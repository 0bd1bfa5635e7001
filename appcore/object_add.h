#ifndef APPCORE_OBJECT_ADD_H
#define APPCORE_OBJECT_ADD_H

// A view of the track store stored as a new object of the database.

#include "morvane/kpttracker.h"
#include "morvane/object_views.h"
#include "morvane/visual_database.h"

#include <vector>

// "Adding object <name>", then frame f stored as a new object with those
// verification flags and indexed, with the keypoints of the views given
// rendered of it (object_view_keypoints): the object's row, image and
// keypoints in one transaction, so that the file holds all of them or none.
// Null, with a line saying why after the library's own message, when nothing
// could be added (no tree, no database, a row or the view that could not be
// written, no keypoint to store); nothing is left behind, in the file or in
// memory.
visual_object* add_view_as_object(visual_database& db, kpt_tracker& tracker, pyr_frame* f, const char* name,
                                  int flags, const char* database_file, const char* tree_source,
                                  const std::vector<object_view>& views = std::vector<object_view>());

#endif
