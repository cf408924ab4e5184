#include "apk_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>

namespace velmaro {
namespace {

constexpr char kApkSuffix[] = ".apk";
constexpr std::size_t kApkSuffixLength = sizeof kApkSuffix - 1;

// Every level lengthens the path by at least two bytes ("/" and a name), starting from a root of at least one,
// so no walk within kMaxApkWalkPathLength is deeper than this.
constexpr std::size_t kMaxDepth = (kMaxApkWalkPathLength + 1) / 2;

// One directory on the current walk: its open stream, the length of its path in the shared buffer, and its
// identity for the cycle check. The identity keeps struct stat's own field types: bionic's 32-bit stat has 64-bit
// st_dev and st_ino while its dev_t and ino_t are 32-bit, so narrowing them could make two directories look alike.
struct Level {
    DIR* stream;
    std::size_t pathLength;
    decltype(stat::st_dev) device;
    decltype(stat::st_ino) inode;
};

// The whole walk's state, in one heap block so that the stack use stays fixed however deep the tree is. The
// path buffer holds the current level's path; each level composes its entries after its own path's end, and a
// level's own path is never written while it or a level below it is open.
struct WalkState {
    char path[kMaxApkWalkPathLength + 1];
    Level levels[kMaxDepth];
    std::size_t depth = 0;

    ~WalkState() {
        while (depth > 0) closedir(levels[--depth].stream);
    }
};

bool isApkName(const char* name, std::size_t length) {
    return length >= kApkSuffixLength &&
           std::memcmp(name + length - kApkSuffixLength, kApkSuffix, kApkSuffixLength) == 0;
}

bool isDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The type of an entry whose listing gave none, from one status query of that entry alone (a link is reported as
// a link). DT_UNKNOWN when the query fails: the entry is then tried as a directory.
unsigned char typeByStatus(DIR* directory, const char* name) {
    struct stat status;
    if (fstatat(dirfd(directory), name, &status, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    if (S_ISREG(status.st_mode)) return DT_REG;
    if (S_ISDIR(status.st_mode)) return DT_DIR;
    if (S_ISLNK(status.st_mode)) return DT_LNK;
    return DT_FIFO;  // a device, pipe or socket: never a directory
}

bool mayBeDirectory(unsigned char type) { return type == DT_DIR || type == DT_LNK || type == DT_UNKNOWN; }

// Appends "/" and |name| to the path of length |pathLength| in |state|. Returns the new length, or 0 when the
// path would exceed kMaxApkWalkPathLength (the buffer is then left as it was).
std::size_t composePath(WalkState& state, std::size_t pathLength, const char* name, std::size_t nameLength) {
    if (nameLength + 1 > kMaxApkWalkPathLength - pathLength) return 0;
    state.path[pathLength] = '/';
    std::memcpy(state.path + pathLength + 1, name, nameLength + 1);  // with its NUL
    return pathLength + 1 + nameLength;
}

// Puts |stream| on the walk as the level whose path is |pathLength| bytes long, unless that directory is already
// open higher up (a link cycle) or its identity cannot be read; then it is closed and false returned.
bool pushLevel(WalkState& state, DIR* stream, std::size_t pathLength) {
    struct stat status;
    if (state.depth == kMaxDepth || fstat(dirfd(stream), &status) != 0) {
        closedir(stream);
        return false;
    }
    for (std::size_t i = 0; i < state.depth; ++i) {
        if (state.levels[i].device == status.st_dev && state.levels[i].inode == status.st_ino) {
            closedir(stream);
            return false;
        }
    }
    state.levels[state.depth++] = {stream, pathLength, status.st_dev, status.st_ino};
    return true;
}

// Opens the entry |name| of |parent| as a directory stream, following a link. O_NONBLOCK keeps a FIFO from
// blocking the open (O_DIRECTORY refuses it anyway); O_CLOEXEC keeps the stream out of child processes.
DIR* openSubdirectory(DIR* parent, const char* name) {
    const int fd = openat(dirfd(parent), name, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* stream = fdopendir(fd);
    if (stream == nullptr) close(fd);
    return stream;
}

}  // namespace

ApkWalkStatus walkApkFiles(std::string_view root, ApkWalkVisitor& visitor) {
    if (root.empty() || root.size() > kMaxApkWalkPathLength || root.find('\0') != std::string_view::npos) {
        return ApkWalkStatus::kRootNotOpened;
    }
    std::unique_ptr<WalkState> state(new (std::nothrow) WalkState);
    if (!state) return ApkWalkStatus::kOutOfMemory;
    std::memcpy(state->path, root.data(), root.size());
    state->path[root.size()] = '\0';

    DIR* top = opendir(state->path);
    if (top == nullptr || !pushLevel(*state, top, root.size())) return ApkWalkStatus::kRootNotOpened;

    while (state->depth > 0) {
        Level& level = state->levels[state->depth - 1];
        const dirent* entry = readdir(level.stream);
        if (entry == nullptr) {  // the end of the listing, or a failed read: this directory is done
            closedir(level.stream);
            --state->depth;
            continue;
        }
        const char* name = entry->d_name;
        if (isDotOrDotDot(name)) continue;
        const std::size_t nameLength = std::strlen(name);
        const unsigned char type = entry->d_type == DT_UNKNOWN ? typeByStatus(level.stream, name) : entry->d_type;

        if (type == DT_REG) {
            if (visitor.onRegularFile(name) == ApkWalkVisitor::Next::kStop) return ApkWalkStatus::kStopped;
            if (!isApkName(name, nameLength)) continue;
            const std::size_t pathLength = composePath(*state, level.pathLength, name, nameLength);
            if (pathLength == 0) continue;
            if (visitor.onApkPath(state->path, pathLength) == ApkWalkVisitor::Next::kStop) {
                return ApkWalkStatus::kStopped;
            }
            continue;
        }
        if (!mayBeDirectory(type)) continue;
        const std::size_t pathLength = composePath(*state, level.pathLength, name, nameLength);
        if (pathLength == 0) continue;
        DIR* subdirectory = openSubdirectory(level.stream, name);
        if (subdirectory != nullptr) pushLevel(*state, subdirectory, pathLength);
    }
    return ApkWalkStatus::kCompleted;
}

}  // namespace velmaro
