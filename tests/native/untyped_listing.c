/* Linked into a test program: readdir and readdir64, which the program and the static libraries it links call,
 * clear every entry's type while the switch is on, so that the walk meets a listing without d_type on any file
 * system. */
#undef _FILE_OFFSET_BITS /* both names are defined here, neither redirected to the other */
#define _GNU_SOURCE
#include "untyped_listing.h"

#include <dirent.h>
#include <dlfcn.h>
#include <stddef.h>

static int clearing;
static int cleared;

int velmaroUntypedListing(int on) {
    const int count = cleared;
    clearing = on;
    cleared = 0;
    return count;
}

static void clearType(unsigned char* type) {
    if (!clearing || *type == DT_UNKNOWN) return;
    *type = DT_UNKNOWN;
    ++cleared;
}

struct dirent* readdir(DIR* directory) {
    static struct dirent* (*next)(DIR*);
    if (next == NULL) next = (struct dirent * (*)(DIR*)) dlsym(RTLD_NEXT, "readdir");
    struct dirent* entry = next(directory);
    if (entry != NULL) clearType(&entry->d_type);
    return entry;
}

struct dirent64* readdir64(DIR* directory) {
    static struct dirent64* (*next)(DIR*);
    if (next == NULL) next = (struct dirent64 * (*)(DIR*)) dlsym(RTLD_NEXT, "readdir64");
    struct dirent64* entry = next(directory);
    if (entry != NULL) clearType(&entry->d_type);
    return entry;
}
