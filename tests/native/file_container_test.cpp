// What the Java tests cannot see of the container core: progress reports, the key-less inspection, the
// descriptors it holds, and sizes at the 32-bit limit under a real file-size limit.
#include "file_container.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "blowfish.h"
#include "test_support.h"

namespace velmaro {
namespace {

using testing::Bytes;

const Bytes kKey = {'p', 'r', 'o', 'g', 'r', 'e', 's', 's'};
const Bytes kIv = {1, 2, 3, 4, 5, 6, 7, 8};

class FileContainerCore : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp ? tmp : "/tmp") + "/velmaro-core-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        for (const std::string& name : created_) std::remove(name.c_str());
        rmdir(dir_.c_str());
    }

    std::string path(const std::string& name) {
        created_.push_back(dir_ + "/" + name);
        return created_.back();
    }
    std::string write(const std::string& name, const Bytes& content) {
        std::string file = path(name);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        return file;
    }
    // A sparse file of |size| bytes whose first four bytes are |storedLength|, little-endian.
    std::string sparseContainer(const std::string& name, uint64_t size, uint32_t storedLength) {
        std::string file =
            write(name, {static_cast<uint8_t>(storedLength), static_cast<uint8_t>(storedLength >> 8),
                         static_cast<uint8_t>(storedLength >> 16), static_cast<uint8_t>(storedLength >> 24)});
        EXPECT_EQ(truncate(file.c_str(), static_cast<off_t>(size)), 0);
        return file;
    }

    Bytes read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string dir_;
    std::vector<std::string> created_;
};

// The reference for whole bodies: OpenSSL's Blowfish-CBC where the target has it. Where it has none (riscv64
// under Debian 12), one call of the library's own cipher over the whole on a fresh context, whose bytes the
// known-answer tests prove there: the container's blocks must still make one stream.
Bytes referenceCbc(const Bytes& key, const Bytes& iv, const Bytes& input, bool encrypt) {
#ifndef VELMARO_NO_OPENSSL_ORACLE
    return testing::opensslCbc(key, iv, input, encrypt);
#else
    Blowfish_Ctx ctx;
    Blowfish_Init(&ctx, key.data(), static_cast<int32_t>(std::min<std::size_t>(key.size(), 72)), iv.data());
    Bytes out(input.size());
    if (!input.empty()) {
        const auto operation = encrypt ? Blowfish_CBC_Encrypt : Blowfish_CBC_Decrypt;
        operation(&ctx, input.data(), out.data(), static_cast<int32_t>(input.size()));
    }
    return out;
#endif
}

// The oracle's container: the length header, then the reference CBC over the zero-filled plaintext.
Bytes oracleContainer(const Bytes& plaintext, const Bytes& key) {
    Bytes padded = plaintext;
    padded.resize(paddedLength(plaintext.size()));
    const auto length = static_cast<uint32_t>(plaintext.size());
    Bytes container = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                       static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
    const Bytes body = referenceCbc(key, kIv, padded, true);
    container.insert(container.end(), body.begin(), body.end());
    return container;
}

// Runs |operation| in a child process whose files may grow to |limitBytes| at most (SIGXFSZ ignored, so the
// write that would pass the limit fails); returns the child's ContainerError.
template <typename Operation>
ContainerError underFileSizeLimit(rlim_t limitBytes, Operation operation) {
    const pid_t child = fork();
    if (child == 0) {
        const rlimit limit{limitBytes, limitBytes};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || signal(SIGXFSZ, SIG_IGN) == SIG_ERR) _exit(100);
        _exit(static_cast<int>(operation()));
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) >= 100) {
        ADD_FAILURE() << "the child under a file-size limit did not finish";
        return ContainerError::kNone;
    }
    return static_cast<ContainerError>(WEXITSTATUS(status));
}

// The descriptors this process holds open on files in |dir| and whether each is close-on-exec.
std::vector<std::pair<std::string, bool>> descriptorsIn(const std::string& dir) {
    std::vector<std::pair<std::string, bool>> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (error || target.rfind(dir + "/", 0) != 0) continue;
        const int flags = fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
        found.emplace_back(target, flags >= 0 && (flags & FD_CLOEXEC) != 0);
    }
    return found;
}

using Reports = std::vector<std::pair<uint64_t, uint64_t>>;

TEST_F(FileContainerCore, ProgressCountsSourceBytesBlockByBlockUpToTheMeasuredSize) {
    std::mt19937 rng(1);
    const uint64_t size = 2 * kIoBlockSize + 5;
    const std::string plain = write("plain", testing::randomBytes(rng, size));
    const std::string container = path("container");
    Reports reports;
    const ContainerProgress record = [&](uint64_t done, uint64_t total) { reports.emplace_back(done, total); };

    ASSERT_EQ(encryptFileToContainer(plain.c_str(), container.c_str(), kKey.data(), kKey.size(), kIv.data(), record),
              ContainerError::kNone);
    EXPECT_EQ(reports, (Reports{{0, size}, {kIoBlockSize, size}, {2 * kIoBlockSize, size}, {size, size}}));

    reports.clear();
    const uint64_t containerSize = kLengthHeaderSize + paddedLength(size);
    ASSERT_EQ(
        decryptContainerToFile(container.c_str(), path("back").c_str(), kKey.data(), kKey.size(), kIv.data(), record),
        ContainerError::kNone);
    EXPECT_EQ(reports, (Reports{{4, containerSize},
                                {4 + kIoBlockSize, containerSize},
                                {4 + 2 * kIoBlockSize, containerSize},
                                {containerSize, containerSize}}));
}

// A child process started while a call runs (another thread's exec) must not inherit its files.
TEST_F(FileContainerCore, EveryDescriptorOfACallIsCloseOnExec) {
    std::mt19937 rng(3);
    const std::string plain = write("plain", testing::randomBytes(rng, 100));
    const std::string container = path("container");
    std::vector<std::pair<std::string, bool>> seen;
    const ContainerProgress look = [&](uint64_t, uint64_t) {
        if (seen.empty()) seen = descriptorsIn(dir_);
    };
    for (const bool encrypt : {true, false}) {
        seen.clear();
        const ContainerError error = encrypt ? encryptFileToContainer(plain.c_str(), container.c_str(), kKey.data(),
                                                                      kKey.size(), kIv.data(), look)
                                             : decryptContainerToFile(container.c_str(), path("back").c_str(),
                                                                      kKey.data(), kKey.size(), kIv.data(), look);
        ASSERT_EQ(error, ContainerError::kNone);
        ASSERT_EQ(seen.size(), 2u) << (encrypt ? "encrypt" : "decrypt") << ": source and target open";
        for (const auto& [file, closeOnExec] : seen) EXPECT_TRUE(closeOnExec) << file;
    }
    EXPECT_TRUE(descriptorsIn(dir_).empty());
}

// Keys are cut at 72 bytes; the oracle takes exactly 72. Three I/O blocks and a ragged end: the chain carries
// from block to block.
TEST_F(FileContainerCore, KeysOf72And73BytesMatchTheOracle) {
    std::mt19937 rng(4);
    const Bytes plaintext = testing::randomBytes(rng, 2 * kIoBlockSize + 13);
    const std::string plain = write("plain", plaintext);
    const Bytes key72 = testing::randomBytes(rng, 72);
    Bytes key73 = key72;
    key73.push_back(0xA5);
    const Bytes expected = oracleContainer(plaintext, key72);
    for (const Bytes* key : std::vector<const Bytes*>{&key72, &key73}) {
        const std::string name = std::to_string(key->size()) + "-byte key";
        const std::string container = path("container-" + name);
        const std::string back = path("back-" + name);
        ASSERT_EQ(encryptFileToContainer(plain.c_str(), container.c_str(), key->data(), key->size(), kIv.data()),
                  ContainerError::kNone);
        EXPECT_TRUE(read(container) == expected) << name << ": the container differs from the oracle's";
        ASSERT_EQ(decryptContainerToFile(container.c_str(), back.c_str(), key->data(), key->size(), kIv.data()),
                  ContainerError::kNone);
        EXPECT_TRUE(read(back) == plaintext) << name << ": the round trip differs";
    }
}

// The 32-bit header's limits on sparse files: a size that fits is taken (the child's file-size limit stops the
// call after 1 MiB, with what was written a prefix of the oracle's), the next one is refused before the target is
// touched; a container of the largest size is read, not refused for its size.
TEST_F(FileContainerCore, SizesAtTheHeadersLimitAreTakenOrRefusedAsTheyFit) {
    constexpr rlim_t kLimit = 1 << 20;
    const uint64_t fourGiB = uint64_t{1} << 32;
    const Bytes zeros(kLimit, 0);  // a sparse file reads as zeros
    const Bytes oldTarget = {'o', 'l', 'd'};

    const std::string largest = path("largest");
    ASSERT_EQ(truncate(write("largest", {}).c_str(), static_cast<off_t>(fourGiB - 1)), 0);
    const std::string container = path("container");
    EXPECT_EQ(underFileSizeLimit(kLimit,
                                 [&] {
                                     return encryptFileToContainer(largest.c_str(), container.c_str(), kKey.data(),
                                                                   kKey.size(), kIv.data());
                                 }),
              ContainerError::kFileIo);
    Bytes expected = {0xFF, 0xFF, 0xFF, 0xFF};
    const Bytes body = referenceCbc(kKey, kIv, zeros, true);
    expected.insert(expected.end(), body.begin(), body.end() - kLengthHeaderSize);
    EXPECT_TRUE(read(container) == expected) << "2^32 - 1 bytes: not the first MiB of the oracle's container";

    const std::string tooLarge = write("too-large", {});
    ASSERT_EQ(truncate(tooLarge.c_str(), static_cast<off_t>(fourGiB)), 0);
    const std::string untouched = write("untouched", oldTarget);
    EXPECT_EQ(encryptFileToContainer(tooLarge.c_str(), untouched.c_str(), kKey.data(), kKey.size(), kIv.data()),
              ContainerError::kFileIo);
    EXPECT_TRUE(read(untouched) == oldTarget) << "2^32 bytes: the target was touched";

    const std::string largestContainer = sparseContainer("largest-container", fourGiB + 4, 0xFFFFFFFFu);
    const std::string plaintext = path("plaintext");
    EXPECT_EQ(underFileSizeLimit(kLimit,
                                 [&] {
                                     return decryptContainerToFile(largestContainer.c_str(), plaintext.c_str(),
                                                                   kKey.data(), kKey.size(), kIv.data());
                                 }),
              ContainerError::kFileIo);
    // The body after the header reads as zeros too; the first MiB of its decryption reached the target.
    EXPECT_TRUE(read(plaintext) == referenceCbc(kKey, kIv, zeros, false))
        << "a 4 GiB container: not the first MiB of its plaintext";
}

TEST_F(FileContainerCore, InspectionReadsSizeAndHeaderWithoutTheKey) {
    std::mt19937 rng(2);
    const std::string plain = write("plain", testing::randomBytes(rng, 13));
    const std::string made = path("made");
    ASSERT_EQ(encryptFileToContainer(plain.c_str(), made.c_str(), kKey.data(), kKey.size(), kIv.data()),
              ContainerError::kNone);

    struct Case {
        const char* name;
        std::string file;
        ContainerInfo expected;
    };
    const uint64_t fourGiB = uint64_t{1} << 32;
    const Case cases[] = {
        {"a container the writer made", made, {20, true, 13, 16, 16, true}},
        {"an empty file", write("empty", {}), {0, false, 0, 0, 0, false}},
        {"the header alone", write("header", {5, 0, 0, 0}), {4, true, 5, 0, 8, false}},
        {"stored length 0", write("zero", Bytes(12, 0)), {12, true, 0, 8, 0, false}},
        {"a body one block short", write("short", {9, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}), {12, true, 9, 8, 16, false}},
        // 64-bit sizes: the padded length of a stored length near 2^32 does not wrap to 0.
        {"the largest container",
         sparseContainer("largest", fourGiB + 4, 0xFFFFFFFFu),
         {int64_t(fourGiB + 4), true, 0xFFFFFFFFu, fourGiB, fourGiB, true}},
        {"beyond the largest",
         sparseContainer("beyond", fourGiB + 12, 0xFFFFFFF9u),
         {int64_t(fourGiB + 12), true, 0xFFFFFFF9u, fourGiB + 8, fourGiB, false}},
        {"a stored length that would wrap",
         sparseContainer("wrap", 12, 0xFFFFFFFFu),
         {12, true, 0xFFFFFFFFu, 8, fourGiB, false}},
    };
    for (const Case& c : cases) {
        ContainerInfo info;
        ASSERT_EQ(inspectContainer(c.file.c_str(), info), ContainerError::kNone) << c.name;
        EXPECT_EQ(info.measuredSize, c.expected.measuredSize) << c.name;
        EXPECT_EQ(info.headerRead, c.expected.headerRead) << c.name;
        EXPECT_EQ(info.storedLength, c.expected.storedLength) << c.name;
        EXPECT_EQ(info.bodyLength, c.expected.bodyLength) << c.name;
        EXPECT_EQ(info.paddedLength, c.expected.paddedLength) << c.name;
        EXPECT_EQ(info.acceptable, c.expected.acceptable) << c.name;
    }

    ContainerInfo info;
    info.measuredSize = 99;
    EXPECT_EQ(inspectContainer(path("missing").c_str(), info), ContainerError::kSourceUnreadable);
    EXPECT_EQ(info.measuredSize, -1);
    EXPECT_EQ(inspectContainer(nullptr, info), ContainerError::kSourceUnreadable);
}

// Every failure says which file and why, as the tool's messages need: one row per way of failing that the file
// system makes on demand. |before| says whether the target was to be left exactly as it was.
TEST_F(FileContainerCore, EachFailureNamesItsSideAndCause) {
    std::mt19937 rng(7);
    const std::string plain = write("plain", testing::randomBytes(rng, 100));
    const std::string container = path("container");
    ASSERT_EQ(encryptFileToContainer(plain.c_str(), container.c_str(), kKey.data(), kKey.size(), kIv.data()),
              ContainerError::kNone);
    Bytes cutBytes = read(container);
    cutBytes.resize(cutBytes.size() - 3);
    const std::string cut = write("cut", cutBytes);
    const std::string fourBytes = write("four-bytes", {8, 0, 0, 0});
    const std::string directory = path("directory");
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    struct Case {
        const char* name;
        bool encrypt;
        std::string source;
        std::string target;
        ContainerFailure expected;
    };
    const std::string absentTarget = dir_ + "/no-such-dir/target";
    const std::vector<Case> cases = {
        {"missing source",
         true,
         dir_ + "/missing",
         path("t1"),
         {ContainerError::kSourceUnreadable, ContainerSide::kSource, FailureCause::kSystemError, ENOENT}},
        {"directory source",
         false,
         directory,
         path("t2"),
         {ContainerError::kSourceUnreadable, ContainerSide::kSource, FailureCause::kDirectory, 0}},
        {"FIFO source",
         false,
         fifo,
         path("t3"),
         {ContainerError::kFileIo, ContainerSide::kSource, FailureCause::kNotRegularFile, 0}},
        {"4-byte container",
         false,
         fourBytes,
         path("t4"),
         {ContainerError::kFileIo, ContainerSide::kSource, FailureCause::kRefusedContainer, 0}},
        {"cut body",
         false,
         cut,
         path("t5"),
         {ContainerError::kFileIo, ContainerSide::kSource, FailureCause::kRefusedContainer, 0}},
        {"FIFO target",
         true,
         plain,
         fifo,
         {ContainerError::kTargetUnwritable, ContainerSide::kTarget, FailureCause::kNotRegularFile, 0}},
        {"target in a missing folder",
         true,
         plain,
         absentTarget,
         {ContainerError::kTargetUnwritable, ContainerSide::kTarget, FailureCause::kSystemError, ENOENT}},
        {"success", false, container, path("t6"), {}},
    };
    for (const Case& c : cases) {
        ContainerFailure failure{ContainerError::kOutOfMemory, ContainerSide::kTarget, FailureCause::kTooLarge, -1};
        const ContainerError error = c.encrypt ? encryptFileToContainer(c.source.c_str(), c.target.c_str(), kKey.data(),
                                                                        kKey.size(), kIv.data(), {}, &failure)
                                               : decryptContainerToFile(c.source.c_str(), c.target.c_str(), kKey.data(),
                                                                        kKey.size(), kIv.data(), {}, &failure);
        EXPECT_EQ(error, c.expected.error) << c.name;
        EXPECT_EQ(failure.error, c.expected.error) << c.name;
        EXPECT_EQ(failure.side, c.expected.side) << c.name;
        EXPECT_EQ(failure.cause, c.expected.cause) << c.name;
        EXPECT_EQ(failure.errorNumber, c.expected.errorNumber) << c.name;
    }
    ContainerInfo info;
    ContainerFailure failure;
    EXPECT_EQ(inspectContainer(fifo.c_str(), info, &failure), ContainerError::kFileIo);
    EXPECT_EQ(failure.cause, FailureCause::kNotRegularFile);
    EXPECT_EQ(info.measuredSize, -1) << "a FIFO has no size";
}

// A link at the target that leads to something other than a regular file is refused as that thing itself would
// be, and stays; a link to a regular file, or one that leads nowhere, is replaced and never written through.
TEST_F(FileContainerCore, ALinkAtTheTargetIsRefusedUnlessItLeadsToARegularFileOrNowhere) {
    const std::string plain = write("plain", {1, 2, 3, 4, 5});
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = path("directory");
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    const Bytes old = {'o', 'l', 'd'};
    const std::string regular = write("regular", old);
    struct Case {
        const char* name;
        std::string pointee;
        bool refused;
    };
    std::vector<Case> cases = {
        {"a link to a FIFO", fifo, true},
        {"a link to a directory", directory, true},
        {"a link to a regular file", regular, false},
        {"a dangling link", dir_ + "/nowhere", false},
    };
    struct stat nullDevice {};
    if (stat("/dev/null", &nullDevice) == 0 && S_ISCHR(nullDevice.st_mode)) {  // a bare chroot may have no /dev
        cases.push_back({"a link to the null device", "/dev/null", true});
    }
    for (const Case& c : cases) {
        const std::string link = path("link");
        ASSERT_EQ(symlink(c.pointee.c_str(), link.c_str()), 0) << c.name;
        ContainerFailure failure;
        const ContainerError error =
            encryptFileToContainer(plain.c_str(), link.c_str(), kKey.data(), kKey.size(), kIv.data(), {}, &failure);
        struct stat status {};
        ASSERT_EQ(lstat(link.c_str(), &status), 0) << c.name;
        if (c.refused) {
            EXPECT_EQ(error, ContainerError::kTargetUnwritable) << c.name;
            EXPECT_EQ(failure.cause, FailureCause::kNotRegularFile) << c.name;
            EXPECT_TRUE(S_ISLNK(status.st_mode)) << c.name << ": the link was replaced";
        } else {
            EXPECT_EQ(error, ContainerError::kNone) << c.name;
            EXPECT_TRUE(S_ISREG(status.st_mode)) << c.name << ": the link stayed";
        }
        unlink(link.c_str());
    }
    EXPECT_EQ(read(regular), old) << "written through the link";
    EXPECT_NE(access((dir_ + "/nowhere").c_str(), F_OK), 0) << "a file was made where the dangling link pointed";
    rmdir(directory.c_str());
}

// How many descriptors this process holds.
std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// A source refused for its type, and a target refused for what its name holds, leave no descriptor behind.
TEST_F(FileContainerCore, RefusedSourcesAndTargetsLeaveNoDescriptorOpen) {
    const std::string directory = path("directory");
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string plain = write("plain", {1, 2, 3});
    const std::string target = path("target");
    const std::size_t before = openDescriptorCount();
    for (int round = 0; round < 20; ++round) {
        for (const bool encrypt : {true, false}) {
            const auto operation = encrypt ? encryptFileToContainer : decryptContainerToFile;
            EXPECT_NE(operation(directory.c_str(), target.c_str(), kKey.data(), kKey.size(), kIv.data(), {}, nullptr),
                      ContainerError::kNone);
            EXPECT_NE(operation(fifo.c_str(), target.c_str(), kKey.data(), kKey.size(), kIv.data(), {}, nullptr),
                      ContainerError::kNone);
            EXPECT_NE(operation(plain.c_str(), fifo.c_str(), kKey.data(), kKey.size(), kIv.data(), {}, nullptr),
                      ContainerError::kNone);
        }
    }
    EXPECT_EQ(openDescriptorCount(), before);
}

// A source reached through a symbolic link, or a chain of them, is the file the link leads to: read, and measured
// for the header, as that file.
TEST_F(FileContainerCore, ASourceReachedThroughALinkIsFollowedAndMeasured) {
    std::mt19937 rng(10);
    const Bytes plaintext = testing::randomBytes(rng, 3000);
    const std::string plain = write("plain", plaintext);
    const std::string container = path("container");
    ASSERT_EQ(encryptFileToContainer(plain.c_str(), container.c_str(), kKey.data(), kKey.size(), kIv.data()),
              ContainerError::kNone);
    const std::string linkToPlain = path("link-to-plain");
    const std::string chainToPlain = path("chain-to-plain");
    const std::string linkToContainer = path("link-to-container");
    ASSERT_EQ(symlink(plain.c_str(), linkToPlain.c_str()), 0);
    ASSERT_EQ(symlink("link-to-plain", chainToPlain.c_str()), 0);  // relative, to the link beside it
    ASSERT_EQ(symlink("container", linkToContainer.c_str()), 0);
    for (const std::string& source : {linkToPlain, chainToPlain}) {
        const std::string made = path("made");
        ASSERT_EQ(encryptFileToContainer(source.c_str(), made.c_str(), kKey.data(), kKey.size(), kIv.data()),
                  ContainerError::kNone)
            << source;
        EXPECT_EQ(read(made), oracleContainer(plaintext, kKey))
            << source << ": not the container of the file the link leads to";
    }
    const std::string back = path("back");
    ASSERT_EQ(decryptContainerToFile(linkToContainer.c_str(), back.c_str(), kKey.data(), kKey.size(), kIv.data()),
              ContainerError::kNone);
    EXPECT_EQ(read(back), plaintext);
    ContainerInfo info;
    ASSERT_EQ(inspectContainer(linkToContainer.c_str(), info), ContainerError::kNone);
    EXPECT_EQ(info.measuredSize, static_cast<int64_t>(read(container).size()));
}

// Sources refused after they were opened (by their header, or their size) close what they opened: twenty rounds
// of each leave the descriptor count where it was.
TEST_F(FileContainerCore, SourcesRefusedAfterTheyWereOpenedLeaveNoDescriptorOpen) {
    const std::string shortFile = write("three-bytes", {1, 2, 3});
    const std::string headerOnly = write("header-only", {8, 0, 0, 0});
    const std::string zeroLength = write("zero-length", Bytes(12, 0));
    const std::string tooLarge = write("too-large", {});
    ASSERT_EQ(truncate(tooLarge.c_str(), static_cast<off_t>(uint64_t{1} << 32)), 0);  // sparse
    const std::string target = path("target");
    struct Case {
        const std::string& source;
        bool encrypt;
    };
    const Case cases[] = {{shortFile, false}, {headerOnly, false}, {zeroLength, false}, {tooLarge, true}};
    const std::size_t before = openDescriptorCount();
    for (int round = 0; round < 20; ++round) {
        for (const Case& c : cases) {
            const auto operation = c.encrypt ? encryptFileToContainer : decryptContainerToFile;
            EXPECT_EQ(operation(c.source.c_str(), target.c_str(), kKey.data(), kKey.size(), kIv.data(), {}, nullptr),
                      ContainerError::kFileIo)
                << c.source;
        }
    }
    EXPECT_EQ(openDescriptorCount(), before);
    EXPECT_NE(access(target.c_str(), F_OK), 0) << "a refused source made a target";
}

// A new target is created for 0666 and the umask alone takes bits away, as for any file a program creates.
TEST_F(FileContainerCore, ANewTargetHasTheModeTheUmaskLeaves) {
    const std::string plain = write("plain", {1, 2, 3, 4, 5});
    const std::string container = path("container");
    const std::string back = path("back");
    for (const mode_t mask : {mode_t{0}, mode_t{027}}) {
        const mode_t saved = umask(mask);
        const ContainerError encrypted =
            encryptFileToContainer(plain.c_str(), container.c_str(), kKey.data(), kKey.size(), kIv.data());
        const ContainerError decrypted =
            decryptContainerToFile(container.c_str(), back.c_str(), kKey.data(), kKey.size(), kIv.data());
        umask(saved);
        ASSERT_EQ(encrypted, ContainerError::kNone);
        ASSERT_EQ(decrypted, ContainerError::kNone);
        for (const std::string& file : {container, back}) {
            struct stat status {};
            ASSERT_EQ(stat(file.c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 07777, 0666 & ~mask) << file << " under umask " << std::oct << mask;
        }
    }
}

// Descriptor 0 is a descriptor like any other: with standard input closed, the source gets it.
TEST_F(FileContainerCore, TheCallsWorkWhenTheSourceGetsDescriptorZero) {
    std::mt19937 rng(8);
    const Bytes plaintext = testing::randomBytes(rng, 3000);
    const std::string plain = write("plain", plaintext);
    const std::string container = path("container");
    const std::string back = path("back");
    const int savedInput = dup(0);
    ASSERT_GE(savedInput, 0);
    close(0);
    const ContainerError encrypted =
        encryptFileToContainer(plain.c_str(), container.c_str(), kKey.data(), kKey.size(), kIv.data());
    close(0);  // whatever the call left there (nothing, if it closed what it opened)
    const ContainerError decrypted =
        decryptContainerToFile(container.c_str(), back.c_str(), kKey.data(), kKey.size(), kIv.data());
    dup2(savedInput, 0);
    close(savedInput);
    ASSERT_EQ(encrypted, ContainerError::kNone);
    ASSERT_EQ(decrypted, ContainerError::kNone);
    EXPECT_EQ(read(back), plaintext);
    EXPECT_EQ(read(container), oracleContainer(plaintext, kKey));
}

// A full disk: the target's writes fail with ENOSPC and the call says so, in both directions, also for a
// plaintext of whole blocks (no cut at the end to fail instead). A 64 KiB tmpfs in a mount namespace of a child
// process of its own; skipped, with the reason, where that namespace or the mount is not allowed.
TEST_F(FileContainerCore, AFullDiskIsTheTargetsWriteFailure) {
    std::mt19937 rng(9);
    const Bytes plaintext = testing::randomBytes(rng, 200 * 1024);
    const std::string plain = write("plain", plaintext);
    const std::string container = path("container");
    ASSERT_EQ(encryptFileToContainer(plain.c_str(), container.c_str(), kKey.data(), kKey.size(), kIv.data()),
              ContainerError::kNone);
    const std::string small = path("small-disk");
    ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
    const testing::NamespaceReport report = testing::runInMountNamespace([&](const auto& say) {
        if (mount("velmaro-full", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
            say(std::string("SKIP a tmpfs cannot be mounted here: ") + std::strerror(errno));
            return;
        }
        for (const bool encrypt : {true, false}) {
            ContainerFailure failure;
            const std::string target = small + (encrypt ? "/container" : "/plain");
            const ContainerError error = encrypt
                                             ? encryptFileToContainer(plain.c_str(), target.c_str(), kKey.data(),
                                                                      kKey.size(), kIv.data(), {}, &failure)
                                             : decryptContainerToFile(container.c_str(), target.c_str(), kKey.data(),
                                                                      kKey.size(), kIv.data(), {}, &failure);
            say(std::string(encrypt ? "encrypt " : "decrypt ") +
                (error == ContainerError::kFileIo && failure.side == ContainerSide::kTarget &&
                         failure.cause == FailureCause::kSystemError
                     ? std::strerror(failure.errorNumber)
                     : "did not fail as a write") +
                "\n");
            unlink(target.c_str());
        }
    });
    rmdir(small.c_str());
    ASSERT_TRUE(report.exitedCleanly) << report.text;
    if (!report.skipReason.empty()) GTEST_SKIP() << report.skipReason;
    const std::string& text = report.text;
    const std::string full = std::strerror(ENOSPC);
    EXPECT_EQ(text, "encrypt " + full + "\ndecrypt " + full + "\n");
}

}  // namespace
}  // namespace velmaro
