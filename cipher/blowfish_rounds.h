// The pieces both cipher sources share: byte order, the round function, the block cipher and the length rules.
// Internal to the cipher; not installed.
#ifndef VELMARO_CIPHER_BLOWFISH_ROUNDS_H
#define VELMARO_CIPHER_BLOWFISH_ROUNDS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "blowfish.h"

namespace velmaro {
namespace blowfish {

constexpr int kRounds = 16;
constexpr int32_t kBlockSize = 8;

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

// F(x) = ((S0[x0] + S1[x1]) ^ S2[x2]) + S3[x3], x0 the most significant byte. Two forms of the same function, one
// for a serial chain and one for many independent blocks.
//
// roundFChained is tuned for latency. The loads of S0 and S1 start the round's chain, so both should arrive as
// early as possible. S0's index (x >> 24) takes one instruction and a scaled-index load; S1's byte needs two
// instructions (shift, mask) either way, so it is taken as a byte offset ((x >> 14) & 0x3FC) from S1's own base,
// whose unscaled load is a cycle shorter on this core (measured). Both then arrive together, and the round's chain
// is one shift, one load, add, xor, add, xor. The indices are pointer-sized so that no zero-extension is needed.
inline uint32_t roundFChained(const uint32_t (&s)[4][256], uint32_t x) {
    const std::size_t w = x;
    const unsigned char* box1Bytes = reinterpret_cast<const unsigned char*>(&s[1][0]);
    uint32_t s1;
    std::memcpy(&s1, box1Bytes + ((w >> 14) & 0x3FC), sizeof s1);
    return ((s[0][w >> 24] + s1) ^ s[2][(w >> 8) & 0xFF]) + s[3][w & 0xFF];
}

// roundFWide is tuned for throughput, when several blocks are in flight and no single chain limits: plain
// byte indices, which take the fewest instructions per round (measured faster than the byte-offset form there).
inline uint32_t roundFWide(const uint32_t (&s)[4][256], uint32_t x) {
    const std::size_t w = x;
    return ((s[0][w >> 24] + s[1][(w >> 16) & 0xFF]) ^ s[2][(w >> 8) & 0xFF]) + s[3][w & 0xFF];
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
        r = (r ^ subkey<kDecrypt>(ctx.P, j + 1)) ^ roundFChained(ctx.S, l);
        l = (l ^ subkey<kDecrypt>(ctx.P, j + 2)) ^ roundFChained(ctx.S, r);
    }
    left = r ^ subkey<kDecrypt>(ctx.P, 17);
    right = l;
}

// The length rules shared by both CBC directions: -1 refuses, 0 means nothing to do, otherwise the block count.
// Refused: 0 and any length whose low three bits are not all zero. A negative multiple of 8 is an empty request.
constexpr int32_t kRefused = -1;

inline int32_t blockCountOrRefusal(int32_t length) {
    if (length == 0 || (length & (kBlockSize - 1)) != 0) return kRefused;
    if (length < 0) return 0;
    return length / kBlockSize;
}

}  // namespace blowfish
}  // namespace velmaro

#endif  // VELMARO_CIPHER_BLOWFISH_ROUNDS_H
