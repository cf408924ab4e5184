// What the Java tests cannot see of the container core: progress reports and the key-less inspection.
#include "file_container.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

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

    std::string dir_;
    std::vector<std::string> created_;
};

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

}  // namespace
}  // namespace velmaro
