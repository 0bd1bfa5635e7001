#ifndef MORVANE_MASSERT_H
#define MORVANE_MASSERT_H

// The system's assertion: active in every build type, since broken invariants
// must stop the program with the expression, source file and line even in
// Release builds, where <cassert> is compiled out.

namespace morvane {
[[noreturn]] void assertion_failed(const char* expr, const char* file, int line);
}

#define MORVANE_ASSERT(expr) \
    ((expr) ? (void)0 : ::morvane::assertion_failed(#expr, __FILE__, __LINE__))

#endif
