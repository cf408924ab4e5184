// encrypt-file, decrypt-file and inspect: the encrypted file container of core/file_container.h (the library's
// bytes), with the tool's own rules for its files: '-' is a stream both ways, a device or FIFO given as DST is
// written into, and any other DST is replaced whole, with cp's permission bits, only once the command succeeded.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "../core/failure_message.h"
#include "../core/file_container.h"
#include "command.h"
#include "commands.h"
#include "destination.h"
#include "file_io.h"
#include "key_options.h"
#include "progress_bar.h"
#include "replacement_file.h"
#include "wording.h"

namespace velmaro::cli {

namespace {

// The messages of the Java exceptions, which each failure line starts with.
constexpr std::string_view kOutOfMemoryMessage = "Failed to allocate memory for blowfish ctx";
constexpr std::string_view kSourceUnreadableMessage = "Failed to read source file";
constexpr std::string_view kTargetUnwritableMessage = "Failed to write target file";
constexpr std::string_view kFileIoMessage = "file io error";

constexpr mode_t kPermissionBits = 0777;
constexpr mode_t kStreamedPlaintextMode = 0600;  // nothing says who may read it: only its owner
constexpr mode_t kStreamedContainerMode = 0666;  // ciphertext, as any new file

std::string describeStream(const char* path, bool input) {
    if (path == kStandardStream) return input ? "standard input" : "standard output";
    return quoted(path);
}

std::string byteCount(uint64_t count) { return countOf(count, "byte"); }

Failure fileIoFailure(const std::string& detail) {
    return {ExitCode::kFileIoError, std::string(kFileIoMessage) + ": " + detail};
}

// The source of a file command. Only "-" and the names of descriptor 0 are standard input, read from where it
// stands; any other path is opened by its name and read from its first byte. A regular file has a known size; a
// FIFO, a device or a socket is a stream read to its end.
struct Source {
    const char* path = nullptr;
    bool standardInput = false;
    int fd = -1;
    bool owned = false;
    int64_t size = -1;
    std::optional<mode_t> mode;           // a regular file's permission bits
    std::optional<struct stat> identity;  // what the path named when it was looked at
    Source() = default;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    ~Source() {
        if (owned) ::close(fd);
    }
};

bool namesStandardInputByName(const char* path) { return path == kStandardStream || descriptorNamed(path) == 0; }

Failure terminalRefusal(const Source& source) {
    return {ExitCode::kUsage, describeStream(source.path, true) +
                                  " is a terminal: a file command reads a file or a pipe, never typed input"};
}

void measureRegular(Source& source, const struct stat& status, off_t offset) {
    if (!S_ISREG(status.st_mode) || offset < 0 || offset > status.st_size) return;
    source.size = status.st_size - offset;
    source.mode = static_cast<mode_t>(status.st_mode & kPermissionBits);
}

// Looks at SRC without opening it (a FIFO's open waits for a writer), so that DST can be judged first.
Outcome lookAtSource(const char* path, std::string_view commandName, Source& source) {
    source.path = path;
    const bool inspecting = commandName == "inspect";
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

// Why the reader refuses a container, in the order in which it checks; empty when it accepts it. The words are
// the library's own, as its Java causes give them.
std::string refusalReason(const ContainerInfo& info) {
    if (info.acceptable) return {};
    return containerRefusalReason(static_cast<uint64_t>(info.measuredSize),
                                  info.headerRead ? static_cast<int64_t>(info.storedLength) : -1);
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

enum class Direction { kEncrypt, kDecrypt };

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

constexpr std::string_view kContainerSuffix = ".vc";

// SRC and DST, given or implied as gzip implies them: none is "- -"; one SRC gives DST "SRC.vc" when encrypting
// and SRC without ".vc" when decrypting ("-" alone gives "-").
struct Operands {
    const char* source = "-";
    const char* target = "-";
    bool implied = false;
    std::string impliedTarget;
};

Outcome chooseOperands(const Arguments& arguments, bool decrypting, Operands& operands) {
    const std::vector<const char*>& given = arguments.positionals();
    if (!given.empty()) operands.source = given[0];
    if (given.size() >= 2) {
        operands.target = given[1];
        return std::nullopt;
    }
    if (given.empty() || namesStandardInputByName(operands.source)) return std::nullopt;
    const std::string source(operands.source);
    const bool hasSuffix =
        source.size() >= kContainerSuffix.size() &&
        source.compare(source.size() - kContainerSuffix.size(), kContainerSuffix.size(), kContainerSuffix) == 0;
    if (!decrypting) {
        if (hasSuffix && !arguments.has("--force")) {
            return Failure{ExitCode::kUsage, "SRC " + quoted(operands.source) +
                                                 " already has the .vc suffix; unchanged (--force writes " +
                                                 quoted(source + std::string(kContainerSuffix)) + ")"};
        }
        operands.impliedTarget = source + std::string(kContainerSuffix);
    } else {
        const std::size_t slash = source.rfind('/');
        const std::size_t baseLength = slash == std::string::npos ? source.size() : source.size() - slash - 1;
        if (!hasSuffix) {
            return Failure{ExitCode::kUsage, "SRC " + quoted(operands.source) +
                                                 " does not end in .vc, so DST cannot be implied: give DST"};
        }
        if (baseLength == kContainerSuffix.size()) {
            return Failure{ExitCode::kUsage, "SRC " + quoted(operands.source) +
                                                 " is only the .vc suffix: nothing is left of the name for DST; "
                                                 "give DST"};
        }
        operands.impliedTarget = source.substr(0, source.size() - kContainerSuffix.size());
        // An implied DST is always a file: "-.vc" gives the file "./-", never standard output.
        if (operands.impliedTarget == kStandardStream) operands.impliedTarget = "./-";
    }
    operands.target = operands.impliedTarget.c_str();
    operands.implied = true;
    return std::nullopt;
}

// cp's permission bits for a new DST: SRC's (never set-user-ID, set-group-ID or sticky); from a stream, those of
// a new file that holds plaintext or ciphertext. The kernel applies the umask or the folder's default ACL.
mode_t newFileMode(const Source& source, bool plaintext) {
    return source.mode ? *source.mode : plaintext ? kStreamedPlaintextMode : kStreamedContainerMode;
}

Outcome runContainerCommand(Arguments& arguments, Direction direction) {
    const bool decrypting = direction == Direction::kDecrypt;
    const std::string_view label = decrypting ? "decrypt-file" : "encrypt-file";
    Operands operands;
    if (Outcome failure = chooseOperands(arguments, decrypting, operands)) return failure;
    if (namesStandardInputByName(operands.source) && keyReadsStandardInput(arguments)) {
        return Failure{ExitCode::kUsage, "standard input cannot give both SRC and a key or IV: use a file for one"};
    }
    CipherKey cipherKey;
    if (Outcome failure = loadCipherKey(arguments, cipherKey)) return failure;
    Source source;
    if (Outcome failure = lookAtSource(operands.source, label, source)) return failure;
    DestinationRequest request;
    request.overwrite = arguments.has("--overwrite");
    request.force = arguments.has("--force");
    request.implied = operands.implied;
    request.source = source.identity;
    request.sourceName = operands.source;
    request.newFileMode = newFileMode(source, decrypting);
    request.container = !decrypting;
    const Destination destination = decideDestination(operands.target, request);
    if (destination.action == DestinationAction::kRefuse) return destination.refusal;
    if (destination.action == DestinationAction::kDescriptor && destination.descriptor == STDERR_FILENO) {
        dropStandardErrorNotes();  // standard error carries the data: no progress line, no warnings
    }
    if (Outcome failure = openSource(source, label)) return failure;
    if (Outcome failure = decrypting ? refuseBeforeDecrypting(source) : refuseTooLarge(source)) return failure;
    Target target;
    if (Outcome failure = target.open(operands.target, destination)) return failure;
    Spool spool;
    if (!decrypting && source.size < 0 && target.isStream()) {
        if (Outcome failure = spool.open()) return failure;
    }

    // The bar is made at the first report, which carries the total; it ends its line before any failure is printed.
    std::optional<ProgressBar> bar;
    const ContainerProgress progress = [&bar, label](uint64_t bytesDone, uint64_t bytesTotal) {
        if (!bar) bar.emplace(label, bytesTotal);
        bar->update(bytesDone);
    };
    const uint8_t* key = cipherKey.key.data();
    const ContainerStreamResult result =
        decrypting ? decryptContainerDescriptor(source.fd, source.size, target.fd(), key, cipherKey.key.size(),
                                                cipherKey.iv.data(), progress)
                   : encryptDescriptorToContainer(source.fd, source.size, target.fd(), spool.fd(), key,
                                                  cipherKey.key.size(), cipherKey.iv.data(), progress);
    bar.reset();
    if (result.failure.error != ContainerError::kNone) return containerFailure(result, source, target);
    if (Outcome failure = target.commit()) return failure;
    if (!decrypting && result.plaintextBytes == 0) {
        printWarning("the plaintext is empty: its 4-byte container is refused by every reader, the library's too");
    }
    return std::nullopt;
}

std::string lengthLine(std::string_view name, uint64_t value) {
    return std::string(name) + ": " + std::to_string(value) + "\n";
}

std::string inspectReport(const char* path, const ContainerInfo& info, const std::string& reason) {
    std::string report = "file: " + std::string(path) + "\n";
    if (static_cast<uint64_t>(info.measuredSize) > kMaxContainerSize) {
        report += "size: more than " + std::to_string(kMaxContainerSize) + " (not read further)\n";
        report += lengthLine("stored length", info.storedLength);
        report += "body length: more than " + std::to_string(kMaxContainerSize - kLengthHeaderSize) + "\n";
    } else {
        report += lengthLine("size", static_cast<uint64_t>(info.measuredSize));
        report += info.headerRead ? lengthLine("stored length", info.storedLength) : "stored length: none\n";
        report += lengthLine("body length", info.bodyLength);
    }
    report += info.headerRead ? lengthLine("padded length", info.paddedLength) : "padded length: none\n";
    report += reason.empty() ? "accepted: yes\n" : "accepted: no (" + reason + ")\n";
    return report;
}

Outcome runInspect(Arguments& arguments) {
    const char* path = arguments.positionals()[0];
    Source source;
    if (Outcome failure = lookAtSource(path, "inspect", source)) return failure;
    if (Outcome failure = openSource(source, "inspect")) return failure;
    ContainerInfo info;
    ContainerFailure failure;
    if (inspectContainerDescriptor(source.fd, source.size, info, &failure) != ContainerError::kNone) {
        return Failure{ExitCode::kCannotRead,
                       "cannot read " + describeStream(path, true) + ": " + std::strerror(failure.errorNumber)};
    }
    const std::string reason = refusalReason(info);
    const std::string report = inspectReport(path, info, reason);
    if (Outcome outputFailure = writeToStandardOutput(reinterpret_cast<const uint8_t*>(report.data()), report.size())) {
        return outputFailure;
    }
    if (reason.empty()) return std::nullopt;
    return Failure{ExitCode::kFileIoError, "the reader refuses " + describeStream(path, true) + ": " + reason};
}

constexpr std::string_view kContainerHelp =
    "With no SRC, standard input goes to standard output, as with '- -'. With SRC\n"
    "alone, DST is implied: encrypt-file f writes f.vc, decrypt-file f.vc writes f;\n"
    "an implied DST that exists is refused unless --force.\n"
    "\n"
    "SRC '-' (or /dev/stdin, /dev/fd/0) is standard input, read from where it\n"
    "stands; a terminal is refused. Any other SRC is opened by its name and read\n"
    "from its first byte; a FIFO, device or socket (<(tar c dir)) is read as a\n"
    "stream. DST '-' is standard output; so is any name of an open descriptor\n"
    "(/dev/stdout, /dev/stderr, /dev/fd/N), written through it (a regular file\n"
    "behind /dev/fd/N is cut where the writing ended). With DST /dev/stderr no\n"
    "progress line or warning is printed. A device, FIFO or socket is written\n"
    "into; a container onto a terminal only with --force. A link to a regular\n"
    "file is written through; a dangling link is refused.\n"
    "\n"
    "A regular DST is replaced whole or not at all: the new copy (without a name\n"
    "until then, where the file system allows) is flushed and renamed over DST once\n"
    "complete, keeping its owner, group, mode, ACL and extended attributes (for\n"
    "another user's file only as root), read back before any work; file\n"
    "capabilities are dropped, as cp drops them. Where one of them cannot be kept,\n"
    "DST has other hard links, or the folder cannot take a rename, the command is\n"
    "refused (status 6); so is a DST whose name another file took meanwhile.\n"
    "A failure, or a signal such as SIGINT or SIGTERM, leaves DST as it was and no\n"
    "temporary file. So SRC and DST may be one file. A new DST gets SRC's mode (no\n"
    "set-ID or sticky bits), or from a stream 0600 (plaintext) or 0666 (container),\n"
    "given at creation: the umask or the folder's default ACL applies, as for cp.\n"
    "\n"
    "Options:\n"
    "  --overwrite  write into an existing regular DST in place, as cp does (same\n"
    "               file, owner, ACL and links); not atomic: a failure leaves it\n"
    "               partly written\n"
    "  --force      replace a write-protected DST, a DST with other hard links\n"
    "               (breaking them), or an implied DST that exists; encrypt a SRC\n"
    "               that ends in .vc; write a container onto a terminal. Never a\n"
    "               file of another user in a sticky folder open to all (/tmp), an\n"
    "               immutable or append-only file, or a read-only mount.\n"
    "  --progress   draw the progress line on standard error even when it is not a\n"
    "               terminal, whatever the size\n"
    "  --quiet      no progress line and no warnings\n"
    "Without either, the progress line (percentage, bytes, rate, time left; for a\n"
    "stream the bytes so far and the rate) is drawn for 64 MiB or more when standard\n"
    "error is a terminal.\n"
    "\n";

constexpr std::string_view kContainerExitHelp =
    "Exit status (the line on standard error starts with the library's message):\n"
    "  0 done; 2 wrong usage, or a terminal as SRC; 3 key or IV refused;\n"
    "  5 \"Failed to read source file\": SRC cannot be opened or is a directory;\n"
    "  6 \"Failed to write target file\": DST refused or cannot be made, before any\n"
    "    work, or its name taken by another file during the work (nothing changed);\n"
    "    or standard output as DST cannot be written;\n"
    "  7 \"file io error\": a read, write or rename failed midway, SRC is over\n"
    "    4 GiB - 1 bytes, or (decrypt-file) the container is refused;\n"
    "  8 \"Failed to allocate memory for blowfish ctx\";\n"
    "  141 (SIGPIPE): the reader of a pipe as DST or standard output went away.\n";

std::string containerHelp(std::string_view what, std::string_view example) {
    return std::string(what) + std::string(kContainerHelp) + std::string(kKeyOptionsPointer) + "\n" +
           std::string(example) + "\n" + std::string(kContainerExitHelp);
}

const std::string kEncryptFileHelp = containerHelp(
    "Writes to DST the container for SRC: SRC's length as 4 bytes little-endian,\n"
    "then the Blowfish-CBC encryption of SRC and 0 to 7 zero bytes, to whole 8-byte\n"
    "blocks. SRC is at most 4 GiB - 1 bytes. An empty SRC gives a 4-byte container\n"
    "that every reader refuses (a warning says so). From a stream the header is\n"
    "written last into a new DST; into a stream the container (ciphertext only)\n"
    "waits in an unlinked file under TMPDIR.\n\n",
    "Examples:\n"
    "  velmaro encrypt-file --key-file key.bin --iv-hex 0001020304050607 report\n"
    "  tar c docs | velmaro encrypt-file --key-file key.bin --iv-hex 0001020304050607\n"
    "      >docs.tar.vc\n");

const std::string kDecryptFileHelp = containerHelp(
    "Writes to DST the plaintext of the container SRC, exactly its stored length's\n"
    "bytes. A wrong key or IV cannot be told: it gives wrong bytes. A refused\n"
    "container (see 'velmaro inspect') is status 7: from a regular file before\n"
    "anything is written; from a stream, whose end alone shows a cut body, after\n"
    "the plaintext so far was written, as the failure line says.\n\n",
    "Examples:\n"
    "  velmaro decrypt-file --key-file key.bin --iv-hex 0001020304050607 report.vc\n"
    "  velmaro decrypt-file --key-file key.bin --iv-hex 0001020304050607 <docs.tar.vc\n"
    "      | tar t\n");

constexpr std::string_view kInspectHelp =
    "Reads FILE's size and length header, without any key, and prints one\n"
    "'name: value' line each:\n"
    "  file: FILE\n"
    "  size: the size in bytes; FILE '-' (standard input) is read to its end\n"
    "  stored length: the header's value, the plaintext's length ('none' when the\n"
    "      file is under 4 bytes)\n"
    "  body length: the bytes after the header\n"
    "  padded length: the stored length rounded up to a multiple of 8, the body\n"
    "      length the reader expects\n"
    "  accepted: yes, or no (the reason)\n"
    "The reader (decrypt-file, the library's decryptFile) accepts a container that\n"
    "is over 4 bytes, whose stored length is not 0 and whose body is exactly the\n"
    "padded length. Whether the key is right cannot be told. FILE given by a path\n"
    "must be a regular file; a terminal as standard input is refused; a stream is\n"
    "read no further than 4294967301 bytes.\n\n"
    "Example:\n"
    "  velmaro inspect report.pdf.vc\n\n"
    "Exit status: 0 accepted; 7 refused (the report is printed all the same, and\n"
    "the reason on standard error); 2 wrong usage, or a terminal as FILE; 5 FILE\n"
    "cannot be read or is not a regular file; 6 standard output cannot be written.\n";

std::vector<OptionSpec> containerOptions() {
    std::vector<OptionSpec> options = keyOptions();
    options.push_back({"--overwrite", ""});
    options.push_back({"--force", ""});
    options.insert(options.end(), {{"--progress", ""}, {"--quiet", ""}});
    return options;
}

}  // namespace

const Command kEncryptFileCommand = {
    "encrypt-file",
    "Encrypt a file into a container, as encryptFile",
    kEncryptFileHelp,
    containerOptions(),
    {"SRC", "DST"},
    [](Arguments& arguments) { return runContainerCommand(arguments, Direction::kEncrypt); },
    false,
    0,
};

const Command kDecryptFileCommand = {
    "decrypt-file",
    "Decrypt a container into its file, as decryptFile",
    kDecryptFileHelp,
    containerOptions(),
    {"SRC", "DST"},
    [](Arguments& arguments) { return runContainerCommand(arguments, Direction::kDecrypt); },
    false,
    0,
};

const Command kInspectCommand = {
    "inspect",  "A container's lengths and whether it is accepted; no key", kInspectHelp, {}, {"FILE"},
    runInspect,
};

}  // namespace velmaro::cli
