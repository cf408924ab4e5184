/* Preloaded into the velmaro tool by fault_gaps_test.sh (LD_PRELOAD), to make a folder stop being a directory
 * between two looks: every stat, lstat, fstatat or statx of exactly the path VELMARO_PRELOAD_NOT_DIRECTORY, from
 * its look number VELMARO_PRELOAD_FLIP_FROM on (counted from 0; default 0), answers a regular file instead of the
 * directory it is. Each such answer appends "flipped" to VELMARO_PRELOAD_LOG when that is set. Everything else,
 * and the answer's other fields, come from the C library's own calls. */
#undef _FILE_OFFSET_BITS
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#define PRELOADED __attribute__((visibility("default")))

static int looks;

/* Whether this look at |path| is to say "regular file", and notes it. */
static int flips(int directory, const char* path) {
    const char* folder = getenv("VELMARO_PRELOAD_NOT_DIRECTORY");
    if (folder == NULL || path == NULL || directory != AT_FDCWD || strcmp(path, folder) != 0) return 0;
    const char* from = getenv("VELMARO_PRELOAD_FLIP_FROM");
    if (looks++ < (from != NULL ? atoi(from) : 0)) return 0;
    const char* log = getenv("VELMARO_PRELOAD_LOG");
    if (log != NULL) {
        const int fd = (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            const ssize_t ignored = write(fd, "flipped\n", 8);
            (void)ignored;
            close(fd);
        }
    }
    return 1;
}

static mode_t asRegular(mode_t mode) { return (mode & ~(mode_t)S_IFMT) | S_IFREG; }

#define FLIPPING_STAT(name, type)                                             \
    PRELOADED int name(const char* path, struct type* status) {               \
        int (*next)(const char*, struct type*) = dlsym(RTLD_NEXT, #name);     \
        const int result = next(path, status);                                \
        if (result == 0 && S_ISDIR(status->st_mode) && flips(AT_FDCWD, path)) \
            status->st_mode = asRegular(status->st_mode);                     \
        return result;                                                        \
    }

#define FLIPPING_STATAT(name, type)                                                       \
    PRELOADED int name(int directory, const char* path, struct type* status, int flags) { \
        int (*next)(int, const char*, struct type*, int) = dlsym(RTLD_NEXT, #name);       \
        const int result = next(directory, path, status, flags);                          \
        if (result == 0 && S_ISDIR(status->st_mode) && flips(directory, path))            \
            status->st_mode = asRegular(status->st_mode);                                 \
        return result;                                                                    \
    }

FLIPPING_STAT(stat, stat)
FLIPPING_STAT(lstat, stat)
FLIPPING_STAT(stat64, stat64)
FLIPPING_STAT(lstat64, stat64)
FLIPPING_STATAT(fstatat, stat)
FLIPPING_STATAT(fstatat64, stat64)

PRELOADED int statx(int directory, const char* path, int flags, unsigned int mask, struct statx* status) {
    int (*next)(int, const char*, int, unsigned int, struct statx*) = dlsym(RTLD_NEXT, "statx");
    const int result = next(directory, path, flags, mask, status);
    if (result == 0 && S_ISDIR(status->stx_mode) && flips(directory, path))
        status->stx_mode = (uint16_t)asRegular(status->stx_mode);
    return result;
}
