// The cipher against the published vectors, against OpenSSL's Blowfish as an oracle, and against its own rules
// for lengths, buffers, chaining and keying.

#include <gtest/gtest.h>
#ifndef VELMARO_NO_OPENSSL_ORACLE
#include <openssl/blowfish.h>
#endif

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>

#include "blowfish.h"
#include "test_support.h"

namespace {

using velmaro::testing::Bytes;
using velmaro::testing::fromHex;
#ifndef VELMARO_NO_OPENSSL_ORACLE
using velmaro::testing::opensslCbc;
#endif
using velmaro::testing::randomBytes;
using velmaro::testing::toHex;

struct KnownAnswer {
    const char* key;
    const char* plaintext;
    const char* ciphertext;
};

#include "blowfish_known_answers.inc"

const uint8_t kZeroIv[8] = {};

Blowfish_Ctx keyed(const Bytes& key, const Bytes& iv = Bytes(kZeroIv, kZeroIv + 8)) {
    Blowfish_Ctx ctx;
    Blowfish_Init(&ctx, key.data(), static_cast<int32_t>(key.size()), iv.data());
    return ctx;
}

bool sameContext(const Blowfish_Ctx& a, const Blowfish_Ctx& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

uint32_t wordFromBytes(const Bytes& bytes, std::size_t offset) {
    return (uint32_t{bytes[offset]} << 24) | (uint32_t{bytes[offset + 1]} << 16) | (uint32_t{bytes[offset + 2]} << 8) |
           bytes[offset + 3];
}

// One block through the block operations, as bytes.
std::string encryptBlockHex(const Bytes& key, const Bytes& plaintext) {
    const Blowfish_Ctx ctx = keyed(key);
    uint32_t block[2] = {wordFromBytes(plaintext, 0), wordFromBytes(plaintext, 4)};
    Blowfish_Encrypt(&ctx, block);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%08X%08X", block[0], block[1]);
    return hex;
}

TEST(BlowfishKnownAnswers, SingleBlockTable) {
    for (const KnownAnswer& v : kEcbVectors) {
        EXPECT_EQ(encryptBlockHex(fromHex(v.key), fromHex(v.plaintext)), v.ciphertext) << "key " << v.key;
    }
}

TEST(BlowfishKnownAnswers, VariableKeyLengths) {
    const Bytes fullKey = fromHex(kVariableKey);
    for (std::size_t n = 1; n <= fullKey.size(); ++n) {
        const Bytes key(fullKey.begin(), fullKey.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(encryptBlockHex(key, fromHex(kVariableKeyPlaintext)), kVariableKeyCiphertexts[n - 1])
            << "key length " << n;
    }
}

TEST(BlowfishKnownAnswers, ClassicCbcVector) {
    const Bytes key = fromHex(kCbcKey);
    const Bytes iv = fromHex(kCbcIv);
    const Bytes plaintext = fromHex(kCbcPlaintext);
    Blowfish_Ctx ctx = keyed(key, iv);
    Bytes out(plaintext.size());
    ASSERT_EQ(Blowfish_CBC_Encrypt(&ctx, plaintext.data(), out.data(), 32), 0);
    EXPECT_EQ(toHex(out), kCbcCiphertext);

    ctx = keyed(key, iv);
    Bytes back(out.size());
    ASSERT_EQ(Blowfish_CBC_Decrypt(&ctx, out.data(), back.data(), 32), 0);
    EXPECT_EQ(toHex(back), kCbcPlaintext);
}

TEST(BlowfishBlock, DecryptUndoesEncryptAndNeitherTouchesTheChain) {
    std::mt19937 rng(7);
    const Bytes iv = randomBytes(rng, 8);
    const Blowfish_Ctx ctx = keyed(randomBytes(rng, 16), iv);
    for (int i = 0; i < 200; ++i) {
        const Bytes plain = randomBytes(rng, 8);
        uint32_t block[2] = {wordFromBytes(plain, 0), wordFromBytes(plain, 4)};
        Blowfish_Encrypt(&ctx, block);
        Blowfish_Decrypt(&ctx, block);
        ASSERT_EQ(block[0], wordFromBytes(plain, 0));
        ASSERT_EQ(block[1], wordFromBytes(plain, 4));
    }
    EXPECT_EQ(ctx.chainingLeft, wordFromBytes(iv, 0));
    EXPECT_EQ(ctx.chainingRight, wordFromBytes(iv, 4));
}

TEST(BlowfishKeySchedule, KeyEquivalences) {
    std::mt19937 rng(11);
    const Bytes iv = randomBytes(rng, 8);
    const Bytes key72 = randomBytes(rng, 72);
    Bytes key100 = key72;
    for (uint8_t b : randomBytes(rng, 28)) key100.push_back(b);

    struct Case {
        const char* name;
        Bytes a;
        Bytes b;
    };
    const Case cases[] = {
        {"one byte repeated", {0xA5}, Bytes(72, 0xA5)},
        {"one byte repeated to an odd length", {0x3C}, Bytes(13, 0x3C)},
        {"two-byte key repeated", {0x80, 0xFF}, {0x80, 0xFF, 0x80, 0xFF, 0x80, 0xFF}},
        {"bytes past the 72nd are never read", key72, key100},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(sameContext(keyed(c.a, iv), keyed(c.b, iv))) << c.name;
    }
}

TEST(BlowfishKeySchedule, EmptyKeyKeysAsOneZeroByte) {
    const uint8_t iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t zero[1] = {0};
    Blowfish_Ctx expected;
    Blowfish_Init(&expected, zero, 1, iv);
    for (int32_t length : {0, -1, INT32_MIN}) {
        Blowfish_Ctx ctx;
        // A null key pointer proves that no key byte is read.
        Blowfish_Init(&ctx, nullptr, length, iv);
        EXPECT_TRUE(sameContext(ctx, expected)) << "key length " << length;
    }
}

#ifndef VELMARO_NO_OPENSSL_ORACLE
TEST(BlowfishKeySchedule, HighKeyBytesAreNotSignExtended) {
    // A key of 0x80..0xFF agrees with OpenSSL, which reads key bytes as unsigned.
    for (int value = 0x80; value <= 0xFF; value += 0x1F) {
        const Bytes key(5, static_cast<uint8_t>(value));
        BF_KEY reference;
        BF_set_key(&reference, static_cast<int>(key.size()), key.data());
        const Blowfish_Ctx ctx = keyed(key);
        EXPECT_EQ(std::memcmp(ctx.P, reference.P, sizeof ctx.P), 0) << "byte " << value;
        EXPECT_EQ(std::memcmp(ctx.S, reference.S, sizeof ctx.S), 0) << "byte " << value;
    }
}
#endif

TEST(BlowfishKeySchedule, InitLoadsTheIvBigEndianAndRekeysAUsedContextCompletely) {
    const Bytes key = {1, 2, 3, 4, 5};
    const Bytes iv = fromHex("0102030405060708");
    Blowfish_Ctx used = keyed({9, 9, 9}, fromHex("FFFFFFFFFFFFFFFF"));
    Bytes data(64, 0x42);
    Blowfish_CBC_Encrypt(&used, data.data(), data.data(), 64);

    Blowfish_Ctx fresh;
    std::memset(&fresh, 0xCD, sizeof fresh);
    Blowfish_Init(&fresh, key.data(), 5, iv.data());
    Blowfish_Init(&used, key.data(), 5, iv.data());
    EXPECT_TRUE(sameContext(used, fresh));
    EXPECT_EQ(fresh.chainingLeft, 0x01020304u);
    EXPECT_EQ(fresh.chainingRight, 0x05060708u);
}

TEST(BlowfishCbc, RefusedLengthsWriteNothingAndLeaveTheStreamWhereItWas) {
    std::mt19937 rng(3);
    const Bytes key = randomBytes(rng, 16);
    const Bytes iv = randomBytes(rng, 8);
    const Bytes input = randomBytes(rng, 32);

    Blowfish_Ctx reference = keyed(key, iv);
    Bytes expected(16);
    Blowfish_CBC_Encrypt(&reference, input.data(), expected.data(), 16);

    for (auto operation : {Blowfish_CBC_Encrypt, Blowfish_CBC_Decrypt}) {
        for (int32_t length : {0, 1, 7, 9, 12, -12, -1, INT32_MAX}) {
            Blowfish_Ctx ctx = keyed(key, iv);
            const Blowfish_Ctx before = ctx;
            Bytes output(32, 0xEE);
            EXPECT_EQ(operation(&ctx, input.data(), output.data(), length), -1) << "length " << length;
            EXPECT_EQ(output, Bytes(32, 0xEE)) << "length " << length;
            EXPECT_TRUE(sameContext(ctx, before)) << "length " << length;
            if (operation == Blowfish_CBC_Encrypt) {
                Bytes next(16);
                Blowfish_CBC_Encrypt(&ctx, input.data(), next.data(), 16);
                EXPECT_EQ(next, expected) << "after refused length " << length;
            }
        }
    }
}

TEST(BlowfishCbc, NegativeMultiplesOfEightAreEmptyRequests) {
    for (auto operation : {Blowfish_CBC_Encrypt, Blowfish_CBC_Decrypt}) {
        for (int32_t length : {-8, -16, -1024, INT32_MIN}) {
            Blowfish_Ctx ctx = keyed({1, 2, 3}, fromHex("1122334455667788"));
            const Blowfish_Ctx before = ctx;
            uint8_t input[8] = {};
            uint8_t output[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
            EXPECT_EQ(operation(&ctx, input, output, length), 0) << "length " << length;
            EXPECT_EQ(toHex(output, 8), "EEEEEEEEEEEEEEEE") << "length " << length;
            EXPECT_TRUE(sameContext(ctx, before)) << "length " << length;
        }
    }
}

#ifndef VELMARO_NO_OPENSSL_ORACLE
// Random keys, data and splits against OpenSSL's CBC over the whole, in every buffer arrangement, on fresh and
// on reused contexts.
enum class Placement { kSeparate, kInPlace, kOutputBeforeInput };

struct SplitRun {
    Bytes output;
    uint32_t chainLeft;
    uint32_t chainRight;
};

SplitRun runSplit(Blowfish_Ctx& ctx, bool encrypt, const Bytes& input, const std::vector<int32_t>& splits,
                  Placement placement) {
    // Room for an output that starts one block before the input.
    Bytes buffer(input.size() + 8);
    uint8_t* in = buffer.data() + 8;
    std::copy(input.begin(), input.end(), in);
    Bytes separate(input.size());
    uint8_t* out = placement == Placement::kSeparate  ? separate.data()
                   : placement == Placement::kInPlace ? in
                                                      : buffer.data();
    std::size_t offset = 0;
    for (int32_t part : splits) {
        const int32_t result = encrypt ? Blowfish_CBC_Encrypt(&ctx, in + offset, out + offset, part)
                                       : Blowfish_CBC_Decrypt(&ctx, in + offset, out + offset, part);
        EXPECT_EQ(result, 0);
        offset += static_cast<std::size_t>(part);
    }
    return {Bytes(out, out + input.size()), ctx.chainingLeft, ctx.chainingRight};
}

std::vector<int32_t> randomSplits(std::mt19937& rng, std::size_t blocks) {
    std::vector<int32_t> splits;
    std::uniform_int_distribution<std::size_t> part(1, 20);
    while (blocks > 0) {
        const std::size_t n = std::min(blocks, part(rng));
        splits.push_back(static_cast<int32_t>(n * 8));
        blocks -= n;
    }
    return splits;
}

TEST(BlowfishCbc, MatchesOpenSslForRandomKeysLengthsSplitsAndPlacements) {
    std::mt19937 rng(20240601);
    std::uniform_int_distribution<std::size_t> keyLength(1, 100);
    std::uniform_int_distribution<std::size_t> blockCount(1, 300);
    for (int trial = 0; trial < 120; ++trial) {
        const Bytes key = randomBytes(rng, keyLength(rng));
        const Bytes iv = randomBytes(rng, 8);
        const Bytes plaintext = randomBytes(rng, 8 * blockCount(rng));
        const Bytes ciphertext = opensslCbc(key, iv, plaintext, true);
        ASSERT_EQ(opensslCbc(key, iv, ciphertext, false), plaintext);

        const std::vector<int32_t> splits = randomSplits(rng, plaintext.size() / 8);
        for (Placement placement : {Placement::kSeparate, Placement::kInPlace, Placement::kOutputBeforeInput}) {
            for (bool reused : {false, true}) {
                SCOPED_TRACE("trial " + std::to_string(trial) + " key length " + std::to_string(key.size()) +
                             " bytes " + std::to_string(plaintext.size()) + " placement " +
                             std::to_string(static_cast<int>(placement)) + (reused ? " reused" : " fresh"));
                Blowfish_Ctx ctx = keyed(randomBytes(rng, 9), randomBytes(rng, 8));
                if (reused) {
                    Bytes scratch = randomBytes(rng, 40);
                    Blowfish_CBC_Encrypt(&ctx, scratch.data(), scratch.data(), 40);
                }
                Blowfish_Init(&ctx, key.data(), static_cast<int32_t>(key.size()), iv.data());
                const SplitRun enc = runSplit(ctx, true, plaintext, splits, placement);
                ASSERT_EQ(toHex(enc.output), toHex(ciphertext));
                const std::size_t last = ciphertext.size() - 8;
                EXPECT_EQ(enc.chainLeft, wordFromBytes(ciphertext, last));
                EXPECT_EQ(enc.chainRight, wordFromBytes(ciphertext, last + 4));

                Blowfish_Init(&ctx, key.data(), static_cast<int32_t>(key.size()), iv.data());
                const SplitRun dec = runSplit(ctx, false, ciphertext, splits, placement);
                ASSERT_EQ(toHex(dec.output), toHex(plaintext));
                EXPECT_EQ(dec.chainLeft, wordFromBytes(ciphertext, last));
                EXPECT_EQ(dec.chainRight, wordFromBytes(ciphertext, last + 4));
            }
        }
    }
}

TEST(BlowfishCbc, DecryptionAfterEncryptionChainsFromTheLastCiphertextBlock) {
    std::mt19937 rng(5);
    const Bytes key = randomBytes(rng, 20);
    const Bytes iv = randomBytes(rng, 8);
    const Bytes first = randomBytes(rng, 24);
    const Bytes second = randomBytes(rng, 16);

    Blowfish_Ctx ctx = keyed(key, iv);
    Bytes firstCipher(24);
    Blowfish_CBC_Encrypt(&ctx, first.data(), firstCipher.data(), 24);
    Bytes decrypted(16);
    Blowfish_CBC_Decrypt(&ctx, second.data(), decrypted.data(), 16);

    const Bytes lastBlockAsIv(firstCipher.end() - 8, firstCipher.end());
    EXPECT_EQ(decrypted, opensslCbc(key, lastBlockAsIv, second, false));
}

TEST(BlowfishCbc, OneBlockAndOneChunk) {
    // Length 8 is one block; 1024 is 128 blocks, each chained to the previous one.
    std::mt19937 rng(9);
    const Bytes key = randomBytes(rng, 8);
    const Bytes iv = randomBytes(rng, 8);
    for (std::size_t length : {std::size_t{8}, std::size_t{1024}}) {
        const Bytes input = randomBytes(rng, length);
        Blowfish_Ctx ctx = keyed(key, iv);
        Bytes output(length + 8, 0xEE);
        ASSERT_EQ(Blowfish_CBC_Encrypt(&ctx, input.data(), output.data(), static_cast<int32_t>(length)), 0);
        EXPECT_EQ(toHex(output.data(), length), toHex(opensslCbc(key, iv, input, true)));
        EXPECT_EQ(toHex(output.data() + length, 8), "EEEEEEEEEEEEEEEE") << "wrote past the request";
    }
}

#else
TEST(BlowfishCbc, OpenSslDifferentialTests) {
    GTEST_SKIP() << "no OpenSSL for this target (riscv64 under Debian 12): the differential tests are left out, the "
                    "known-answer tests prove the bytes";
}
#endif

}  // namespace
