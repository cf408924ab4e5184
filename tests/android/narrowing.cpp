// Keeps a directory's device and inode as dev_t and ino_t in a braced initialiser: bionic's 32-bit struct stat
// holds both as unsigned long long, wider than its 32-bit dev_t and ino_t, so check-android must reject this on
// armv7a and i686 (Debian's glibc makes all four 64-bit and cannot show it).
#include <sys/stat.h>

struct Level {
    dev_t device;
    ino_t inode;
};

Level levelOf(const struct stat& status) { return Level{status.st_dev, status.st_ino}; }
