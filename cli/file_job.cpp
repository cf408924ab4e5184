#include "file_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "../core/failure_message.h"
#include "../core/fill_check.h"
#include "command.h"
#include "destination.h"
#include "file_io.h"
#include "progress_bar.h"
#include "replacement_file.h"
#include "wording.h"

namespace velmaro::cli {

namespace {

constexpr std::string_view kOutOfMemoryMessage = "Failed to allocate memory for blowfish ctx";
constexpr std::string_view kSourceUnreadableMessage = "Failed to read source file";
constexpr std::string_view kTargetUnwritableMessage = "Failed to write target file";
constexpr std::string_view kFileIoMessage = "file io error";

constexpr mode_t kPermissionBits = 0777;
constexpr mode_t kStreamedPlaintextMode = 0600;  // nothing says who may read it: only its owner
constexpr mode_t kStreamedContainerMode = 0666;  // ciphertext, as any new file

std::string byteCount(uint64_t count) { return countOf(count, "byte"); }

Failure fileIoFailure(const std::string& detail) {
    return {ExitCode::kFileIoError, std::string(kFileIoMessage) + ": " + detail};
}

}  // namespace

Source::~Source() {
    if (owned) ::close(fd);
}

bool namesStandardInputByName(const char* path) { return path == kStandardStream || descriptorNamed(path) == 0; }

std::string describeStream(const char* path, bool input) {
    if (path == kStandardStream) return input ? "standard input" : "standard output";
    return quoted(path);
}

namespace {

Failure terminalRefusal(const Source& source) {
    return {ExitCode::kUsage, describeStream(source.path, true) +
                                  " is a terminal: a file command reads a file or a pipe, never typed input"};
}

void measureRegular(Source& source, const struct stat& status, off_t offset) {
    if (!S_ISREG(status.st_mode) || offset < 0 || offset > status.st_size) return;
    source.size = status.st_size - offset;
    source.mode = static_cast<mode_t>(status.st_mode & kPermissionBits);
}

}  // namespace

Outcome lookAtSource(const char* path, std::string_view commandName, Source& source) {
    source.path = path;
    const bool inspecting = commandName == "inspect" || commandName == "rekey";  // "cannot read FILE"
    if (namesStandardInputByName(path)) {
        source.standardInput = true;
        source.fd = STDIN_FILENO;
        if (::isatty(STDIN_FILENO) == 1) return terminalRefusal(source);
        struct stat status {};
        if (::fstat(STDIN_FILENO, &status) != 0) return std::nullopt;
        source.identity = status;
        measureRegular(source, status, ::lseek(STDIN_FILENO, 0, SEEK_CUR));
        return std::nullopt;
    }
    const auto unreadable = [&](const std::string& cause) {
        if (inspecting) return Failure{ExitCode::kCannotRead, "cannot read " + quoted(path) + ": " + cause};
        return Failure{ExitCode::kCannotRead,
                       std::string(kSourceUnreadableMessage) + " " + quoted(path) + ": " + cause};
    };
    struct stat status {};
    if (::stat(path, &status) != 0) return unreadable(std::strerror(errno));
    if (S_ISDIR(status.st_mode)) return unreadable(std::strerror(EISDIR));
    if (commandName == "rekey" && !S_ISREG(status.st_mode)) {
        return unreadable("it is not a regular file, and rekey replaces containers in place");
    }
    if (inspecting && !S_ISREG(status.st_mode)) {
        return unreadable("it is not a regular file, so its size cannot be measured (use - for a stream)");
    }
    source.identity = status;
    if (S_ISREG(status.st_mode)) source.mode = static_cast<mode_t>(status.st_mode & kPermissionBits);
    return std::nullopt;
}

// Opens a SRC given by its path, from its first byte; the file must be the one looked at.
Outcome openSource(Source& source, std::string_view commandName) {
    if (source.standardInput) return std::nullopt;
    const char* path = source.path;
    const auto unreadable = [&](int error) {
        if (commandName == "inspect") {
            return Failure{ExitCode::kCannotRead, "cannot read " + quoted(path) + ": " + std::strerror(error)};
        }
        return Failure{ExitCode::kCannotRead,
                       std::string(kSourceUnreadableMessage) + " " + quoted(path) + ": " + std::strerror(error)};
    };
    source.fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    // A socket cannot be opened by its name; one that is an open descriptor of ours is read through it.
    const int descriptor = descriptorNamed(path);
    if (source.fd < 0 && errno == ENXIO && descriptor > STDERR_FILENO)
        source.fd = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (source.fd < 0) return unreadable(errno);
    source.owned = true;
    struct stat status {};
    if (::fstat(source.fd, &status) != 0) return unreadable(errno);
    if (status.st_dev != source.identity->st_dev || status.st_ino != source.identity->st_ino) {
        return unreadable(EAGAIN);  // replaced between the look and the open
    }
    if (::isatty(source.fd) == 1) return terminalRefusal(source);
    measureRegular(source, status, 0);
    return std::nullopt;
}

std::string refusalReason(const ContainerInfo& info) {
    if (info.acceptable) return {};
    // The words are the library's own, as its Java causes give them.
    return containerRefusalReason(static_cast<uint64_t>(info.measuredSize),
                                  info.headerRead ? static_cast<int64_t>(info.storedLength) : -1);
}

namespace {

// Where a file command writes, as decideDestination decided: through a descriptor, into a stream, in place, or
// into a new copy renamed over DST only on success.
class Target {
public:
    Target() = default;
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;
    ~Target() {
        if (owned_) ::close(fd_);
    }

    Outcome open(const char* name, const Destination& destination);
    int fd() const { return replacement_ ? replacement_->fd() : fd_; }
    bool replaced() const { return replacement_.has_value(); }
    // A target that cannot seek back to write a header last.
    bool isStream() const { return action_ == DestinationAction::kDescriptor || action_ == DestinationAction::kStream; }
    // Makes the output final: the new copy renamed over DST, or a file closed. kFileIo on failure.
    Outcome commit();

    const char* path() const { return name_; }
    // A regular file is written: a new copy, or the file itself in place.
    bool writesRegularFile() const { return replaced() || action_ == DestinationAction::kInPlace; }

private:
    const char* name_ = nullptr;
    DestinationAction action_ = DestinationAction::kRefuse;
    int fd_ = -1;
    bool owned_ = false;
    bool cutAtEnd_ = false;
    std::optional<ReplacementFile> replacement_;
};

Failure unwritable(const char* path, int error) {
    return {ExitCode::kCannotWrite,
            std::string(kTargetUnwritableMessage) + " " + quoted(path) + ": " + std::strerror(error)};
}

// The name that was judged was given to another file (or a folder on the way was swapped) during the work.
Failure changedWhileWorking(const char* path) {
    return {ExitCode::kCannotWrite, std::string(kTargetUnwritableMessage) + " " + quoted(path) +
                                        ": it was replaced by another file while the command worked; nothing was "
                                        "changed"};
}

Outcome Target::open(const char* name, const Destination& destination) {
    name_ = name;
    action_ = destination.action;
    switch (destination.action) {
        case DestinationAction::kRefuse:
            return destination.refusal;
        case DestinationAction::kDescriptor:
            fd_ = destination.descriptor;
            cutAtEnd_ = destination.cutAtEnd;
            return std::nullopt;
        case DestinationAction::kStream:
        case DestinationAction::kInPlace:
            fd_ = openJudgedDestination(destination);
            if (fd_ < 0) return errno == EAGAIN ? changedWhileWorking(name) : unwritable(name, errno);
            owned_ = true;
            return std::nullopt;
        case DestinationAction::kReplace:
            break;
    }
    replacement_.emplace();
    std::string what;
    const int error = replacement_->create(destination, what);
    if (error == 0) return std::nullopt;
    const bool changed = replacement_->targetChanged();
    replacement_.reset();
    if (changed) return changedWhileWorking(name);
    if (what.empty()) return unwritable(name, error);
    return Failure{ExitCode::kCannotWrite, std::string(kTargetUnwritableMessage) + " " + quoted(name) + ": " + what +
                                               "; use --overwrite to write into it in place"};
}

Outcome Target::commit() {
    int error = 0;
    bool renaming = false;
    if (replacement_) {
        error = replacement_->commit(renaming);
        if (error != 0 && replacement_->targetChanged()) return changedWhileWorking(name_);
        if (error != 0 && replacement_->folderUnflushed()) {
            return fileIoFailure(quoted(name_) +
                                 " is written, but flushing its folder failed: " + std::strerror(error));
        }
    } else if (owned_) {
        owned_ = false;
        if (::close(fd_) != 0) error = errno;
    } else if (cutAtEnd_) {
        const off_t end = ::lseek(fd_, 0, SEEK_CUR);
        if (end < 0 || ::ftruncate(fd_, end) != 0) error = errno;
    }
    if (error == 0) return std::nullopt;
    return fileIoFailure(std::string(renaming ? "replacing " : "writing ") + quoted(name_) +
                         " failed: " + std::strerror(error));
}

// The refusal of a container read from a stream, seen at its end (or where it ran past the padded length).
std::string streamRefusalReason(const ContainerStreamResult& result) {
    return containerRefusalReason(
        result.sourceBytes, result.sourceBytes < kLengthHeaderSize ? -1 : static_cast<int64_t>(result.storedLength),
        false);
}

// The failure line for a container operation's |result|: the Java exception's message first, then which file
// failed and why.
Failure containerFailure(const ContainerStreamResult& result, const Source& source, const Target& target) {
    const ContainerFailure& failure = result.failure;
    if (failure.error == ContainerError::kOutOfMemory)
        return {ExitCode::kOutOfMemory, std::string(kOutOfMemoryMessage)};
    const std::string cause = failure.cause == FailureCause::kSystemError ? std::strerror(failure.errorNumber) : "";
    switch (failure.cause) {
        case FailureCause::kTooLarge:
            return fileIoFailure(describeStream(source.path, true) + " is more than " +
                                 std::to_string(kMaxPlaintextLength) + " bytes, the most a container holds");
        case FailureCause::kSourceEnded:
            return fileIoFailure("reading " + describeStream(source.path, true) + " failed: it ended before its " +
                                 byteCount(static_cast<uint64_t>(source.size)));
        case FailureCause::kRefusedContainer: {
            std::string line = "the container is refused: " + streamRefusalReason(result);
            if (!target.replaced()) {
                line += "; " + byteCount(result.plaintextBytes) + " of plaintext " +
                        (result.plaintextBytes == 1 ? "was" : "were") + " written to " +
                        describeStream(target.path(), false);
            }
            return fileIoFailure(line);
        }
        default:
            break;
    }
    switch (failure.side) {
        case ContainerSide::kSource:
            return fileIoFailure("reading " + describeStream(source.path, true) + " failed: " + cause);
        case ContainerSide::kSpool:
            return fileIoFailure("writing the spool file under TMPDIR failed: " + cause);
        default:
            break;
    }
    Failure writing = fileIoFailure("writing " + describeStream(target.path(), false) + " failed: " + cause);
    // As for every command: standard output that cannot be written is status 6.
    if (target.fd() == STDOUT_FILENO) writing.code = ExitCode::kCannotWrite;
    return writing;
}

// From a regular file, every refusal that the size and header show comes before DST is touched.
Outcome refuseBeforeDecrypting(const Source& source) {
    if (source.size < 0) return std::nullopt;
    const off_t start = ::lseek(source.fd, 0, SEEK_CUR);
    ContainerInfo info;
    ContainerFailure failure;
    const ContainerError error = inspectContainerDescriptor(source.fd, source.size, info, &failure);
    if (start < 0 || ::lseek(source.fd, start, SEEK_SET) != start) {
        return fileIoFailure("reading " + describeStream(source.path, true) + " failed: " + std::strerror(errno));
    }
    if (error != ContainerError::kNone) {
        return fileIoFailure("reading " + describeStream(source.path, true) +
                             " failed: " + std::strerror(failure.errorNumber));
    }
    const std::string reason = refusalReason(info);
    if (reason.empty()) return std::nullopt;
    return fileIoFailure("the container is refused: " + reason);
}

Outcome refuseTooLarge(const Source& source) {
    if (source.size < 0 || static_cast<uint64_t>(source.size) <= kMaxPlaintextLength) return std::nullopt;
    return fileIoFailure(describeStream(source.path, true) + " is more than " + std::to_string(kMaxPlaintextLength) +
                         " bytes, the most a container holds");
}

// A spool for a stream's container on its way to a target that cannot seek.
class Spool {
public:
    Spool() = default;
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;
    ~Spool() {
        if (fd_ >= 0) ::close(fd_);
    }
    Outcome open() {
        fd_ = openSpoolFile();
        if (fd_ >= 0) return std::nullopt;
        return fileIoFailure(std::string("cannot create a spool file under TMPDIR: ") + std::strerror(errno));
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// cp's permission bits for a new DST: SRC's (never set-user-ID, set-group-ID or sticky); from a stream, those of
// a new file that holds plaintext or ciphertext. The kernel applies the umask or the folder's default ACL.
mode_t newFileMode(const Source& source, bool plaintext) {
    return source.mode ? *source.mode : plaintext ? kStreamedPlaintextMode : kStreamedContainerMode;
}

Failure fillRefusal(uint32_t storedLength) {
    const std::size_t fill = fillLength(storedLength);
    return fileIoFailure("wrong key or IV: the " + countOf(fill, "fill byte") + (fill == 1 ? " is" : " are") +
                         " not zero (--ignore-fill decrypts all the same)");
}

// Before any work on a regular SRC: the fill of its last block, decrypted alone. The container starts where SRC
// stands (a file redirected to standard input may stand past its start); its size and header were accepted.
Outcome refuseWrongFill(const Source& source, const CipherKey& key) {
    if (source.size < 0) return std::nullopt;
    const off_t start = ::lseek(source.fd, 0, SEEK_CUR);
    FillVerdict verdict = FillVerdict::kNoFill;
    const int error =
        start < 0 ? errno
                  : checkContainerFill(source.fd, static_cast<uint64_t>(start), static_cast<uint64_t>(source.size),
                                       key.key.data(), key.key.size(), key.iv.data(), verdict);
    if (error != 0) {
        return fileIoFailure("reading " + describeStream(source.path, true) + " failed: " + std::strerror(error));
    }
    if (verdict != FillVerdict::kNotZero) return std::nullopt;
    uint8_t header[kLengthHeaderSize] = {};
    (void)::pread(source.fd, header, sizeof header, start);  // read a moment ago by the check
    return fillRefusal(static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
                       static_cast<uint32_t>(header[2]) << 16 | static_cast<uint32_t>(header[3]) << 24);
}

// The two-operand trap: "encrypt-file a b" with b an existing plaintext (xargs handing over two names), or
// "decrypt-file a.vc b.vc" with b.vc an existing container, would destroy b. A DST that is SRC itself is work in
// place, and stays allowed.
Outcome refuseOperandTrap(FileWork work, const FileOperands& operands, const Source& source,
                          const Destination& destination) {
    const bool existing = (destination.action == DestinationAction::kReplace && destination.exists) ||
                          destination.action == DestinationAction::kInPlace;
    if (!existing) return std::nullopt;
    struct stat status {};
    const int fd = ::open(destination.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    bool container = false;
    if (fd >= 0) {
        if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
            if (source.identity && status.st_dev == source.identity->st_dev &&
                status.st_ino == source.identity->st_ino) {
                ::close(fd);
                return std::nullopt;
            }
            ContainerInfo info;
            container =
                inspectContainerDescriptor(fd, status.st_size, info) == ContainerError::kNone && info.acceptable;
        }
        ::close(fd);
    }
    const bool encrypting = work == FileWork::kEncrypt;
    if (container != encrypting) {
        return Failure{ExitCode::kCannotWrite,
                       std::string(kTargetUnwritableMessage) + " " + quoted(operands.target) + ": it exists and " +
                           (encrypting ? "is not a container" : "is a container") +
                           ", which this would replace; for several files give --each, to replace it --force"};
    }
    return std::nullopt;
}

// A new or replaced DST made from a regular SRC gets SRC's access and modification times, as gzip gives them.
void copyTimes(const Source& source, const Target& target, std::vector<std::string>& warnings) {
    if (source.standardInput || !source.mode || !source.identity || !target.writesRegularFile()) return;
    const struct timespec times[2] = {source.identity->st_atim, source.identity->st_mtim};
    if (::futimens(target.fd(), times) != 0) {
        warnings.push_back("the times of " + quoted(source.path) + " cannot be given to " + quoted(target.path()) +
                           ": " + std::strerror(errno));
    }
}

// --rm: SRC goes once DST is complete on disk, and only when the name still is the file that was read (in-place
// work has already put DST there). Removal is not erasure: the blocks stay on the disk until reused.
void removeSource(const Source& source, const Target& target, const FileJobOptions& options,
                  std::vector<std::string>& warnings) {
    if (!options.removeSource || source.standardInput || !source.mode || !source.identity ||
        !target.writesRegularFile()) {
        return;
    }
    struct stat status {};
    if (::lstat(source.path, &status) != 0) return;
    if (S_ISLNK(status.st_mode)) {
        warnings.push_back(quoted(source.path) + " is not removed: it is a symbolic link");
        return;
    }
    if (status.st_dev != source.identity->st_dev || status.st_ino != source.identity->st_ino) return;
    if (::unlink(source.path) != 0) {
        warnings.push_back(quoted(source.path) + " cannot be removed: " + std::strerror(errno));
    }
}

BatchResult failed(const Failure& failure, std::vector<std::string> warnings = {}) {
    BatchResult result;
    result.status = failure.code;
    result.line = failure.message;
    result.warnings = std::move(warnings);
    return result;
}

std::string_view labelOf(FileWork work) {
    switch (work) {
        case FileWork::kEncrypt:
            return "encrypt-file";
        case FileWork::kDecrypt:
            return "decrypt-file";
        case FileWork::kRekey:
            break;
    }
    return "rekey";
}

// The stream case of the fill: known only at the end. A replaced DST is then left as it was; what went into a
// stream is said.
Failure lateFillRefusal(const ContainerStreamResult& result, const Target& target) {
    Failure refusal = fillRefusal(result.storedLength);
    if (target.replaced()) {
        refusal.message += "; " + describeStream(target.path(), false) + " is left as it was";
    } else {
        refusal.message += "; " + byteCount(result.plaintextBytes) + " of plaintext " +
                           (result.plaintextBytes == 1 ? "was" : "were") + " written to " +
                           describeStream(target.path(), false);
    }
    return refusal;
}

}  // namespace

BatchResult runFileJob(FileWork work, const FileOperands& operands, const FileJobOptions& options,
                       const FileJobKeys& keys) {
    const bool decrypting = work == FileWork::kDecrypt;
    const bool rekeying = work == FileWork::kRekey;
    const std::string_view label = labelOf(work);
    const CipherKey& key = *keys.key;
    Source source;
    if (Outcome failure = lookAtSource(operands.source, rekeying ? "rekey" : label, source)) return failed(*failure);
    DestinationRequest request;
    request.overwrite = options.overwrite;
    request.force = options.force;
    request.implied = operands.implied;
    request.source = source.identity;
    request.sourceName = operands.source;
    request.newFileMode = newFileMode(source, decrypting);
    request.container = !decrypting;
    const Destination destination = decideDestination(operands.target, request);
    if (destination.action == DestinationAction::kRefuse) return failed(destination.refusal);
    if (destination.action == DestinationAction::kDescriptor && destination.descriptor == STDERR_FILENO) {
        dropStandardErrorNotes();  // standard error carries the data: no progress line, no warnings
    }
    if (Outcome failure = openSource(source, rekeying ? "inspect" : label)) return failed(*failure);
    if (Outcome failure = decrypting || rekeying ? refuseBeforeDecrypting(source) : refuseTooLarge(source)) {
        return failed(*failure);
    }
    if ((decrypting || rekeying) && !options.ignoreFill) {
        if (Outcome failure = refuseWrongFill(source, key)) return failed(*failure);
    }
    if (options.guardOperands && !options.force && !operands.implied && !rekeying) {
        if (Outcome failure = refuseOperandTrap(work, operands, source, destination)) return failed(*failure);
    }
    Target target;
    if (Outcome failure = target.open(operands.target, destination)) return failed(*failure);
    Spool spool;
    if (work == FileWork::kEncrypt && source.size < 0 && target.isStream()) {
        if (Outcome failure = spool.open()) return failed(*failure);
    }

    // The bar is made at the first report, which carries the total; it ends its line before any failure is printed.
    std::optional<ProgressBar> bar;
    ContainerProgress progress;
    if (options.progress) {
        progress = [&bar, label](uint64_t bytesDone, uint64_t bytesTotal) {
            if (!bar) bar.emplace(label, bytesTotal);
            bar->update(bytesDone);
        };
    }
    const uint8_t* iv = key.iv.data();
    ContainerStreamResult result;
    if (rekeying) {
        const CipherKey& newKey = *keys.newKey;
        result = rekeyContainerDescriptor(source.fd, source.size, target.fd(), key.key.data(), key.key.size(), iv,
                                          newKey.key.data(), newKey.key.size(), newKey.iv.data(), progress);
    } else if (decrypting) {
        result = decryptContainerDescriptor(source.fd, source.size, target.fd(), key.key.data(), key.key.size(), iv,
                                            progress);
    } else {
        result = encryptDescriptorToContainer(source.fd, source.size, target.fd(), spool.fd(), key.key.data(),
                                              key.key.size(), iv, progress);
    }
    bar.reset();
    if (result.failure.error != ContainerError::kNone) return failed(containerFailure(result, source, target));
    if (decrypting && result.fillNotZero && !options.ignoreFill) return failed(lateFillRefusal(result, target));
    std::vector<std::string> warnings;
    copyTimes(source, target, warnings);
    if (options.removeSource && target.writesRegularFile() && !target.replaced() && ::fsync(target.fd()) != 0) {
        return failed(fileIoFailure("writing " + quoted(target.path()) + " failed: " + std::strerror(errno)));
    }
    if (Outcome failure = target.commit()) return failed(*failure, std::move(warnings));
    if (work == FileWork::kEncrypt && result.plaintextBytes == 0) {
        warnings.push_back(
            "the plaintext is empty: its 4-byte container is refused by every reader, the library's too");
    }
    removeSource(source, target, options, warnings);
    BatchResult done;
    done.warnings = std::move(warnings);
    done.line = rekeying ? describeStream(operands.source, true) + ": rekeyed"
                         : describeStream(operands.source, true) + " -> " + describeStream(operands.target, false);
    return done;
}

BatchResult runTestJob(const char* path, const CipherKey& key) {
    Source source;
    if (Outcome failure = lookAtSource(path, "inspect", source)) return failed(*failure);
    if (Outcome failure = openSource(source, "inspect")) return failed(*failure);
    BatchResult judged;
    const auto report = [&](std::string_view verdict, bool bad) {
        judged.output = std::string(path) + ": " + std::string(verdict) + "\n";
        if (bad) judged.status = ExitCode::kFileIoError;
        return judged;
    };
    if (source.size >= 0) {
        ContainerInfo info;
        ContainerFailure failure;
        const off_t start = ::lseek(source.fd, 0, SEEK_CUR);
        if (inspectContainerDescriptor(source.fd, source.size, info, &failure) != ContainerError::kNone || start < 0) {
            return failed(Failure{ExitCode::kCannotRead, "cannot read " + describeStream(path, true) + ": " +
                                                             std::strerror(failure.errorNumber)});
        }
        const std::string reason = refusalReason(info);
        if (!reason.empty()) return report("refused (" + reason + ")", true);
        FillVerdict verdict = FillVerdict::kNoFill;
        if (const int error =
                checkContainerFill(source.fd, static_cast<uint64_t>(start), static_cast<uint64_t>(source.size),
                                   key.key.data(), key.key.size(), key.iv.data(), verdict)) {
            return failed(Failure{ExitCode::kCannotRead,
                                  "cannot read " + describeStream(path, true) + ": " + std::strerror(error)});
        }
        if (verdict == FillVerdict::kNotZero) return report("wrong key or IV", true);
        return report(verdict == FillVerdict::kNoFill ? "cannot tell (no fill)" : "ok", false);
    }
    // A stream shows its last block only at its end: decrypted to nowhere.
    const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nowhere < 0)
        return failed(Failure{ExitCode::kInternalError, std::string("/dev/null: ") + std::strerror(errno)});
    const ContainerStreamResult result =
        decryptContainerDescriptor(source.fd, -1, nowhere, key.key.data(), key.key.size(), key.iv.data());
    ::close(nowhere);
    if (result.failure.cause == FailureCause::kRefusedContainer) {
        return report("refused (" + streamRefusalReason(result) + ")", true);
    }
    if (result.failure.error == ContainerError::kOutOfMemory) {
        return failed(Failure{ExitCode::kOutOfMemory, std::string(kOutOfMemoryMessage)});
    }
    if (result.failure.error != ContainerError::kNone) {
        return failed(Failure{ExitCode::kCannotRead, "cannot read " + describeStream(path, true) + ": " +
                                                         std::strerror(result.failure.errorNumber)});
    }
    if (result.fillNotZero) return report("wrong key or IV", true);
    return report(fillLength(result.storedLength) == 0 ? "cannot tell (no fill)" : "ok", false);
}

}  // namespace velmaro::cli
