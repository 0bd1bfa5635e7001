#ifndef MORVANE_TESTING_VISUAL_DB_H
#define MORVANE_TESTING_VISUAL_DB_H

// Object databases, keypoints and a vocabulary of the sample views, for the
// tests of the object database, visual objects and the object tracker. A
// failed step fails the running test.

#include "morvane/handles.h"
#include "morvane/testing/temp_files.h"
#include "morvane/visual_database.h"

#include <opencv2/core.hpp>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace morvane_test {

// The rules the graphical programs open their database with.
const id_cluster_collection::query_flags db_rules =
    id_cluster_collection::QUERY_NORMALIZE | id_cluster_collection::QUERY_IDF;

std::unique_ptr<visual_database> opened(const std::string& path);

// A second connection to the file, as another program would hold it.
morvane::sqlite_db connect(const std::string& path);

void exec(sqlite3* db, const std::string& sql);

// The first column of the first row, -1 when there is none.
int64_t count(sqlite3* db, const std::string& sql);

// A keypoint out of any frame, so that it keeps the cluster id it is given;
// its patch is a ramp marked by seed.
pyr_keypoint loose_keypoint(uint32_t cid, float u, float v, int scale, float seed);

// Views of the sample images, all of one size whose width is not a multiple of 4.
const int view_width = 317, view_height = 219;

cv::Mat view_of(const char* name, int dx = 0, int dy = 0);

std::vector<pyr_keypoint*> keypoints_of(tframe* f);

// A vocabulary tree of the sample views' descriptors, built once per run.
const std::string& vocabulary_file();

// One id cluster per visual word, numbered as the words: a track's cluster
// id is then its most frequent word.
id_cluster_collection* word_clusters(unsigned words);

// A vocabulary tree of sample images and one id cluster per word, as
// "words.tree" and "words.clusters" in dir: the words "-t words.tree -c
// words.clusters" load them.
std::vector<std::string> recognition_files(const TempDir& dir);

// A tracker for the views with the vocabulary, and the word clusters when asked.
std::unique_ptr<kpt_tracker> view_tracker(bool with_clusters);

}

#endif
