/*
 * Flushes stdout first because abort need not, then reports to stderr and aborts.
 */
#include "morvane/massert.h"

#include <cstdio>
#include <cstdlib>

namespace morvane {

void assertion_failed(const char* expr, const char* file, int line)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", file, line, expr);
    std::abort();
}

}
