#include "replacement_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <pthread.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace velmaro::cli {

namespace {

// One temporary name per file in flight (a batch runs up to kMaxJobs at once), with room to spare.
constexpr int kRegistrySlots = 2 * 256;
constexpr int kCleanupSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGPIPE, SIGQUIT,
                                   SIGXCPU, SIGXFSZ, SIGALRM, SIGUSR1, SIGUSR2};
constexpr const char* kTemporaryPrefix = ".velmaro-";
constexpr const char* kTemporarySuffix = "XXXXXX";
constexpr int kFreshNameAttempts = 100;
constexpr const char* kAclAttribute = "system.posix_acl_access";
// File capabilities are dropped by the kernel at the first write; given before the work to see that they can be
// kept, they are given again once the work is done.
constexpr const char* kCapabilityAttribute = "security.capability";

// The registry of live temporary names, shared by every worker thread and read by the signal handler, which may
// run on any thread at any moment. Lock-free, so the handler never waits on a lock a thread holds:
// - A slot holds a heap copy of the path, published whole by one compare-and-swap from null.
// - Whoever swaps a slot back to null owns the copy: a thread frees it; the handler only unlinks it and keeps it
//   (the process is ending), so no thread can free a path the handler is reading.
// - A thread counts itself in |namesInCreation| from before it creates a name until the name is registered, and
//   gives up if the handler has begun; the handler, once it has begun, waits for that count to reach 0 before it
//   empties the registry. So no name is made that the handler does not see (all seq_cst: of a thread's count and
//   the handler's flag, at least one sees the other).
std::atomic<char*> registry[kRegistrySlots];
std::atomic<int> namesInCreation{0};
std::atomic<bool> cleanupBegun{false};
std::atomic<bool> flushBeforeRename{true};
static_assert(std::atomic<char*>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "the signal handler reads the registry");
volatile sig_atomic_t progressLineOpen = 0;

// Counts the calling thread in for the creation and registration of a name; false when the handler has begun.
bool beginNaming() {
    namesInCreation.fetch_add(1);
    if (!cleanupBegun.load()) return true;
    namesInCreation.fetch_sub(1);
    return false;
}
void endNaming() { namesInCreation.fetch_sub(1); }

int registerPath(const char* path) {
    char* copy = ::strdup(path);
    if (copy == nullptr) return -1;
    for (int slot = 0; slot < kRegistrySlots; ++slot) {
        char* expected = nullptr;
        if (registry[slot].compare_exchange_strong(expected, copy)) return slot;
    }
    std::free(copy);
    return -1;
}

void unregisterPath(int slot) {
    if (slot >= 0) std::free(registry[slot].exchange(nullptr));  // null when the handler took it: then it keeps it
}

// Whether |signal| is the kernel's SIGXFSZ for this process's own write past the file-size limit (ulimit -f): the
// kernel sends it as from the process itself. That write then fails with EFBIG and is reported, and the normal
// clean-up runs; a SIGXFSZ sent by another process (kill -XFSZ) ends the tool as any other signal here.
bool isOwnFileSizeLimit(int signal, const siginfo_t* info) {
    return signal == SIGXFSZ && info != nullptr && info->si_code == SI_USER && info->si_pid == ::getpid();
}

// Async-signal-safe only: unlink, write, sigaction, raise, sigprocmask, getpid.
extern "C" void removeTemporaryFilesAndReraise(int signal, siginfo_t* info, void*) {
    if (isOwnFileSizeLimit(signal, info)) return;
    cleanupBegun.store(true);
    while (namesInCreation.load() != 0) {
        // Another thread is between making a name and registering it: a few system calls away.
    }
    for (std::atomic<char*>& slot : registry) {
        if (const char* path = slot.exchange(nullptr)) ::unlink(path);
    }
    if (progressLineOpen) {
        const ssize_t ignored = ::write(STDERR_FILENO, "\n", 1);
        (void)ignored;
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    // The signal is blocked while the handler runs: raised, it waits, and is delivered with its default action
    // once unblocked.
    ::raise(signal);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
}

// Blocks every signal on the calling thread for the life of the value: no handler runs on it between a name's
// creation and its registration (other threads' names are held back by beginNaming).
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &previous_);
    }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
    ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_;
};

// Creates |pathTemplate| (ending in XXXXXX) exclusively, mode 0600, close-on-exec.
int createExclusively(std::string& pathTemplate) { return ::mkostemp(pathTemplate.data(), O_CLOEXEC); }

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string freshName(const std::string& folder) {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char noise[6] = {};
    if (::getrandom(noise, sizeof noise, 0) != static_cast<ssize_t>(sizeof noise)) {
        const unsigned long seed = static_cast<unsigned long>(::getpid()) ^ static_cast<unsigned long>(std::rand());
        for (std::size_t i = 0; i < sizeof noise; ++i) noise[i] = static_cast<unsigned char>(seed >> (i * 5));
    }
    std::string name = folder + "/" + kTemporaryPrefix;
    for (const unsigned char byte : noise) name += kLetters[byte % (sizeof kLetters - 1)];
    return name;
}

// After a rename: the folder's entry reaches the disk too. Failures change nothing that can be undone.
void syncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Whether an O_TMPFILE file can be given a name later: through AT_EMPTY_PATH (which needs
// CAP_DAC_READ_SEARCH) or through /proc/self/fd.
bool anonymousFilesCanBeNamed() { return ::geteuid() == 0 || ::access("/proc/self/fd", X_OK) == 0; }

// Gives the new copy what the replaced file has, before any byte is written.
int copyAttributes(int fd, const KeptAttributes& kept, std::string& what) {
    // A changed owner clears the set-user-ID bits; the mode is given at commit, after the writes.
    if (kept.keepOwner && ::fchown(fd, kept.owner, kept.group) != 0) {
        what = "its owner and group (uid " + std::to_string(kept.owner) + ", gid " + std::to_string(kept.group) + ")";
        return errno;
    }
    bool hasAcl = false;
    for (const auto& [name, value] : kept.extendedAttributes) {
        if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0) {
            hasAcl = hasAcl || name == kAclAttribute;
            continue;
        }
        what = name == kAclAttribute ? "its ACL" : "its extended attribute '" + name + "'";
        return errno;
    }
    // An ACL handed down by the folder's default ACL is not the replaced file's.
    if (kept.replacesAcl && !hasAcl && ::fremovexattr(fd, kAclAttribute) != 0 && errno != ENODATA && errno != ENOTSUP &&
        errno != EOPNOTSUPP) {
        what = "its lack of an ACL (the folder hands one down)";
        return errno;
    }
    return 0;
}

}  // namespace

void installTemporaryFileCleanup() {
    for (const int signal : kCleanupSignals) {
        struct sigaction previous {};
        if (::sigaction(signal, nullptr, &previous) != 0) continue;
        if (previous.sa_handler == SIG_IGN && signal != SIGPIPE) continue;
        struct sigaction action {};
        action.sa_sigaction = removeTemporaryFilesAndReraise;
        sigfillset(&action.sa_mask);
        // Not SA_RESETHAND: a second signal during the clean-up must not end it half-way.
        action.sa_flags = SA_SIGINFO;
        ::sigaction(signal, &action, nullptr);
    }
}

void setFlushBeforeRename(bool flush) { flushBeforeRename.store(flush); }

void noteProgressLineOpen(bool open) { progressLineOpen = open ? 1 : 0; }

mode_t processUmask() {
    static const mode_t mask = [] {
        const mode_t current = ::umask(0);
        ::umask(current);
        return current;
    }();
    return mask;
}

int ReplacementFile::create(const std::string& targetPath, const KeptAttributes& kept, std::string& what) {
    rollback();
    what.clear();
    capability_.reset();
    for (const auto& [name, value] : kept.extendedAttributes) {
        if (name == kCapabilityAttribute) capability_ = value;
    }
    targetPath_ = targetPath;
    folder_ = folderOf(targetPath_);
    mode_ = kept.mode;
#ifdef O_TMPFILE
    if (anonymousFilesCanBeNamed()) {
        fd_ = ::open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        anonymous_ = fd_ >= 0;
    }
#endif
    if (fd_ < 0) {
        temporaryPath_ = folder_ + "/" + kTemporaryPrefix + kTemporarySuffix;
        const SignalsHeld held;
        if (!beginNaming()) return EINTR;
        fd_ = createExclusively(temporaryPath_);
        const int error = errno;
        if (fd_ >= 0) slot_ = registerPath(temporaryPath_.c_str());
        endNaming();
        if (fd_ < 0) return error;
        if (slot_ < 0) {
            ::unlink(temporaryPath_.c_str());
            rollback();
            return EMFILE;
        }
    }
    if (const int error = copyAttributes(fd_, kept, what)) {
        rollback();
        return error;
    }
    return 0;
}

int ReplacementFile::linkToFreshName() {
    for (int attempt = 0; attempt < kFreshNameAttempts; ++attempt) {
        std::string name = freshName(folder_);
        const SignalsHeld held;
        if (!beginNaming()) return EINTR;
        struct NamingEnds {
            ~NamingEnds() { endNaming(); }
        } namingEnds;
        int linked = ::linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
        if (linked != 0 && errno != EEXIST) {
            const std::string viaProc = "/proc/self/fd/" + std::to_string(fd_);
            linked = ::linkat(AT_FDCWD, viaProc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
        }
        if (linked != 0) {
            if (errno == EEXIST) continue;
            return errno;
        }
        temporaryPath_ = std::move(name);
        slot_ = registerPath(temporaryPath_.c_str());
        if (slot_ < 0) {
            ::unlink(temporaryPath_.c_str());
            return EMFILE;
        }
        return 0;
    }
    return EEXIST;
}

int ReplacementFile::commit(bool& renaming) {
    renaming = false;
    if (fd_ < 0) return EBADF;
    int error = 0;
    if (::fchmod(fd_, mode_) != 0) error = errno;
    if (error == 0 && capability_ &&
        ::fsetxattr(fd_, kCapabilityAttribute, capability_->data(), capability_->size(), 0) != 0) {
        error = errno;
    }
    if (error == 0 && flushBeforeRename.load() && ::fsync(fd_) != 0) error = errno;
    if (error == 0 && anonymous_) {
        renaming = true;
        error = linkToFreshName();
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0) {
        renaming = true;
        const SignalsHeld held;
        if (::rename(temporaryPath_.c_str(), targetPath_.c_str()) != 0) {
            error = errno;
        } else {
            unregisterPath(slot_);
            slot_ = -1;
        }
    }
    if (error != 0) {
        rollback();
        return error;
    }
    if (flushBeforeRename.load()) syncFolder(folder_);
    return 0;
}

void ReplacementFile::rollback() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (slot_ >= 0) {
        const SignalsHeld held;
        ::unlink(temporaryPath_.c_str());
        unregisterPath(slot_);
        slot_ = -1;
    }
}

int openSpoolFile() {
    const char* directory = std::getenv("TMPDIR");
    if (directory == nullptr || *directory == '\0') directory = "/tmp";
#ifdef O_TMPFILE
    // No name at all where the file system allows it.
    const int anonymous = ::open(directory, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (anonymous >= 0) return anonymous;
#endif
    std::string path = std::string(directory) + "/" + kTemporaryPrefix + kTemporarySuffix;
    const SignalsHeld held;  // no signal between the creation and the unlink
    if (!beginNaming()) {
        errno = EINTR;
        return -1;
    }
    const int fd = createExclusively(path);
    const int error = errno;
    if (fd >= 0) ::unlink(path.c_str());
    endNaming();
    errno = error;
    return fd;
}

}  // namespace velmaro::cli
