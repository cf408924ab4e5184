/* Linked into a test program: its malloc, which the program and the static libraries it links call, fails once for
 * a chosen size, and otherwise hands the call to the C library's own allocator, so that free, realloc and the C
 * library's own allocations keep working on the same heap. */
#define _GNU_SOURCE
#include "failing_malloc.h"

#include <errno.h>
#include <stdlib.h>

extern void* __libc_malloc(size_t size);

static size_t failSize; /* the program makes its calls on one thread */
static int failures;

void velmaroFailMallocOfSize(size_t size) {
    failSize = size;
    failures = 0;
}

int velmaroFailedMallocs(void) { return failures; }

void* malloc(size_t size) {
    if (failSize != 0 && size == failSize) {
        failSize = 0;
        ++failures;
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(size);
}
