#include "destination.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "wording.h"

namespace velmaro::cli {

namespace {

constexpr std::string_view kTargetUnwritable = "Failed to write target file";
constexpr int kMaxLinkHops = 40;  // the kernel's own limit on the links of one lookup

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

// The folder that holds |path|: "." for a bare name.
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Whether |path| lies in /dev or /proc, where nothing is ever unlinked or renamed over.
bool insideSystemFolder(const std::string& path) {
    const std::string absolute = absoluteName(path);
    return startsWith(absolute, "/dev/") || startsWith(absolute, "/proc/");
}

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

// The kernel's protected_regular and protected_symlinks rules look at a sticky folder that everyone may write.
bool stickyAndOpenToAll(const struct stat& folder) {
    return (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
}

std::string octal(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Whether the file |path| is the root of a mount (a bind-mounted file included): its mount differs from its
// folder's.
bool isMountPoint(const std::string& path, const struct stat& file, const struct stat& folder) {
    if (file.st_dev != folder.st_dev) return true;
#ifdef STATX_MNT_ID
    struct statx fileStatus {};
    struct statx folderStatus {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &fileStatus) == 0 &&
        ::statx(AT_FDCWD, folderOf(path).c_str(), 0, STATX_MNT_ID, &folderStatus) == 0 &&
        (fileStatus.stx_mask & folderStatus.stx_mask & STATX_MNT_ID) != 0) {
        return fileStatus.stx_mnt_id != folderStatus.stx_mnt_id;
    }
#else
    (void)path;
#endif
    return false;
}

// Reads every extended attribute of |path| (the ACL included). Returns 0, or the errno; none at all where the
// file system keeps none.
int readExtendedAttributes(const std::string& path, KeptAttributes& kept) {
    ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
    if (size < 0) return errno == ENOTSUP ? 0 : errno;
    std::string names(static_cast<std::size_t>(size), '\0');
    size = ::llistxattr(path.c_str(), names.data(), names.size());
    if (size < 0) return errno;
    names.resize(static_cast<std::size_t>(size));
    for (std::size_t start = 0; start < names.size();) {
        const std::string attribute(names.c_str() + start);
        start += attribute.size() + 1;
        if (attribute.empty()) continue;
        ssize_t length = ::lgetxattr(path.c_str(), attribute.c_str(), nullptr, 0);
        if (length < 0) return errno;
        std::string value(static_cast<std::size_t>(length), '\0');
        length = ::lgetxattr(path.c_str(), attribute.c_str(), value.data(), value.size());
        if (length < 0) return errno;
        value.resize(static_cast<std::size_t>(length));
        kept.extendedAttributes.emplace_back(attribute, std::move(value));
    }
    return 0;
}

struct Resolved {
    std::string path;  // the final name: not a symbolic link (or one inside /proc, left to the kernel)
    bool exists = false;
    struct stat status {};
    int error = 0;          // lstat's errno, when it failed other than by ENOENT
    bool dangling = false;  // a link led to a name that does not exist
    int descriptor = -1;    // a link led to a name of a descriptor
    std::string refusal;    // a link that must not be followed
};

// Follows the symbolic links at |name| one by one, as the kernel would, so that every step can be judged: a name
// of a descriptor ends the walk, and a link in a sticky folder open to all is followed only when the kernel's
// protected_symlinks rule would follow it.
Resolved resolveLinks(const std::string& name) {
    Resolved resolved;
    resolved.path = name;
    for (int hop = 0;; ++hop) {
        if (hop > 0) {
            resolved.descriptor = descriptorNamed(resolved.path);
            if (resolved.descriptor >= 0) return resolved;
        }
        const bool inProc = startsWith(absoluteName(resolved.path), "/proc/");
        const int status =
            inProc ? ::stat(resolved.path.c_str(), &resolved.status) : ::lstat(resolved.path.c_str(), &resolved.status);
        if (status != 0) {
            if (errno == ENOENT) {
                resolved.dangling = hop > 0;
            } else {
                resolved.error = errno;
            }
            return resolved;
        }
        resolved.exists = true;
        if (!S_ISLNK(resolved.status.st_mode)) return resolved;
        if (hop == kMaxLinkHops) {
            resolved.error = ELOOP;
            return resolved;
        }
        struct stat folder {};
        if (::stat(folderOf(resolved.path).c_str(), &folder) == 0 && stickyAndOpenToAll(folder) &&
            resolved.status.st_uid != ::geteuid() && resolved.status.st_uid != folder.st_uid) {
            resolved.refusal = "it is a symbolic link in a sticky folder open to all, owned by another user";
            return resolved;
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(resolved.path.c_str(), target.data(), target.size());
        if (length < 0) {
            resolved.error = errno;
            return resolved;
        }
        target.resize(static_cast<std::size_t>(length));
        const std::string linkFolder = folderOf(resolved.path);
        resolved.path = target[0] == '/' || linkFolder == "." ? target : linkFolder + "/" + target;
        resolved.exists = false;
    }
}

Destination writeThroughDescriptor(const char* name, int descriptor, const DestinationRequest& request) {
    // Standard output that cannot be written fails as every command's does, when it is written.
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (descriptor != STDOUT_FILENO && (flags < 0 || (flags & O_ACCMODE) == O_RDONLY)) {
        return refuseErrno(name, EBADF);
    }
    struct stat status {};
    if (request.source && ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
        status.st_dev == request.source->st_dev && status.st_ino == request.source->st_ino) {
        return refuse(name, "it is the same file as SRC " + quoted(request.sourceName) +
                                " (input file is output file); nothing was written");
    }
    Destination destination;
    destination.action = DestinationAction::kDescriptor;
    destination.descriptor = descriptor;
    return destination;
}

// A DST that does not exist yet: its folder must take a new name.
Destination newFile(const char* name, const std::string& path, const DestinationRequest& request) {
    const std::string folder = folderOf(path);
    struct stat folderStatus {};
    if (::stat(folder.c_str(), &folderStatus) != 0) return refuseErrno(name, errno);
    if (!S_ISDIR(folderStatus.st_mode)) return refuseErrno(name, ENOTDIR);
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return refuseErrno(name, errno);
    if (insideSystemFolder(path)) return refuse(name, "no file is created inside /dev or /proc");
    Destination destination;
    destination.action = DestinationAction::kReplace;
    destination.path = path;
    destination.kept.mode = request.newFileMode;
    return destination;
}

// A regular DST that exists: replaced, written in place, or refused.
Destination existingFile(const char* name, const std::string& path, const struct stat& status,
                         const DestinationRequest& request) {
    const uid_t caller = ::geteuid();
    const std::string folder = folderOf(path);
    struct stat folderStatus {};
    if (::stat(folder.c_str(), &folderStatus) != 0) return refuseErrno(name, errno);
    // As the kernel's protected_regular: another user's file in a sticky folder open to all may have been planted
    // there; whatever was written into it would be theirs. No option goes past this.
    if (stickyAndOpenToAll(folderStatus) && status.st_uid != caller && status.st_uid != folderStatus.st_uid) {
        return refuse(name, "it belongs to another user (uid " + std::to_string(status.st_uid) +
                                ") in a sticky folder open to all; it is not written, whatever the options");
    }
    if (request.implied && !request.force) return refuse(name, "it exists; use --force to replace it");
    const bool writable = ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 &&
                          (caller != 0 || (status.st_mode & 0222) != 0);  // root: a file with no write bit at all
    if (!writable && !request.force) {
        return refuse(name, "it is write-protected (mode " + octal(status.st_mode) + ", owner uid " +
                                std::to_string(status.st_uid) + "); use --force to replace it all the same");
    }
    const bool isSource =
        request.source && request.source->st_dev == status.st_dev && request.source->st_ino == status.st_ino;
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
        Destination destination;
        destination.action = DestinationAction::kInPlace;
        destination.path = path;
        return destination;
    }
    const std::string keepOrOverwrite = "; use --overwrite to write into it in place";
    if (insideSystemFolder(path)) return refuse(name, "nothing inside /dev or /proc is replaced" + keepOrOverwrite);
    if (caller != 0 && status.st_uid != caller) {
        return refuse(name, "its owner (uid " + std::to_string(status.st_uid) + ") cannot be kept" + keepOrOverwrite);
    }
    if (caller != 0 && !inGroup(status.st_gid)) {
        return refuse(name, "its group (gid " + std::to_string(status.st_gid) + ") cannot be kept" + keepOrOverwrite);
    }
    if (isMountPoint(path, status, folderStatus)) {
        return refuse(name, "it is a mount point, which a rename cannot replace" + keepOrOverwrite);
    }
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return refuse(name, "its folder " + quoted(folder) + " cannot take a rename (" + std::strerror(errno) + ")" +
                                keepOrOverwrite);
    }
    Destination destination;
    destination.action = DestinationAction::kReplace;
    destination.path = path;
    destination.exists = true;
    destination.kept.mode = status.st_mode & 07777;
    destination.kept.keepOwner = true;
    destination.kept.owner = status.st_uid;
    destination.kept.group = status.st_gid;
    destination.kept.replacesAcl = true;
    if (const int error = readExtendedAttributes(path, destination.kept)) {
        return refuse(name, std::string("its extended attributes cannot be read (") + std::strerror(error) + ")" +
                                keepOrOverwrite);
    }
    return destination;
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
    return -1;
}

Destination decideDestination(const char* name, const DestinationRequest& request) {
    const std::string given(name);
    if (given == "-") return writeThroughDescriptor(name, STDOUT_FILENO, request);
    if (given.empty()) return refuseErrno(name, ENOENT);
    if (const int descriptor = descriptorNamed(given); descriptor >= 0) {
        return writeThroughDescriptor(name, descriptor, request);
    }
    const Resolved resolved = resolveLinks(given);
    if (resolved.descriptor >= 0) return writeThroughDescriptor(name, resolved.descriptor, request);
    if (!resolved.refusal.empty()) return refuse(name, resolved.refusal);
    if (resolved.error != 0) return refuseErrno(name, resolved.error);
    if (resolved.dangling) {
        return refuse(name, "it is a symbolic link to " + quoted(resolved.path) + ", which does not exist");
    }
    if (!resolved.exists) return newFile(name, resolved.path, request);
    const struct stat& status = resolved.status;
    if (S_ISDIR(status.st_mode)) return refuseErrno(name, EISDIR);
    if (!S_ISREG(status.st_mode)) {
        Destination destination;
        destination.action = DestinationAction::kStream;
        destination.path = resolved.path;
        return destination;
    }
    return existingFile(name, resolved.path, status, request);
}

}  // namespace velmaro::cli
