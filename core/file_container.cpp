#include "file_container.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "../cipher/blowfish.h"
#include "secure_memory.h"

// Sizes and positions of files up to 4 GiB + 4 bytes must not wrap: the build sets _FILE_OFFSET_BITS=64.
static_assert(sizeof(off_t) == 8, "off_t must be 64-bit (_FILE_OFFSET_BITS=64)");

namespace velmaro {
namespace {

static_assert(kChunkSize % kBlockSize == 0, "only the last chunk of a body may need fill bytes");

constexpr std::size_t kMaxKeyBytesUsed = 72;  // Blowfish_Init reads no more

// A stdio stream, closed when it goes away unless close() was called.
class ScopedFile {
public:
    explicit ScopedFile(FILE* file) : file_(file) {}
    ScopedFile(const ScopedFile&) = delete;
    ScopedFile& operator=(const ScopedFile&) = delete;
    ~ScopedFile() {
        if (file_ != nullptr) std::fclose(file_);
    }

    FILE* get() const { return file_; }
    explicit operator bool() const { return file_ != nullptr; }

    // Closes now; returns true when everything buffered reached the file.
    bool close() {
        FILE* file = file_;
        file_ = nullptr;
        return std::fclose(file) == 0;
    }

private:
    FILE* file_;
};

// The two chunk buffers of one call, in its frame. They held plaintext, so they are wiped on the way out.
struct ChunkBuffers {
    uint8_t input[kChunkSize];
    uint8_t output[kChunkSize];

    ChunkBuffers() = default;
    ChunkBuffers(const ChunkBuffers&) = delete;
    ChunkBuffers& operator=(const ChunkBuffers&) = delete;
    ~ChunkBuffers() { secureWipe(this, sizeof *this); }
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

// The stream's size in bytes, leaving it at its start; -1 when it cannot be measured (a pipe, say).
int64_t measure(FILE* stream) {
    if (fseeko(stream, 0, SEEK_END) != 0) return -1;
    const off_t size = ftello(stream);
    if (fseeko(stream, 0, SEEK_SET) != 0) return -1;
    return size;
}

FILE* openSource(const char* path) { return path == nullptr ? nullptr : std::fopen(path, "re"); }

// Removes the name, then creates a new file there with O_EXCL: a link planted at the name in between is refused
// rather than followed, and so is a name that could not be removed (a directory, say).
FILE* createTarget(const char* path) {
    if (path == nullptr) return nullptr;
    ::unlink(path);  // the name need not exist; the exclusive create below catches one that is still there
    const int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    FILE* stream = ::fdopen(fd, "w+");
    if (stream == nullptr) ::close(fd);
    return stream;
}

void keyContext(Blowfish_Ctx* ctx, const uint8_t* key, std::size_t keyLength, const uint8_t* iv) {
    Blowfish_Init(ctx, key, static_cast<int32_t>(std::min(keyLength, kMaxKeyBytesUsed)), iv);
}

void report(const ContainerProgress& progress, uint64_t done, uint64_t total) {
    if (progress) progress(done, total);
}

std::size_t nextChunkLength(uint64_t remaining) {
    return remaining < kChunkSize ? static_cast<std::size_t>(remaining) : kChunkSize;
}

// After the opening: header, then the body chunk by chunk. |sourceSize| fits the header.
ContainerError writeContainer(Blowfish_Ctx* ctx, FILE* source, uint64_t sourceSize, FILE* target, ChunkBuffers& chunk,
                              const ContainerProgress& progress) {
    uint8_t header[kLengthHeaderSize];
    storeLengthLe(header, static_cast<uint32_t>(sourceSize));
    if (std::fwrite(header, 1, kLengthHeaderSize, target) != kLengthHeaderSize) return ContainerError::kFileIo;
    report(progress, 0, sourceSize);

    for (uint64_t remaining = sourceSize; remaining > 0;) {
        const std::size_t asked = nextChunkLength(remaining);
        // A short read means the source shrank or failed; fill bytes may only ever end the body.
        if (std::fread(chunk.input, 1, asked, source) != asked) return ContainerError::kFileIo;
        const std::size_t cipherLength = static_cast<std::size_t>(paddedLength(asked));
        std::memset(chunk.input + asked, 0, cipherLength - asked);
        Blowfish_CBC_Encrypt(ctx, chunk.input, chunk.output, static_cast<int32_t>(cipherLength));
        if (std::fwrite(chunk.output, 1, cipherLength, target) != cipherLength) return ContainerError::kFileIo;
        remaining -= asked;
        report(progress, sourceSize - remaining, sourceSize);
    }
    // The last buffered bytes must reach the file too, or the container is reported whole when it is not.
    return std::fflush(target) == 0 ? ContainerError::kNone : ContainerError::kFileIo;
}

// After the opening: header checks, the whole body chunk by chunk, then the length checks and the cut.
ContainerError readContainer(Blowfish_Ctx* ctx, FILE* source, int64_t sourceSize, FILE* target, ChunkBuffers& chunk,
                             const ContainerProgress& progress) {
    uint8_t header[kLengthHeaderSize];
    if (std::fread(header, 1, kLengthHeaderSize, source) != kLengthHeaderSize) return ContainerError::kFileIo;
    const uint32_t storedLength = loadLengthLe(header);
    if (sourceSize <= static_cast<int64_t>(kLengthHeaderSize) || storedLength == 0) return ContainerError::kFileIo;
    const uint64_t total = static_cast<uint64_t>(sourceSize);
    report(progress, kLengthHeaderSize, total);

    for (uint64_t remaining = total - kLengthHeaderSize; remaining > 0;) {
        const std::size_t asked = nextChunkLength(remaining);
        if (std::fread(chunk.input, 1, asked, source) != asked) return ContainerError::kFileIo;
        // The cipher refuses a chunk that is not whole blocks and writes nothing: its place is written as zeros,
        // and the length check below then fails.
        if (Blowfish_CBC_Decrypt(ctx, chunk.input, chunk.output, static_cast<int32_t>(asked)) != 0) {
            std::memset(chunk.output, 0, asked);
        }
        if (std::fwrite(chunk.output, 1, asked, target) != asked) return ContainerError::kFileIo;
        remaining -= asked;
        report(progress, total - remaining, total);
    }

    // Only bytes that reached the file count: a failed flush is a length mismatch.
    if (std::fflush(target) != 0) return ContainerError::kFileIo;
    const off_t position = ftello(target);
    const uint64_t expectedBody = paddedLength(storedLength);
    if (position < 0 || static_cast<uint64_t>(position) != expectedBody) return ContainerError::kFileIo;
    if (storedLength < expectedBody && ::ftruncate(::fileno(target), static_cast<off_t>(storedLength)) != 0) {
        return ContainerError::kFileIo;
    }
    return ContainerError::kNone;
}

enum class Direction { kEncrypt, kDecrypt };

// The opening shared by both directions, then the direction's own work. Members and locals are released in
// reverse order: target stream, source stream, context; the chunk buffers are wiped last.
ContainerError runContainerJob(Direction direction, const char* sourcePath, const char* targetPath, const uint8_t* key,
                               std::size_t keyLength, const uint8_t* iv, const ContainerProgress& progress) {
    ChunkBuffers chunk;
    WipedHeapBlock context = WipedHeapBlock::allocate(sizeof(Blowfish_Ctx));
    if (!context) return ContainerError::kOutOfMemory;
    ScopedFile source(openSource(sourcePath));
    if (!source) return ContainerError::kSourceUnreadable;
    const int64_t sourceSize = measure(source.get());
    if (direction == Direction::kEncrypt &&
        (sourceSize < 0 || static_cast<uint64_t>(sourceSize) > kMaxPlaintextLength)) {
        return ContainerError::kFileIo;  // its length cannot be stored: refused before the target is touched
    }
    ScopedFile target(createTarget(targetPath));
    if (!target) return ContainerError::kTargetUnwritable;

    Blowfish_Ctx* ctx = context.as<Blowfish_Ctx>();
    keyContext(ctx, key, keyLength, iv);
    const ContainerError error =
        direction == Direction::kEncrypt
            ? writeContainer(ctx, source.get(), static_cast<uint64_t>(sourceSize), target.get(), chunk, progress)
            : readContainer(ctx, source.get(), sourceSize, target.get(), chunk, progress);
    if (error != ContainerError::kNone) return error;
    return target.close() ? ContainerError::kNone : ContainerError::kFileIo;
}

}  // namespace

ContainerError encryptFileToContainer(const char* sourcePath, const char* targetPath, const uint8_t* key,
                                      std::size_t keyLength, const uint8_t* iv, const ContainerProgress& progress) {
    return runContainerJob(Direction::kEncrypt, sourcePath, targetPath, key, keyLength, iv, progress);
}

ContainerError decryptContainerToFile(const char* sourcePath, const char* targetPath, const uint8_t* key,
                                      std::size_t keyLength, const uint8_t* iv, const ContainerProgress& progress) {
    return runContainerJob(Direction::kDecrypt, sourcePath, targetPath, key, keyLength, iv, progress);
}

ContainerError inspectContainer(const char* path, ContainerInfo& info) {
    info = ContainerInfo{};
    ScopedFile file(openSource(path));
    if (!file) return ContainerError::kSourceUnreadable;
    info.measuredSize = measure(file.get());
    uint8_t header[kLengthHeaderSize];
    info.headerRead = std::fread(header, 1, kLengthHeaderSize, file.get()) == kLengthHeaderSize;
    if (info.headerRead) info.storedLength = loadLengthLe(header);
    if (info.measuredSize > static_cast<int64_t>(kLengthHeaderSize)) {
        info.bodyLength = static_cast<uint64_t>(info.measuredSize) - kLengthHeaderSize;
    }
    info.paddedLength = paddedLength(info.storedLength);
    info.acceptable = info.headerRead && info.measuredSize > static_cast<int64_t>(kLengthHeaderSize) &&
                      info.storedLength != 0 && info.bodyLength == info.paddedLength;
    return ContainerError::kNone;
}

}  // namespace velmaro
