#pragma once
// Checks for fuzz targets: active in every build type (assert is compiled out with NDEBUG), and a
// failure aborts so that libFuzzer records the input and the replayer's test fails.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)
