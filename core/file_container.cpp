#include "file_container.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include "../cipher/blowfish.h"
#include "fill_check.h"
#include "secure_memory.h"

// Sizes and positions of files up to 4 GiB + 4 bytes must not wrap: the build sets _FILE_OFFSET_BITS=64.
static_assert(sizeof(off_t) == 8, "off_t must be 64-bit (_FILE_OFFSET_BITS=64)");

namespace velmaro {
namespace {

static_assert(kChunkSize % kBlockSize == 0, "only the last chunk of a body may need fill bytes");
static_assert(kIoBlockSize % kChunkSize == 0, "an I/O block holds whole chunks, so only the last one can be ragged");
static_assert(kIoBlockSize <= 0x7FFFFFF8u, "one I/O block goes to the cipher in one call (int32_t length)");

constexpr std::size_t kMaxKeyBytesUsed = 72;  // Blowfish_Init reads no more

// A file descriptor, closed when it goes away unless close() was called. Raw descriptors rather than stdio: the
// data goes from the file into the call's own block and back with no library buffer in between, so there is
// none to hold plaintext unwiped after the call.
class ScopedFd {
public:
    explicit ScopedFd(int fd) : fd_(fd) {}
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    ~ScopedFd() {
        if (fd_ >= 0) ::close(fd_);
    }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Closes now; returns true when the kernel reports no failure (some file systems report a lost write only
    // here). The descriptor is gone either way: close is not retried, even after EINTR.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

void storeLengthLe(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t loadLengthLe(const uint8_t* in) {
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
           static_cast<uint32_t>(in[3]) << 24;
}

// A failure as the call reports it; kNone while there is none.
ContainerFailure failed(ContainerError error, ContainerSide side, FailureCause cause, int errorNumber = 0) {
    return ContainerFailure{error, side, cause, cause == FailureCause::kSystemError ? errorNumber : 0};
}

// Reads up to |length| bytes, continuing after short reads and EINTR; stops at the end of the file or at a
// failure. Returns the bytes read: fewer than |length| means the file ended early (|errorNumber| 0) or a read
// failed (|errorNumber| its errno).
std::size_t readFully(int fd, uint8_t* data, std::size_t length, int& errorNumber) {
    errorNumber = 0;
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::read(fd, data + done, length - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            errorNumber = errno;
            break;
        }
    }
    return done;
}

// Writes all |length| bytes, continuing after short writes and EINTR. Returns 0, or the errno of the write that
// failed (EIO for one that wrote nothing); the bytes before it stay in the file.
int writeFully(int fd, const uint8_t* data, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd, data + done, length - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return EIO;
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// The file's size in bytes, leaving it at its start; -1 when it cannot be measured (a pipe, say).
int64_t measure(int fd) {
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0 || ::lseek(fd, 0, SEEK_SET) != 0) return -1;
    return size;
}

// The source's file type decides before anything is read: a directory is unreadable, and anything but a regular
// file (a pipe, a FIFO, a socket, a device) has no size to measure and may never end. The path is looked at first,
// so a FIFO or a device is never opened (opening either can block or act); O_NONBLOCK and the second look at the
// open descriptor cover a swap in between.
ContainerFailure refuseSourceType(decltype(stat::st_mode) mode) {  // st_mode is wider than mode_t on some ABIs
    if (S_ISDIR(mode))
        return failed(ContainerError::kSourceUnreadable, ContainerSide::kSource, FailureCause::kDirectory);
    if (!S_ISREG(mode)) return failed(ContainerError::kFileIo, ContainerSide::kSource, FailureCause::kNotRegularFile);
    return {};
}

ContainerFailure openSource(const char* path, int& fd) {
    fd = -1;
    const ContainerFailure unreadable =
        failed(ContainerError::kSourceUnreadable, ContainerSide::kSource, FailureCause::kSystemError, ENOENT);
    if (path == nullptr) return unreadable;
    struct stat status {};
    if (::stat(path, &status) != 0) return failed(unreadable.error, unreadable.side, unreadable.cause, errno);
    ContainerFailure refusal = refuseSourceType(status.st_mode);
    if (refusal.error != ContainerError::kNone) return refusal;

    const int opened = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (opened < 0) return failed(unreadable.error, unreadable.side, unreadable.cause, errno);
    if (::fstat(opened, &status) != 0) {
        refusal = failed(unreadable.error, unreadable.side, unreadable.cause, errno);
    } else {
        refusal = refuseSourceType(status.st_mode);
    }
    if (refusal.error != ContainerError::kNone) {
        ::close(opened);
        return refusal;
    }
    ::fcntl(opened, F_SETFL, ::fcntl(opened, F_GETFL) & ~O_NONBLOCK);  // a regular file: blocking reads as usual
    fd = opened;
    return {};
}

// A name that holds something other than a regular file (a device such as /dev/null, a FIFO, a socket, a
// directory) is never removed: replacing it with a regular file would destroy what it is. Nor is a symbolic link
// that leads to one (/dev/stdout, a link to a FIFO): whoever reads through the link would find a file of our bytes
// in place of what it reached. A link to a regular file, or one that leads nowhere, is replaced as a file is.
ContainerFailure checkTargetName(const char* path) {
    if (path == nullptr) {
        return failed(ContainerError::kTargetUnwritable, ContainerSide::kTarget, FailureCause::kSystemError, ENOENT);
    }
    struct stat status {};
    if (::lstat(path, &status) != 0) return {};  // nothing there, or nothing reachable: the create decides
    if (S_ISLNK(status.st_mode) && ::stat(path, &status) != 0) return {};  // a dangling link (or a loop)
    if (S_ISREG(status.st_mode)) return {};
    return failed(ContainerError::kTargetUnwritable, ContainerSide::kTarget, FailureCause::kNotRegularFile);
}

// Removes the name, then creates a new file there with O_EXCL: a link planted at the name in between is refused
// rather than followed, and so is a name that could not be removed.
ContainerFailure createTarget(const char* path, int& fd) {
    ::unlink(path);  // the name need not exist; the exclusive create below catches one that is still there
    fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return {};
    return failed(ContainerError::kTargetUnwritable, ContainerSide::kTarget, FailureCause::kSystemError, errno);
}

void keyContext(Blowfish_Ctx* ctx, const uint8_t* key, std::size_t keyLength, const uint8_t* iv) {
    Blowfish_Init(ctx, key, static_cast<int32_t>(std::min(keyLength, kMaxKeyBytesUsed)), iv);
}

// Tells the listener, if any; false when it asks to stop.
bool report(const ContainerProgressControl& progress, uint64_t done, uint64_t total) {
    return !progress || progress(done, total);
}

ContainerFailure cancelled() { return failed(ContainerError::kFileIo, ContainerSide::kNone, FailureCause::kCancelled); }

// A listener that never stops the work, for the entry points that take a plain ContainerProgress.
ContainerProgressControl neverStopping(const ContainerProgress& progress) {
    if (!progress) return {};
    return [&progress](uint64_t done, uint64_t total) {
        progress(done, total);
        return true;
    };
}

std::size_t nextBlockLength(uint64_t remaining) {
    return remaining < kIoBlockSize ? static_cast<std::size_t>(remaining) : kIoBlockSize;
}

std::size_t wholeChunks(std::size_t length) { return length / kChunkSize * kChunkSize; }

int32_t cipherLength(std::size_t length) { return static_cast<int32_t>(length); }  // at most kIoBlockSize

// One call's working state: the cipher context, the I/O block and the two files.
struct Job {
    Blowfish_Ctx* ctx;
    uint8_t* block;  // kIoBlockSize bytes
    int source;
    int target;
    const ContainerProgressControl& progress;
};

using CbcOperation = int32_t (*)(Blowfish_Ctx*, const uint8_t*, uint8_t*, int32_t);

ContainerFailure writeFailure(int errorNumber) {
    return failed(ContainerError::kFileIo, ContainerSide::kTarget, FailureCause::kSystemError, errorNumber);
}

ContainerFailure refusedContainer() {
    return failed(ContainerError::kFileIo, ContainerSide::kSource, FailureCause::kRefusedContainer);
}

// A read that delivered less than asked: a read failure, or the source ending before its measured size.
ContainerFailure shortReadFailure(int errorNumber) {
    if (errorNumber != 0) {
        return failed(ContainerError::kFileIo, ContainerSide::kSource, FailureCause::kSystemError, errorNumber);
    }
    return failed(ContainerError::kFileIo, ContainerSide::kSource, FailureCause::kSourceEnded);
}

// After a read that delivered only |got| of the bytes asked: the whole chunks among them are ciphered and written
// (what a chunk-by-chunk reader would have written before it met the short read); the chunk cut short is not.
// The call fails with the read's failure whatever this write does.
void writeWholeChunks(const Job& job, std::size_t got, CbcOperation operation) {
    const std::size_t whole = wholeChunks(got);
    if (whole == 0) return;
    operation(job.ctx, job.block, job.block, cipherLength(whole));
    writeFully(job.target, job.block, whole);
}

// After the opening: header, then the body block by block. |sourceSize| fits the header.
ContainerFailure writeContainer(const Job& job, uint64_t sourceSize) {
    uint8_t header[kLengthHeaderSize];
    storeLengthLe(header, static_cast<uint32_t>(sourceSize));
    if (const int error = writeFully(job.target, header, kLengthHeaderSize)) return writeFailure(error);
    if (!report(job.progress, 0, sourceSize)) return cancelled();

    for (uint64_t remaining = sourceSize; remaining > 0;) {
        const std::size_t asked = nextBlockLength(remaining);
        int readError = 0;
        const std::size_t got = readFully(job.source, job.block, asked, readError);
        if (got != asked) {
            // The source shrank or failed: fill bytes may only ever end the body.
            writeWholeChunks(job, got, Blowfish_CBC_Encrypt);
            return shortReadFailure(readError);
        }
        const std::size_t padded = static_cast<std::size_t>(paddedLength(asked));  // only the last block grows
        std::memset(job.block + asked, 0, padded - asked);
        Blowfish_CBC_Encrypt(job.ctx, job.block, job.block, cipherLength(padded));
        if (const int error = writeFully(job.target, job.block, padded)) return writeFailure(error);
        remaining -= asked;
        if (!report(job.progress, sourceSize - remaining, sourceSize)) return cancelled();
    }
    return {};
}

// Decrypts |length| body bytes in place. The cipher refuses a chunk that is not whole blocks, and only the body's
// last chunk can be one: its place is written as zeros, and the length check then fails.
void decryptBodyPart(Blowfish_Ctx* ctx, uint8_t* data, std::size_t length) {
    const std::size_t whole = wholeChunks(length);
    const std::size_t last = length - whole;
    const std::size_t decrypted = last % kBlockSize == 0 ? length : whole;
    if (decrypted > 0) Blowfish_CBC_Decrypt(ctx, data, data, cipherLength(decrypted));
    std::memset(data + decrypted, 0, length - decrypted);
}

// A failure that the source's lengths explain (a refused container, a source that ended early) carries them, so
// that its message can state them; |storedLength| is -1 when the header was not read.
ContainerFailure withLengths(ContainerFailure failure, int64_t sourceSize, int64_t storedLength) {
    if (failure.cause == FailureCause::kRefusedContainer || failure.cause == FailureCause::kSourceEnded) {
        failure.sourceSize = sourceSize;
        failure.storedLength = storedLength;
    }
    return failure;
}

// Reads the header and applies the rules that size and header alone decide, before the target is touched.
ContainerFailure readHeader(int source, int64_t sourceSize, uint32_t& storedLength) {
    uint8_t header[kLengthHeaderSize];
    int readError = 0;
    if (readFully(source, header, kLengthHeaderSize, readError) != kLengthHeaderSize) {
        if (readError != 0) return shortReadFailure(readError);
        return withLengths(refusedContainer(), sourceSize, -1);
    }
    storedLength = loadLengthLe(header);
    if (sourceSize <= static_cast<int64_t>(kLengthHeaderSize) || storedLength == 0) {
        return withLengths(refusedContainer(), sourceSize, storedLength);
    }
    return {};
}

// After the opening and the header: the whole body block by block, then the length check and the cut.
ContainerFailure readContainer(const Job& job, int64_t sourceSize, uint32_t storedLength) {
    const uint64_t total = static_cast<uint64_t>(sourceSize);
    if (!report(job.progress, kLengthHeaderSize, total)) return cancelled();

    const uint64_t bodyLength = total - kLengthHeaderSize;
    for (uint64_t remaining = bodyLength; remaining > 0;) {
        const std::size_t asked = nextBlockLength(remaining);
        int readError = 0;
        const std::size_t got = readFully(job.source, job.block, asked, readError);
        if (got != asked) {
            writeWholeChunks(job, got, Blowfish_CBC_Decrypt);
            return shortReadFailure(readError);
        }
        decryptBodyPart(job.ctx, job.block, asked);
        if (const int error = writeFully(job.target, job.block, asked)) return writeFailure(error);
        remaining -= asked;
        if (!report(job.progress, total - remaining, total)) return cancelled();
    }

    // Every body byte reached the file (a failed write ended the call above).
    const uint64_t expectedBody = paddedLength(storedLength);
    if (bodyLength != expectedBody) {
        return failed(ContainerError::kFileIo, ContainerSide::kSource, FailureCause::kRefusedContainer);
    }
    if (storedLength < expectedBody && ::ftruncate(job.target, static_cast<off_t>(storedLength)) != 0) {
        return writeFailure(errno);
    }
    return {};
}

enum class Direction { kEncrypt, kDecrypt };

ContainerFailure outOfMemory() {
    return failed(ContainerError::kOutOfMemory, ContainerSide::kNone, FailureCause::kOutOfMemory);
}

// How the target's name gets the new content: the name removed and a new file created there at once, or a new
// copy made beside it that takes the name only once it is complete.
enum class Replacement { kInPlace, kWhole };

// The folder and last name of |path|: "a/b" gives "a" and "b", "b" gives "." and "b", "/b" gives "/" and "b".
void splitPath(const char* path, std::string& folder, std::string& name) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        folder = ".";
        name = path;
        return;
    }
    folder.assign(path, slash == path ? 1 : static_cast<std::size_t>(slash - path));
    name = slash + 1;
}

// A new copy of a target, made in the target's folder and put in its place only by commit(): nameless
// (O_TMPFILE) where the file system has it and /proc can give it a name, so that even a killed process leaves
// nothing; else under a hidden sibling name, removed on every path that does not commit. An existing regular
// file's permission bits are given to the copy; a new one gets 0666 less the umask.
class ReplacementFile {
public:
    ReplacementFile() = default;
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;
    ~ReplacementFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!temporaryName_.empty()) ::unlinkat(folder_, temporaryName_.c_str(), 0);
        if (folder_ >= 0) ::close(folder_);
    }

    int fd() const { return fd_; }

    // Creates the copy for |path| (not null). A failure is the target's (kTargetUnwritable) and leaves nothing.
    ContainerFailure create(const char* path) {
        std::string folderPath;
        splitPath(path, folderPath, name_);
        if (name_.empty() || name_ == "." || name_ == "..") return unwritable(EISDIR);
        folder_ = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder_ < 0) return unwritable(errno);
        struct stat existing {};
        const bool keepMode =
            ::fstatat(folder_, name_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode);
#ifdef O_TMPFILE
        if (::access("/proc/self/fd", X_OK) == 0) {
            fd_ = ::openat(folder_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        }
#endif
        if (fd_ < 0) {
            const int error = createNamed();
            if (error != 0) return unwritable(error);
        }
        if (keepMode && ::fchmod(fd_, existing.st_mode & 0777) != 0) return unwritable(errno);
        return {};
    }

    // Flushes the copy to the disk and renames it over the target. A failure leaves the target as it was.
    ContainerFailure commit() {
        if (::fsync(fd_) != 0) return writeFailure(errno);
        if (temporaryName_.empty()) {
            const int error = linkNameless();
            if (error != 0) return writeFailure(error);
        }
        if (::renameat(folder_, temporaryName_.c_str(), folder_, name_.c_str()) != 0) return writeFailure(errno);
        temporaryName_.clear();
        ::fsync(folder_);  // the rename is done: a folder that cannot be flushed does not undo it
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) return writeFailure(errno);
        return {};
    }

private:
    static ContainerFailure unwritable(int errorNumber) {
        return failed(ContainerError::kTargetUnwritable, ContainerSide::kTarget, FailureCause::kSystemError,
                      errorNumber);
    }

    // A hidden name in the folder that is not taken yet: ".NAME." and six characters from the clock, the process
    // and a counter, NAME cut (at a character's first byte) so that the whole stays within NAME_MAX.
    std::string nextTemporaryName() {
        static std::atomic<uint64_t> counter{0};
        const uint64_t seed = static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15u ^
                              static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                              counter.fetch_add(1) * 0xBF58476D1CE4E5B9u;
        // 64 letters, six bits each: no division, which 32-bit ABIs leave to a helper of the compiler's.
        static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
        constexpr std::size_t kAddedBytes = 8;  // the two dots and six letters
        std::size_t kept = std::min(name_.size(), static_cast<std::size_t>(NAME_MAX) - kAddedBytes);
        while (kept > 0 && kept < name_.size() && (static_cast<unsigned char>(name_[kept]) & 0xC0) == 0x80) --kept;
        std::string name = "." + name_.substr(0, kept) + ".";
        for (int i = 0; i < 6; ++i) name += kLetters[(seed >> (6 * i)) & 63];
        return name;
    }

    int createNamed() {
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string candidate = nextTemporaryName();
            fd_ = ::openat(folder_, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0) {
                temporaryName_ = std::move(candidate);
                return 0;
            }
            if (errno != EEXIST) return errno;
        }
        return EEXIST;
    }

    // Gives the nameless copy a hidden name (through /proc, which needs no privilege), to be renamed over the
    // target: a rename replaces an existing name in one step, which a link cannot.
    int linkNameless() {
        const std::string procPath = "/proc/self/fd/" + std::to_string(fd_);
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string candidate = nextTemporaryName();
            if (::linkat(AT_FDCWD, procPath.c_str(), folder_, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                temporaryName_ = std::move(candidate);
                return 0;
            }
            if (errno != EEXIST) return errno;
        }
        return EEXIST;
    }

    int folder_ = -1;
    int fd_ = -1;
    std::string name_;
    std::string temporaryName_;  // the copy's name in the folder while it has one and is not committed
};

// The opening shared by both directions, then the direction's own work. Every refusal that the source's type and
// size (and, for decryption, the header) decide comes before the target's name is looked at; the target's own
// check comes before its name is removed (in place) or the copy is made (whole). Locals are released in reverse
// order: target, source, then the I/O block and the context, each wiped before it is freed.
ContainerFailure runContainerJob(Direction direction, Replacement replacement, const char* sourcePath,
                                 const char* targetPath, const uint8_t* key, std::size_t keyLength, const uint8_t* iv,
                                 const ContainerProgressControl& progress) {
    WipedHeapBlock context = WipedHeapBlock::allocate(sizeof(Blowfish_Ctx));
    if (!context) return outOfMemory();
    WipedHeapBlock block = WipedHeapBlock::allocate(kIoBlockSize);
    if (!block) return outOfMemory();

    int sourceFd = -1;
    ContainerFailure failure = openSource(sourcePath, sourceFd);
    ScopedFd source(sourceFd);
    if (failure.error != ContainerError::kNone) return failure;
    const int64_t sourceSize = measure(source.get());
    if (sourceSize < 0)
        return failed(ContainerError::kFileIo, ContainerSide::kSource, FailureCause::kSystemError, errno);
    uint32_t storedLength = 0;
    if (direction == Direction::kEncrypt) {
        if (static_cast<uint64_t>(sourceSize) > kMaxPlaintextLength) {
            return failed(ContainerError::kFileIo, ContainerSide::kSource, FailureCause::kTooLarge);
        }
    } else {
        failure = readHeader(source.get(), sourceSize, storedLength);
        if (failure.error != ContainerError::kNone) return failure;
    }

    failure = checkTargetName(targetPath);
    if (failure.error != ContainerError::kNone) return failure;
    ReplacementFile copy;
    int targetFd = -1;
    if (replacement == Replacement::kWhole) {
        failure = copy.create(targetPath);
    } else {
        failure = createTarget(targetPath, targetFd);
    }
    ScopedFd target(targetFd);
    if (failure.error != ContainerError::kNone) return failure;

    const Job job{context.as<Blowfish_Ctx>(), block.as<uint8_t>(), source.get(),
                  replacement == Replacement::kWhole ? copy.fd() : target.get(), progress};
    keyContext(job.ctx, key, keyLength, iv);
    failure = direction == Direction::kEncrypt ? writeContainer(job, static_cast<uint64_t>(sourceSize))
                                               : readContainer(job, sourceSize, storedLength);
    if (failure.error != ContainerError::kNone) {
        return withLengths(failure, sourceSize, direction == Direction::kDecrypt ? int64_t{storedLength} : -1);
    }
    if (replacement == Replacement::kWhole) return copy.commit();
    if (!target.close()) return writeFailure(errno);
    return {};
}

// What a container of |measuredSize| bytes whose first bytes are |header| (when |headerRead|) says.
void describeContainer(int64_t measuredSize, bool headerRead, const uint8_t* header, ContainerInfo& info) {
    info.measuredSize = measuredSize;
    info.headerRead = headerRead;
    if (headerRead) info.storedLength = loadLengthLe(header);
    if (measuredSize > static_cast<int64_t>(kLengthHeaderSize)) {
        info.bodyLength = static_cast<uint64_t>(measuredSize) - kLengthHeaderSize;
    }
    info.paddedLength = paddedLength(info.storedLength);
    info.acceptable = headerRead && measuredSize > static_cast<int64_t>(kLengthHeaderSize) && info.storedLength != 0 &&
                      info.bodyLength == info.paddedLength;
}

ContainerError finish(const ContainerFailure& outcome, ContainerFailure* failure) {
    if (failure != nullptr) *failure = outcome;
    return outcome.error;
}

}  // namespace

ContainerError encryptFileToContainer(const char* sourcePath, const char* targetPath, const uint8_t* key,
                                      std::size_t keyLength, const uint8_t* iv, const ContainerProgress& progress,
                                      ContainerFailure* failure) {
    return finish(runContainerJob(Direction::kEncrypt, Replacement::kInPlace, sourcePath, targetPath, key, keyLength,
                                  iv, neverStopping(progress)),
                  failure);
}

ContainerError decryptContainerToFile(const char* sourcePath, const char* targetPath, const uint8_t* key,
                                      std::size_t keyLength, const uint8_t* iv, const ContainerProgress& progress,
                                      ContainerFailure* failure) {
    return finish(runContainerJob(Direction::kDecrypt, Replacement::kInPlace, sourcePath, targetPath, key, keyLength,
                                  iv, neverStopping(progress)),
                  failure);
}

ContainerError encryptFileToContainerWhole(const char* sourcePath, const char* targetPath, const uint8_t* key,
                                           std::size_t keyLength, const uint8_t* iv,
                                           const ContainerProgressControl& progress, ContainerFailure* failure) {
    return finish(
        runContainerJob(Direction::kEncrypt, Replacement::kWhole, sourcePath, targetPath, key, keyLength, iv, progress),
        failure);
}

ContainerError decryptContainerToFileWhole(const char* sourcePath, const char* targetPath, const uint8_t* key,
                                           std::size_t keyLength, const uint8_t* iv,
                                           const ContainerProgressControl& progress, ContainerFailure* failure) {
    return finish(
        runContainerJob(Direction::kDecrypt, Replacement::kWhole, sourcePath, targetPath, key, keyLength, iv, progress),
        failure);
}

int openContainerSource(const char* path, ContainerFailure& failure) {
    int fd = -1;
    failure = openSource(path, fd);
    return fd;
}

ContainerError inspectContainer(const char* path, ContainerInfo& info, ContainerFailure* failure) {
    info = ContainerInfo{};
    int fd = -1;
    const ContainerFailure opening = openSource(path, fd);
    ScopedFd file(fd);
    if (opening.error != ContainerError::kNone) return finish(opening, failure);
    const int64_t measuredSize = measure(file.get());
    uint8_t header[kLengthHeaderSize];
    int readError = 0;
    const bool headerRead = readFully(file.get(), header, kLengthHeaderSize, readError) == kLengthHeaderSize;
    describeContainer(measuredSize, headerRead, header, info);
    return finish({}, failure);
}

namespace {

// A descriptor-level call's working memory: the context and the I/O block, both wiped before they are freed.
struct WorkingMemory {
    WipedHeapBlock context = WipedHeapBlock::allocate(sizeof(Blowfish_Ctx));
    WipedHeapBlock block = WipedHeapBlock::allocate(kIoBlockSize);
    explicit operator bool() const { return context && block; }
};

ContainerStreamResult withFailure(ContainerStreamResult result, const ContainerFailure& failure) {
    result.failure = failure;
    return result;
}

ContainerFailure spoolFailure(int errorNumber) {
    return failed(ContainerError::kFileIo, ContainerSide::kSpool, FailureCause::kSystemError, errorNumber);
}

// Copies the spool, from its start, to the target.
ContainerFailure sendSpool(const Job& job, int spool) {
    if (::lseek(spool, 0, SEEK_SET) != 0) return spoolFailure(errno);
    for (;;) {
        int readError = 0;
        const std::size_t got = readFully(spool, job.block, kIoBlockSize, readError);
        if (readError != 0) return spoolFailure(readError);
        if (const int error = writeFully(job.target, job.block, got)) return writeFailure(error);
        if (got < kIoBlockSize) return {};
    }
}

// A stream of unknown length: the body goes to the spool, or after a gap for the header into a target that can
// seek; the header follows once the length is known.
ContainerStreamResult encryptStream(const Job& job, int spool) {
    ContainerStreamResult result;
    const int bodyTarget = spool >= 0 ? spool : job.target;
    off_t headerOffset = -1;
    uint8_t header[kLengthHeaderSize] = {};
    if (spool < 0) {
        headerOffset = ::lseek(job.target, 0, SEEK_CUR);
        if (headerOffset < 0) return withFailure(result, writeFailure(errno));
        if (const int error = writeFully(job.target, header, kLengthHeaderSize)) {
            return withFailure(result, writeFailure(error));
        }
    }
    for (;;) {
        int readError = 0;
        const std::size_t got = readFully(job.source, job.block, kIoBlockSize, readError);
        if (readError != 0) return withFailure(result, shortReadFailure(readError));
        if (result.plaintextBytes + got > kMaxPlaintextLength) {
            return withFailure(result,
                               failed(ContainerError::kFileIo, ContainerSide::kSource, FailureCause::kTooLarge));
        }
        result.plaintextBytes += got;
        result.sourceBytes += got;
        // Only the stream's last block can be short: a full one is whole chunks, and the chain goes on.
        const std::size_t padded = static_cast<std::size_t>(paddedLength(got));
        std::memset(job.block + got, 0, padded - got);
        if (padded > 0) Blowfish_CBC_Encrypt(job.ctx, job.block, job.block, cipherLength(padded));
        if (const int error = writeFully(bodyTarget, job.block, padded)) {
            return withFailure(result, spool >= 0 ? spoolFailure(error) : writeFailure(error));
        }
        if (!report(job.progress, result.sourceBytes, kProgressTotalUnknown)) return withFailure(result, cancelled());
        if (got < kIoBlockSize) break;
    }
    storeLengthLe(header, static_cast<uint32_t>(result.plaintextBytes));
    if (spool >= 0) {
        if (const int error = writeFully(job.target, header, kLengthHeaderSize)) {
            return withFailure(result, writeFailure(error));
        }
        return withFailure(result, sendSpool(job, spool));
    }
    const ssize_t written = ::pwrite(job.target, header, kLengthHeaderSize, headerOffset);
    if (written != static_cast<ssize_t>(kLengthHeaderSize))
        return withFailure(result, writeFailure(written < 0 ? errno : EIO));
    return result;
}

// The body after the header: decrypted block by block, the plaintext written up to the stored length. Never more
// than one byte past the padded length is asked for, so an endless stream is refused as soon as it runs past it.
ContainerStreamResult decryptBody(const Job& job, int64_t sourceSize, ContainerStreamResult result) {
    const uint64_t expectedBody = paddedLength(result.storedLength);
    const uint64_t total = sourceSize >= 0 ? static_cast<uint64_t>(sourceSize) : kProgressTotalUnknown;
    if (!report(job.progress, kLengthHeaderSize, total)) return withFailure(result, cancelled());
    uint64_t body = 0;
    for (;;) {
        const std::size_t asked = nextBlockLength(expectedBody + 1 - body);
        int readError = 0;
        const std::size_t got = readFully(job.source, job.block, asked, readError);
        if (readError != 0) return withFailure(result, shortReadFailure(readError));
        body += got;
        result.sourceBytes += got;
        // The byte past the padded length is not body: what came before it is decrypted and written all the same.
        const std::size_t bodyPart = body > expectedBody ? got - 1 : got;
        // Only a body that ends short can end in a part block: its whole blocks are decrypted and written, the
        // part is not (no fill bytes stand in for it), and the length check below refuses the container.
        const std::size_t whole = bodyPart / kBlockSize * kBlockSize;
        if (whole > 0) Blowfish_CBC_Decrypt(job.ctx, job.block, job.block, cipherLength(whole));
        // The last read of a whole body holds its last block whole: its fill is judged before it is wiped.
        if (whole > 0 && whole == bodyPart && body - (got - bodyPart) == expectedBody) {
            result.fillNotZero =
                fillVerdict(job.block + whole - kBlockSize, result.storedLength) == FillVerdict::kNotZero;
        }
        const uint64_t wanted = result.storedLength - result.plaintextBytes;
        const std::size_t plaintext = whole < wanted ? whole : static_cast<std::size_t>(wanted);
        if (const int error = writeFully(job.target, job.block, plaintext)) {
            return withFailure(result, writeFailure(error));
        }
        result.plaintextBytes += plaintext;
        if (body > expectedBody) return withFailure(result, refusedContainer());
        if (!report(job.progress, std::min(result.sourceBytes, total), total)) return withFailure(result, cancelled());
        if (got < asked) break;
    }
    if (body != expectedBody) return withFailure(result, refusedContainer());
    return result;
}

}  // namespace

ContainerStreamResult encryptDescriptorToContainer(int source, int64_t sourceSize, int target, int spool,
                                                   const uint8_t* key, std::size_t keyLength, const uint8_t* iv,
                                                   const ContainerProgress& progress) {
    return encryptDescriptorToContainerCancellable(source, sourceSize, target, spool, key, keyLength, iv,
                                                   neverStopping(progress));
}

ContainerStreamResult encryptDescriptorToContainerCancellable(int source, int64_t sourceSize, int target, int spool,
                                                              const uint8_t* key, std::size_t keyLength,
                                                              const uint8_t* iv,
                                                              const ContainerProgressControl& progress) {
    ContainerStreamResult result;
    if (sourceSize >= 0 && static_cast<uint64_t>(sourceSize) > kMaxPlaintextLength) {
        return withFailure(result, failed(ContainerError::kFileIo, ContainerSide::kSource, FailureCause::kTooLarge));
    }
    const WorkingMemory memory;
    if (!memory) return withFailure(result, outOfMemory());
    const Job job{memory.context.as<Blowfish_Ctx>(), memory.block.as<uint8_t>(), source, target, progress};
    keyContext(job.ctx, key, keyLength, iv);
    if (sourceSize < 0) return encryptStream(job, spool);
    result.failure = writeContainer(job, static_cast<uint64_t>(sourceSize));
    if (result.failure.error == ContainerError::kNone) {
        result.plaintextBytes = static_cast<uint64_t>(sourceSize);
        result.sourceBytes = result.plaintextBytes;
    }
    return result;
}

ContainerStreamResult decryptContainerDescriptor(int source, int64_t sourceSize, int target, const uint8_t* key,
                                                 std::size_t keyLength, const uint8_t* iv,
                                                 const ContainerProgress& progress) {
    return decryptContainerDescriptorCancellable(source, sourceSize, target, key, keyLength, iv,
                                                 neverStopping(progress));
}

ContainerStreamResult decryptContainerDescriptorCancellable(int source, int64_t sourceSize, int target,
                                                            const uint8_t* key, std::size_t keyLength,
                                                            const uint8_t* iv,
                                                            const ContainerProgressControl& progress) {
    ContainerStreamResult result;
    const WorkingMemory memory;
    if (!memory) return withFailure(result, outOfMemory());
    uint8_t header[kLengthHeaderSize];
    int readError = 0;
    result.sourceBytes = readFully(source, header, kLengthHeaderSize, readError);
    if (readError != 0) return withFailure(result, shortReadFailure(readError));
    if (result.sourceBytes != kLengthHeaderSize) return withFailure(result, refusedContainer());
    result.storedLength = loadLengthLe(header);
    if (result.storedLength == 0) return withFailure(result, refusedContainer());
    if (sourceSize >= 0 && static_cast<uint64_t>(sourceSize) != kLengthHeaderSize + paddedLength(result.storedLength)) {
        return withFailure(result, refusedContainer());  // covers a size of at most 4 too: the padded length is > 0
    }
    const Job job{memory.context.as<Blowfish_Ctx>(), memory.block.as<uint8_t>(), source, target, progress};
    keyContext(job.ctx, key, keyLength, iv);
    return decryptBody(job, sourceSize, result);
}

ContainerStreamResult rekeyContainerDescriptor(int source, int64_t sourceSize, int target, const uint8_t* oldKey,
                                               std::size_t oldKeyLength, const uint8_t* oldIv, const uint8_t* newKey,
                                               std::size_t newKeyLength, const uint8_t* newIv,
                                               const ContainerProgress& progress) {
    ContainerStreamResult result;
    const WorkingMemory memory;
    WipedHeapBlock newContext = WipedHeapBlock::allocate(sizeof(Blowfish_Ctx));
    if (!memory || !newContext) return withFailure(result, outOfMemory());
    uint8_t header[kLengthHeaderSize];
    int readError = 0;
    result.sourceBytes = readFully(source, header, kLengthHeaderSize, readError);
    if (readError != 0) return withFailure(result, shortReadFailure(readError));
    if (result.sourceBytes != kLengthHeaderSize) return withFailure(result, refusedContainer());
    result.storedLength = loadLengthLe(header);
    const uint64_t body = paddedLength(result.storedLength);
    if (result.storedLength == 0 || sourceSize < 0 || static_cast<uint64_t>(sourceSize) != kLengthHeaderSize + body) {
        return withFailure(result, refusedContainer());
    }
    const ContainerProgressControl control = neverStopping(progress);
    const Job job{memory.context.as<Blowfish_Ctx>(), memory.block.as<uint8_t>(), source, target, control};
    keyContext(job.ctx, oldKey, oldKeyLength, oldIv);
    Blowfish_Ctx* encryption = newContext.as<Blowfish_Ctx>();
    keyContext(encryption, newKey, newKeyLength, newIv);
    if (const int error = writeFully(target, header, kLengthHeaderSize))
        return withFailure(result, writeFailure(error));
    const uint64_t total = static_cast<uint64_t>(sourceSize);
    report(control, kLengthHeaderSize, total);
    for (uint64_t done = 0; done < body;) {
        const std::size_t length = nextBlockLength(body - done);
        const std::size_t got = readFully(source, job.block, length, readError);
        if (got != length) return withFailure(result, shortReadFailure(readError));
        // The plaintext lives only in the wiped block, between the two calls. Its fill is zeroed, as the writer
        // zeroes it, so the result is what encrypting the decrypted plaintext gives.
        Blowfish_CBC_Decrypt(job.ctx, job.block, job.block, cipherLength(length));
        done += length;
        if (done == body) {
            const std::size_t fill = static_cast<std::size_t>(body - result.storedLength);
            if (fill > 0)
                result.fillNotZero =
                    fillVerdict(job.block + length - kBlockSize, result.storedLength) == FillVerdict::kNotZero;
            std::memset(job.block + length - fill, 0, fill);
        }
        Blowfish_CBC_Encrypt(encryption, job.block, job.block, cipherLength(length));
        if (const int error = writeFully(target, job.block, length)) return withFailure(result, writeFailure(error));
        result.sourceBytes += length;
        report(control, result.sourceBytes, total);
    }
    result.plaintextBytes = result.storedLength;
    return result;
}

namespace {

// Judges descriptors lent by a caller, before anything is read or written: the source must be open for reading
// and not a directory, the target open for writing, not a directory and not the source's own regular file. A
// regular-file source is measured from its offset (-1 in |sourceSize| for anything else: a stream read to its
// end). With |streamNeedsSeek| a stream source needs a target that can seek and is not in append mode (the header
// is written last, where the target stood).
ContainerFailure judgeLentDescriptors(int source, int target, bool streamNeedsSeek, int64_t& sourceSize) {
    sourceSize = -1;
    const auto unreadable = [](int error) {
        return failed(ContainerError::kSourceUnreadable, ContainerSide::kSource, FailureCause::kSystemError, error);
    };
    const auto unwritable = [](int error) {
        return failed(ContainerError::kTargetUnwritable, ContainerSide::kTarget, FailureCause::kSystemError, error);
    };
    const int sourceFlags = ::fcntl(source, F_GETFL);
    if (sourceFlags < 0) return unreadable(errno);
    if ((sourceFlags & O_ACCMODE) == O_WRONLY) return unreadable(EBADF);
    const int targetFlags = ::fcntl(target, F_GETFL);
    if (targetFlags < 0) return unwritable(errno);
    if ((targetFlags & O_ACCMODE) == O_RDONLY) return unwritable(EBADF);
    struct stat status {};
    if (::fstat(source, &status) != 0) return unreadable(errno);
    if (S_ISDIR(status.st_mode)) {
        return failed(ContainerError::kSourceUnreadable, ContainerSide::kSource, FailureCause::kDirectory);
    }
    if (S_ISREG(status.st_mode)) {
        const off_t offset = ::lseek(source, 0, SEEK_CUR);
        if (offset < 0) return unreadable(errno);
        sourceSize = status.st_size > offset ? status.st_size - offset : 0;
    }
    const struct stat sourceStatus = status;
    if (::fstat(target, &status) != 0) return unwritable(errno);
    if (S_ISDIR(status.st_mode)) return unwritable(EISDIR);
    // One regular file as both: its own bytes would be overwritten before they are read, as cp refuses to.
    if (S_ISREG(status.st_mode) && S_ISREG(sourceStatus.st_mode) && status.st_dev == sourceStatus.st_dev &&
        status.st_ino == sourceStatus.st_ino) {
        return unwritable(EINVAL);
    }
    if (sourceSize < 0 && streamNeedsSeek) {
        if (::lseek(target, 0, SEEK_CUR) < 0) return writeFailure(errno);
        if ((targetFlags & O_APPEND) != 0) return writeFailure(ESPIPE);  // the header could not go back in place
    }
    return {};
}

// The lengths a refused container's message states, as the path-level functions give them.
ContainerStreamResult withStreamLengths(ContainerStreamResult result, int64_t sourceSize) {
    if (result.failure.cause == FailureCause::kRefusedContainer || result.failure.cause == FailureCause::kSourceEnded) {
        result.failure.sourceSize = sourceSize;
        result.failure.storedLength = result.sourceBytes >= kLengthHeaderSize ? int64_t{result.storedLength} : -1;
    }
    return result;
}

}  // namespace

ContainerStreamResult encryptBetweenDescriptors(int source, int target, const uint8_t* key, std::size_t keyLength,
                                                const uint8_t* iv, const ContainerProgressControl& progress) {
    ContainerStreamResult result;
    int64_t sourceSize = -1;
    result.failure = judgeLentDescriptors(source, target, true, sourceSize);
    if (result.failure.error != ContainerError::kNone) return result;
    result = encryptDescriptorToContainerCancellable(source, sourceSize, target, -1, key, keyLength, iv, progress);
    if (result.failure.cause == FailureCause::kSourceEnded) result.failure.sourceSize = sourceSize;
    return result;
}

ContainerStreamResult decryptBetweenDescriptors(int source, int target, const uint8_t* key, std::size_t keyLength,
                                                const uint8_t* iv, const ContainerProgressControl& progress) {
    ContainerStreamResult result;
    int64_t sourceSize = -1;
    result.failure = judgeLentDescriptors(source, target, false, sourceSize);
    if (result.failure.error != ContainerError::kNone) return result;
    return withStreamLengths(
        decryptContainerDescriptorCancellable(source, sourceSize, target, key, keyLength, iv, progress), sourceSize);
}

ContainerError inspectContainerDescriptor(int source, int64_t sourceSize, ContainerInfo& info,
                                          ContainerFailure* failure) {
    info = ContainerInfo{};
    uint8_t header[kLengthHeaderSize];
    int readError = 0;
    const std::size_t headerBytes = readFully(source, header, kLengthHeaderSize, readError);
    ContainerFailure readFailure =
        failed(ContainerError::kFileIo, ContainerSide::kSource, FailureCause::kSystemError, readError);
    if (readError != 0) return finish(readFailure, failure);
    uint64_t measured = headerBytes;
    if (sourceSize >= 0) {
        measured = static_cast<uint64_t>(sourceSize);
    } else if (headerBytes == kLengthHeaderSize) {
        uint8_t scratch[16 * 1024];
        while (measured <= kMaxContainerSize) {
            const uint64_t room = kMaxContainerSize + 1 - measured;
            const std::size_t got = readFully(
                source, scratch, room < sizeof scratch ? static_cast<std::size_t>(room) : sizeof scratch, readError);
            if (readError != 0)
                return finish(failed(readFailure.error, readFailure.side, readFailure.cause, readError), failure);
            measured += got;
            if (got < sizeof scratch) break;
        }
    }
    describeContainer(static_cast<int64_t>(measured), headerBytes == kLengthHeaderSize, header, info);
    return finish({}, failure);
}

}  // namespace velmaro
