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
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>
#include <unwind.h>

#include "../../cipher/blowfish.h"

extern void *__libc_malloc(size_t size);

static int calledFromLibrary(const void *returnAddress) {
    Dl_info info;
    const char *module = getenv("VELMARO_FAULT_MODULE");
    return dladdr(returnAddress, &info) != 0 && info.dli_fname != NULL &&
           strstr(info.dli_fname, module != NULL ? module : "libVelmaroJni") != NULL;
}

/* A size given in the variable |name|, or 0 when it is not set. Read once per variable (|cache|, 0 until then):
 * malloc asks on every call. A race between threads only reads the same value twice. */
static size_t sizeFromEnvironment(const char *name, size_t *cache) {
    if (*cache == 0) {
        const char *value = getenv(name);
        *cache = value != NULL ? (size_t)strtoull(value, NULL, 10) : SIZE_MAX;
    }
    return *cache == SIZE_MAX ? 0 : *cache;
}

static size_t failMallocSize, failNewSize;

/*
 * With VELMARO_FAIL_MALLOC_SIZE=N, a malloc of exactly N bytes made from the library returns null as well (the
 * message methods' output buffer, sized by the data).
 */
__attribute__((visibility("default"))) void *malloc(size_t size) {
    if (((size == sizeof(Blowfish_Ctx) && getenv("VELMARO_FAIL_CONTEXT_ALLOCATION") != NULL) ||
         (size != 0 && size == sizeFromEnvironment("VELMARO_FAIL_MALLOC_SIZE", &failMallocSize))) &&
        calledFromLibrary(__builtin_return_address(0))) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(size);
}

/*
 * C++ allocation. With VELMARO_FAIL_NEW_SIZE=N, operator new of exactly N bytes throws std::bad_alloc when the
 * library is among the callers (std::string's growth runs inside libstdc++, so the call stack is searched, not
 * only the direct caller); with VELMARO_FAIL_NOTHROW_NEW set, operator new(size, std::nothrow) called from the
 * library returns null. The real operators are libstdc++'s, found when first needed (the library brings it in);
 * the bad_alloc is libstdc++'s own, thrown by asking it for more than any heap holds. Built with -fexceptions, so
 * the exception can pass through these frames.
 */
typedef void *(*OperatorNew)(size_t);
typedef void *(*OperatorNewNothrow)(size_t, const void *);

static void *libstdcxxSymbol(const char *name) {
    void *libstdcxx = dlopen("libstdc++.so.6", RTLD_NOW | RTLD_NOLOAD);
    void *symbol = libstdcxx != NULL ? dlsym(libstdcxx, name) : NULL;
    if (libstdcxx != NULL) dlclose(libstdcxx);
    if (symbol == NULL) abort();  /* operator new called, yet no libstdc++: cannot happen */
    return symbol;
}

struct FrameSearch {
    int framesLeft;
    int found;
};

static _Unwind_Reason_Code searchFrame(struct _Unwind_Context *context, void *argument) {
    struct FrameSearch *search = argument;
    if (calledFromLibrary((const void *)_Unwind_GetIP(context))) {
        search->found = 1;
        return _URC_END_OF_STACK;
    }
    return --search->framesLeft > 0 ? _URC_NO_REASON : _URC_END_OF_STACK;
}

static int libraryAmongCallers(void) {
    struct FrameSearch search = {8, 0};
    _Unwind_Backtrace(searchFrame, &search);
    return search.found;
}

#if __SIZEOF_SIZE_T__ == 8
#define OPERATOR_NEW _Znwm
#define OPERATOR_NEW_NAME "_Znwm"
#define OPERATOR_NEW_NOTHROW _ZnwmRKSt9nothrow_t
#define OPERATOR_NEW_NOTHROW_NAME "_ZnwmRKSt9nothrow_t"
#else
#define OPERATOR_NEW _Znwj
#define OPERATOR_NEW_NAME "_Znwj"
#define OPERATOR_NEW_NOTHROW _ZnwjRKSt9nothrow_t
#define OPERATOR_NEW_NOTHROW_NAME "_ZnwjRKSt9nothrow_t"
#endif

__attribute__((visibility("default"))) void *OPERATOR_NEW(size_t size) {
    static OperatorNew real;
    if (real == NULL) real = (OperatorNew)libstdcxxSymbol(OPERATOR_NEW_NAME);
    if (size != 0 && size == sizeFromEnvironment("VELMARO_FAIL_NEW_SIZE", &failNewSize) && libraryAmongCallers()) {
        return real(SIZE_MAX);  /* throws std::bad_alloc */
    }
    return real(size);
}

__attribute__((visibility("default"))) void *OPERATOR_NEW_NOTHROW(size_t size, const void *nothrow) {
    static OperatorNewNothrow real;
    if (real == NULL) real = (OperatorNewNothrow)libstdcxxSymbol(OPERATOR_NEW_NOTHROW_NAME);
    if (getenv("VELMARO_FAIL_NOTHROW_NEW") != NULL && calledFromLibrary(__builtin_return_address(0))) return NULL;
    return real(size, nothrow);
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

/* With VELMARO_FAIL_READ set, read called from libVelmaroJni fails with EIO, as a failing disk makes it. */
__attribute__((visibility("default"))) ssize_t read(int fd, void *data, size_t count) {
    static ssize_t (*realRead)(int, void *, size_t);
    if (realRead == NULL) realRead = (ssize_t(*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
    if (getenv("VELMARO_FAIL_READ") != NULL && calledFromLibrary(__builtin_return_address(0))) {
        errno = EIO;
        return -1;
    }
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

/*
 * With VELMARO_FSTAT_NOT_REGULAR set, fstat64 called from libVelmaroJni reports a regular file as a FIFO, as if the
 * name had been swapped for a FIFO between the look at the path and the open: the source is then refused after it
 * was opened. (The library is built with 64-bit file offsets, so fstat64 is the name it calls.)
 */
__attribute__((visibility("default"))) int fstat64(int fd, struct stat64 *status) {
    static int (*realFstat64)(int, struct stat64 *);
    if (realFstat64 == NULL) realFstat64 = (int (*)(int, struct stat64 *))dlsym(RTLD_NEXT, "fstat64");
    const int result = realFstat64(fd, status);
    if (result == 0 && S_ISREG(status->st_mode) && getenv("VELMARO_FSTAT_NOT_REGULAR") != NULL &&
        calledFromLibrary(__builtin_return_address(0))) {
        status->st_mode = (status->st_mode & ~S_IFMT) | S_IFIFO;
    }
    return result;
}

/*
 * With VELMARO_FAIL_TMPFILE set, openat with O_TMPFILE called from libVelmaroJni fails with EOPNOTSUPP, as on a
 * file system without it, so that the copy that replaces a target whole takes its hidden name instead.
 */
static int injectedOpenat(int dirfd, const char *path, int flags, mode_t mode, const void *caller) {
#ifdef O_TMPFILE
    if ((flags & O_TMPFILE) == O_TMPFILE && getenv("VELMARO_FAIL_TMPFILE") != NULL && calledFromLibrary(caller)) {
        errno = EOPNOTSUPP;
        return -1;
    }
#endif
    return (int)syscall(SYS_openat, dirfd, path, flags, mode);
}

__attribute__((visibility("default"))) int openat(int dirfd, const char *path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    return injectedOpenat(dirfd, path, flags, mode, __builtin_return_address(0));
}

__attribute__((visibility("default"))) int openat64(int dirfd, const char *path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    return injectedOpenat(dirfd, path, flags, mode, __builtin_return_address(0));
}
