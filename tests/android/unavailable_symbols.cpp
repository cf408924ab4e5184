// Declares, as a source that bypassed bionic's headers could, C functions an API-24 app on x86 cannot have:
// check-android must name each with its reason.
#include <stddef.h>

extern "C" {
long getrandom(void* buffer, size_t size, unsigned flags);  // introduced at API 28
int cacheflush(long start, long end, long flags);           // 32-bit ARM only
int __system_property_add(const char* name, unsigned nameLength, const char* value, unsigned valueLength);  // platform
bool android_mallopt(int option, void* argument, size_t size);  // apex and llndk only
const char* gnu_get_libc_version();                              // glibc, not bionic
}

long useUnavailableSymbols(char* buffer, size_t size) {
    long used = getrandom(buffer, size, 0);
    used += cacheflush(0, 0, 0);
    used += __system_property_add(buffer, 1, buffer, 1);
    used += android_mallopt(0, buffer, size);
    used += gnu_get_libc_version()[0];
    return used;
}
