/*
 * Preloaded into a child JVM to make two platform calls fail that no test can make fail for real on demand:
 * with VELMARO_FAIL_CONTEXT_ALLOCATION set, a malloc of one cipher context's size made from libVelmaroJni
 * returns null; with VELMARO_FAIL_FTRUNCATE set, ftruncate called from libVelmaroJni fails with EIO.
 * Calls from anywhere else behave as usual. VELMARO_FAULT_MODULE, when set, names the module instead (as
 * dladdr reports its file name, such as the velmaro tool's path), for programs that link the code statically.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include "../../cipher/blowfish.h"

extern void *__libc_malloc(size_t size);

static int calledFromLibrary(const void *returnAddress) {
    Dl_info info;
    const char *module = getenv("VELMARO_FAULT_MODULE");
    return dladdr(returnAddress, &info) != 0 && info.dli_fname != NULL &&
           strstr(info.dli_fname, module != NULL ? module : "libVelmaroJni") != NULL;
}

__attribute__((visibility("default"))) void *malloc(size_t size) {
    if (size == sizeof(Blowfish_Ctx) && getenv("VELMARO_FAIL_CONTEXT_ALLOCATION") != NULL &&
        calledFromLibrary(__builtin_return_address(0))) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(size);
}

static int injectedFtruncate(int fd, off64_t length, const void *returnAddress) {
    if (getenv("VELMARO_FAIL_FTRUNCATE") != NULL && calledFromLibrary(returnAddress)) {
        errno = EIO;
        return -1;
    }
    return (int)syscall(SYS_ftruncate, fd, length);
}

__attribute__((visibility("default"))) int ftruncate(int fd, off_t length) {
    return injectedFtruncate(fd, length, __builtin_return_address(0));
}

__attribute__((visibility("default"))) int ftruncate64(int fd, off64_t length) {
    return injectedFtruncate(fd, length, __builtin_return_address(0));
}

/*
 * Two more failures of the container's files, each only for calls from libVelmaroJni: with VELMARO_FAIL_CLOSE
 * set, close releases the descriptor and then reports EIO (as a file system that loses a write at close does);
 * with VELMARO_FAIL_UNLINK set, unlink reports EACCES and leaves the name in place.
 */
static int (*realClose)(int);
static int (*realUnlink)(const char *);

__attribute__((visibility("default"))) int close(int fd) {
    if (realClose == NULL) realClose = (int (*)(int))dlsym(RTLD_NEXT, "close");
    const int result = realClose(fd);
    if (result == 0 && getenv("VELMARO_FAIL_CLOSE") != NULL && calledFromLibrary(__builtin_return_address(0))) {
        errno = EIO;
        return -1;
    }
    return result;
}

__attribute__((visibility("default"))) int unlink(const char *path) {
    if (getenv("VELMARO_FAIL_UNLINK") != NULL && calledFromLibrary(__builtin_return_address(0))) {
        errno = EACCES;
        return -1;
    }
    if (realUnlink == NULL) realUnlink = (int (*)(const char *))dlsym(RTLD_NEXT, "unlink");
    return realUnlink(path);
}

/*
 * With VELMARO_SHORT_IO set, read and write called from libVelmaroJni move at most 1000 bytes per call (never a
 * whole chunk, never a whole block) and every other call first fails with EINTR, as a signal arriving mid-call
 * makes it: the container code must carry on after both and produce the same bytes.
 */
enum { kShortIoBytes = 1000 };
static __thread unsigned shortIoCalls;

static int shortIoNow(const void *returnAddress, size_t *count) {
    if (getenv("VELMARO_SHORT_IO") == NULL || !calledFromLibrary(returnAddress)) return 0;
    if (shortIoCalls++ % 2 == 0) return 1;
    if (*count > kShortIoBytes) *count = kShortIoBytes;
    return 0;
}

/*
 * With VELMARO_SOURCE_ENDS_AT=N set, read called from libVelmaroJni meets the end of the file at offset N, as if
 * the file had shrunk to N bytes after it was measured.
 */
static void endSourceEarly(int fd, const void *returnAddress, size_t *count) {
    const char *endsAt = getenv("VELMARO_SOURCE_ENDS_AT");
    if (endsAt == NULL || !calledFromLibrary(returnAddress)) return;
    const off_t end = (off_t)atoll(endsAt);
    const off_t position = lseek(fd, 0, SEEK_CUR);
    if (position < 0) return;
    if (position >= end) {
        *count = 0;
    } else if ((off_t)*count > end - position) {
        *count = (size_t)(end - position);
    }
}

__attribute__((visibility("default"))) ssize_t read(int fd, void *data, size_t count) {
    static ssize_t (*realRead)(int, void *, size_t);
    if (realRead == NULL) realRead = (ssize_t(*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
    if (shortIoNow(__builtin_return_address(0), &count)) {
        errno = EINTR;
        return -1;
    }
    endSourceEarly(fd, __builtin_return_address(0), &count);
    if (count == 0) return 0;
    return realRead(fd, data, count);
}

__attribute__((visibility("default"))) ssize_t write(int fd, const void *data, size_t count) {
    static ssize_t (*realWrite)(int, const void *, size_t);
    if (realWrite == NULL) realWrite = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    if (shortIoNow(__builtin_return_address(0), &count)) {
        errno = EINTR;
        return -1;
    }
    return realWrite(fd, data, count);
}
