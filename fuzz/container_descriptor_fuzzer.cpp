// The core's descriptor entry points (encryptDescriptorToContainer, decryptContainerDescriptor) over a source that
// delivers its bytes in pieces of random size, with EINTR now and then, and that may fail (EIO) or end early at a
// chosen byte. Each call is held to the same call over a regular file that holds the whole input:
//
// - no fault, or a fault past what the call reads: the same result and the same target bytes;
// - a stream that ends early at byte k: the same as the whole-file call over the first k bytes, exactly;
// - any other fault that the call reaches: a clean failure (kFileIo, the source's side, EIO or an early end or a
//   refusal), the target a prefix of the whole-file call's target (nothing at all where a spool holds the body),
//   and never a success.
// No descriptor may stay open.
//
// The source is a descriptor of /dev/null whose reads this program answers itself: it defines read(), which the
// core (linked statically) calls; every other descriptor's read goes to the system call.
//
// Input: byte 0 chooses the entry point and the source (bit 0 decrypt, bit 1 a stream of unknown length, bit 2
// encryption of a stream into a spool rather than a seekable target, bit 3 a header rewritten to fit the body as
// the container_reader target does, bit 4 EINTR now and then); byte 1 the fault (0-3: none, 4-5: EIO, 6-7: an
// early end; the rest of it with byte 2 the byte where it happens); byte 3 the largest piece; the rest the source.

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "file_container.h"
#include "fuzz_check.h"
#include "fuzz_files.h"

namespace {

using Bytes = std::vector<uint8_t>;
using velmaro::ContainerError;
using velmaro::ContainerSide;
using velmaro::ContainerStreamResult;
using velmaro::FailureCause;

const Bytes kKey = {'d', 'e', 's', 'c', 'r', 'i', 'p', 't', 'o', 'r', ' ', 'f', 'u', 'z', 'z'};
const Bytes kIv = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};

enum class Fault { kNone, kFails, kEndsEarly };

// The source's script: what read() answers on |fd|.
struct ScriptedSource {
    int fd = -1;
    const Bytes* data = nullptr;
    std::size_t position = 0;
    Fault fault = Fault::kNone;
    std::size_t faultAt = 0;
    std::size_t largestPiece = 1;
    bool interrupts = false;
    std::mt19937 pieces;
    unsigned reads = 0;
};

ScriptedSource script;

ssize_t scriptedRead(void* buffer, std::size_t length) {
    ++script.reads;
    if (script.interrupts && script.pieces() % 4 == 0) {
        errno = EINTR;
        return -1;
    }
    std::size_t end = script.data->size();
    if (script.fault != Fault::kNone && script.faultAt < end) end = script.faultAt;
    if (script.position >= end) {
        if (script.fault == Fault::kFails && script.position == script.faultAt) {
            errno = EIO;
            return -1;
        }
        return 0;
    }
    const std::size_t piece = 1 + script.pieces() % script.largestPiece;
    std::size_t n = std::min({length, piece, end - script.position});
    std::memcpy(buffer, script.data->data() + script.position, n);
    script.position += n;
    return static_cast<ssize_t>(n);
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, std::size_t length) {
    if (fd >= 0 && fd == script.fd && length > 0) return scriptedRead(buffer, length);
    return syscall(SYS_read, fd, buffer, length);
}

namespace {

struct Files {
    std::string whole, target, spool;
};

const Files& files() {
    static const Files made = [] {
        const std::string directory = makeScratchDirectory("descriptor-fuzz");
        return Files{directory + "/whole", directory + "/target", directory + "/spool"};
    }();
    return made;
}

void writeFile(const std::string& path, const Bytes& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0, "cannot create a scratch file");
    FUZZ_CHECK(content.empty() || ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()),
               "cannot write a scratch file");
    ::close(fd);
}

Bytes readFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0, "cannot open a scratch file");
    Bytes content;
    uint8_t buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) content.insert(content.end(), buffer, buffer + n);
    ::close(fd);
    return content;
}

struct Mode {
    bool decrypt, stream, spool;
};

struct Outcome {
    ContainerStreamResult result;
    Bytes target;
};

// One call of the entry point the mode names, from |source| (the size given unless a stream), into a fresh target.
Outcome call(const Mode& mode, int source, int64_t size) {
    const int target = ::open(files().target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int spool = ::open(files().spool.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(target >= 0 && spool >= 0, "cannot open the target or the spool");
    const int64_t given = mode.stream ? -1 : size;
    Outcome outcome;
    if (mode.decrypt) {
        outcome.result =
            velmaro::decryptContainerDescriptor(source, given, target, kKey.data(), kKey.size(), kIv.data());
    } else {
        outcome.result = velmaro::encryptDescriptorToContainer(source, given, target, mode.spool ? spool : -1,
                                                               kKey.data(), kKey.size(), kIv.data());
    }
    ::close(target);
    ::close(spool);
    outcome.target = readFile(files().target);
    return outcome;
}

// The same call over a regular file holding |data| whole.
Outcome wholeFileCall(const Mode& mode, const Bytes& data) {
    writeFile(files().whole, data);
    const int source = ::open(files().whole.c_str(), O_RDONLY | O_CLOEXEC);
    FUZZ_CHECK(source >= 0, "cannot open the whole file");
    Outcome outcome = call(mode, source, static_cast<int64_t>(data.size()));
    ::close(source);
    return outcome;
}

bool sameResult(const ContainerStreamResult& a, const ContainerStreamResult& b) {
    return a.failure.error == b.failure.error && a.failure.side == b.failure.side &&
           a.failure.cause == b.failure.cause && a.failure.errorNumber == b.failure.errorNumber &&
           a.plaintextBytes == b.plaintextBytes && a.sourceBytes == b.sourceBytes && a.storedLength == b.storedLength;
}

bool isPrefix(const Bytes& part, const Bytes& whole, std::size_t from) {
    if (part.size() > whole.size()) return false;
    return std::equal(part.begin() + static_cast<std::ptrdiff_t>(std::min(from, part.size())), part.end(),
                      whole.begin() + static_cast<std::ptrdiff_t>(std::min(from, part.size())));
}

Bytes sourceFromInput(const uint8_t* data, std::size_t size, bool fitHeader) {
    Bytes source(data, data + size);
    if (fitHeader && source.size() >= velmaro::kLengthHeaderSize) {
        const uint64_t body = source.size() - velmaro::kLengthHeaderSize;
        const auto storedLength = static_cast<uint32_t>(body > 3 ? body - 3 : body);
        for (std::size_t i = 0; i < velmaro::kLengthHeaderSize; ++i) {
            source[i] = static_cast<uint8_t>(storedLength >> (8 * i));
        }
    }
    return source;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const uint8_t choice = data[0];
    const Mode mode{(choice & 1) != 0, (choice & 2) != 0, (choice & 4) != 0};
    const uint8_t faultChoice = data[1] & 7;
    const Fault fault = faultChoice < 4 ? Fault::kNone : faultChoice < 6 ? Fault::kFails : Fault::kEndsEarly;
    const Bytes source = sourceFromInput(data + 4, size - 4, mode.decrypt && (choice & 8) != 0);
    const std::size_t faultAt = source.empty() ? 0 : ((data[1] >> 3) << 8 | data[2]) % (source.size() + 1);
    static const std::size_t kPieces[] = {1, 3, 8, 13, 100, 1024, 4096, 1 << 20};
    const std::size_t largestPiece = kPieces[data[3] % 8];
    const int descriptorsBefore = lowestFreeDescriptor();

    const Outcome whole = wholeFileCall(mode, source);
    FUZZ_CHECK(mode.stream || !mode.decrypt || whole.result.failure.error != ContainerError::kNone ||
                   whole.result.plaintextBytes == whole.result.storedLength,
               "an accepted container gave fewer bytes than its stored length");

    script = ScriptedSource{};
    script.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    FUZZ_CHECK(script.fd >= 0, "cannot open /dev/null");
    script.data = &source;
    script.fault = fault;
    script.faultAt = faultAt;
    script.largestPiece = largestPiece;
    script.interrupts = (choice & 16) != 0;
    script.pieces.seed(static_cast<uint32_t>(size * 2654435761u) ^ data[3]);
    const Outcome pieced = call(mode, script.fd, static_cast<int64_t>(source.size()));
    const unsigned reads = script.reads;
    ::close(script.fd);
    script = ScriptedSource{};
    FUZZ_CHECK(reads > 0 || (!mode.decrypt && !mode.stream && source.empty()),
               "the core's reads did not reach the scripted source");

    const ContainerStreamResult& got = pieced.result;
    const bool reached = fault != Fault::kNone && faultAt <= whole.result.sourceBytes;
    const bool surelyReached = fault != Fault::kNone && faultAt < whole.result.sourceBytes;
    if (fault == Fault::kEndsEarly && mode.stream) {
        const Outcome shorter = wholeFileCall(mode, Bytes(source.begin(), source.begin() + faultAt));
        FUZZ_CHECK(sameResult(got, shorter.result), "a stream that ended early differs from the shorter stream");
        FUZZ_CHECK(pieced.target == shorter.target, "a stream that ended early wrote other bytes");
    } else if (!reached || (!surelyReached && sameResult(got, whole.result))) {
        FUZZ_CHECK(sameResult(got, whole.result), "pieces gave another result than the whole file");
        FUZZ_CHECK(pieced.target == whole.target, "pieces wrote other bytes than the whole file");
    } else {
        FUZZ_CHECK(got.failure.error == ContainerError::kFileIo, "a failed or short source did not fail the call");
        FUZZ_CHECK(got.failure.side == ContainerSide::kSource, "a failing source was blamed on another file");
        if (fault == Fault::kFails) {
            FUZZ_CHECK(got.failure.cause == FailureCause::kSystemError && got.failure.errorNumber == EIO,
                       "a failing read was not reported with its errno");
        } else {
            FUZZ_CHECK(
                got.failure.cause == FailureCause::kSourceEnded || got.failure.cause == FailureCause::kRefusedContainer,
                "a source that ended early was not reported as such");
        }
        FUZZ_CHECK(got.sourceBytes <= faultAt, "more bytes counted than the source delivered");
        if (!mode.decrypt && mode.stream && mode.spool) {
            FUZZ_CHECK(pieced.target.empty(), "a failed stream reached the target past its spool");
        } else {
            // A stream's header is written last into a seekable target: until then its place holds zeros.
            const std::size_t from = !mode.decrypt && mode.stream ? velmaro::kLengthHeaderSize : 0;
            FUZZ_CHECK(isPrefix(pieced.target, whole.target, from), "a failed call wrote what the whole file does not");
        }
    }
    FUZZ_CHECK(lowestFreeDescriptor() == descriptorsBefore, "a descriptor was left open");
    return 0;
}
