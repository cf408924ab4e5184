// The core works on files of any size, on 32-bit ABIs too: CMake builds it with _FILE_OFFSET_BITS=64, which makes
// off_t and the file functions 64-bit there. (On 32-bit Android the NDK then hides the few functions that have no
// 64-bit form below the app's minimum API level: fseeko and ftello need API 24.)
#include <sys/types.h>

static_assert(sizeof(off_t) == 8, "the core needs 64-bit file offsets: build it with _FILE_OFFSET_BITS=64");
