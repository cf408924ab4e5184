#include "file_io.h"
#include "wording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace velmaro::cli {

namespace {

constexpr std::size_t kReadStep = 64 * 1024;
constexpr std::size_t kMaxWriteStep = std::size_t{1} << 30;  // well inside ssize_t on every ABI

class FileDescriptor {
public:
    explicit FileDescriptor(int fd, bool owned) : fd_(fd), owned_(owned) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (owned_ && fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
    bool owned_;
};

std::string describePath(const char* path, std::string_view what) {
    if (path == kStandardStream) return std::string(what) + " (standard input)";
    return std::string(what) + " " + quoted(path);
}

Failure readFailure(const char* path, std::string_view what, int error) {
    return {ExitCode::kCannotRead, "cannot read " + describePath(path, what) + ": " + std::strerror(error)};
}

}  // namespace

Outcome readWholeFile(const char* path, std::string_view what, std::size_t limit, ExitCode tooLargeCode,
                      SecretBytes& bytes) {
    const bool standardInput = path == kStandardStream;
    FileDescriptor file(standardInput ? STDIN_FILENO : ::open(path, O_RDONLY | O_CLOEXEC), !standardInput);
    if (file.get() < 0) return readFailure(path, what, errno);

    bytes.clear();
    struct stat status {};
    if (::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0 &&
        static_cast<uint64_t>(status.st_size) <= limit) {
        bytes.reserve(static_cast<std::size_t>(status.st_size) + 1);  // + 1: room for the read that sees the end
    }
    for (;;) {
        if (bytes.size() > limit) {
            return Failure{tooLargeCode,
                           describePath(path, what) + " is larger than " + std::to_string(limit) + " bytes"};
        }
        const std::size_t used = bytes.size();
        std::size_t step = bytes.capacity() - used;
        if (step == 0) step = kReadStep;
        bytes.resize(used + step);
        const ssize_t got = ::read(file.get(), bytes.data() + used, step);
        if (got < 0) {
            bytes.resize(used);
            if (errno == EINTR) continue;
            return readFailure(path, what, errno);
        }
        bytes.resize(used + static_cast<std::size_t>(got));
        if (got == 0) return std::nullopt;
    }
}

int writeAll(int fd, const uint8_t* data, std::size_t size) {
    while (size > 0) {
        const std::size_t step = size < kMaxWriteStep ? size : kMaxWriteStep;
        const ssize_t written = ::write(fd, data, step);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        if (written == 0) return EIO;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

Outcome writeToStandardOutput(const uint8_t* data, std::size_t size) {
    if (const int error = writeAll(STDOUT_FILENO, data, size)) {
        return Failure{ExitCode::kCannotWrite, std::string("cannot write standard output: ") + std::strerror(error)};
    }
    return std::nullopt;
}

void reserveStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // A pipe's write end cannot be read and its read end cannot be written: EBADF both ways. The lowest free
        // numbers are taken first, so |fd| is one of the two.
        int ends[2];
        if (::pipe(ends) != 0) return;
        const int wanted = fd == STDIN_FILENO ? ends[1] : ends[0];
        const int other = fd == STDIN_FILENO ? ends[0] : ends[1];
        if (wanted != fd) {
            ::dup2(wanted, fd);  // closes |other| when it held |fd|
            ::close(wanted);
        }
        if (other != fd) ::close(other);
    }
}

bool namesDescriptor(const char* path, int fd) {
    if (path == kStandardStream) return true;
    struct stat named {};
    struct stat open {};
    return ::stat(path, &named) == 0 && ::fstat(fd, &open) == 0 && named.st_dev == open.st_dev &&
           named.st_ino == open.st_ino;
}

}  // namespace velmaro::cli
