/*
 * Checks that a failed flush or close is reported and that a statement SQLite cannot prepare comes
 * back null.
 */
#include "morvane/handles.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

TEST(handles, close_file_reports_a_full_disk)
{
    morvane::file_ptr f(std::fopen("/dev/full", "wb"));
    ASSERT_TRUE(f);
    // The text only fills the buffer here; /dev/full refuses it at the flush.
    std::fputs("data that cannot land", f.get());
    EXPECT_FALSE(morvane::close_file(f));
    EXPECT_FALSE(f);

    morvane::file_ptr ok(std::tmpfile());
    std::fputs("x", ok.get());
    EXPECT_TRUE(morvane::close_file(ok));
}

TEST(handles, prepare_failure_is_null)
{
    sqlite3* raw = 0;
    ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    morvane::sqlite_db db(raw);
    EXPECT_FALSE(morvane::prepare(db.get(), "select * from no_such_table"));
    EXPECT_TRUE(morvane::prepare(db.get(), "select 1"));
}

}
