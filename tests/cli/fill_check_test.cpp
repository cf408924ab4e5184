// The fill check (core/fill_check.h): the right key is never refused, and a wrong one passes as often as chance
// says it should: for a fill of N bytes, 1 time in 256^N. The counts are held to binomial bounds, so the test
// fails for a check too lax (a fill byte left unchecked) and for one too strict (a byte that is not fill checked).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "../../core/file_container.h"
#include "../../core/fill_check.h"

namespace velmaro {
namespace {

const uint8_t kKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                          0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const uint8_t kIv[8] = {0, 1, 2, 3, 4, 5, 6, 7};

// A container of |length| random bytes, in an anonymous file; the file's descriptor.
int containerOf(std::size_t length, std::mt19937_64& random) {
    const int plain = ::memfd_create("plain", MFD_CLOEXEC);
    const int container = ::memfd_create("container", MFD_CLOEXEC);
    std::vector<uint8_t> bytes(length);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    EXPECT_EQ(::write(plain, bytes.data(), length), static_cast<ssize_t>(length));
    EXPECT_EQ(::lseek(plain, 0, SEEK_SET), 0);
    const ContainerStreamResult result =
        encryptDescriptorToContainer(plain, static_cast<int64_t>(length), container, -1, kKey, sizeof kKey, kIv);
    EXPECT_EQ(result.failure.error, ContainerError::kNone);
    ::close(plain);
    return container;
}

uint64_t sizeOf(int fd) { return static_cast<uint64_t>(::lseek(fd, 0, SEEK_END)); }

TEST(FillCheck, TheRightKeyIsNeverRefused) {
    std::mt19937_64 random(1);
    std::vector<std::size_t> lengths;
    for (std::size_t length = 1; length <= 64; ++length) lengths.push_back(length);
    for (std::size_t length = 1016; length <= 1033; ++length) lengths.push_back(length);
    for (const std::size_t length : lengths) {
        const int fd = containerOf(length, random);
        FillVerdict verdict = FillVerdict::kNotZero;
        ASSERT_EQ(checkContainerFill(fd, 0, sizeOf(fd), kKey, sizeof kKey, kIv, verdict), 0) << length;
        EXPECT_EQ(verdict, length % 8 == 0 ? FillVerdict::kNoFill : FillVerdict::kZero) << "length " << length;
        ::close(fd);
    }
}

TEST(FillCheck, ARefusedContainerIsNotJudged) {
    std::mt19937_64 random(2);
    const int fd = containerOf(13, random);
    FillVerdict verdict = FillVerdict::kZero;
    EXPECT_EQ(checkContainerFill(fd, 0, sizeOf(fd) - 1, kKey, sizeof kKey, kIv, verdict), EINVAL);
    ::close(fd);
}

// For each fill size, kTrials random wrong keys against one container's last block. With the seed fixed the
// counts are fixed too; the bounds are those a sound check meets with probability above 1 - 1e-4 for any seed:
// a fill of 1 byte, Binomial(4096, 1/256), mean 16: within [4, 32]; 2 bytes or more, mean 4096/65536 = 0.06 or
// less: at most 2. A check of the first fill byte alone gives about 16 for every size; a check of one byte too
// many gives about 0.06 for a 1-byte fill; no check at all, 4096.
TEST(FillCheck, WrongKeysPassAsOftenAsChanceSays) {
    constexpr int kTrials = 4096;
    std::mt19937_64 random(20261226);  // fixed: the test gives the same counts on every run
    for (std::size_t fill = 1; fill <= 7; ++fill) {
        const std::size_t length = 16 + (8 - fill);  // three blocks, the last with |fill| fill bytes
        const int fd = containerOf(length, random);
        const uint64_t size = sizeOf(fd);
        uint8_t lastTwo[16];
        ASSERT_EQ(::pread(fd, lastTwo, sizeof lastTwo, static_cast<off_t>(size - sizeof lastTwo)), 16);
        ::close(fd);
        ASSERT_EQ(checkBlockFill(lastTwo, lastTwo + 8, length, kKey, sizeof kKey), FillVerdict::kZero);
        int accepted = 0;
        for (int trial = 0; trial < kTrials; ++trial) {
            uint8_t wrongKey[16];
            for (uint8_t& byte : wrongKey) byte = static_cast<uint8_t>(random());
            accepted += checkBlockFill(lastTwo, lastTwo + 8, length, wrongKey, sizeof wrongKey) == FillVerdict::kZero;
        }
        if (fill == 1) {
            EXPECT_GE(accepted, 4) << "a 1-byte fill: " << accepted << " of " << kTrials << " wrong keys passed";
            EXPECT_LE(accepted, 32) << "a 1-byte fill: " << accepted << " of " << kTrials << " wrong keys passed";
        } else {
            EXPECT_LE(accepted, 2) << "a " << fill << "-byte fill: " << accepted << " of " << kTrials
                                   << " wrong keys passed";
        }
    }
}

// A body of one block is chained to the IV: a wrong IV shows in its fill as surely as a wrong key.
TEST(FillCheck, AWrongIvShowsInAOneBlockBody) {
    std::mt19937_64 random(3);
    const int fd = containerOf(5, random);
    uint8_t wrongIv[8] = {0, 1, 2, 3, 4, 0xf5, 0xf6, 0xf7};  // differs in the 3 fill positions
    FillVerdict verdict = FillVerdict::kZero;
    ASSERT_EQ(checkContainerFill(fd, 0, sizeOf(fd), kKey, sizeof kKey, wrongIv, verdict), 0);
    EXPECT_EQ(verdict, FillVerdict::kNotZero);
    ::close(fd);
}

}  // namespace
}  // namespace velmaro
