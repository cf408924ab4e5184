// Blowfish (64-bit blocks, 16 rounds, key-dependent S-boxes) with CBC chaining held in the context.
//
// The encryption chain is serial: each round's F needs the previous round's result. The rounds are therefore
// written so that only F and one xor sit on that chain; the subkey xor is folded into the other half, which the
// CPU computes while F is still running. CBC decryption, whose blocks are independent, is in
// blowfish_cbc_decrypt.cpp.

#include "blowfish.h"

#include <cstddef>
#include <cstring>

#include "blowfish_rounds.h"

namespace {

#include "blowfish_tables.inc"

using namespace velmaro::blowfish;

constexpr int kMaxKeyBytes = 72;  // 18 subkeys of 4 bytes each

static_assert(sizeof(Blowfish_Ctx) == 4176, "Blowfish_Ctx must be 1044 words with no padding");
static_assert(offsetof(Blowfish_Ctx, S) == 18 * sizeof(uint32_t), "S-boxes follow the P-array");
static_assert(offsetof(Blowfish_Ctx, chainingLeft) == 1042 * sizeof(uint32_t), "chaining value follows S-boxes");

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

void Blowfish_Encrypt(const Blowfish_Ctx* ctx, uint32_t block[2]) { cipherBlock<false>(*ctx, block[0], block[1]); }

void Blowfish_Decrypt(const Blowfish_Ctx* ctx, uint32_t block[2]) { cipherBlock<true>(*ctx, block[0], block[1]); }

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

}  // extern "C"
