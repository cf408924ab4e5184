// CBC decryption. Its blocks are independent, so it runs several blocks through the rounds side by side and lets
// the CPU overlap their table loads; the limit is then the number of instructions per round, not a chain.
//
// Built with -funroll-loops (cipher/CMakeLists.txt): the register allocation that comes with it gains about 1.5%
// here (measured with GCC 12), while the same flag costs the encryption chain in blowfish.cpp about 5%.

#include "blowfish.h"
#include "blowfish_rounds.h"

namespace velmaro {
namespace blowfish {
namespace {

// Blocks decrypted side by side. Measured with 4, 5, 6, 7 and 8: 8 keeps the ALUs busiest despite some spills,
// and divides a 1024-byte file chunk (128 blocks) exactly.
constexpr int kDecryptLanes = 8;

// kDecryptLanes independent blocks through the same rounds, interleaved so their loads overlap.
inline void decryptLanes(const Blowfish_Ctx& ctx, uint32_t (&l)[kDecryptLanes], uint32_t (&r)[kDecryptLanes]) {
    const uint32_t(&p)[18] = ctx.P;
    for (int k = 0; k < kDecryptLanes; ++k) l[k] ^= p[17];
    for (int j = 0; j < kRounds; j += 2) {
        const uint32_t pr = p[16 - j];
        const uint32_t pl = p[15 - j];
        for (int k = 0; k < kDecryptLanes; ++k) r[k] = (r[k] ^ pr) ^ roundFWide(ctx.S, l[k]);
        for (int k = 0; k < kDecryptLanes; ++k) l[k] = (l[k] ^ pl) ^ roundFWide(ctx.S, r[k]);
    }
    for (int k = 0; k < kDecryptLanes; ++k) {
        const uint32_t newLeft = r[k] ^ p[0];
        r[k] = l[k];
        l[k] = newLeft;
    }
}

}  // namespace
}  // namespace blowfish
}  // namespace velmaro

extern "C" {

int32_t Blowfish_CBC_Decrypt(Blowfish_Ctx* ctx, const uint8_t* input, uint8_t* output, int32_t length) {
    using namespace velmaro::blowfish;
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
