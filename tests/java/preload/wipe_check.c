/*
 * Preloaded into a child JVM to see that the library wipes what it frees. With VELMARO_WIPE_REPORT naming a file,
 * every block that libVelmaroJni itself takes from malloc (the caller's return address lies in the library, as
 * dladdr tells) is remembered with its size; when it is freed, whoever frees it, its bytes are checked before
 * the block goes back to the C library, and one line is appended to the report:
 *   "wiped SIZE"            every byte was zero
 *   "unwiped SIZE OFFSET"   the first byte that was not
 *   "overflow SIZE"         the table of live blocks was full, so this block was not tracked
 * Blocks of anyone else (the JVM, libstdc++'s operator new) are not tracked. With VELMARO_WIPE_SECRETS also set
 * (hex byte strings separated by ':', such as a call's key and IV), every block that anyone frees is searched for
 * each of them first, over its usable size, and each find appends "secret SIZE" to the report: a copy of a key
 * that the VM lent and freed unwiped shows up there. The line goes on with where the block was allocated, the
 * call stack that malloc, calloc or realloc saw, innermost first ("secret SIZE at LIB!SYMBOL+0xOFFSET < ..."),
 * or "at an unknown place" for a block whose allocation was not seen (the table was full, or memalign). Without
 * the variables the library behaves as the C library's malloc and free.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void __libc_free(void* block);

enum { kTrackedCapacity = 4096 };

struct Tracked {
    void* block;
    size_t size;
};

static struct Tracked tracked[kTrackedCapacity];
static size_t trackedCount; /* live entries: frees skip the search while there are none */
static pthread_mutex_t trackedLock = PTHREAD_MUTEX_INITIALIZER;
static __thread int inHook; /* dladdr or the report may allocate: no tracking from inside the hooks */

static const char* reportPath(void) { return getenv("VELMARO_WIPE_REPORT"); }

static void report(const char* path, const char* verdict, size_t size, size_t offset, int withOffset);

enum { kSecretCapacity = 4, kSecretMaxBytes = 128 };

struct Secret {
    uint8_t bytes[kSecretMaxBytes];
    size_t length;
};

static struct Secret secrets[kSecretCapacity];
static size_t secretCount;
static pthread_once_t secretsOnce = PTHREAD_ONCE_INIT;

static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Parses VELMARO_WIPE_SECRETS once; a malformed list gives no secrets, and the test's control then fails. */
static void parseSecrets(void) {
    const char* text = getenv("VELMARO_WIPE_SECRETS");
    if (text == NULL) return;
    while (*text != '\0' && secretCount < kSecretCapacity) {
        struct Secret* secret = &secrets[secretCount];
        secret->length = 0;
        while (hexValue(text[0]) >= 0 && hexValue(text[1]) >= 0 && secret->length < kSecretMaxBytes) {
            secret->bytes[secret->length++] = (uint8_t)(hexValue(text[0]) << 4 | hexValue(text[1]));
            text += 2;
        }
        if (secret->length > 0) ++secretCount;
        if (*text != ':') break;
        ++text;
    }
}

static int searching(void) {
    pthread_once(&secretsOnce, parseSecrets);
    return secretCount > 0;
}

/* Where each live block was allocated, while secrets are searched for: a chained hash table over a fixed pool of
 * entries, so that recording allocates nothing. */
enum { kFrames = 10, kStackEntries = 1 << 19, kStackBuckets = 1 << 17 };

struct Allocation {
    void* block;
    int frameCount;
    void* frames[kFrames];
    struct Allocation* next;
};

static struct Allocation allocations[kStackEntries];
static struct Allocation* buckets[kStackBuckets];
static struct Allocation* unusedAllocations;
static size_t allocationsHandedOut;
static pthread_mutex_t allocationsLock = PTHREAD_MUTEX_INITIALIZER;

static size_t bucketOf(const void* block) { return ((uintptr_t)block >> 4) % kStackBuckets; }

static void recordAllocation(void* block) {
    void* frames[kFrames + 1];
    const int count = backtrace(frames, kFrames + 1); /* frames[0] is this hook */
    pthread_mutex_lock(&allocationsLock);
    struct Allocation* entry = unusedAllocations;
    if (entry != NULL) {
        unusedAllocations = entry->next;
    } else if (allocationsHandedOut < kStackEntries) {
        entry = &allocations[allocationsHandedOut++];
    }
    if (entry != NULL) {
        entry->block = block;
        entry->frameCount = count > 1 ? count - 1 : 0;
        memcpy(entry->frames, frames + 1, sizeof(void*) * (size_t)entry->frameCount);
        entry->next = buckets[bucketOf(block)];
        buckets[bucketOf(block)] = entry;
    }
    pthread_mutex_unlock(&allocationsLock);
}

/* Takes the block's entry out of the table; a copy of it goes to |out| when asked. Returns whether there was one. */
static int forgetAllocation(void* block, struct Allocation* out) {
    int found = 0;
    pthread_mutex_lock(&allocationsLock);
    for (struct Allocation** link = &buckets[bucketOf(block)]; *link != NULL; link = &(*link)->next) {
        struct Allocation* entry = *link;
        if (entry->block != block) continue;
        if (out != NULL) *out = *entry;
        *link = entry->next;
        entry->next = unusedAllocations;
        unusedAllocations = entry;
        found = 1;
        break;
    }
    pthread_mutex_unlock(&allocationsLock);
    return found;
}

/* Where this library is loaded: its own frames (the hooks) are left out of a stack. */
static void* ownBase(void) {
    Dl_info info;
    return dladdr((void*)&ownBase, &info) != 0 ? info.dli_fbase : NULL;
}

/* " at LIB!SYMBOL+0xOFFSET < ..." for the frames, or " at an unknown place". */
static void describeAllocation(const struct Allocation* allocation, int known, char* text, size_t capacity) {
    if (!known || allocation->frameCount == 0) {
        snprintf(text, capacity, " at an unknown place");
        return;
    }
    size_t used = (size_t)snprintf(text, capacity, " at");
    for (int i = 0; i < allocation->frameCount && used < capacity; ++i) {
        Dl_info info;
        const char* library = "?";
        const char* symbol = "";
        uintptr_t base = 0;
        if (dladdr(allocation->frames[i], &info) != 0) {
            if (info.dli_fbase == ownBase()) continue;  // the hooks' own frames
            if (info.dli_fname != NULL)
                library = strrchr(info.dli_fname, '/') ? strrchr(info.dli_fname, '/') + 1 : info.dli_fname;
            symbol = info.dli_sname != NULL ? info.dli_sname : "";
            base = (uintptr_t)(info.dli_sname != NULL ? info.dli_saddr : info.dli_fbase);
        }
        used += (size_t)snprintf(text + used, capacity - used, "%s %s!%s+0x%lx", used == 3 ? "" : " <", library, symbol,
                                 (unsigned long)((uintptr_t)allocation->frames[i] - base));
    }
}

/* Searches a block about to be freed, anyone's, for the secrets; a find names where the block was allocated. */
static void searchForSecrets(const char* path, void* block) {
    if (!searching()) return;
    struct Allocation allocation;
    const int known = forgetAllocation(block, &allocation);
    const size_t size = malloc_usable_size(block);
    for (size_t i = 0; i < secretCount; ++i) {
        if (memmem(block, size, secrets[i].bytes, secrets[i].length) == NULL) continue;
        char where[2048];
        describeAllocation(&allocation, known, where, sizeof where);
        char verdict[2100];
        snprintf(verdict, sizeof verdict, "secret %zu%s", size, where);
        report(path, verdict, 0, 0, -1);
    }
}

static int calledFromLibrary(const void* returnAddress) {
    Dl_info info;
    return dladdr(returnAddress, &info) != 0 && info.dli_fname != NULL &&
           strstr(info.dli_fname, "libVelmaroJni") != NULL;
}

/* One line: "VERDICT SIZE OFFSET" (withOffset 1), "VERDICT SIZE" (0), or the verdict alone (-1). */
static void report(const char* path, const char* verdict, size_t size, size_t offset, int withOffset) {
    char line[2200];
    const int length = withOffset > 0    ? snprintf(line, sizeof line, "%s %zu %zu\n", verdict, size, offset)
                       : withOffset == 0 ? snprintf(line, sizeof line, "%s %zu\n", verdict, size)
                                         : snprintf(line, sizeof line, "%s\n", verdict);
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (length > 0 && write(fd, line, (size_t)length) < 0) { /* the test then misses a line and fails */
    }
    close(fd);
}

__attribute__((visibility("default"))) void* malloc(size_t size) {
    void* block = __libc_malloc(size);
    const char* path = reportPath();
    if (block == NULL || path == NULL || inHook) return block;
    inHook = 1;
    if (searching()) recordAllocation(block);
    if (calledFromLibrary(__builtin_return_address(0))) {
        int stored = 0;
        pthread_mutex_lock(&trackedLock);
        for (int i = 0; i < kTrackedCapacity && !stored; ++i) {
            if (tracked[i].block == NULL) {
                tracked[i].block = block;
                tracked[i].size = size;
                ++trackedCount;
                stored = 1;
            }
        }
        pthread_mutex_unlock(&trackedLock);
        if (!stored) report(path, "overflow", size, 0, 0);
    }
    inHook = 0;
    return block;
}

__attribute__((visibility("default"))) void* calloc(size_t count, size_t size) {
    void* block = __libc_calloc(count, size);
    if (block == NULL || reportPath() == NULL || inHook) return block;
    inHook = 1;
    if (searching()) recordAllocation(block);
    inHook = 0;
    return block;
}

/* Not the library's (it never reallocates): only where the block now is, for the secret search. */
__attribute__((visibility("default"))) void* realloc(void* block, size_t size) {
    void* moved = __libc_realloc(block, size);
    if (moved == NULL || reportPath() == NULL || inHook) return moved;
    inHook = 1;
    if (searching()) {
        if (block != NULL) forgetAllocation(block, NULL);
        recordAllocation(moved);
    }
    inHook = 0;
    return moved;
}

__attribute__((visibility("default"))) void free(void* block) {
    const char* path = reportPath();
    if (block != NULL && path != NULL && !inHook) {
        size_t size = 0;
        int found = 0;
        pthread_mutex_lock(&trackedLock);
        for (int i = 0; i < kTrackedCapacity && trackedCount > 0 && !found; ++i) {
            if (tracked[i].block == block) {
                size = tracked[i].size;
                tracked[i].block = NULL;
                --trackedCount;
                found = 1;
            }
        }
        pthread_mutex_unlock(&trackedLock);
        inHook = 1;
        searchForSecrets(path, block);
        inHook = 0;
        if (found) {
            inHook = 1;
            const volatile uint8_t* bytes = (const volatile uint8_t*)block;
            size_t offset = 0;
            while (offset < size && bytes[offset] == 0) ++offset;
            if (offset == size) {
                report(path, "wiped", size, 0, 0);
            } else {
                report(path, "unwiped", size, offset, 1);
            }
            inHook = 0;
        }
    }
    __libc_free(block);
}
