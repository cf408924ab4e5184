// What the fuzz targets that work on files share: a scratch directory of the run's own, and the descriptor check.
#ifndef VELMARO_FUZZ_FUZZ_FILES_H
#define VELMARO_FUZZ_FUZZ_FILES_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fuzz_check.h"

// makeScratchDirectory creates a new directory under $TMPDIR (or /tmp) whose name starts with |prefix|, and
// returns its path.
inline std::string makeScratchDirectory(const char* prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr, "cannot make the scratch directory");
    return pattern;
}

// lowestFreeDescriptor returns the descriptor the next open would get: equal before and after a call unless the
// call left one open.
inline int lowestFreeDescriptor() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0, "cannot open /dev/null");
    ::close(fd);
    return fd;
}

#endif  // VELMARO_FUZZ_FUZZ_FILES_H
