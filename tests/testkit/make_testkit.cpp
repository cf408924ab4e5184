// Writes the container test kit (testkit/cases/): one file per case, a text header and then the container's bytes.
// The containers are made here from the format's definition with OpenSSL's Blowfish-CBC, never with this
// project's cipher or container code, so the kit checks the library instead of restating it.
//
// Everything is derived from each case's name (SHA-256 in counter mode), so a run writes the same bytes every
// time: tests/testkit/kit_matches_generator.sh holds the committed files to this program's output.
//
// Usage: make_testkit DIR   (writes every case into DIR, which must exist)

#include <openssl/blowfish.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr std::size_t kBlockSize = 8;
constexpr std::size_t kLengthHeaderSize = 4;
constexpr std::size_t kKeyBytesUsed = 72;  // the key schedule reads at most the first 72 key bytes
constexpr std::size_t kIvBytesUsed = 8;
constexpr std::size_t kDefaultKeyLength = 16;

// Bytes that depend only on |label|: SHA-256 of the label and a 32-bit counter, block after block.
Bytes derivedBytes(const std::string& label, std::size_t size) {
    Bytes out;
    out.reserve(size + SHA256_DIGEST_LENGTH);
    for (uint32_t counter = 0; out.size() < size; ++counter) {
        std::string input = label;
        for (int shift = 24; shift >= 0; shift -= 8) input.push_back(static_cast<char>((counter >> shift) & 0xFF));
        uint8_t digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const uint8_t*>(input.data()), input.size(), digest);
        out.insert(out.end(), digest, digest + sizeof digest);
    }
    out.resize(size);
    return out;
}

std::string hex(const Bytes& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

std::string sha256Hex(const Bytes& bytes) {
    Bytes digest(SHA256_DIGEST_LENGTH);
    SHA256(bytes.data(), bytes.size(), digest.data());
    return hex(digest);
}

// The oracle: OpenSSL's Blowfish-CBC over whole blocks. BF_set_key takes up to 72 key bytes itself; the key is cut
// to its first 72 here all the same, because that is the format's rule (bytes after the 72nd never count), not
// OpenSSL's. Only the IV's first 8 bytes count.
Bytes blowfishCbc(const Bytes& key, const Bytes& iv, const Bytes& input, int direction) {
    BF_KEY schedule;
    BF_set_key(&schedule, static_cast<int>(std::min(key.size(), kKeyBytesUsed)), key.data());
    uint8_t chainingValue[kIvBytesUsed];
    std::memcpy(chainingValue, iv.data(), kIvBytesUsed);
    Bytes out(input.size());
    BF_cbc_encrypt(input.data(), out.data(), static_cast<long>(input.size()), &schedule, chainingValue, direction);
    return out;
}

uint64_t paddedLength(uint64_t length) { return (length + kBlockSize - 1) / kBlockSize * kBlockSize; }

// What a case does to the container that the writer would make.
enum class Change {
    kNone,
    kStoredLength,  // the header says |amount| instead of the plaintext's length
    kCutBody,       // the last |amount| bytes are missing
    kLongBody,      // |amount| bytes follow the body
    kWholeFile,     // the file is the first |amount| bytes of the container
    kFillBytes,     // the fill bytes are not zero (encrypted as they are)
    kWrongKey,      // made under another key than the one the case gives
};

struct Case {
    std::string name;
    uint64_t plaintextLength;
    std::size_t keyLength;
    std::size_t ivLength;
    Change change;
    uint64_t amount;
    std::string comment;
};

std::vector<Case> cases() {
    std::vector<Case> all;
    auto length = [](uint64_t n) {
        char name[32];
        std::snprintf(name, sizeof name, "length-%06llu", static_cast<unsigned long long>(n));
        return std::string(name);
    };
    for (uint64_t n = 1; n <= 17; ++n) {
        all.push_back(
            {length(n), n, kDefaultKeyLength, 8, Change::kNone, 0,
             "plaintext of " + std::to_string(n) + " bytes: " + std::to_string(paddedLength(n) - n) + " fill bytes"});
    }
    for (uint64_t n : {1023u, 1024u, 1025u}) {
        all.push_back({length(n), n, kDefaultKeyLength, 8, Change::kNone, 0,
                       "plaintext of " + std::to_string(n) + " bytes, around the 1024-byte chunk"});
    }
    for (uint64_t n : {262143u, 262144u, 262145u}) {
        all.push_back({length(n), n, kDefaultKeyLength, 8, Change::kNone, 0,
                       "plaintext of " + std::to_string(n) + " bytes, around 256 KiB"});
    }
    for (std::size_t k : {1u, 8u, 56u, 57u, 72u, 73u}) {
        std::string comment = "a key of " + std::to_string(k) + (k == 1 ? " byte" : " bytes");
        if (k == 57 || k == 72) comment += ": every key byte up to the 72nd counts, also past the 56th";
        if (k == 73) comment += ": the 73rd byte never counts";
        all.push_back({"key-" + std::to_string(k) + "-bytes", 40, k, 8, Change::kNone, 0, comment});
    }
    all.push_back({"iv-8-bytes", 40, kDefaultKeyLength, 8, Change::kNone, 0, "an IV of 8 bytes"});
    all.push_back(
        {"iv-9-bytes", 40, kDefaultKeyLength, 9, Change::kNone, 0, "an IV of 9 bytes: only the first 8 count"});
    all.push_back({"stored-length-0", 8, kDefaultKeyLength, 8, Change::kStoredLength, 0,
                   "a stored length of 0 before a body of one block"});
    all.push_back({"stored-length-1", 1, kDefaultKeyLength, 8, Change::kNone, 0,
                   "a stored length of 1: one block, 7 fill bytes"});
    all.push_back({"stored-length-4294967295", 16, kDefaultKeyLength, 8, Change::kStoredLength, 0xFFFFFFFFu,
                   "a stored length of 2^32 - 1 before a body of two blocks"});
    all.push_back({"stored-length-within-block", 13, kDefaultKeyLength, 8, Change::kStoredLength, 10,
                   "a stored length of 10 where the writer put 13: the same padded length, so only 10 bytes"});
    all.push_back({"body-cut-1", 40, kDefaultKeyLength, 8, Change::kCutBody, 1, "the body's last byte missing"});
    all.push_back({"body-cut-8", 40, kDefaultKeyLength, 8, Change::kCutBody, 8, "the body's last block missing"});
    all.push_back({"body-long-1", 40, kDefaultKeyLength, 8, Change::kLongBody, 1, "one byte after the body"});
    all.push_back({"body-long-8", 40, kDefaultKeyLength, 8, Change::kLongBody, 8, "one block after the body"});
    for (uint64_t size = 0; size < kLengthHeaderSize; ++size) {
        all.push_back({"header-" + std::to_string(size) + "-bytes", 40, kDefaultKeyLength, 8, Change::kWholeFile, size,
                       "a file of " + std::to_string(size) + " bytes, under the 4-byte length header"});
    }
    all.push_back({"header-only", 40, kDefaultKeyLength, 8, Change::kWholeFile, 4,
                   "the length header of a 40-byte plaintext and no body"});
    all.push_back({"empty-plaintext", 0, kDefaultKeyLength, 8, Change::kNone, 0,
                   "what the writer makes of an empty plaintext: a header of 0 and no body"});
    all.push_back({"fill-not-zero", 13, kDefaultKeyLength, 8, Change::kFillBytes, 0,
                   "3 fill bytes that are not zero: the reader does not look at them"});
    all.push_back({"fill-not-zero-one-block", 1, kDefaultKeyLength, 8, Change::kFillBytes, 0,
                   "7 fill bytes that are not zero in the only block"});
    all.push_back({"wrong-key", 13, kDefaultKeyLength, 8, Change::kWrongKey, 0,
                   "made under another key: the reader cannot tell and gives other bytes; the fill shows it"});
    return all;
}

struct Made {
    Bytes key, iv, container;
    Bytes readerOutput;  // what a reader that accepts the container gives
    bool accepted = false;
    std::string reason;  // the first of the reader's rules that the container breaks
    std::string fill;    // zero, not-zero or none: the fill bytes as the case's key decrypts them
};

void storeLittleEndian32(uint8_t* at, uint32_t value) {
    for (std::size_t i = 0; i < kLengthHeaderSize; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// A case's length as a buffer size; every case is small enough for a 32-bit size_t (the i686 build).
std::size_t toSize(uint64_t length) {
    if (length > SIZE_MAX) throw std::length_error("a case's length does not fit size_t");
    return static_cast<std::size_t>(length);
}

Made make(const Case& c) {
    Made m;
    m.key = derivedBytes("key " + c.name, c.keyLength);
    m.iv = derivedBytes("iv " + c.name, c.ivLength);
    const Bytes plaintext = derivedBytes("plaintext " + c.name, toSize(c.plaintextLength));
    Bytes padded = plaintext;
    padded.resize(toSize(paddedLength(plaintext.size())), 0);
    if (c.change == Change::kFillBytes) {
        const Bytes fill = derivedBytes("fill " + c.name, padded.size() - plaintext.size());
        for (std::size_t i = 0; i < fill.size(); ++i) padded[plaintext.size() + i] = fill[i] | 0x01;
    }
    const Bytes writerKey = c.change == Change::kWrongKey ? derivedBytes("other key " + c.name, c.keyLength) : m.key;
    const Bytes body = blowfishCbc(writerKey, m.iv, padded, BF_ENCRYPT);

    uint64_t storedLength = plaintext.size();
    if (c.change == Change::kStoredLength) storedLength = c.amount;
    m.container.resize(kLengthHeaderSize);
    storeLittleEndian32(m.container.data(), static_cast<uint32_t>(storedLength));
    m.container.insert(m.container.end(), body.begin(), body.end());
    if (c.change == Change::kCutBody) m.container.resize(m.container.size() - toSize(c.amount));
    if (c.change == Change::kLongBody) {
        const Bytes extra = derivedBytes("extra " + c.name, toSize(c.amount));
        m.container.insert(m.container.end(), extra.begin(), extra.end());
    }
    if (c.change == Change::kWholeFile) m.container.resize(toSize(c.amount));

    // The reader's rules, in its order.
    const uint64_t size = m.container.size();
    const uint64_t bodyLength = size > kLengthHeaderSize ? size - kLengthHeaderSize : 0;
    if (size < kLengthHeaderSize) {
        m.reason = "short-header";
    } else if (size == kLengthHeaderSize) {
        m.reason = "no-body";
    } else if (storedLength == 0) {
        m.reason = "zero-length";
    } else if (bodyLength != paddedLength(storedLength)) {
        m.reason = "body-length";
    } else {
        m.accepted = true;
        const Bytes decrypted =
            blowfishCbc(m.key, m.iv, Bytes(m.container.begin() + kLengthHeaderSize, m.container.end()), BF_DECRYPT);
        m.readerOutput.assign(decrypted.begin(), decrypted.begin() + static_cast<std::ptrdiff_t>(storedLength));
        const bool noFill = storedLength == decrypted.size();
        const bool zeroFill = std::all_of(decrypted.begin() + static_cast<std::ptrdiff_t>(storedLength),
                                          decrypted.end(), [](uint8_t b) { return b == 0; });
        m.fill = noFill ? "none" : zeroFill ? "zero" : "not-zero";
    }
    return m;
}

// The self-checks that make the oracle worth its name: OpenSSL must take key bytes past the 56th (a 72-byte key
// differing in its last byte gives another body) and the fill rule must hold for the wrong-key case.
bool oracleTakesWholeKey() {
    Bytes key = derivedBytes("whole key check", kKeyBytesUsed);
    const Bytes block(kBlockSize, 0);
    const Bytes iv(kIvBytesUsed, 0);
    const Bytes first = blowfishCbc(key, iv, block, BF_ENCRYPT);
    key[kKeyBytesUsed - 1] ^= 1;
    return blowfishCbc(key, iv, block, BF_ENCRYPT) != first;
}

bool writeCase(const std::string& directory, const Case& c, const Made& m) {
    std::string header = "key: " + hex(m.key) + "\n" + "iv: " + hex(m.iv) + "\n";
    if (m.accepted) {
        header += "expect: accepted\npayload: " + sha256Hex(m.readerOutput) + "\nfill: " + m.fill + "\n";
    } else {
        header += "expect: refused\nreason: " + m.reason + "\n";
    }
    header += "comment: " + c.comment + "\n\n";
    const std::string path = directory + "/" + c.name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    bool written = std::fwrite(header.data(), 1, header.size(), file) == header.size();
    if (!m.container.empty()) {
        written = written && std::fwrite(m.container.data(), 1, m.container.size(), file) == m.container.size();
    }
    return std::fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_testkit DIR\n");
        return 2;
    }
    if (!oracleTakesWholeKey()) {
        std::fprintf(stderr, "make_testkit: OpenSSL's Blowfish ignores key bytes past the 56th\n");
        return 1;
    }
    for (const Case& c : cases()) {
        const Made m = make(c);
        if (c.change == Change::kFillBytes || c.change == Change::kWrongKey) {
            if (m.fill != "not-zero") {
                std::fprintf(stderr, "make_testkit: %s: the fill decrypts to zeros\n", c.name.c_str());
                return 1;
            }
        }
        if (!writeCase(argv[1], c, m)) {
            std::fprintf(stderr, "make_testkit: cannot write %s/%s\n", argv[1], c.name.c_str());
            return 1;
        }
    }
    return 0;
}
