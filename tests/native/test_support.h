// Small helpers shared by the native tests.
#ifndef VELMARO_TESTS_NATIVE_TEST_SUPPORT_H
#define VELMARO_TESTS_NATIVE_TEST_SUPPORT_H

#ifndef VELMARO_NO_OPENSSL_ORACLE
#include <openssl/blowfish.h>
#endif

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmaro::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes fromHex(const std::string& hex) {
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length: " + hex);
    Bytes out;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string toHex(const uint8_t* data, std::size_t size) {
    std::string out;
    char digits[3];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(digits, sizeof digits, "%02X", data[i]);
        out += digits;
    }
    return out;
}

inline std::string toHex(const Bytes& bytes) { return toHex(bytes.data(), bytes.size()); }

// Where scratch files go: $TMPDIR, or /tmp when it is unset or empty.
inline std::string temporaryDirectory() {
    const char* configured = std::getenv("TMPDIR");
    return configured != nullptr && *configured != '\0' ? configured : "/tmp";
}

// Removes the tree at |root| (a directory, or anything else) however deep it is, holding at most two descriptors
// at a time: it walks down through the first subdirectory of each level, removes the other entries on the way,
// and climbs back through ".." to remove each emptied directory from its parent. Directories are entered with
// O_NOFOLLOW, so a link is removed, never followed, and ".." leads back the way the walk came. A directory that
// cannot be listed is given its owner's rights first. Returns false, with the tree partly removed, when an entry
// cannot be removed (every step removes an entry or goes down, so it ends either way).
inline bool removeTree(const std::string& root) {
    constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int current = open(root.c_str(), kDirectoryFlags);
    if (current < 0) return unlink(root.c_str()) == 0;
    std::vector<std::string> names;  // the way down from |root|, one directory name per level
    while (true) {
        const int listing = dup(current);
        DIR* stream = listing < 0 ? nullptr : fdopendir(listing);
        if (stream == nullptr) {
            if (listing >= 0) close(listing);
            close(current);
            return false;
        }
        std::string subdirectory;
        bool removed = true;
        while (const dirent* entry = readdir(stream)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            struct stat status;
            if (fstatat(current, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode)) {
                subdirectory = name;
                break;
            }
            if (unlinkat(current, name.c_str(), 0) != 0) {
                removed = false;
                break;
            }
        }
        closedir(stream);
        if (!removed) {
            close(current);
            return false;
        }
        if (!subdirectory.empty()) {
            int next = openat(current, subdirectory.c_str(), kDirectoryFlags);
            if (next < 0 && fchmodat(current, subdirectory.c_str(), 0700, 0) == 0)
                next = openat(current, subdirectory.c_str(), kDirectoryFlags);
            if (next < 0) {
                close(current);
                return false;
            }
            close(current);
            current = next;
            names.push_back(subdirectory);
            continue;
        }
        if (names.empty()) {
            close(current);
            return rmdir(root.c_str()) == 0;
        }
        const int parent = openat(current, "..", kDirectoryFlags);
        close(current);
        if (parent < 0 || unlinkat(parent, names.back().c_str(), AT_REMOVEDIR) != 0) {
            if (parent >= 0) close(parent);
            return false;
        }
        names.pop_back();
        current = parent;
    }
}

// What a child process of runInMountNamespace reported: its text, or why it could not run.
struct NamespaceReport {
    std::string text;        // what the body said
    std::string skipReason;  // non-empty when the namespace (or what the body needed in it) could not be had
    bool exitedCleanly = false;
};

namespace detail {
inline bool writeWhole(const char* file, const std::string& text) {
    const int fd = open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && written;
}

// In a fresh child: a mount namespace of its own whose mounts propagate nowhere. An ordinary user gets it inside
// a user namespace where it is root. Returns the reason when it cannot be had: no CAP_SYS_ADMIN, no user
// namespaces, or a chroot, whose root is no mount point and so cannot be made private.
inline std::string enterPrivateMountNamespace() {
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: unshare: ") + std::strerror(errno);
    } else {
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return std::string("no user and mount namespace: unshare: ") + std::strerror(errno);
        if (!writeWhole("/proc/self/setgroups", "deny") ||
            !writeWhole("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeWhole("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return std::string("the user namespace's identity cannot be mapped: ") + std::strerror(errno);
    }
    // The type is ignored for a change of propagation; a named one keeps valgrind from reading address 0.
    if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("the root's mounts cannot be made private (a chroot?): ") + std::strerror(errno);
    return "";
}
}  // namespace detail

// Runs |body| in a child process with a private mount namespace, so that what it mounts is seen by no one else
// and goes with it. |body| reports through its argument; a report that starts with "SKIP " means that something
// the test needs is not allowed here, and the rest is the reason. The parent gets the child's whole report.
inline NamespaceReport runInMountNamespace(const std::function<void(const std::function<void(const std::string&)>&)>& body) {
    NamespaceReport report;
    int channel[2];
    if (pipe(channel) != 0) {
        report.text = std::string("pipe: ") + std::strerror(errno);
        return report;
    }
    const pid_t child = fork();
    if (child < 0) {
        report.text = std::string("fork: ") + std::strerror(errno);
        close(channel[0]);
        close(channel[1]);
        return report;
    }
    if (child == 0) {
        close(channel[0]);
        const auto say = [&](const std::string& text) {
            if (::write(channel[1], text.data(), text.size()) < 0) _exit(3);
        };
        const std::string refused = detail::enterPrivateMountNamespace();
        if (!refused.empty()) {
            say("SKIP " + refused);
            _exit(0);
        }
        body(say);
        _exit(0);
    }
    close(channel[1]);
    char buffer[512];
    for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;)
        report.text.append(buffer, static_cast<size_t>(got));
    close(channel[0]);
    int status = 0;
    report.exitedCleanly = waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (report.exitedCleanly && report.text.rfind("SKIP ", 0) == 0) report.skipReason = report.text.substr(5);
    return report;
}

inline Bytes randomBytes(std::mt19937& rng, std::size_t size) {
    Bytes out(size);
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto& b : out) b = static_cast<uint8_t>(byte(rng));
    return out;
}

#ifndef VELMARO_NO_OPENSSL_ORACLE
// The oracle: OpenSSL's Blowfish-CBC of |input| (whole blocks) under the first 72 bytes of |key|, from |iv|.
inline Bytes opensslCbc(const Bytes& key, const Bytes& iv, const Bytes& input, bool encrypt) {
    BF_KEY bf;
    BF_set_key(&bf, static_cast<int>(std::min<std::size_t>(key.size(), 72)), key.data());
    Bytes ivCopy = iv;
    Bytes out(input.size());
    BF_cbc_encrypt(input.data(), out.data(), static_cast<long>(input.size()), &bf, ivCopy.data(),
                   encrypt ? BF_ENCRYPT : BF_DECRYPT);
    return out;
}
#endif

}  // namespace velmaro::testing

#endif  // VELMARO_TESTS_NATIVE_TEST_SUPPORT_H
