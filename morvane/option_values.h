#ifndef MORVANE_OPTION_VALUES_H
#define MORVANE_OPTION_VALUES_H

// Numbers given on a command line, read whole: "abc", "12x" or a value out of
// range are refused instead of reading as 0 or wrapping.

namespace morvane {

// text, all of it, as an integer from min to max.
bool read_int_value(const char* text, long min, long max, int* out);
// text, all of it, as a finite number from min to max.
bool read_number_value(const char* text, double min, double max, double* out);

}

#endif
