/*
 * Parses numbers with strtol and strtod and writes the result only once the whole text and its
 * range have passed.
 */
#include "morvane/option_values.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace morvane {

bool read_int_value(const char* text, long min, long max, int* out)
{
    char* end = nullptr;
    // strtol reports overflow through errno but never resets it, so an old ERANGE would refuse a
    // good number.
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != 0 || errno == ERANGE || v < min || v > max)
        return false;
    *out = int(v);
    return true;
}

bool read_number_value(const char* text, double min, double max, double* out)
{
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    // A NaN lies in no range.
    if (end == text || *end != 0 || !std::isfinite(v) || !(v >= min && v <= max))
        return false;
    *out = v;
    return true;
}

}
