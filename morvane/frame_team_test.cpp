/*
 * Checks which thread runs the ranges of a parallel_ranges loop, and that no item is lost or run
 * twice. A thread has a team while a stage of a shared call is open on it; otherwise the loop
 * stays on that thread. The tests ask for_this_thread before, during and after a stage, and
 * compare per-item counts with one.
 */
#include "morvane/frame_team.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

using morvane::frame_team;
using morvane::parallel_ranges;

namespace {

// Runs a loop of n items in ranges of grain and counts how often each item ran.
std::vector<int> run_counting(int n, int grain)
{
    // The counters are atomic because ranges may run on several threads at once. They start at
    // zero.
    std::vector<std::atomic<int>> runs(n);
    parallel_ranges(n, grain, [&](int b, int e) {
        EXPECT_LE(e - b, grain);
        // A loop inside a range runs on its own thread, in order.
        EXPECT_EQ(frame_team::for_this_thread(), nullptr);
        for (int i = b; i < e; ++i)
            runs[i].fetch_add(1);
    });
    // Atomics cannot be copied, so the counts move into plain ints that the tests can compare.
    std::vector<int> out;
    for (std::atomic<int>& r : runs)
        out.push_back(r.load());
    return out;
}

}

TEST(frame_team, outside_a_call_the_ranges_run_in_order_on_the_calling_thread)
{
    EXPECT_EQ(frame_team::for_this_thread(), nullptr);
    std::vector<std::pair<int, int>> ranges;
    const std::thread::id self = std::this_thread::get_id();
    parallel_ranges(10, 4, [&](int b, int e) {
        EXPECT_EQ(std::this_thread::get_id(), self);
        ranges.emplace_back(b, e);
    });
    // Ten items in grains of 4 leave a last range of only 2.
    EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{{0, 4}, {4, 8}, {8, 10}}));
    parallel_ranges(0, 4, [&](int, int) { ADD_FAILURE() << "no items, no range"; });

    // One thread shares nothing either.
    frame_team::call alone(1, 1);
    EXPECT_EQ(alone.region_threads(), 1);
    frame_team::stage s(alone, 0);
    EXPECT_EQ(frame_team::for_this_thread(), nullptr);
}

TEST(frame_team, every_item_of_a_shared_loop_runs_once)
{
    frame_team::call call(4, 1);
    ASSERT_EQ(call.region_threads(), 2);
    {
        frame_team::stage s(call, 0);
        ASSERT_NE(frame_team::for_this_thread(), nullptr);
        // The grains also cover uneven ends: 1000 items make 333 ranges of 3 and one of 1, or 15
        // of 64 and one of 40.
        for (int grain : {1, 3, 64})
            EXPECT_EQ(run_counting(1000, grain), std::vector<int>(1000, 1)) << grain;
    }
    EXPECT_EQ(frame_team::for_this_thread(), nullptr);
}

TEST(frame_team, a_second_call_at_the_same_time_runs_its_loops_in_order)
{
    frame_team::call first(4, 1);
    frame_team::stage s(first, 0);
    std::thread other([] {
        frame_team::call second(4, 1);
        frame_team::stage t(second, 0);
        EXPECT_EQ(frame_team::for_this_thread(), nullptr);
        EXPECT_EQ(run_counting(100, 8), std::vector<int>(100, 1));
    });
    // The join comes while the first stage is still open, so the whole second call falls within
    // the first.
    other.join();
    EXPECT_NE(frame_team::for_this_thread(), nullptr);
}

TEST(frame_team, two_stages_on_two_threads_help_each_other_to_the_end)
{
    // No helper threads: the stage that ends first takes ranges of the other.
    std::vector<std::atomic<int>> runs(40);
    std::atomic<int> ended(0);
    frame_team::call call(2, 2);
#pragma omp parallel num_threads(call.region_threads())
    {
        if (omp_get_thread_num() == 0) {
            frame_team::stage s(call, 0);
            parallel_ranges(40, 1, [&](int b, int e) {
                // The sleep stretches the loop to about 8 ms of work in 40 ranges, time enough for
                // the other thread to join in.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                for (int i = b; i < e; ++i)
                    runs[i].fetch_add(1);
            });
        }
#pragma omp single nowait
        {
            // This stage has no work and ends at once. With nowait its thread goes straight on to
            // help() instead of waiting for the others.
            frame_team::stage s(call, 1);
        }
        call.help();
        ended.fetch_add(1);
    }
    EXPECT_EQ(ended.load(), call.region_threads());
    for (std::atomic<int>& r : runs)
        EXPECT_EQ(r.load(), 1);
}
