#ifndef MORVANE_VISUAL_DB_TEST_UTIL_H
#define MORVANE_VISUAL_DB_TEST_UTIL_H

// Helpers shared by the tests of the object database and visual objects.

#include "morvane/handles.h"
#include "morvane/visual_database.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace vdb_testing {

inline std::string temp_path(const std::string& name)
{
    std::string p = testing::TempDir() + "morvane_vdb_" + std::to_string(getpid()) + "_" + name;
    std::remove(p.c_str());
    return p;
}

// A second connection to the file, as another program would hold it.
inline morvane::sqlite_db connect(const std::string& path)
{
    sqlite3* raw = 0;
    EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    return morvane::sqlite_db(raw);
}

inline void exec(sqlite3* db, const std::string& sql)
{
    char* msg = 0;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), 0, 0, &msg), SQLITE_OK) << (msg ? msg : "") << "\n" << sql;
    sqlite3_free(msg);
}

inline int64_t count(sqlite3* db, const std::string& sql)
{
    morvane::sqlite_stmt s = morvane::prepare(db, sql.c_str());
    EXPECT_TRUE(s) << sql << ": " << sqlite3_errmsg(db);
    if (!s || sqlite3_step(s.get()) != SQLITE_ROW)
        return -1;
    return sqlite3_column_int64(s.get(), 0);
}

// A keypoint out of any frame, so that it keeps the cluster id it is given;
// its patch is a ramp marked by seed.
inline pyr_keypoint loose_keypoint(uint32_t cid, float u, float v, int scale, float seed)
{
    pyr_keypoint k;
    k.u = u;
    k.v = v;
    k.scale = scale;
    k.cid = cid;
    k.descriptor.orientation = seed * 0.25f;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            k.descriptor.norm_patch[y][x] = seed + 0.001f * float(y * 16 + x);
    return k;
}

}

#endif
