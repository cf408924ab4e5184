// Blowfish (64-bit blocks, 16 rounds, key-dependent S-boxes) with CBC chaining held in the context.
//
// The encryption chain is serial: each round's F needs the previous round's result. The rounds are therefore
// written so that only F and one xor sit on that chain; the subkey xor is folded into the other half, which the
// CPU computes while F is still running. CBC decryption has independent blocks, so it runs several blocks through
// the rounds side by side and lets the CPU overlap their table loads.

#include "blowfish.h"

#include <cstddef>
#include <cstring>

namespace {

#include "blowfish_tables.inc"

constexpr int kRounds = 16;
constexpr int32_t kBlockSize = 8;
constexpr int kMaxKeyBytes = 72;  // 18 subkeys of 4 bytes each
// Blocks decrypted side by side. Measured with 2, 4, 6 and 8: 8 keeps the ALUs busiest despite some spills, and
// divides a 1024-byte file chunk (128 blocks) exactly.
constexpr int kDecryptLanes = 8;

static_assert(sizeof(Blowfish_Ctx) == 4176, "Blowfish_Ctx must be 1044 words with no padding");
static_assert(offsetof(Blowfish_Ctx, S) == 18 * sizeof(uint32_t), "S-boxes follow the P-array");
static_assert(offsetof(Blowfish_Ctx, chainingLeft) == 1042 * sizeof(uint32_t), "chaining value follows S-boxes");

// Byte by byte, so neither alignment nor the machine's byte order matters.
inline uint32_t load32_be(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void store32_be(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// F(x) = ((S0[x0] + S1[x1]) ^ S2[x2]) + S3[x3], x0 the most significant byte.
//
// The loads of S0 and S1 start the round's chain, so both should arrive as early as possible. S0's index (x >> 24)
// takes one instruction and a scaled-index load; S1's byte needs two instructions (shift, mask) either way, so it
// is taken as a byte offset ((x >> 14) & 0x3FC) from S1's own base, whose unscaled load is a cycle shorter on
// this core (measured). Both then arrive together, and the round's chain is one shift, one load, add, xor, add, xor.
inline uint32_t roundF(const uint32_t (&s)[4][256], uint32_t x) {
    const unsigned char* box1Bytes = reinterpret_cast<const unsigned char*>(&s[1][0]);
    uint32_t s1;
    std::memcpy(&s1, box1Bytes + ((x >> 14) & 0x3FC), sizeof s1);
    return ((s[0][x >> 24] + s1) ^ s[2][(x >> 8) & 0xFF]) + s[3][x & 0xFF];
}

// The published rounds, rearranged: after L ^= P[0], round j computes the other half ^ P[j+1] ^ F(this half).
// P[j+1] does not depend on F, so (other ^ P[j+1]) is ready before F(this half) is. After 16 rounds the halves
// swap and the last subkey is applied. With p = P this is encryption; with p = reversed P, decryption.
template <bool kDecrypt>
inline uint32_t subkey(const uint32_t (&p)[18], int i) {
    return kDecrypt ? p[17 - i] : p[i];
}

template <bool kDecrypt>
inline void cipherBlock(const Blowfish_Ctx& ctx, uint32_t& left, uint32_t& right) {
    uint32_t l = left ^ subkey<kDecrypt>(ctx.P, 0);
    uint32_t r = right;
    for (int j = 0; j < kRounds; j += 2) {
        r = (r ^ subkey<kDecrypt>(ctx.P, j + 1)) ^ roundF(ctx.S, l);
        l = (l ^ subkey<kDecrypt>(ctx.P, j + 2)) ^ roundF(ctx.S, r);
    }
    left = r ^ subkey<kDecrypt>(ctx.P, 17);
    right = l;
}

// kDecryptLanes independent blocks through the same rounds, interleaved so their loads overlap.
inline void decryptLanes(const Blowfish_Ctx& ctx, uint32_t (&l)[kDecryptLanes], uint32_t (&r)[kDecryptLanes]) {
    const uint32_t(&p)[18] = ctx.P;
    for (int k = 0; k < kDecryptLanes; ++k) l[k] ^= p[17];
    for (int j = 0; j < kRounds; j += 2) {
        const uint32_t pr = p[16 - j];
        const uint32_t pl = p[15 - j];
        for (int k = 0; k < kDecryptLanes; ++k) r[k] = (r[k] ^ pr) ^ roundF(ctx.S, l[k]);
        for (int k = 0; k < kDecryptLanes; ++k) l[k] = (l[k] ^ pl) ^ roundF(ctx.S, r[k]);
    }
    for (int k = 0; k < kDecryptLanes; ++k) {
        const uint32_t newLeft = r[k] ^ p[0];
        r[k] = l[k];
        l[k] = newLeft;
    }
}

// The length rules shared by both CBC directions: -1 refuses, 0 means nothing to do, otherwise the block count.
// Refused: 0 and any length whose low three bits are not all zero. A negative multiple of 8 is an empty request.
constexpr int32_t kRefused = -1;

inline int32_t blockCountOrRefusal(int32_t length) {
    if (length == 0 || (length & (kBlockSize - 1)) != 0) return kRefused;
    if (length < 0) return 0;
    return length / kBlockSize;
}

}  // namespace

extern "C" {

void Blowfish_Init(Blowfish_Ctx* ctx, const uint8_t* key, int32_t keyLength, const uint8_t* iv) {
    // An empty key would make the schedule read outside the key; it keys as the one-byte key {0x00} instead.
    static const uint8_t kEmptyKeySubstitute[1] = {0x00};
    if (keyLength <= 0) {
        key = kEmptyKeySubstitute;
        keyLength = 1;
    }

    ctx->chainingLeft = load32_be(iv);
    ctx->chainingRight = load32_be(iv + 4);
    std::memcpy(ctx->S, kInitialS, sizeof ctx->S);

    int keyIndex = 0;  // one index over all 72 positions, wrapping at the key's length
    for (int i = 0; i < 18; ++i) {
        uint32_t word = 0;
        for (int b = 0; b < 4; ++b) {
            word = (word << 8) | key[keyIndex];
            if (++keyIndex == keyLength) keyIndex = 0;
        }
        ctx->P[i] = kInitialP[i] ^ word;
    }
    static_assert(18 * 4 == kMaxKeyBytes, "the schedule takes exactly 72 key bytes");

    uint32_t left = 0;
    uint32_t right = 0;
    for (int i = 0; i < 18; i += 2) {
        cipherBlock<false>(*ctx, left, right);
        ctx->P[i] = left;
        ctx->P[i + 1] = right;
    }
    for (auto& box : ctx->S) {
        for (int i = 0; i < 256; i += 2) {
            cipherBlock<false>(*ctx, left, right);
            box[i] = left;
            box[i + 1] = right;
        }
    }
}

void Blowfish_Encrypt(const Blowfish_Ctx* ctx, uint32_t block[2]) {
    cipherBlock<false>(*ctx, block[0], block[1]);
}

void Blowfish_Decrypt(const Blowfish_Ctx* ctx, uint32_t block[2]) {
    cipherBlock<true>(*ctx, block[0], block[1]);
}

int32_t Blowfish_CBC_Encrypt(Blowfish_Ctx* ctx, const uint8_t* input, uint8_t* output, int32_t length) {
    const int32_t blocks = blockCountOrRefusal(length);
    if (blocks == kRefused) return -1;

    uint32_t chainLeft = ctx->chainingLeft;
    uint32_t chainRight = ctx->chainingRight;
    for (int32_t i = 0; i < blocks; ++i, input += kBlockSize, output += kBlockSize) {
        chainLeft ^= load32_be(input);
        chainRight ^= load32_be(input + 4);
        cipherBlock<false>(*ctx, chainLeft, chainRight);
        store32_be(output, chainLeft);
        store32_be(output + 4, chainRight);
    }
    ctx->chainingLeft = chainLeft;
    ctx->chainingRight = chainRight;
    return 0;
}

int32_t Blowfish_CBC_Decrypt(Blowfish_Ctx* ctx, const uint8_t* input, uint8_t* output, int32_t length) {
    int32_t blocks = blockCountOrRefusal(length);
    if (blocks == kRefused) return -1;

    uint32_t chainLeft = ctx->chainingLeft;
    uint32_t chainRight = ctx->chainingRight;

    // Each group is read whole before any of it is written, so an output at or before the input is safe.
    for (; blocks >= kDecryptLanes; blocks -= kDecryptLanes) {
        uint32_t cipherLeft[kDecryptLanes], cipherRight[kDecryptLanes];
        uint32_t l[kDecryptLanes], r[kDecryptLanes];
        for (int k = 0; k < kDecryptLanes; ++k) {
            cipherLeft[k] = l[k] = load32_be(input + kBlockSize * k);
            cipherRight[k] = r[k] = load32_be(input + kBlockSize * k + 4);
        }
        decryptLanes(*ctx, l, r);
        for (int k = 0; k < kDecryptLanes; ++k) {
            store32_be(output + kBlockSize * k, l[k] ^ chainLeft);
            store32_be(output + kBlockSize * k + 4, r[k] ^ chainRight);
            chainLeft = cipherLeft[k];
            chainRight = cipherRight[k];
        }
        input += kBlockSize * kDecryptLanes;
        output += kBlockSize * kDecryptLanes;
    }
    for (; blocks > 0; --blocks, input += kBlockSize, output += kBlockSize) {
        const uint32_t cipherLeft = load32_be(input);
        const uint32_t cipherRight = load32_be(input + 4);
        uint32_t l = cipherLeft;
        uint32_t r = cipherRight;
        cipherBlock<true>(*ctx, l, r);
        store32_be(output, l ^ chainLeft);
        store32_be(output + 4, r ^ chainRight);
        chainLeft = cipherLeft;
        chainRight = cipherRight;
    }
    ctx->chainingLeft = chainLeft;
    ctx->chainingRight = chainRight;
    return 0;
}

}  // extern "C"
