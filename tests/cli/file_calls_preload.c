/* Preloaded into the velmaro tool by destination_test.sh (LD_PRELOAD), to see and steer the calls that make and
 * replace a file:
 *   VELMARO_PRELOAD_LOG=FILE        appends one line per call: "fsync PATH", "linkat NEW", "rename OLD NEW",
 *                                   "create PATH MODE" (a file made by open, MODE its bits just after, in octal)
 *   VELMARO_PRELOAD_NO_TMPFILE=1    an open with O_TMPFILE fails with EOPNOTSUPP, as on a file system without it
 *   VELMARO_PRELOAD_FAIL_RENAME=1   rename, renameat and renameat2 fail with EIO
 *   VELMARO_PRELOAD_FAIL_FOLDER_FSYNC=1  fsync of a folder fails with EIO
 *   VELMARO_PRELOAD_NO_NOREPLACE=1  renameat2 with flags fails with EINVAL, as on a file system without them
 *   VELMARO_PRELOAD_NO_STATX_ATTRIBUTES=1  statx reports no attributes (chattr's), as some file systems do
 * Every other call goes on to the C library's own. */
#undef _FILE_OFFSET_BITS
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

/* The build hides symbols by default; these must be seen to take the C library's place. */
#define PRELOADED __attribute__((visibility("default")))

static void logLine(const char* first, const char* second, const char* third) {
    const char* logPath = getenv("VELMARO_PRELOAD_LOG");
    if (logPath == NULL) return;
    char line[8192];
    const int length = snprintf(line, sizeof line, "%s %s%s%s\n", first, second, third[0] ? " " : "", third);
    if (length <= 0 || (size_t)length >= sizeof line) return;
    const int fd = (int)syscall(SYS_openat, AT_FDCWD, logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const ssize_t ignored = write(fd, line, (size_t)length);
    (void)ignored;
    close(fd);
}

static int openThrough(int directory, const char* path, int flags, mode_t mode) {
    if ((flags & O_TMPFILE) == O_TMPFILE && getenv("VELMARO_PRELOAD_NO_TMPFILE") != NULL) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const int fd = (int)syscall(SYS_openat, directory, path, flags, mode);
    struct stat status;
    if (fd >= 0 && (flags & O_CREAT) != 0 && fstat(fd, &status) == 0) {
        char bits[16];
        snprintf(bits, sizeof bits, "%04o", (unsigned)(status.st_mode & 07777));
        logLine("create", path, bits);
    }
    return fd;
}

#define MODE_FROM_VARIADIC(flags, mode)                                   \
    do {                                                                  \
        if (((flags)&O_CREAT) != 0 || ((flags)&O_TMPFILE) == O_TMPFILE) { \
            va_list arguments;                                            \
            va_start(arguments, flags);                                   \
            (mode) = (mode_t)va_arg(arguments, int);                      \
            va_end(arguments);                                            \
        }                                                                 \
    } while (0)

PRELOADED int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    MODE_FROM_VARIADIC(flags, mode);
    return openThrough(AT_FDCWD, path, flags, mode);
}

PRELOADED int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    MODE_FROM_VARIADIC(flags, mode);
    return openThrough(AT_FDCWD, path, flags | O_LARGEFILE, mode);
}

PRELOADED int openat(int directory, const char* path, int flags, ...) {
    mode_t mode = 0;
    MODE_FROM_VARIADIC(flags, mode);
    return openThrough(directory, path, flags, mode);
}

PRELOADED int openat64(int directory, const char* path, int flags, ...) {
    mode_t mode = 0;
    MODE_FROM_VARIADIC(flags, mode);
    return openThrough(directory, path, flags | O_LARGEFILE, mode);
}

PRELOADED int fsync(int fd) {
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, target, sizeof target - 1);
    target[length > 0 ? length : 0] = '\0';
    logLine("fsync", target, "");
    struct stat status;
    if (getenv("VELMARO_PRELOAD_FAIL_FOLDER_FSYNC") != NULL && fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        errno = EIO;
        return -1;
    }
    return (int)syscall(SYS_fsync, fd);
}

PRELOADED int linkat(int oldDirectory, const char* oldPath, int newDirectory, const char* newPath, int flags) {
    static int (*real)(int, const char*, int, const char*, int);
    if (real == NULL) real = (int (*)(int, const char*, int, const char*, int))dlsym(RTLD_NEXT, "linkat");
    const int result = real(oldDirectory, oldPath, newDirectory, newPath, flags);
    if (result == 0) logLine("linkat", newPath, "");
    return result;
}

PRELOADED int rename(const char* oldPath, const char* newPath) {
    static int (*real)(const char*, const char*);
    if (getenv("VELMARO_PRELOAD_FAIL_RENAME") != NULL) {
        errno = EIO;
        return -1;
    }
    if (real == NULL) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    const int result = real(oldPath, newPath);
    if (result == 0) logLine("rename", oldPath, newPath);
    return result;
}

PRELOADED int renameat(int oldDirectory, const char* oldPath, int newDirectory, const char* newPath) {
    static int (*real)(int, const char*, int, const char*);
    if (getenv("VELMARO_PRELOAD_FAIL_RENAME") != NULL) {
        errno = EIO;
        return -1;
    }
    if (real == NULL) real = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
    const int result = real(oldDirectory, oldPath, newDirectory, newPath);
    if (result == 0) logLine("rename", oldPath, newPath);
    return result;
}

PRELOADED int renameat2(int oldDirectory, const char* oldPath, int newDirectory, const char* newPath,
                        unsigned int flags) {
    static int (*real)(int, const char*, int, const char*, unsigned int);
    if (getenv("VELMARO_PRELOAD_FAIL_RENAME") != NULL) {
        errno = EIO;
        return -1;
    }
    if (flags != 0 && getenv("VELMARO_PRELOAD_NO_NOREPLACE") != NULL) {
        errno = EINVAL;
        return -1;
    }
    if (real == NULL) real = (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
    const int result = real(oldDirectory, oldPath, newDirectory, newPath, flags);
    if (result == 0) logLine("rename", oldPath, newPath);
    return result;
}

PRELOADED int statx(int directory, const char* path, int flags, unsigned int mask, struct statx* status) {
    const int result = (int)syscall(SYS_statx, directory, path, flags, mask, status);
    if (result == 0 && getenv("VELMARO_PRELOAD_NO_STATX_ATTRIBUTES") != NULL) {
        status->stx_attributes = 0;
        status->stx_attributes_mask = 0;
    }
    return result;
}
