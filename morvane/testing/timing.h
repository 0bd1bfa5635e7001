#ifndef MORVANE_TESTING_TIMING_H
#define MORVANE_TESTING_TIMING_H

// Wall-clock helpers of the benchmark programs that print their own figures.

#include <functional>
#include <vector>

namespace morvane_test {

double elapsed_us(const std::function<void()>& f);
double median(std::vector<double> t);
double median_of(int runs, const std::function<void()>& f);

}

#endif
