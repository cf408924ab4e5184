/* A malloc that fails on request (failing_malloc.c), linked into one test program only. */
#ifndef VELMARO_TESTS_NATIVE_FAILING_MALLOC_H
#define VELMARO_TESTS_NATIVE_FAILING_MALLOC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* From now on, the first malloc of exactly |size| bytes returns null (errno ENOMEM). 0 turns
 * the failure off. */
void velmaroFailMallocOfSize(size_t size);

/* How many mallocs have failed since the last velmaroFailMallocOfSize. */
int velmaroFailedMallocs(void);

#ifdef __cplusplus
}
#endif

#endif /* VELMARO_TESTS_NATIVE_FAILING_MALLOC_H */
