// The invariant check of the fuzz entries: a failed one is written to stderr
// and aborts, so libFuzzer and the replay tests both stop at the input.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace mirado {

inline void fuzzRequire(bool ok, const char* unit, const char* what) {
    if (ok) return;
    fprintf(stderr, "%s fuzz: %s\n", unit, what);
    abort();
}

}  // namespace mirado
