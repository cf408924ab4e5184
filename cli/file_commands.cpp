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

#include "../core/file_container.h"
#include "command.h"
#include "commands.h"
#include "file_io.h"
#include "key_options.h"
#include "progress_bar.h"
#include "replacement_file.h"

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

std::string quoted(const char* path) { return "'" + std::string(path) + "'"; }

std::string describeStream(const char* path, bool input) {
    if (path == kStandardStream) return input ? "standard input" : "standard output";
    return quoted(path);
}

Failure fileIoFailure(const std::string& detail) {
    return {ExitCode::kFileIoError, std::string(kFileIoMessage) + ": " + detail};
}

// The source of a file command, open. A regular file has a known size (from the offset where standard input
// stands, when it was redirected from one); anything else is a stream read to its end.
struct Source {
    const char* path = nullptr;
    int fd = -1;
    bool owned = false;
    int64_t size = -1;
    std::optional<mode_t> mode;  // a regular file's permission bits
    Source() = default;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    ~Source() {
        if (owned) ::close(fd);
    }
};

void measureStandardInput(Source& source) {
    source.fd = STDIN_FILENO;
    struct stat status {};
    if (::fstat(STDIN_FILENO, &status) != 0 || !S_ISREG(status.st_mode)) return;
    const off_t offset = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
    if (offset < 0 || offset > status.st_size) return;
    source.size = status.st_size - offset;
    source.mode = static_cast<mode_t>(status.st_mode & kPermissionBits);
}

// The source is opened as the container functions open theirs (openContainerSource: a FIFO or a device is never
// opened); only the messages are the tool's.
Outcome openSource(const char* path, std::string_view commandName, Source& source) {
    source.path = path;
    if (namesStandardInput(path)) {
        measureStandardInput(source);
        return std::nullopt;
    }
    const bool inspecting = commandName == "inspect";
    const auto unreadable = [&](const std::string& cause) {
        if (inspecting) return Failure{ExitCode::kCannotRead, "cannot read " + quoted(path) + ": " + cause};
        return Failure{ExitCode::kCannotRead,
                       std::string(kSourceUnreadableMessage) + " " + quoted(path) + ": " + cause};
    };
    ContainerFailure failure;
    source.fd = openContainerSource(path, failure);
    if (source.fd < 0) {
        if (failure.cause == FailureCause::kDirectory) return unreadable(std::strerror(EISDIR));
        if (failure.cause != FailureCause::kNotRegularFile) return unreadable(std::strerror(failure.errorNumber));
        const std::string cause =
            quoted(path) + " is not a regular file, so its size cannot be measured (use - for a stream)";
        if (inspecting) return Failure{ExitCode::kCannotRead, "cannot read " + cause};
        return fileIoFailure(cause);
    }
    source.owned = true;
    struct stat status {};
    if (::fstat(source.fd, &status) != 0) return unreadable(std::strerror(errno));
    source.size = status.st_size;
    source.mode = static_cast<mode_t>(status.st_mode & kPermissionBits);
    return std::nullopt;
}

// Where a file command writes. Standard output (named "-" or by any path to the same file) and a DST that
// exists and is not a regular file (a device, a FIFO, a socket, or a link to one) are written into as streams,
// never removed; any other DST is a ReplacementFile, renamed over the name only on success.
class Target {
public:
    Target() = default;
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;
    ~Target() {
        if (ownedStream_) ::close(fd_);
    }

    Outcome open(const char* path, const Source& source, bool plaintext);
    int fd() const { return replacement_ ? replacement_->fd() : fd_; }
    bool replaced() const { return replacement_.has_value(); }
    // Makes the output final: the replacement renamed over DST, or a stream closed. kFileIo on failure.
    Outcome commit();

    const char* path() const { return path_; }

private:
    const char* path_ = nullptr;
    int fd_ = -1;
    bool ownedStream_ = false;
    std::optional<ReplacementFile> replacement_;
    mode_t mode_ = 0;
    bool keepOwner_ = false;
    uid_t owner_ = 0;
    gid_t group_ = 0;
};

Failure unwritable(const char* path, int error) {
    return {ExitCode::kCannotWrite,
            std::string(kTargetUnwritableMessage) + " " + quoted(path) + ": " + std::strerror(error)};
}

Outcome Target::open(const char* path, const Source& source, bool plaintext) {
    path_ = path;
    if (namesStandardOutput(path)) {
        fd_ = STDOUT_FILENO;
        return std::nullopt;
    }
    struct stat status {};
    const bool exists = ::stat(path, &status) == 0;
    if (exists && S_ISDIR(status.st_mode)) return unwritable(path, EISDIR);
    if (exists && !S_ISREG(status.st_mode)) {
        fd_ = ::open(path, O_WRONLY | O_CLOEXEC);
        if (fd_ < 0) return unwritable(path, errno);
        ownedStream_ = true;
        return std::nullopt;
    }
    // cp's permission bits: those of the file replaced; else the source's, or for a stream those of a new
    // file that holds plaintext or ciphertext, less the umask either way.
    if (exists) {
        mode_ = static_cast<mode_t>(status.st_mode & kPermissionBits);
        keepOwner_ = true;
        owner_ = status.st_uid;
        group_ = status.st_gid;
    } else {
        const mode_t wanted = source.mode ? *source.mode : plaintext ? kStreamedPlaintextMode : kStreamedContainerMode;
        mode_ = wanted & ~processUmask();
    }
    replacement_.emplace();
    if (const int error = replacement_->create(path)) return unwritable(path, error);
    return std::nullopt;
}

Outcome Target::commit() {
    int error = 0;
    if (replacement_) {
        error = replacement_->commit(mode_, owner_, group_, keepOwner_);
    } else if (ownedStream_) {
        ownedStream_ = false;
        if (::close(fd_) != 0) error = errno;
    }
    if (error == 0) return std::nullopt;
    return fileIoFailure("writing " + quoted(path_) + " failed: " + std::strerror(error));
}

// Why the reader refuses a container, in the order in which it checks; empty when it accepts it.
std::string refusalReason(const ContainerInfo& info) {
    if (info.acceptable) return {};
    if (!info.headerRead) {
        return "it is " + std::to_string(info.measuredSize) + " bytes, too short for the 4-byte length header";
    }
    if (info.measuredSize <= static_cast<int64_t>(kLengthHeaderSize)) {
        return "it is 4 bytes: a length header and no body" +
               std::string(info.storedLength == 0 ? ", as an empty file's container" : "");
    }
    if (info.storedLength == 0) return "the stored length is 0";
    if (static_cast<uint64_t>(info.measuredSize) > kMaxContainerSize) {
        return "the body is more than " + std::to_string(kMaxContainerSize - kLengthHeaderSize) +
               " bytes, longer than any stored length allows";
    }
    return "the body is " + std::to_string(info.bodyLength) + " bytes" +
           (info.bodyLength % kBlockSize != 0 ? ", not whole 8-byte blocks" : "") + "; a stored length of " +
           std::to_string(info.storedLength) + " needs " + std::to_string(info.paddedLength);
}

// The refusal of a container read from a stream, seen at its end (or where it ran past the padded length).
std::string streamRefusalReason(const ContainerStreamResult& result) {
    const uint64_t padded = paddedLength(result.storedLength);
    if (result.sourceBytes < kLengthHeaderSize) {
        return "it is " + std::to_string(result.sourceBytes) + " bytes, too short for the 4-byte length header";
    }
    if (result.storedLength == 0) return "the stored length is 0";
    const uint64_t body = result.sourceBytes - kLengthHeaderSize;
    if (body > padded) {
        return "the body runs past the " + std::to_string(padded) + " bytes that a stored length of " +
               std::to_string(result.storedLength) + " needs";
    }
    return "the body is " + std::to_string(body) + " bytes" +
           (body % kBlockSize != 0 ? ", not whole 8-byte blocks" : "") + "; a stored length of " +
           std::to_string(result.storedLength) + " needs " + std::to_string(padded);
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
                                 std::to_string(source.size) + " bytes");
        case FailureCause::kRefusedContainer: {
            std::string line = "the container is refused: " + streamRefusalReason(result);
            if (!target.replaced()) {
                line += "; " + std::to_string(result.plaintextBytes) + " bytes of plaintext were written to " +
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
    return fileIoFailure("the source is " + std::to_string(source.size) + " bytes; a container holds at most " +
                         std::to_string(kMaxPlaintextLength));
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

Outcome runContainerCommand(Arguments& arguments, Direction direction) {
    const bool decrypting = direction == Direction::kDecrypt;
    const std::string_view label = decrypting ? "decrypt-file" : "encrypt-file";
    const char* sourcePath = arguments.positionals()[0];
    const char* targetPath = arguments.positionals()[1];
    if (namesStandardInput(sourcePath) && keyReadsStandardInput(arguments)) {
        return Failure{ExitCode::kUsage, "standard input cannot give both SRC and a key or IV: use a file for one"};
    }
    CipherKey cipherKey;
    if (Outcome failure = loadCipherKey(arguments, cipherKey)) return failure;
    Source source;
    if (Outcome failure = openSource(sourcePath, label, source)) return failure;
    if (Outcome failure = decrypting ? refuseBeforeDecrypting(source) : refuseTooLarge(source)) return failure;
    Target target;
    if (Outcome failure = target.open(targetPath, source, decrypting)) return failure;
    Spool spool;
    if (!decrypting && source.size < 0 && !target.replaced()) {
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
    if (Outcome failure = openSource(path, "inspect", source)) return failure;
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
    "SRC '-' is standard input and DST '-' standard output; so is any path to the\n"
    "same file (/dev/stdin, /dev/stdout, /dev/fd/1). A DST that exists and is not a\n"
    "regular file (a device such as /dev/null, a FIFO, a socket, or a link to one) is\n"
    "written into as a stream, never removed. Any other DST is replaced whole or not\n"
    "at all: the output goes to a new file beside it (mode 0600 while written), which\n"
    "is flushed and renamed over DST only when the command succeeds; a failure, a\n"
    "refusal, SIGINT, SIGTERM, SIGHUP or SIGPIPE leaves DST as it was (or absent) and\n"
    "no temporary file. So SRC and DST may be the same file. A new DST gets cp's\n"
    "permission bits: the replaced file's; else SRC's less the umask; from a stream\n"
    "0600 (plaintext) or 0666 (container) less the umask. SRC given by a path must be\n"
    "a regular file: use '-' for a pipe or a device.\n"
    "\n"
    "Options:\n"
    "  --progress   draw the progress line on standard error even when it is not a\n"
    "               terminal, whatever the size\n"
    "  --quiet      no progress line and no warnings\n"
    "Without either, the progress line (percentage, bytes, rate, time left; for a\n"
    "stream the bytes so far and the rate) is drawn for 64 MiB or more when standard\n"
    "error is a terminal.\n"
    "\n";

constexpr std::string_view kContainerExitHelp =
    "Exit status (the line on standard error starts with the message of the library's\n"
    "exception, then says which file failed and why):\n"
    "  0 done; 2 wrong usage; 3 key or IV refused;\n"
    "  5 \"Failed to read source file\" (SRC cannot be opened or is a directory);\n"
    "  6 \"Failed to write target file\" (DST cannot be created or opened, or is a\n"
    "    directory); standard output as DST cannot be written (\"file io error:\n"
    "    writing ... failed\");\n"
    "  7 \"file io error\" (a read or write failed, SRC is not a regular file, a\n"
    "    source over 4 GiB - 1 bytes, or decrypt-file: the container is refused,\n"
    "    see 'velmaro inspect');\n"
    "  8 \"Failed to allocate memory for blowfish ctx\";\n"
    "  141 (SIGPIPE) when the reader of a pipe given as DST or standard output goes\n"
    "    away.\n";

std::string containerHelp(std::string_view what, std::string_view example) {
    return std::string(what) + std::string(kContainerHelp) + std::string(kKeyOptionsPointer) + "\n" +
           std::string(example) + "\n" + std::string(kContainerExitHelp);
}

const std::string kEncryptFileHelp = containerHelp(
    "Writes to DST the container for SRC: SRC's length as 4 bytes little-endian, then\n"
    "the Blowfish-CBC encryption of SRC followed by 0 to 7 zero bytes, to a whole\n"
    "number of 8-byte blocks. SRC is at most 4 GiB - 1 bytes. An empty SRC gives a\n"
    "4-byte container that every reader refuses (a warning says so). From a stream\n"
    "the length is known only at its end: the header is written last into a new DST,\n"
    "and for a DST that is a stream the container (ciphertext only) waits in an\n"
    "unlinked file under TMPDIR.\n"
    "\n",
    "Examples:\n"
    "  velmaro encrypt-file --key-file key.bin --iv-hex 0001020304050607 \\\n"
    "      report.pdf report.pdf.vc\n"
    "  tar c docs | velmaro encrypt-file --key-file key.bin \\\n"
    "      --iv-hex 0001020304050607 - - >docs.tar.vc\n");

const std::string kDecryptFileHelp = containerHelp(
    "Writes to DST the plaintext of the container SRC, exactly its stored length's\n"
    "bytes. A wrong key or IV cannot be told: it gives wrong bytes. A refused\n"
    "container (see 'velmaro inspect') is exit status 7: from a regular file before\n"
    "anything is written; from a stream, where only its end can show a cut body,\n"
    "after the plaintext so far was written, as the failure line says.\n"
    "\n",
    "Examples:\n"
    "  velmaro decrypt-file --key-file key.bin --iv-hex 0001020304050607 \\\n"
    "      report.pdf.vc report.pdf\n"
    "  velmaro decrypt-file --key-file key.bin --iv-hex 0001020304050607 \\\n"
    "      - - <docs.tar.vc | tar t\n");

constexpr std::string_view kInspectHelp =
    "Reads FILE's size and length header, without any key, and prints one\n"
    "'name: value' line each:\n"
    "  file: FILE\n"
    "  size: the size in bytes; FILE '-' (standard input) is read to its end to\n"
    "    measure it\n"
    "  stored length: the header's value, the plaintext's length ('none' when the\n"
    "    file is under 4 bytes)\n"
    "  body length: the bytes after the header\n"
    "  padded length: the stored length rounded up to a multiple of 8, the body\n"
    "    length the reader expects\n"
    "  accepted: yes, or no (the reason)\n"
    "The reader (decrypt-file, the library's decryptFile) accepts a container that is\n"
    "over 4 bytes, whose stored length is not 0 and whose body is exactly the padded\n"
    "length. Whether the key is right cannot be told. FILE given by a path must be a\n"
    "regular file; a stream longer than any container is read no further than\n"
    "4294967301 bytes.\n"
    "\n"
    "Example:\n"
    "  velmaro inspect report.pdf.vc\n"
    "\n"
    "Exit status: 0 accepted; 7 refused (the report is printed all the same, and the\n"
    "reason on standard error); 2 wrong usage; 5 FILE cannot be read or is not a\n"
    "regular file; 6 standard output cannot be written.\n";

std::vector<OptionSpec> containerOptions() {
    std::vector<OptionSpec> options = keyOptions();
    options.insert(options.end(), {{"--progress", ""}, {"--quiet", ""}});
    return options;
}

}  // namespace

const Command kEncryptFileCommand = {
    "encrypt-file",   "Encrypt a file into a container, as encryptFile",
    kEncryptFileHelp, containerOptions(),
    {"SRC", "DST"},   [](Arguments& arguments) { return runContainerCommand(arguments, Direction::kEncrypt); },
};

const Command kDecryptFileCommand = {
    "decrypt-file",   "Decrypt a container into its file, as decryptFile",
    kDecryptFileHelp, containerOptions(),
    {"SRC", "DST"},   [](Arguments& arguments) { return runContainerCommand(arguments, Direction::kDecrypt); },
};

const Command kInspectCommand = {
    "inspect",  "A container's lengths and whether it is accepted; no key", kInspectHelp, {}, {"FILE"},
    runInspect,
};

}  // namespace velmaro::cli
