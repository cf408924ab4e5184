// The container's descriptor entry points: the same bytes as the path entry points from a measured file and
// from a stream (header last, or through a spool), the plaintext cut to its stored length on any target, and
// every refusal that size and header show made before a byte goes out.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../core/file_container.h"
#include "test_support.h"

namespace velmaro {
namespace {

using testing::Bytes;

const Bytes kKey = testing::fromHex("00112233445566778899AABBCCDDEEFF0123");
const Bytes kIv = testing::fromHex("0001020304050607");

// A folder of its own for each test, removed with its files at the end.
class ContainerStreamTest : public ::testing::Test {
protected:
    // A refused stream is not read to its end: its feeder then meets EPIPE instead of being killed.
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

    void SetUp() override {
        std::string pattern = testing::temporaryDirectory() + "/container-stream-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    std::string path(const std::string& name) const { return folder_ + "/" + name; }

    void write(const std::string& name, const Bytes& bytes) const {
        FILE* file = std::fopen(path(name).c_str(), "wb");
        ASSERT_NE(file, nullptr);
        if (!bytes.empty()) ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
        std::fclose(file);
    }

    Bytes read(const std::string& name) const {
        Bytes bytes;
        FILE* file = std::fopen(path(name).c_str(), "rb");
        if (file == nullptr) return bytes;
        for (int c; (c = std::fgetc(file)) != EOF;) bytes.push_back(static_cast<uint8_t>(c));
        std::fclose(file);
        return bytes;
    }

    // The container of |plaintext| as the path entry point writes it.
    Bytes referenceContainer(const Bytes& plaintext) const {
        write("reference-plain", plaintext);
        EXPECT_EQ(encryptFileToContainer(path("reference-plain").c_str(), path("reference.vc").c_str(), kKey.data(),
                                         kKey.size(), kIv.data()),
                  ContainerError::kNone);
        return read("reference.vc");
    }

    int openFile(const std::string& name, int flags) const {
        return ::open(path(name).c_str(), flags | O_CLOEXEC, 0600);
    }

    std::string folder_;
};

// The read end of a pipe that a thread fills with |bytes| and then closes.
class FeedingPipe {
public:
    // Keeps its own copy: the caller's bytes may be a temporary that is gone while the thread still writes.
    explicit FeedingPipe(Bytes bytes) : bytes_(std::move(bytes)) {
        int ends[2];
        if (::pipe(ends) != 0) std::abort();
        readEnd_ = ends[0];
        writer_ = std::thread([ends, this] {
            const Bytes& bytes = bytes_;
            std::size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t n = ::write(ends[1], bytes.data() + done, bytes.size() - done);
                if (n <= 0) break;  // the reader went away
                done += static_cast<std::size_t>(n);
            }
            ::close(ends[1]);
        });
    }
    ~FeedingPipe() {
        ::close(readEnd_);
        writer_.join();
    }
    int fd() const { return readEnd_; }

private:
    Bytes bytes_;
    int readEnd_;
    std::thread writer_;
};

// The write end of a pipe whose every byte a thread collects; collected() once the write end is closed.
class CollectingPipe {
public:
    CollectingPipe() {
        int ends[2];
        if (::pipe(ends) != 0) std::abort();
        writeEnd_ = ends[1];
        reader_ = std::thread([this, readEnd = ends[0]] {
            uint8_t buffer[8192];
            for (ssize_t n; (n = ::read(readEnd, buffer, sizeof buffer)) > 0;) {
                bytes_.insert(bytes_.end(), buffer, buffer + n);
            }
            ::close(readEnd);
        });
    }
    ~CollectingPipe() { collected(); }
    int fd() const { return writeEnd_; }
    const Bytes& collected() {
        if (writeEnd_ >= 0) {
            ::close(writeEnd_);
            writeEnd_ = -1;
            reader_.join();
        }
        return bytes_;
    }

private:
    int writeEnd_;
    std::thread reader_;
    Bytes bytes_;
};

// A stream whose read fails after its |bytes|: the reading end of a socket pair whose other end a thread fills
// and then closes while a byte sent to it lies unread. The kernel delivers every byte sent, then answers the next
// read with ECONNRESET: a read that fails half-way, with no interposed call.
class FailingStream {
public:
    explicit FailingStream(Bytes bytes) : bytes_(std::move(bytes)) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
        readEnd_ = ends[0];
        if (::write(readEnd_, "!", 1) != 1) std::abort();  // never read by the other end
        writer_ = std::thread([this, writeEnd = ends[1]] {
            std::size_t done = 0;
            while (done < bytes_.size()) {
                const ssize_t n = ::write(writeEnd, bytes_.data() + done, bytes_.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(writeEnd);
        });
    }
    ~FailingStream() {
        ::close(readEnd_);
        writer_.join();
    }
    int fd() const { return readEnd_; }

private:
    Bytes bytes_;
    int readEnd_;
    std::thread writer_;
};

const std::size_t kSizes[] = {
    0, 1, 7, 8, 1024, 1025, kIoBlockSize - 1, kIoBlockSize, kIoBlockSize + 1, 3 * kIoBlockSize + 5};

TEST_F(ContainerStreamTest, EncryptionFromAFileOrAStreamGivesThePathEntryPointsBytes) {
    std::mt19937 rng(17);
    for (const std::size_t size : kSizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        const Bytes plaintext = testing::randomBytes(rng, size);
        const Bytes expected = referenceContainer(plaintext);

        // A measured file: header first.
        const int source = openFile("reference-plain", O_RDONLY);
        const int target = openFile("measured.vc", O_RDWR | O_CREAT | O_TRUNC);
        ContainerStreamResult result = encryptDescriptorToContainer(source, static_cast<int64_t>(size), target, -1,
                                                                    kKey.data(), kKey.size(), kIv.data());
        ::close(source);
        ::close(target);
        EXPECT_EQ(result.failure.error, ContainerError::kNone);
        EXPECT_EQ(result.plaintextBytes, size);
        EXPECT_EQ(read("measured.vc"), expected) << "a measured file";

        // A stream into a file that can seek: the header goes last, at the offset where the target stood.
        {
            FeedingPipe stream(plaintext);
            const int seekable = openFile("header-last.vc", O_RDWR | O_CREAT | O_TRUNC);
            ASSERT_EQ(::write(seekable, "xyz", 3), 3);
            result = encryptDescriptorToContainer(stream.fd(), -1, seekable, -1, kKey.data(), kKey.size(), kIv.data());
            ::close(seekable);
        }
        EXPECT_EQ(result.failure.error, ContainerError::kNone);
        EXPECT_EQ(result.plaintextBytes, size);
        Bytes withPrefix = {'x', 'y', 'z'};
        withPrefix.insert(withPrefix.end(), expected.begin(), expected.end());
        EXPECT_EQ(read("header-last.vc"), withPrefix) << "a stream, the header last";

        // A stream into a pipe, through a spool that holds only the body.
        {
            FeedingPipe stream(plaintext);
            CollectingPipe pipe;
            const int spool = openFile("spool", O_RDWR | O_CREAT | O_TRUNC);
            result =
                encryptDescriptorToContainer(stream.fd(), -1, pipe.fd(), spool, kKey.data(), kKey.size(), kIv.data());
            ::close(spool);
            EXPECT_EQ(pipe.collected(), expected) << "a stream through the spool";
        }
        EXPECT_EQ(result.failure.error, ContainerError::kNone);
        EXPECT_EQ(read("spool"), Bytes(expected.begin() + kLengthHeaderSize, expected.end()))
            << "the spool holds the ciphertext body, never the plaintext";
    }
}

TEST_F(ContainerStreamTest, DecryptionWritesExactlyTheStoredLengthFromAFileOrAStreamIntoAPipe) {
    std::mt19937 rng(18);
    for (const std::size_t size : kSizes) {
        if (size == 0) continue;  // refused: see below
        SCOPED_TRACE("size " + std::to_string(size));
        const Bytes plaintext = testing::randomBytes(rng, size);
        const Bytes container = referenceContainer(plaintext);
        for (const bool measured : {true, false}) {
            CollectingPipe pipe;
            ContainerStreamResult result;
            if (measured) {
                const int source = openFile("reference.vc", O_RDONLY);
                result = decryptContainerDescriptor(source, static_cast<int64_t>(container.size()), pipe.fd(),
                                                    kKey.data(), kKey.size(), kIv.data());
                ::close(source);
            } else {
                FeedingPipe stream(container);
                result = decryptContainerDescriptor(stream.fd(), -1, pipe.fd(), kKey.data(), kKey.size(), kIv.data());
            }
            EXPECT_EQ(result.failure.error, ContainerError::kNone) << (measured ? "measured" : "stream");
            EXPECT_EQ(result.plaintextBytes, size);
            EXPECT_EQ(pipe.collected(), plaintext) << (measured ? "measured" : "stream");
        }
    }
}

TEST_F(ContainerStreamTest, RefusalsComeBeforeAnyByteFromAFileAndAtTheEndFromAStream) {
    std::mt19937 rng(19);
    const Bytes plaintext = testing::randomBytes(rng, 2 * kIoBlockSize + 13);
    const Bytes container = referenceContainer(plaintext);
    Bytes storedZero = container;
    storedZero[0] = storedZero[1] = storedZero[2] = storedZero[3] = 0;
    Bytes appended = container;
    appended.insert(appended.end(), 9, 0);
    struct Case {
        const char* name;
        Bytes bytes;
        uint64_t streamedPlaintext;  // what a stream writes before it is refused
    };
    const Case cases[] = {
        {"3 bytes", Bytes(container.begin(), container.begin() + 3), 0},
        {"a header and no body", Bytes(container.begin(), container.begin() + 4), 0},
        {"a stored length of 0", storedZero, 0},
        {"cut inside a block", Bytes(container.begin(), container.begin() + 4 + kIoBlockSize + 13), kIoBlockSize + 8},
        {"bytes appended", appended, plaintext.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("case.vc", c.bytes);
        const int source = openFile("case.vc", O_RDONLY);
        CollectingPipe fromFile;
        const ContainerStreamResult measured = decryptContainerDescriptor(
            source, static_cast<int64_t>(c.bytes.size()), fromFile.fd(), kKey.data(), kKey.size(), kIv.data());
        ::close(source);
        EXPECT_EQ(measured.failure.error, ContainerError::kFileIo);
        EXPECT_EQ(measured.failure.cause, FailureCause::kRefusedContainer);
        EXPECT_TRUE(fromFile.collected().empty()) << "a measured file wrote " << fromFile.collected().size();

        CollectingPipe fromStream;
        ContainerStreamResult streamed;
        {
            FeedingPipe stream(c.bytes);
            streamed =
                decryptContainerDescriptor(stream.fd(), -1, fromStream.fd(), kKey.data(), kKey.size(), kIv.data());
        }
        EXPECT_EQ(streamed.failure.cause, FailureCause::kRefusedContainer);
        EXPECT_EQ(streamed.plaintextBytes, c.streamedPlaintext);
        EXPECT_EQ(fromStream.collected(), Bytes(plaintext.begin(), plaintext.begin() + c.streamedPlaintext))
            << "a stream writes the plaintext of its whole blocks, never fill bytes";
    }
}

TEST_F(ContainerStreamTest, FailuresNameTheSideAndTheErrno) {
    std::mt19937 rng(20);
    const Bytes plaintext = testing::randomBytes(rng, 5000);
    const Bytes container = referenceContainer(plaintext);
    // A target open only for reading: every write fails with EBADF.
    const int readOnly = openFile("reference.vc", O_RDONLY);
    {
        FeedingPipe stream(plaintext);
        const ContainerStreamResult result =
            encryptDescriptorToContainer(stream.fd(), -1, readOnly, -1, kKey.data(), kKey.size(), kIv.data());
        EXPECT_EQ(result.failure.side, ContainerSide::kTarget);
        EXPECT_EQ(result.failure.errorNumber, EBADF);
    }
    // A spool that cannot be written: the spool's side, and nothing reaches the target.
    {
        FeedingPipe stream(plaintext);
        CollectingPipe pipe;
        const ContainerStreamResult result =
            encryptDescriptorToContainer(stream.fd(), -1, pipe.fd(), readOnly, kKey.data(), kKey.size(), kIv.data());
        EXPECT_EQ(result.failure.side, ContainerSide::kSpool);
        EXPECT_EQ(result.failure.errorNumber, EBADF);
        EXPECT_TRUE(pipe.collected().empty());
    }
    // A source that cannot be read (a write-only descriptor).
    const int writeOnly = openFile("write-only", O_WRONLY | O_CREAT);
    CollectingPipe pipe;
    const ContainerStreamResult result =
        decryptContainerDescriptor(writeOnly, -1, pipe.fd(), kKey.data(), kKey.size(), kIv.data());
    EXPECT_EQ(result.failure.side, ContainerSide::kSource);
    EXPECT_EQ(result.failure.errorNumber, EBADF);
    ::close(writeOnly);
    ::close(readOnly);
}

TEST_F(ContainerStreamTest, InspectionOfAStreamMeasuresItByReadingToItsEnd) {
    std::mt19937 rng(21);
    const Bytes container = referenceContainer(testing::randomBytes(rng, 3 * kIoBlockSize + 1));
    ContainerInfo info;
    {
        FeedingPipe stream(container);
        ASSERT_EQ(inspectContainerDescriptor(stream.fd(), -1, info), ContainerError::kNone);
    }
    EXPECT_EQ(info.measuredSize, static_cast<int64_t>(container.size()));
    EXPECT_EQ(info.storedLength, 3 * kIoBlockSize + 1);
    EXPECT_TRUE(info.acceptable);
    {
        FeedingPipe stream(Bytes(container.begin(), container.end() - 1));
        ASSERT_EQ(inspectContainerDescriptor(stream.fd(), -1, info), ContainerError::kNone);
    }
    EXPECT_EQ(info.bodyLength, container.size() - kLengthHeaderSize - 1);
    EXPECT_FALSE(info.acceptable);
}

TEST_F(ContainerStreamTest, AReadThatFailsHalfWayIsTheSourcesFailureNotItsEnd) {
    std::mt19937 rng(22);
    const Bytes plaintext = testing::randomBytes(rng, 2 * kIoBlockSize + 13);
    const Bytes container = referenceContainer(plaintext);
    const Bytes firstPart(plaintext.begin(), plaintext.begin() + kIoBlockSize + 100);
    const Bytes containerPart(container.begin(), container.begin() + kLengthHeaderSize + kIoBlockSize + 100);
    const auto expectReadFailure = [](const ContainerFailure& failure, const char* name) {
        EXPECT_EQ(failure.error, ContainerError::kFileIo) << name;
        EXPECT_EQ(failure.side, ContainerSide::kSource) << name;
        EXPECT_EQ(failure.cause, FailureCause::kSystemError) << name;
        EXPECT_EQ(failure.errorNumber, ECONNRESET) << name;
    };
    {
        FailingStream stream(firstPart);
        const int target = openFile("header-last.vc", O_RDWR | O_CREAT | O_TRUNC);
        expectReadFailure(
            encryptDescriptorToContainer(stream.fd(), -1, target, -1, kKey.data(), kKey.size(), kIv.data()).failure,
            "encryption of a stream, the header last");
        ::close(target);
    }
    {
        FailingStream stream(firstPart);
        CollectingPipe pipe;
        const int spool = openFile("spool", O_RDWR | O_CREAT | O_TRUNC);
        expectReadFailure(
            encryptDescriptorToContainer(stream.fd(), -1, pipe.fd(), spool, kKey.data(), kKey.size(), kIv.data())
                .failure,
            "encryption of a stream through the spool");
        ::close(spool);
        EXPECT_TRUE(pipe.collected().empty()) << "a failed stream sent " << pipe.collected().size() << " bytes";
    }
    {
        FailingStream stream(firstPart);
        const int target = openFile("measured.vc", O_RDWR | O_CREAT | O_TRUNC);
        expectReadFailure(encryptDescriptorToContainer(stream.fd(), static_cast<int64_t>(plaintext.size()), target, -1,
                                                       kKey.data(), kKey.size(), kIv.data())
                              .failure,
                          "encryption of a known size");
        ::close(target);
    }
    for (const bool measured : {false, true}) {
        const char* name = measured ? "decryption of a known size" : "decryption of a stream";
        FailingStream stream(containerPart);
        CollectingPipe pipe;
        const ContainerStreamResult result =
            decryptContainerDescriptor(stream.fd(), measured ? static_cast<int64_t>(container.size()) : -1, pipe.fd(),
                                       kKey.data(), kKey.size(), kIv.data());
        expectReadFailure(result.failure, name);
        EXPECT_EQ(pipe.collected(), Bytes(plaintext.begin(), plaintext.begin() + result.plaintextBytes)) << name;
    }
    {
        FailingStream stream(containerPart);
        ContainerInfo info;
        ContainerFailure failure;
        EXPECT_EQ(inspectContainerDescriptor(stream.fd(), -1, info, &failure), ContainerError::kFileIo);
        expectReadFailure(failure, "inspection of a stream");
    }
}

// A target that can seek but stands past its start: the four bytes kept for the header, and then the header,
// go where it stood. What lay before stays; what lay after is overwritten only as far as the container reaches.
TEST_F(ContainerStreamTest, AStreamsHeaderGoesWhereTheTargetStoodNotAtItsStartOrEnd) {
    std::mt19937 rng(23);
    Bytes old(64);
    for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<uint8_t>('A' + i % 26);
    constexpr std::size_t kOffset = 10;
    for (const std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{1025}}) {
        SCOPED_TRACE("size " + std::to_string(size));
        const Bytes plaintext = testing::randomBytes(rng, size);
        const Bytes container = referenceContainer(plaintext);
        write("target", old);
        const int target = openFile("target", O_RDWR);
        ASSERT_EQ(::lseek(target, static_cast<off_t>(kOffset), SEEK_SET), static_cast<off_t>(kOffset));
        ContainerStreamResult result;
        {
            FeedingPipe stream(plaintext);
            result = encryptDescriptorToContainer(stream.fd(), -1, target, -1, kKey.data(), kKey.size(), kIv.data());
        }
        ::close(target);
        EXPECT_EQ(result.failure.error, ContainerError::kNone);
        Bytes expected(old.begin(), old.begin() + kOffset);
        expected.insert(expected.end(), container.begin(), container.end());
        if (expected.size() < old.size()) expected.insert(expected.end(), old.begin() + expected.size(), old.end());
        EXPECT_EQ(read("target"), expected);
    }
}

// 00 00 00 00 is what the writer makes of an empty plaintext, and the one container the reader refuses: from a
// file of that size and from a stream, before a byte goes out, whatever follows the header.
TEST_F(ContainerStreamTest, AStoredLengthOfZeroIsRefusedFromAFileAndFromAStream) {
    const Bytes headerOnly(kLengthHeaderSize, 0);
    Bytes withBody = headerOnly;
    withBody.insert(withBody.end(), 8, 0x5A);
    for (const Bytes& bytes : {headerOnly, withBody}) {
        for (const bool measured : {true, false}) {
            SCOPED_TRACE(std::to_string(bytes.size()) + (measured ? " bytes, a known size" : " bytes, a stream"));
            CollectingPipe pipe;
            FeedingPipe stream(bytes);
            const ContainerStreamResult result =
                decryptContainerDescriptor(stream.fd(), measured ? static_cast<int64_t>(bytes.size()) : -1, pipe.fd(),
                                           kKey.data(), kKey.size(), kIv.data());
            EXPECT_EQ(result.failure.error, ContainerError::kFileIo);
            EXPECT_EQ(result.failure.cause, FailureCause::kRefusedContainer);
            EXPECT_EQ(result.sourceBytes, kLengthHeaderSize) << "read past the header";
            EXPECT_EQ(result.plaintextBytes, 0u);
            EXPECT_TRUE(pipe.collected().empty());
        }
    }
}

// A known size is reported against, from the start to the whole. A stream's size is known only at its end: its
// reports carry kProgressTotalUnknown and the bytes consumed so far, up to all of them.
TEST_F(ContainerStreamTest, ProgressIsReportedAgainstAKnownSizeOrAsAStreamsBytesSoFar) {
    std::mt19937 rng(24);
    const Bytes plaintext = testing::randomBytes(rng, 2 * kIoBlockSize + 13);
    const Bytes container = referenceContainer(plaintext);
    using Reports = std::vector<std::pair<uint64_t, uint64_t>>;
    Reports reports;
    const ContainerProgress record = [&](uint64_t done, uint64_t total) { reports.emplace_back(done, total); };
    // |total| is what each report must carry, |whole| the bytes done at the last one.
    const auto expectSteadyToTheWhole = [&](uint64_t total, uint64_t whole, const char* name) {
        ASSERT_FALSE(reports.empty()) << name;
        for (std::size_t i = 0; i < reports.size(); ++i) {
            EXPECT_EQ(reports[i].second, total) << name << ", report " << i;
            if (i > 0) EXPECT_GE(reports[i].first, reports[i - 1].first) << name << ", report " << i;
        }
        EXPECT_EQ(reports.back().first, whole) << name;
    };
    for (const bool measured : {true, false}) {
        const char* how = measured ? "a known size" : "a stream";
        SCOPED_TRACE(how);
        reports.clear();
        {
            FeedingPipe stream(plaintext);
            const int target = openFile("encrypted", O_RDWR | O_CREAT | O_TRUNC);
            const int64_t size = measured ? static_cast<int64_t>(plaintext.size()) : -1;
            EXPECT_EQ(encryptDescriptorToContainer(stream.fd(), size, target, -1, kKey.data(), kKey.size(), kIv.data(),
                                                   record)
                          .failure.error,
                      ContainerError::kNone);
            ::close(target);
        }
        expectSteadyToTheWhole(measured ? plaintext.size() : kProgressTotalUnknown, plaintext.size(), "encryption");
        reports.clear();
        {
            FeedingPipe stream(container);
            CollectingPipe pipe;
            const int64_t size = measured ? static_cast<int64_t>(container.size()) : -1;
            EXPECT_EQ(
                decryptContainerDescriptor(stream.fd(), size, pipe.fd(), kKey.data(), kKey.size(), kIv.data(), record)
                    .failure.error,
                ContainerError::kNone);
        }
        expectSteadyToTheWhole(measured ? container.size() : kProgressTotalUnknown, container.size(), "decryption");
    }
}

}  // namespace
}  // namespace velmaro
