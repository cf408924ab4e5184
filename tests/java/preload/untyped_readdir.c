/* Preloaded into a child JVM: readdir and readdir64 report every entry without a type (DT_UNKNOWN), as the
 * listings of some file systems do. The first cleared type is announced once on standard error, so a test can
 * tell that the interposer was in effect. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <stddef.h>
#include <unistd.h>

#define EXPORTED __attribute__((visibility("default")))

static void announceOnce(void) {
    static int announced;
    if (__atomic_exchange_n(&announced, 1, __ATOMIC_RELAXED)) return;
    static const char message[] = "untyped-readdir: cleared an entry type\n";
    ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
    (void)ignored;
}

EXPORTED struct dirent* readdir(DIR* directory) {
    static struct dirent* (*next)(DIR*);
    if (next == NULL) next = (struct dirent * (*)(DIR*)) dlsym(RTLD_NEXT, "readdir");
    struct dirent* entry = next(directory);
    if (entry != NULL && entry->d_type != DT_UNKNOWN) {
        entry->d_type = DT_UNKNOWN;
        announceOnce();
    }
    return entry;
}

EXPORTED struct dirent64* readdir64(DIR* directory) {
    static struct dirent64* (*next)(DIR*);
    if (next == NULL) next = (struct dirent64 * (*)(DIR*)) dlsym(RTLD_NEXT, "readdir64");
    struct dirent64* entry = next(directory);
    if (entry != NULL && entry->d_type != DT_UNKNOWN) {
        entry->d_type = DT_UNKNOWN;
        announceOnce();
    }
    return entry;
}
