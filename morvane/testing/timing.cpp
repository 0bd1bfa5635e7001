/*
 * Times calls on the steady clock, in microseconds, and takes the median of repeated runs, which a
 * single slow run hardly moves.
 */
#include "morvane/testing/timing.h"

#include <algorithm>
#include <chrono>

namespace morvane_test {

double elapsed_us(const std::function<void()>& f)
{
    auto a = std::chrono::steady_clock::now();
    f();
    auto b = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::micro>(b - a).count();
}

double median(std::vector<double> t)
{
    std::sort(t.begin(), t.end());
    // t must not be empty; {1, 2, 3, 4} gives 3, the upper middle value.
    return t[t.size() / 2];
}

double median_of(int runs, const std::function<void()>& f)
{
    std::vector<double> t;
    for (int i = 0; i < runs; ++i)
        t.push_back(elapsed_us(f));
    return median(t);
}

}
