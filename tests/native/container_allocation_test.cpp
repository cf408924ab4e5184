// The container's working memory (the cipher context and the I/O block) that cannot be allocated: each entry
// point answers kOutOfMemory before it reads or writes a byte. failing_malloc.c, linked into this program only,
// makes the one malloc of the chosen size fail.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "../../cipher/blowfish.h"
#include "../../core/file_container.h"
#include "failing_malloc.h"
#include "test_support.h"

namespace velmaro {
namespace {

using testing::Bytes;

const Bytes kKey = testing::fromHex("00112233445566778899AABBCCDDEEFF");
const Bytes kIv = testing::fromHex("0001020304050607");

class ContainerAllocationTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = testing::temporaryDirectory() + "/container-allocation-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        plain_ = folder_ + "/plain";
        container_ = folder_ + "/container";
        target_ = folder_ + "/target";
        const Bytes plaintext(3000, 0x42);
        const int fd = ::open(plain_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, plaintext.data(), plaintext.size()), static_cast<ssize_t>(plaintext.size()));
        ::close(fd);
        ASSERT_EQ(encryptFileToContainer(plain_.c_str(), container_.c_str(), kKey.data(), kKey.size(), kIv.data()),
                  ContainerError::kNone);
    }
    void TearDown() override {
        velmaroFailMallocOfSize(0);
        for (const std::string& file : {plain_, container_, target_}) ::unlink(file.c_str());
        ::rmdir(folder_.c_str());
    }

    std::string folder_, plain_, container_, target_;
};

// One entry point's call, from |source| (opened at offset 0) into |target| (empty).
struct EntryPoint {
    const char* name;
    bool readsTheContainer;
    std::function<ContainerFailure(int source, int64_t size, int target, int spool)> call;
};

const EntryPoint kEntryPoints[] = {
    {"encryption of a known size", false,
     [](int source, int64_t size, int target, int) {
         return encryptDescriptorToContainer(source, size, target, -1, kKey.data(), kKey.size(), kIv.data()).failure;
     }},
    {"encryption of a stream, the header last", false,
     [](int source, int64_t, int target, int) {
         return encryptDescriptorToContainer(source, -1, target, -1, kKey.data(), kKey.size(), kIv.data()).failure;
     }},
    {"encryption of a stream through a spool", false,
     [](int source, int64_t, int target, int spool) {
         return encryptDescriptorToContainer(source, -1, target, spool, kKey.data(), kKey.size(), kIv.data()).failure;
     }},
    {"decryption of a known size", true,
     [](int source, int64_t size, int target, int) {
         return decryptContainerDescriptor(source, size, target, kKey.data(), kKey.size(), kIv.data()).failure;
     }},
    {"decryption of a stream", true,
     [](int source, int64_t, int target, int) {
         return decryptContainerDescriptor(source, -1, target, kKey.data(), kKey.size(), kIv.data()).failure;
     }},
};

TEST_F(ContainerAllocationTest, TheContextOrTheBlockFailingIsOutOfMemoryBeforeAnyByteMoves) {
    const struct {
        const char* name;
        std::size_t size;
    } allocations[] = {{"the context", sizeof(Blowfish_Ctx)}, {"the I/O block", kIoBlockSize}};
    for (const EntryPoint& entry : kEntryPoints) {
        for (const auto& allocation : allocations) {
            SCOPED_TRACE(std::string(entry.name) + ", " + allocation.name);
            const std::string& sourcePath = entry.readsTheContainer ? container_ : plain_;
            const int source = ::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
            const int target = ::open(target_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const std::string spoolPath = folder_ + "/spool";
            const int spool = ::open(spoolPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ::unlink(spoolPath.c_str());
            ASSERT_TRUE(source >= 0 && target >= 0 && spool >= 0);
            struct stat status {};
            ASSERT_EQ(::fstat(source, &status), 0);

            velmaroFailMallocOfSize(allocation.size);
            const ContainerFailure failure = entry.call(source, status.st_size, target, spool);
            const int failed = velmaroFailedMallocs();
            velmaroFailMallocOfSize(0);
            EXPECT_EQ(failed, 1) << "no allocation of that size was made";
            EXPECT_EQ(failure.error, ContainerError::kOutOfMemory);
            EXPECT_EQ(failure.side, ContainerSide::kNone);
            EXPECT_EQ(failure.cause, FailureCause::kOutOfMemory);
            EXPECT_EQ(::lseek(source, 0, SEEK_CUR), 0) << "the source was read";
            EXPECT_EQ(::lseek(target, 0, SEEK_END), 0) << "the target was written";
            EXPECT_EQ(::lseek(spool, 0, SEEK_END), 0) << "the spool was written";
            for (const int fd : {source, target, spool}) ::close(fd);
        }
    }
}

// The path entry points: the same answer, and the target's name is not even looked at.
TEST_F(ContainerAllocationTest, ThePathEntryPointsAnswerTheSameAndLeaveTheTargetAlone) {
    for (const std::size_t size : {sizeof(Blowfish_Ctx), kIoBlockSize}) {
        for (const bool encrypt : {true, false}) {
            SCOPED_TRACE((encrypt ? "encryption, " : "decryption, ") + std::to_string(size) + " bytes");
            const int fd = ::open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_EQ(::write(fd, "old", 3), 3);
            ::close(fd);
            ContainerFailure failure;
            velmaroFailMallocOfSize(size);
            const ContainerError error = encrypt
                                             ? encryptFileToContainer(plain_.c_str(), target_.c_str(), kKey.data(),
                                                                      kKey.size(), kIv.data(), {}, &failure)
                                             : decryptContainerToFile(container_.c_str(), target_.c_str(), kKey.data(),
                                                                      kKey.size(), kIv.data(), {}, &failure);
            const int failed = velmaroFailedMallocs();
            velmaroFailMallocOfSize(0);
            EXPECT_EQ(failed, 1) << "no allocation of that size was made";
            EXPECT_EQ(error, ContainerError::kOutOfMemory);
            EXPECT_EQ(failure.cause, FailureCause::kOutOfMemory);
            struct stat status {};
            ASSERT_EQ(::stat(target_.c_str(), &status), 0);
            EXPECT_EQ(status.st_size, 3) << "the target was touched";
        }
    }
}

}  // namespace
}  // namespace velmaro
