/*
 * Times a callable on the steady clock, once or over several runs, and reduces repeated times to a
 * middle value in microseconds.
 */
#ifndef MORVANE_BENCH_TIMING_H
#define MORVANE_BENCH_TIMING_H

// Wall-clock helpers of the benchmark programs that print their own figures.

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace morvane {

inline double elapsed_us(const std::function<void()>& f)
{
    auto a = std::chrono::steady_clock::now();
    f();
    auto b = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::micro>(b - a).count();
}

inline double median(std::vector<double> t)
{
    std::sort(t.begin(), t.end());
    // An even count gives the upper middle: 3 for 1, 2, 3, 4. t must not be empty.
    return t[t.size() / 2];
}

inline double median_of(int runs, const std::function<void()>& f)
{
    std::vector<double> t;
    for (int i = 0; i < runs; ++i)
        t.push_back(elapsed_us(f));
    return median(t);
}

}

#endif
