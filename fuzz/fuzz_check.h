// What the fuzz targets share: a check that stops the run with a message, which libFuzzer records as a crash
// with the input that caused it.
#ifndef VELMARO_FUZZ_FUZZ_CHECK_H
#define VELMARO_FUZZ_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition, what)                                                                       \
    do {                                                                                                  \
        if (!(condition)) {                                                                               \
            std::fprintf(stderr, "%s:%d: check failed: %s (%s)\n", __FILE__, __LINE__, #condition, what); \
            std::abort();                                                                                 \
        }                                                                                                 \
    } while (false)

#endif  // VELMARO_FUZZ_FUZZ_CHECK_H
