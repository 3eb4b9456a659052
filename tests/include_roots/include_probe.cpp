// Built only by include_roots_test, which expects the second include to be
// missing from this target's include path and the first to be found.
#include BREVALT_PROBE_REACHES
#include BREVALT_PROBE_MISSES
