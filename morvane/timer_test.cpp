/*
 * Checks the borrow in time differences, the stopwatch's behaviour across stop and resume, and
 * that the task brackets stay silent.
 */
#include "morvane/timer.h"

#include <gtest/gtest.h>

namespace {

TEST(timer, difference_borrows_from_seconds)
{
    // 200 - 999900 is -999700 microseconds; borrowing a second gives 300 and leaves 0 seconds.
    timeval a = {5, 200}, b = {4, 999900};
    timeval d = timeval_diff(a, b);
    EXPECT_EQ(d.tv_sec, 0);
    EXPECT_EQ(d.tv_usec, 300);
    EXPECT_DOUBLE_EQ(timeval_to_ms(d), 0.3);
}

TEST(timer, resume_and_stopped_value)
{
    Timer t;
    timeval started = t.start_time;
    // The constructor has already started the watch, so this must leave start_time alone.
    t.resume();
    EXPECT_EQ(t.start_time.tv_sec, started.tv_sec);
    EXPECT_EQ(t.start_time.tv_usec, started.tv_usec);

    double v = t.stop();
    EXPECT_FALSE(t.running);
    EXPECT_GE(v, 0.0);
    // A stopped watch returns what it accumulated without reading the clock.
    timeval before = t.start_time;
    // Exact equality holds because a stopped watch returns the stored sum unchanged.
    EXPECT_EQ(t.value(), v);
    EXPECT_EQ(t.start_time.tv_usec, before.tv_usec);
    t.resume();
    EXPECT_TRUE(t.running);
    EXPECT_GE(t.value(), v);
}

TEST(task_timer, brackets_print_nothing)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    TaskTimer::pushTask("main loop");
    TaskTimer::pushTask("Fetch frame");
    TaskTimer::popTask();
    TaskTimer::popTask();
    // One pop more than there were pushes: unbalanced brackets must do no harm.
    TaskTimer::popTask();
    TaskTimer::printStats();
    TaskTimer t("x");
    // TaskTimer's own stop hides Timer's and returns 0.
    EXPECT_EQ(t.stop(), 0);
    EXPECT_TRUE(t.children.empty());
    EXPECT_TRUE(t.current_child == t.children.end());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}
