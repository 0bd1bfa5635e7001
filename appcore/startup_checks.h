#ifndef APPCORE_STARTUP_CHECKS_H
#define APPCORE_STARTUP_CHECKS_H

// What the programs tell at start, once the object database, the tree and
// the clusters are loaded: files that cannot serve, or that do not belong
// together.

#include "morvane/kpttracker.h"
#include "morvane/visual_database.h"

// Where the tree comes from, as messages name it: the tree file, or the database.
const char* tree_source(const char* tree_file, const char* database_file);

// After the database was opened: "<file>: not usable as the object database:
// ..." when it is not open, "<file>: can't be written: ..." when no row can
// be written to it (a read-only file, or no journal can be made beside it).
// Whether rows can be written.
bool report_database_use(const visual_database& db, const char* database_file);

// After the tree was loaded: without one, a line saying that recognition is
// off and how to get a tree and clusters.
void report_missing_tree(const kpt_tracker& tracker, const char* tree_source);

// After the clusters were loaded with the tree: clusters holding words the
// tree cannot give (made with another tree) are dropped, so that the visual
// words stand in for cluster ids, with a line naming both files. Whether the
// tracker keeps clusters.
bool keep_clusters_of_the_tree(kpt_tracker& tracker, const char* clusters_source, const char* tree_source);

// With a tree file: a database holding objects and the tables of another
// tree is named, since its objects will not be recognised with this one.
void report_database_tree(const visual_database& db, const kpt_tracker& tracker, const char* tree_file,
                          const char* database_file);

#endif
