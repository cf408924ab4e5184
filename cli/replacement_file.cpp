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
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wording.h"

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
constexpr mode_t kPrivateMode = 0600;

// The registry of live temporary names, shared by every worker thread and read by the signal handler, which may
// run on any thread at any moment. Lock-free, so the handler never waits on a lock a thread holds:
// - A slot holds a heap block with the folder's descriptor (the copy's folder, held) and the name in it,
//   published whole by one compare-and-swap from null.
// - Whoever swaps a slot back to null owns the block: a thread frees it; the handler only unlinks the name and
//   keeps it (the process is ending), so no thread can free a block the handler is reading.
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

// A registry block: the folder's descriptor, then the name and its NUL.
int registerName(int folder, const char* name) {
    const std::size_t length = std::strlen(name);
    auto* block = static_cast<char*>(std::malloc(sizeof folder + length + 1));
    if (block == nullptr) return -1;
    std::memcpy(block, &folder, sizeof folder);
    std::memcpy(block + sizeof folder, name, length + 1);
    for (int slot = 0; slot < kRegistrySlots; ++slot) {
        char* expected = nullptr;
        if (registry[slot].compare_exchange_strong(expected, block)) return slot;
    }
    std::free(block);
    return -1;
}

void unregisterName(int slot) {
    if (slot >= 0) std::free(registry[slot].exchange(nullptr));  // null when the handler took it: then it keeps it
}

// Whether |signal| is the kernel's SIGXFSZ for this process's own write past the file-size limit (ulimit -f): the
// kernel sends it as from the process itself. That write then fails with EFBIG and is reported, and the normal
// clean-up runs; a SIGXFSZ sent by another process (kill -XFSZ) ends the tool as any other signal here.
bool isOwnFileSizeLimit(int signal, const siginfo_t* info) {
    return signal == SIGXFSZ && info != nullptr && info->si_code == SI_USER && info->si_pid == ::getpid();
}

// Async-signal-safe only: unlinkat, write, sigaction, raise, sigprocmask, getpid.
extern "C" void removeTemporaryFilesAndReraise(int signal, siginfo_t* info, void*) {
    if (isOwnFileSizeLimit(signal, info)) return;
    cleanupBegun.store(true);
    while (namesInCreation.load() != 0) {
        // Another thread is between making a name and registering it: a few system calls away.
    }
    for (std::atomic<char*>& slot : registry) {
        if (const char* block = slot.exchange(nullptr)) {
            int folder = -1;
            std::memcpy(&folder, block, sizeof folder);
            ::unlinkat(folder, block + sizeof folder, 0);
        }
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

std::string freshName() {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char noise[6] = {};
    if (::getrandom(noise, sizeof noise, 0) != static_cast<ssize_t>(sizeof noise)) {
        const unsigned long seed = static_cast<unsigned long>(::getpid()) ^ static_cast<unsigned long>(std::rand());
        for (std::size_t i = 0; i < sizeof noise; ++i) noise[i] = static_cast<unsigned char>(seed >> (i * 5));
    }
    std::string name = kTemporaryPrefix;
    for (const unsigned char byte : noise) name += kLetters[byte % (sizeof kLetters - 1)];
    return name;
}

// After a rename: the folder's entry reaches the disk too. A failure undoes nothing, but is told: the new name may
// not survive a crash. A folder that cannot be opened for reading cannot be flushed at all, as cp never does.
int syncFolder(int folder) {
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    const int error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

// Whether an O_TMPFILE file can be given a name later: through AT_EMPTY_PATH (which needs
// CAP_DAC_READ_SEARCH) or through /proc/self/fd.
bool anonymousFilesCanBeNamed() { return ::geteuid() == 0 || ::access("/proc/self/fd", X_OK) == 0; }

std::string octal(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string ownerAndGroup(const KeptAttributes& kept) {
    return "its owner and group (uid " + std::to_string(kept.owner) + ", gid " + std::to_string(kept.group) + ")";
}

std::string attributeName(const std::string& name) {
    return name == kAclAttribute ? "its ACL" : "its extended attribute " + quoted(name);
}

// Gives the new copy what the replaced file has, before any byte is written: owner and group first (a change of
// owner clears the set-user-ID bits), then the attributes and the ACL, then the mode.
int copyAttributes(int fd, const KeptAttributes& kept, bool replacing, std::string& what) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return errno;
    if (kept.keepOwner && (status.st_uid != kept.owner || status.st_gid != kept.group) &&
        ::fchown(fd, kept.owner, kept.group) != 0) {
        const int error = errno;
        what = ownerAndGroup(kept) + " cannot be kept (" + std::strerror(error) + ")";
        return error;
    }
    bool hasAcl = false;
    for (const auto& [name, value] : kept.extendedAttributes) {
        if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0) {
            hasAcl = hasAcl || name == kAclAttribute;
            continue;
        }
        const int error = errno;
        what = attributeName(name) + " cannot be kept (" + std::strerror(error) + ")";
        return error;
    }
    // An ACL handed down by the folder's default ACL is not the replaced file's.
    if (kept.replacesAcl && !hasAcl && ::fremovexattr(fd, kAclAttribute) != 0 && errno != ENODATA && errno != ENOTSUP &&
        errno != EOPNOTSUPP) {
        const int error = errno;
        what =
            std::string("its lack of an ACL (the folder hands one down) cannot be kept (") + std::strerror(error) + ")";
        return error;
    }
    if (replacing && ::fchmod(fd, kept.mode) != 0) {
        const int error = errno;
        what = "its mode " + octal(kept.mode) + " cannot be kept (" + std::strerror(error) + ")";
        return error;
    }
    return 0;
}

// Reads back what copyAttributes gave: a file system may accept a change and ignore it (a FUSE view that ignores
// chown, vfat's "quiet"), and what it ignored would be lost without a word.
int verifyAttributes(int fd, const KeptAttributes& kept, bool replacing, std::string& what) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return errno;
    const std::string ignored = " cannot be kept: the file system accepted and ignored it";
    if (kept.keepOwner && (status.st_uid != kept.owner || status.st_gid != kept.group)) {
        what = ownerAndGroup(kept) + ignored + " (the copy has uid " + std::to_string(status.st_uid) + ", gid " +
               std::to_string(status.st_gid) + ")";
        return EPERM;
    }
    if (replacing && (status.st_mode & 07777) != kept.mode) {
        what = "its mode " + octal(kept.mode) + ignored + " (the copy has " + octal(status.st_mode) + ")";
        return EPERM;
    }
    for (const auto& [name, value] : kept.extendedAttributes) {
        std::string readBack(value.size() + 1, '\0');
        const ssize_t length = ::fgetxattr(fd, name.c_str(), readBack.data(), readBack.size());
        if (length < 0 || static_cast<std::size_t>(length) != value.size() ||
            readBack.compare(0, value.size(), value) != 0) {
            what = attributeName(name) + ignored;
            return EPERM;
        }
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

int ReplacementFile::createNamed(mode_t mode) {
    for (int attempt = 0; attempt < kFreshNameAttempts; ++attempt) {
        std::string name = freshName();
        const SignalsHeld held;
        if (!beginNaming()) return EINTR;
        fd_ = ::openat(folder_.get(), name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode);
        const int error = errno;
        if (fd_ >= 0) slot_ = registerName(folder_.get(), name.c_str());
        endNaming();
        if (fd_ < 0) {
            if (error == EEXIST) continue;
            return error;
        }
        temporaryName_ = std::move(name);
        if (slot_ < 0) {
            ::unlinkat(folder_.get(), temporaryName_.c_str(), 0);
            rollback();
            return EMFILE;
        }
        return 0;
    }
    return EEXIST;
}

int ReplacementFile::create(const Destination& destination, std::string& what) {
    rollback();
    what.clear();
    targetChanged_ = false;
    folderUnflushed_ = false;
    const KeptAttributes& kept = destination.kept;
    folder_.reset(::fcntl(destination.folder.get(), F_DUPFD_CLOEXEC, 0));
    if (folder_.get() < 0) return errno;
    leaf_ = destination.leaf;
    exists_ = destination.exists;
    judged_ = destination.judged;
    mode_ = kept.mode;
    // A replaced file's bits are given below, and again at commit; a new file's are the kernel's from its mode.
    modeAtCommit_ = exists_;
    const mode_t creationMode = exists_ ? kPrivateMode : kept.mode;
#ifdef O_TMPFILE
    if (anonymousFilesCanBeNamed()) {
        fd_ = ::openat(folder_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, creationMode);
        anonymous_ = fd_ >= 0;
    }
#endif
    if (fd_ < 0) {
        if (!exists_) {
            // The kernel's bits for the new file (umask, default ACL), read from an empty file made with its mode
            // and removed at once, and given at commit. The copy itself, whose name others can see while it holds
            // plaintext, is never open to anyone but its owner, not even between its creation and a chmod.
            if (const int error = createNamed(creationMode)) return error;
            struct stat status {};
            const int error = ::fstat(fd_, &status) == 0 ? 0 : errno;
            rollback();
            if (error != 0) return error;
            mode_ = status.st_mode & 07777;
            modeAtCommit_ = true;
        }
        if (const int error = createNamed(creationMode & kPrivateMode)) return error;
    }
    // The owner and group are given only to a copy whose target is still the file that was judged.
    if (!stillJudged(folder_.get(), leaf_, exists_, judged_)) {
        targetChanged_ = true;
        rollback();
        return EAGAIN;
    }
    if (const int error = copyAttributes(fd_, kept, exists_, what)) {
        rollback();
        return error;
    }
    if (const int error = verifyAttributes(fd_, kept, exists_, what)) {
        rollback();
        return error;
    }
    return 0;
}

int ReplacementFile::linkToFreshName() {
    for (int attempt = 0; attempt < kFreshNameAttempts; ++attempt) {
        std::string name = freshName();
        const SignalsHeld held;
        if (!beginNaming()) return EINTR;
        struct NamingEnds {
            ~NamingEnds() { endNaming(); }
        } namingEnds;
        int linked = ::linkat(fd_, "", folder_.get(), name.c_str(), AT_EMPTY_PATH);
        if (linked != 0 && errno != EEXIST) {
            const std::string viaProc = "/proc/self/fd/" + std::to_string(fd_);
            linked = ::linkat(AT_FDCWD, viaProc.c_str(), folder_.get(), name.c_str(), AT_SYMLINK_FOLLOW);
        }
        if (linked != 0) {
            if (errno == EEXIST) continue;
            return errno;
        }
        temporaryName_ = std::move(name);
        slot_ = registerName(folder_.get(), temporaryName_.c_str());
        if (slot_ < 0) {
            ::unlinkat(folder_.get(), temporaryName_.c_str(), 0);
            return EMFILE;
        }
        return 0;
    }
    return EEXIST;
}

// Renames the copy over the target's name: over the inode that was judged, or onto a name that must still be
// free (RENAME_NOREPLACE, where the file system has it).
int ReplacementFile::renameOverTarget() {
    if (!stillJudged(folder_.get(), leaf_, exists_, judged_)) {
        targetChanged_ = true;
        return EAGAIN;
    }
    if (!exists_) {
        if (::renameat2(folder_.get(), temporaryName_.c_str(), folder_.get(), leaf_.c_str(), RENAME_NOREPLACE) == 0) {
            return 0;
        }
        if (errno == EEXIST) {
            targetChanged_ = true;
            return EAGAIN;
        }
        if (errno != EINVAL && errno != ENOSYS) return errno;
    }
    return ::renameat(folder_.get(), temporaryName_.c_str(), folder_.get(), leaf_.c_str()) == 0 ? 0 : errno;
}

int ReplacementFile::commit(bool& renaming) {
    renaming = false;
    if (fd_ < 0) return EBADF;
    int error = 0;
    if (modeAtCommit_ && ::fchmod(fd_, mode_) != 0) error = errno;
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
        error = renameOverTarget();
        if (error == 0) {
            unregisterName(slot_);
            slot_ = -1;
        }
    }
    if (error != 0) {
        rollback();
        return error;
    }
    if (flushBeforeRename.load()) {
        error = syncFolder(folder_.get());
        folderUnflushed_ = error != 0;
    }
    return error;
}

void ReplacementFile::rollback() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (slot_ >= 0) {
        const SignalsHeld held;
        ::unlinkat(folder_.get(), temporaryName_.c_str(), 0);
        unregisterName(slot_);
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
