// The container test kit (testkit/cases/, made with OpenSSL as the oracle) read by the core's reader: the path
// entry point and the descriptor one with a known size. Each case's expect, reason and payload must hold, and every
// accepted case whose fill is zero or absent must encrypt back to the same container under the same key and IV.

#ifndef VELMARO_NO_OPENSSL_ORACLE
#include <openssl/sha.h>
#endif

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "failure_message.h"
#include "file_container.h"
#include "test_support.h"

namespace velmaro::testing {
namespace {

struct KitCase {
    std::string name;
    std::map<std::string, std::string> header;  // key:, iv:, expect:, reason:, payload:, fill:, comment:
    Bytes container;
};

// A case file: "name: value" lines, an empty line, then the container's bytes to the end of the file.
KitCase readCase(const std::string& directory, const std::string& name) {
    std::ifstream in(directory + "/" + name, std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t end = whole.find("\n\n");
    if (end == std::string::npos) throw std::runtime_error(name + ": no empty line after the header");
    KitCase kit{name, {}, Bytes(whole.begin() + static_cast<std::ptrdiff_t>(end + 2), whole.end())};
    for (std::size_t at = 0; at <= end;) {
        const std::size_t lineEnd = whole.find('\n', at);
        const std::string line = whole.substr(at, lineEnd - at);
        const std::size_t colon = line.find(": ");
        if (colon == std::string::npos) throw std::runtime_error(name + ": a header line without ': ': " + line);
        kit.header[line.substr(0, colon)] = line.substr(colon + 2);
        at = lineEnd + 1;
    }
    return kit;
}

std::vector<std::string> caseNames() {
    std::vector<std::string> names;
    DIR* dir = ::opendir(VELMARO_TESTKIT_DIR);
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// The words of the reader's failure line for each rule a case can break, as docs/container.md lists them.
const std::map<std::string, std::string> kReasonWords = {
    {"short-header", "too short for the 4-byte length header"},
    {"no-body", "a length header and no body"},
    {"zero-length", "the stored length is 0"},
    {"body-length", "; a stored length of "},
};

Bytes readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeAll(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

#ifndef VELMARO_NO_OPENSSL_ORACLE
std::string sha256Hex(const Bytes& bytes) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    std::string hex = toHex(digest, sizeof digest);
    std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    return hex;
}
#endif

class ContainerKit : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/velmaro-kit-XXXXXX";
        directory_ = temporaryDirectory() + pattern;
        ASSERT_NE(::mkdtemp(directory_.data()), nullptr);
    }
    void TearDown() override { removeTree(directory_); }
    std::string directory_;
};

TEST_F(ContainerKit, EveryCaseIsReadAsItExpectsAndAcceptedOnesEncryptBack) {
#ifdef VELMARO_NO_OPENSSL_ORACLE
    GTEST_SKIP() << "no OpenSSL on this target for the payloads' SHA-256";
#else
    const std::vector<std::string> names = caseNames();
    ASSERT_GT(names.size(), 40u) << "the kit at " VELMARO_TESTKIT_DIR " holds too few cases";
    const std::string source = directory_ + "/container";
    const std::string target = directory_ + "/plaintext";
    const std::string again = directory_ + "/again";
    int accepted = 0;
    int reEncrypted = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const KitCase kit = readCase(VELMARO_TESTKIT_DIR, name);
        const Bytes key = fromHex(kit.header.at("key"));
        const Bytes iv = fromHex(kit.header.at("iv"));
        const bool expectAccepted = kit.header.at("expect") == "accepted";
        writeAll(source, kit.container);
        ::unlink(target.c_str());

        ContainerFailure failure;
        const ContainerError error =
            decryptContainerToFile(source.c_str(), target.c_str(), key.data(), key.size(), iv.data(), {}, &failure);

        // The descriptor entry point, with the size known, must give the same answer and the same bytes.
        const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        const std::string streamed = directory_ + "/streamed";
        const int out = ::open(streamed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(in, 0);
        ASSERT_GE(out, 0);
        const ContainerStreamResult result = decryptContainerDescriptor(in, static_cast<int64_t>(kit.container.size()),
                                                                        out, key.data(), key.size(), iv.data());
        ::close(in);
        ::close(out);

        if (!expectAccepted) {
            const std::string& reason = kit.header.at("reason");
            ASSERT_EQ(kReasonWords.count(reason), 1u) << "unknown reason " << reason;
            EXPECT_EQ(error, ContainerError::kFileIo);
            EXPECT_EQ(failure.cause, FailureCause::kRefusedContainer);
            const std::string line = containerFailureMessage(failure, source, target);
            EXPECT_NE(line.find(kReasonWords.at(reason)), std::string::npos) << line;
            EXPECT_EQ(result.failure.error, ContainerError::kFileIo);
            EXPECT_EQ(result.failure.cause, FailureCause::kRefusedContainer);
            EXPECT_EQ(readAll(streamed).size(), 0u) << "a refusal the size shows writes nothing";
            continue;
        }
        ++accepted;
        ASSERT_EQ(error, ContainerError::kNone) << containerFailureMessage(failure, source, target);
        const Bytes plaintext = readAll(target);
        EXPECT_EQ(sha256Hex(plaintext), kit.header.at("payload"));
        EXPECT_EQ(result.failure.error, ContainerError::kNone);
        EXPECT_EQ(readAll(streamed), plaintext);
        if (kit.header.at("fill") == "not-zero") continue;  // the writer's zeros cannot give those fill bytes
        ++reEncrypted;
        ASSERT_EQ(encryptFileToContainer(target.c_str(), again.c_str(), key.data(), key.size(), iv.data()),
                  ContainerError::kNone);
        EXPECT_TRUE(readAll(again) == kit.container) << "encrypted back to other bytes";
    }
    EXPECT_GT(accepted, 30);
    EXPECT_GT(reEncrypted, 30);
#endif
}

}  // namespace
}  // namespace velmaro::testing
