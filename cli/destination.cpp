#include "destination.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string_view>

#include "wording.h"

namespace velmaro::cli {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

namespace {

constexpr std::string_view kTargetUnwritable = "Failed to write target file";
constexpr int kMaxLinkHops = 40;  // the kernel's own limit on the links of one lookup
constexpr const char* kCapabilityAttribute = "security.capability";
constexpr std::string_view kOverwriteHint = "; use --overwrite to write into it in place";

Destination refuse(const char* name, const std::string& cause) {
    Destination destination;
    destination.refusal = {ExitCode::kCannotWrite, std::string(kTargetUnwritable) + " " + quoted(name) + ": " + cause};
    return destination;
}
Destination refuseErrno(const char* name, int error) { return refuse(name, std::strerror(error)); }

std::string workingFolder() {
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof buffer) != nullptr ? buffer : ".";
}

// |name| made absolute, with repeated slashes and "." components dropped ("..", which depends on links, stays).
std::string absoluteName(const std::string& name) {
    const std::string whole = !name.empty() && name[0] == '/' ? name : workingFolder() + "/" + name;
    std::string result;
    std::size_t start = 0;
    while (start <= whole.size()) {
        std::size_t end = whole.find('/', start);
        if (end == std::string::npos) end = whole.size();
        const std::string_view part(whole.data() + start, end - start);
        if (!part.empty() && part != ".") result += "/" + std::string(part);
        start = end + 1;
    }
    return result.empty() ? "/" : result;
}

std::deque<std::string> componentsOf(const std::string& path) {
    std::deque<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) parts.emplace_back(path, start, end - start);
        start = end + 1;
    }
    return parts;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

int parseDescriptorNumber(std::string_view digits) {
    if (digits.empty() || digits.size() > 9) return -1;
    int number = 0;
    for (const char digit : digits) {
        if (digit < '0' || digit > '9') return -1;
        number = number * 10 + (digit - '0');
    }
    return number;
}

bool inGroup(gid_t group) {
    if (group == ::getegid()) return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    for (int i = 0; i < got; ++i) {
        if (groups[static_cast<std::size_t>(i)] == group) return true;
    }
    return false;
}

// The kernel's protected_regular, protected_fifos and protected_symlinks rules look at a sticky folder that
// everyone may write.
bool stickyAndOpenToAll(const struct stat& folder) {
    return (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
}

// What another user may have planted in a sticky folder open to all: whatever was written into it would be theirs.
bool plantedByAnother(const struct stat& file, const struct stat& folder) {
    return stickyAndOpenToAll(folder) && file.st_uid != ::geteuid() && file.st_uid != folder.st_uid;
}

std::string octal(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The folder of /dev's own file system and whether it is a mount of its own (in a bare chroot it is a plain
// folder of the root file system, and then only its name tells).
bool onDevFileSystem(const struct stat& folder, const std::string& folderPath) {
    struct stat dev {};
    struct stat root {};
    if (::stat("/dev", &dev) == 0 && ::stat("/", &root) == 0 && dev.st_dev != root.st_dev) {
        return folder.st_dev == dev.st_dev;
    }
    return folderPath == "/dev" || startsWith(folderPath, "/dev/");
}

// Whether the folder |folderFd| (at |folderPath|, resolved) is one where files are never created or renamed
// over: /proc and /sys, and /dev's own file system of device nodes and descriptor names. A tmpfs mounted under
// /dev (/dev/shm) is a folder as any other.
bool isSystemFolder(int folderFd, const struct stat& folder, const std::string& folderPath) {
    struct statfs system {};
    if (::fstatfs(folderFd, &system) == 0 && (system.f_type == PROC_SUPER_MAGIC || system.f_type == SYSFS_MAGIC)) {
        return true;
    }
    return onDevFileSystem(folder, folderPath);
}

// Whether |leaf| in |folderFd| is the root of a mount (a bind-mounted file included): its mount differs from its
// folder's.
bool isMountPoint(int folderFd, const std::string& leaf, const struct stat& file, const struct stat& folder) {
    if (file.st_dev != folder.st_dev) return true;
#ifdef STATX_MNT_ID
    struct statx fileStatus {};
    struct statx folderStatus {};
    if (::statx(folderFd, leaf.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &fileStatus) == 0 &&
        ::statx(folderFd, "", AT_EMPTY_PATH, STATX_MNT_ID, &folderStatus) == 0 &&
        (fileStatus.stx_mask & folderStatus.stx_mask & STATX_MNT_ID) != 0) {
        return fileStatus.stx_mnt_id != folderStatus.stx_mnt_id;
    }
#else
    (void)folderFd;
    (void)leaf;
#endif
    return false;
}

// The immutable and append-only attributes (chattr +i, +a) of |leaf| in |folderFd|, or of the folder itself for
// an empty |leaf|: "" when it has neither. From statx where the file system reports them there, else from
// FS_IOC_GETFLAGS on a descriptor opened for reading (where it can be).
std::string unchangeableAttribute(int folderFd, const std::string& leaf) {
    struct statx status {};
    const int flags = leaf.empty() ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
    if (::statx(folderFd, leaf.c_str(), flags, STATX_BASIC_STATS, &status) != 0) return "";
    constexpr uint64_t kBoth = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    bool immutable = (status.stx_attributes & STATX_ATTR_IMMUTABLE) != 0;
    bool appendOnly = (status.stx_attributes & STATX_ATTR_APPEND) != 0;
    if ((status.stx_attributes_mask & kBoth) != kBoth && (S_ISREG(status.stx_mode) || S_ISDIR(status.stx_mode))) {
        const UniqueFd file(::openat(folderFd, leaf.empty() ? "." : leaf.c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        int inodeFlags = 0;
        if (file.get() >= 0 && ::ioctl(file.get(), FS_IOC_GETFLAGS, &inodeFlags) == 0) {
            immutable = (inodeFlags & FS_IMMUTABLE_FL) != 0;
            appendOnly = (inodeFlags & FS_APPEND_FL) != 0;
        }
    }
    if (immutable) return "immutable (chattr +i)";
    if (appendOnly) return "append-only (chattr +a)";
    return "";
}

bool onReadOnlyMount(int folderFd) {
    struct statvfs system {};
    return ::fstatvfs(folderFd, &system) == 0 && (system.f_flag & ST_RDONLY) != 0;
}

// The path of |fd| through /proc, for the *xattr calls that take no descriptor of O_PATH.
std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Reads every extended attribute of |leaf| in |folderFd| (the ACL included, file capabilities left out).
// Returns 0, or the errno: ENOTSUP where the file system cannot list them, so that what is there is not known.
int readExtendedAttributes(int folderFd, const std::string& leaf, KeptAttributes& kept) {
    const UniqueFd file(::openat(folderFd, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) return errno;
    const std::string path = procPath(file.get());
    ssize_t size = ::listxattr(path.c_str(), nullptr, 0);
    if (size < 0) return errno;
    std::string names(static_cast<std::size_t>(size), '\0');
    size = ::listxattr(path.c_str(), names.data(), names.size());
    if (size < 0) return errno;
    names.resize(static_cast<std::size_t>(size));
    for (std::size_t start = 0; start < names.size();) {
        const std::string attribute(names.c_str() + start);
        start += attribute.size() + 1;
        if (attribute.empty() || attribute == kCapabilityAttribute) continue;
        ssize_t length = ::getxattr(path.c_str(), attribute.c_str(), nullptr, 0);
        if (length < 0) return errno;
        std::string value(static_cast<std::size_t>(length), '\0');
        length = ::getxattr(path.c_str(), attribute.c_str(), value.data(), value.size());
        if (length < 0) return errno;
        value.resize(static_cast<std::size_t>(length));
        kept.extendedAttributes.emplace_back(attribute, std::move(value));
    }
    return 0;
}

// Where a walk through DST's name ended: its folder held, and its last name looked at there.
struct Chased {
    UniqueFd folder;         // O_PATH|O_DIRECTORY
    std::string folderPath;  // the folder's resolved absolute path
    std::string shownPath;   // the final name, as the links spell it (for messages)
    std::string leaf;
    bool exists = false;
    struct stat status {};  // the last name's, not followed
    int error = 0;
    bool dangling = false;  // a link led to a name that does not exist
    int descriptor = -1;    // the walk reached a name of one of this process's descriptors
    std::string refusal;    // a link that must not be followed
};

std::string joined(const std::vector<std::string>& parts) {
    std::string path;
    for (const std::string& part : parts) path += "/" + part;
    return path.empty() ? "/" : path;
}

// Walks |name| one component at a time from a held folder, as the kernel would, so that every step can be judged
// and the end is a folder held as a descriptor: a link is followed only where the kernel's protected_symlinks
// rule would follow it (whatever the sysctl says), and a name of a descriptor ends the walk.
Chased chase(const std::string& name) {
    Chased chased;
    const bool absolute = name[0] == '/';
    std::vector<std::string> resolved = absolute ? std::vector<std::string>{} : [] {
        std::vector<std::string> parts;
        for (std::string& part : componentsOf(workingFolder())) parts.push_back(std::move(part));
        return parts;
    }();
    std::string shownFolder = absolute ? "/" : "";
    UniqueFd current(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0) {
        chased.error = errno;
        return chased;
    }
    std::deque<std::string> pending = componentsOf(name);
    std::size_t givenLeft = pending.size();  // the last |givenLeft| of |pending| are the given name's own
    const bool namesFolder = name.back() == '/';
    int hops = 0;
    while (!pending.empty()) {
        const bool given = pending.size() == givenLeft;
        if (given) --givenLeft;
        const std::string part = std::move(pending.front());
        pending.pop_front();
        const bool last = pending.empty();
        if (part == "." || part == "..") {
            if (last) {
                chased.error = EISDIR;
                return chased;
            }
            if (part == ".") continue;
            UniqueFd parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (parent.get() < 0) {
                chased.error = errno;
                return chased;
            }
            current = std::move(parent);
            if (!resolved.empty()) resolved.pop_back();
            shownFolder += "../";
            continue;
        }
        std::vector<std::string> here = resolved;
        here.push_back(part);
        if (last) {
            const int descriptor = descriptorNamed(joined(here));
            if (descriptor >= 0) {
                chased.descriptor = descriptor;
                return chased;
            }
        }
        struct stat status {};
        if (::fstatat(current.get(), part.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !last || (namesFolder && given)) {
                chased.error = errno == ENOENT && last && namesFolder ? EISDIR : errno;
                return chased;
            }
            chased.dangling = !given;
            status = {};
        } else if (S_ISLNK(status.st_mode)) {
            if (++hops > kMaxLinkHops) {
                chased.error = ELOOP;
                return chased;
            }
            struct stat folder {};
            if (::fstat(current.get(), &folder) == 0 && plantedByAnother(status, folder)) {
                chased.refusal = last ? std::string("it is") : "its path goes through " + quoted(part) + ",";
                chased.refusal += " a symbolic link in a sticky folder open to all, owned by another user";
                return chased;
            }
            std::string target(PATH_MAX, '\0');
            const ssize_t length = ::readlinkat(current.get(), part.c_str(), target.data(), target.size());
            if (length <= 0) {
                chased.error = length < 0 ? errno : ENOENT;
                return chased;
            }
            target.resize(static_cast<std::size_t>(length));
            if (target[0] != '/' && target.find(":[") != std::string::npos) {
                chased.refusal = "it leads to " + quoted(target) + ", a descriptor of another process";
                return chased;
            }
            std::deque<std::string> inner = componentsOf(target);
            pending.insert(pending.begin(), inner.begin(), inner.end());
            chased.shownPath = target[0] == '/' ? target : shownFolder + target;
            if (target[0] == '/') {
                UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (root.get() < 0) {
                    chased.error = errno;
                    return chased;
                }
                current = std::move(root);
                resolved.clear();
                shownFolder = "/";
            }
            continue;
        } else if (!last) {
            UniqueFd next(::openat(current.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next.get() < 0) {
                chased.error = errno;
                return chased;
            }
            current = std::move(next);
            resolved.push_back(part);
            shownFolder += part + "/";
            continue;
        } else {
            chased.exists = true;
            if (namesFolder && given && !S_ISDIR(status.st_mode)) {
                chased.error = ENOTDIR;
                return chased;
            }
        }
        chased.status = status;
        chased.leaf = part;
        chased.folderPath = joined(resolved);
        chased.shownPath = shownFolder + part;
        chased.folder = std::move(current);
        return chased;
    }
    chased.error = EISDIR;  // "/" alone
    return chased;
}

// As gzip: a container is not written to a terminal, where it would only garble the screen.
Destination refuseTerminal(const char* name) {
    return refuse(name, "it is a terminal; a container is not written to a terminal without --force");
}

Destination writeThroughDescriptor(const char* name, int descriptor, const DestinationRequest& request, bool named) {
    // Standard output that cannot be written fails as every command's does, when it is written.
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (descriptor != STDOUT_FILENO && (flags < 0 || (flags & O_ACCMODE) == O_RDONLY)) {
        return refuseErrno(name, EBADF);
    }
    struct stat status {};
    const bool known = ::fstat(descriptor, &status) == 0;
    if (request.source && known && S_ISREG(status.st_mode) && status.st_dev == request.source->st_dev &&
        status.st_ino == request.source->st_ino) {
        return refuse(name, "it is the same file as SRC " + quoted(request.sourceName) +
                                " (input file is output file); nothing was written");
    }
    if (request.container && !request.force && ::isatty(descriptor) == 1) return refuseTerminal(name);
    Destination destination;
    destination.action = DestinationAction::kDescriptor;
    destination.descriptor = descriptor;
    // As the shell's '>' would have left it: a regular file named as a descriptor ends where the writing ended.
    destination.cutAtEnd = named && known && S_ISREG(status.st_mode) && flags >= 0 && (flags & O_APPEND) == 0;
    return destination;
}

Destination held(DestinationAction action, Chased& chased) {
    Destination destination;
    destination.action = action;
    destination.path = chased.shownPath;
    destination.folder = std::move(chased.folder);
    destination.leaf = chased.leaf;
    destination.judged = chased.status;
    return destination;
}

// The refusals that no option can help, before any other: the file or its folder cannot be changed at all.
std::string unchangeable(int folderFd, const std::string& leaf, bool exists) {
    if (onReadOnlyMount(folderFd)) return "it is on a read-only file system; no option can write it";
    if (exists) {
        const std::string attribute = unchangeableAttribute(folderFd, leaf);
        if (!attribute.empty()) return "it is " + attribute + "; no option can write it (chattr -i/-a first)";
    }
    return "";
}

// A DST that does not exist yet: its folder must take a new name.
Destination newFile(const char* name, Chased& chased, const DestinationRequest& request) {
    const int folder = chased.folder.get();
    struct stat folderStatus {};
    if (::fstat(folder, &folderStatus) != 0) return refuseErrno(name, errno);
    if (const std::string cause = unchangeable(folder, "", false); !cause.empty()) return refuse(name, cause);
    if (const std::string attribute = unchangeableAttribute(folder, ""); !attribute.empty()) {
        return refuse(name, "its folder is " + attribute + "; no option can add a name to it");
    }
    if (::faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) != 0) return refuseErrno(name, errno);
    if (isSystemFolder(folder, folderStatus, chased.folderPath)) {
        return refuse(name, "no file is created inside /dev or /proc");
    }
    Destination destination = held(DestinationAction::kReplace, chased);
    destination.kept.mode = request.newFileMode;
    return destination;
}

// A regular DST that exists: replaced, written in place, or refused.
Destination existingFile(const char* name, Chased& chased, const DestinationRequest& request) {
    const uid_t caller = ::geteuid();
    const int folder = chased.folder.get();
    const std::string& leaf = chased.leaf;
    const struct stat& status = chased.status;
    struct stat folderStatus {};
    if (::fstat(folder, &folderStatus) != 0) return refuseErrno(name, errno);
    // As the kernel's protected_regular. No option goes past this.
    if (plantedByAnother(status, folderStatus)) {
        return refuse(name, "it belongs to another user (uid " + std::to_string(status.st_uid) +
                                ") in a sticky folder open to all; it is not written, whatever the options");
    }
    const bool isSource =
        request.source && request.source->st_dev == status.st_dev && request.source->st_ino == status.st_ino;
    if (isSource && isMountPoint(folder, leaf, status, folderStatus)) {
        return refuse(name, "it is SRC itself, mounted over DST's name; it cannot be written while it is read");
    }
    if (const std::string cause = unchangeable(folder, leaf, true); !cause.empty()) return refuse(name, cause);
    const bool openable = ::faccessat(folder, leaf.c_str(), W_OK, AT_EACCESS) == 0;
    // Neither in place nor by a rename: no option can help, so none is offered.
    if (!openable && ::faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) != 0) {
        return refuse(name, "it is write-protected (mode " + octal(status.st_mode) + ", owner uid " +
                                std::to_string(status.st_uid) + ") and its folder " + quoted(chased.folderPath) +
                                " cannot take a rename; no option can write it");
    }
    const bool writable = openable && (caller != 0 || (status.st_mode & 0222) != 0);  // root: no write bit at all
    if (!writable && !request.force) {
        return refuse(name, "it is write-protected (mode " + octal(status.st_mode) + ", owner uid " +
                                std::to_string(status.st_uid) + "); use --force to replace it all the same");
    }
    if (isSource && request.overwrite) {
        return refuse(name,
                      "it is SRC itself, which cannot be written while it is read; leave out --overwrite to "
                      "replace it");
    }
    if (isSource && status.st_nlink > 1 && !request.force) {
        return refuse(name, "it is SRC and has " + countOf(status.st_nlink - 1, "other link") +
                                ", which would keep the old content; use --force to replace it all the same");
    }
    if (request.overwrite) {
        Destination destination = held(DestinationAction::kInPlace, chased);
        destination.file.reset(
            ::openat(destination.folder.get(), leaf.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
        struct stat opened {};
        if (destination.file.get() < 0) return refuseErrno(name, errno);
        if (::fstat(destination.file.get(), &opened) != 0 || opened.st_dev != status.st_dev ||
            opened.st_ino != status.st_ino) {
            return refuse(name, "it changed while it was looked at; nothing was written");
        }
        return destination;
    }
    if (status.st_nlink > 1 && !request.force) {
        return refuse(name, "it has " + countOf(status.st_nlink - 1, "other hard link") +
                                ", which a replacement would split off with the old content; use --overwrite to "
                                "write into it in place, or --force to break the links");
    }
    if (isSystemFolder(folder, folderStatus, chased.folderPath)) {
        return refuse(name, "nothing inside /dev or /proc is replaced" + std::string(kOverwriteHint));
    }
    if (caller != 0 && status.st_uid != caller) {
        return refuse(
            name, "its owner (uid " + std::to_string(status.st_uid) + ") cannot be kept" + std::string(kOverwriteHint));
    }
    // A set-group-ID folder gives its group to every new file: the group is kept without any right.
    const bool groupHandedDown = (folderStatus.st_mode & S_ISGID) != 0 && folderStatus.st_gid == status.st_gid;
    if (caller != 0 && !inGroup(status.st_gid) && !groupHandedDown) {
        return refuse(
            name, "its group (gid " + std::to_string(status.st_gid) + ") cannot be kept" + std::string(kOverwriteHint));
    }
    if (isMountPoint(folder, leaf, status, folderStatus)) {
        return refuse(name, "it is a mount point, which a rename cannot replace" + std::string(kOverwriteHint));
    }
    if (::faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) != 0) {
        return refuse(name, "its folder " + quoted(chased.folderPath) + " cannot take a rename (" +
                                std::strerror(errno) + ")" + std::string(kOverwriteHint));
    }
    if (const std::string attribute = unchangeableAttribute(folder, ""); !attribute.empty()) {
        return refuse(name,
                      "its folder is " + attribute + ", so no rename can replace it" + std::string(kOverwriteHint));
    }
    Destination destination = held(DestinationAction::kReplace, chased);
    destination.exists = true;
    destination.kept.mode = status.st_mode & 07777;
    destination.kept.keepOwner = true;
    destination.kept.owner = status.st_uid;
    destination.kept.group = status.st_gid;
    destination.kept.replacesAcl = true;
    if (const int error = readExtendedAttributes(destination.folder.get(), leaf, destination.kept)) {
        const std::string cause =
            error == ENOTSUP ? "the file system cannot list its extended attributes"
                             : std::string("its extended attributes cannot be read (") + std::strerror(error) + ")";
        return refuse(name, cause + ", so a replacement could not keep them" + std::string(kOverwriteHint));
    }
    return destination;
}

// An existing device, FIFO or socket: written into, unless another user may have planted it.
Destination existingStream(const char* name, Chased& chased, const DestinationRequest& request) {
    struct stat folderStatus {};
    if (::fstat(chased.folder.get(), &folderStatus) != 0) return refuseErrno(name, errno);
    if (plantedByAnother(chased.status, folderStatus)) {
        return refuse(name, "it belongs to another user (uid " + std::to_string(chased.status.st_uid) +
                                ") in a sticky folder open to all; it is not written, whatever the options");
    }
    if (request.container && !request.force && S_ISCHR(chased.status.st_mode)) {
        const UniqueFd device(::openat(chased.folder.get(), chased.leaf.c_str(),
                                       O_WRONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (device.get() >= 0 && ::isatty(device.get()) == 1) return refuseTerminal(name);
    }
    return held(DestinationAction::kStream, chased);
}

}  // namespace

int descriptorNamed(const std::string& name) {
    if (name.empty()) return -1;
    const std::string path = absoluteName(name);
    if (path == "/dev/stdin") return 0;
    if (path == "/dev/stdout") return 1;
    if (path == "/dev/stderr") return 2;
    const std::string ownProcess = "/proc/" + std::to_string(::getpid()) + "/fd/";
    for (const std::string_view prefix : {std::string_view("/dev/fd/"), std::string_view("/proc/self/fd/"),
                                          std::string_view("/proc/thread-self/fd/"), std::string_view(ownProcess)}) {
        if (startsWith(path, prefix)) return parseDescriptorNumber(std::string_view(path).substr(prefix.size()));
    }
    // /proc/thread-self resolves to /proc/PID/task/TID.
    const std::string ownTasks = "/proc/" + std::to_string(::getpid()) + "/task/";
    if (startsWith(path, ownTasks)) {
        const std::size_t fd = path.find("/fd/", ownTasks.size());
        if (fd != std::string::npos &&
            parseDescriptorNumber(std::string_view(path).substr(ownTasks.size(), fd - ownTasks.size())) >= 0) {
            return parseDescriptorNumber(std::string_view(path).substr(fd + 4));
        }
    }
    return -1;
}

Destination decideDestination(const char* name, const DestinationRequest& request) {
    const std::string given(name);
    if (given == "-") return writeThroughDescriptor(name, STDOUT_FILENO, request, false);
    if (given.empty()) return refuseErrno(name, ENOENT);
    // gzip's rule: an implied DST that exists, of whatever type and wherever its links lead, is not overwritten.
    struct stat existing {};
    if (request.implied && !request.force && ::lstat(name, &existing) == 0) {
        return refuse(name, "it exists; use --force to replace it");
    }
    if (const int descriptor = descriptorNamed(given); descriptor >= 0) {
        return writeThroughDescriptor(name, descriptor, request, true);
    }
    Chased chased = chase(given);
    if (chased.descriptor >= 0) return writeThroughDescriptor(name, chased.descriptor, request, true);
    if (!chased.refusal.empty()) return refuse(name, chased.refusal);
    if (chased.error != 0) return refuseErrno(name, chased.error);
    if (chased.dangling) {
        return refuse(name, "it is a symbolic link to " + quoted(chased.shownPath) + ", which does not exist");
    }
    if (!chased.exists) return newFile(name, chased, request);
    if (S_ISDIR(chased.status.st_mode)) return refuseErrno(name, EISDIR);
    if (!S_ISREG(chased.status.st_mode)) return existingStream(name, chased, request);
    return existingFile(name, chased, request);
}

bool stillJudged(int folder, const std::string& leaf, bool exists, const struct stat& judged) {
    struct stat now {};
    if (::fstatat(folder, leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return !exists && errno == ENOENT;
    return exists && now.st_dev == judged.st_dev && now.st_ino == judged.st_ino;
}

int openJudgedDestination(const Destination& destination) {
    if (destination.action == DestinationAction::kInPlace) {
        const int fd = ::fcntl(destination.file.get(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (::ftruncate(fd, 0) != 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
        return fd;
    }
    const int fd =
        ::openat(destination.folder.get(), destination.leaf.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || opened.st_dev != destination.judged.st_dev ||
        opened.st_ino != destination.judged.st_ino) {
        ::close(fd);
        errno = EAGAIN;
        return -1;
    }
    return fd;
}

}  // namespace velmaro::cli
