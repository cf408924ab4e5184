/*
 * Blowfish with CBC chaining, usable from C and C++.
 *
 * A Blowfish_Ctx holds the key-dependent tables and the CBC chaining value. It owns nothing and holds no pointer;
 * its owner allocates it (4176 bytes, any alignment suitable for uint32_t) and frees it. Nothing here allocates,
 * locks or keeps state outside the context, so contexts may be used on different threads at once; one context is
 * used by one thread at a time.
 *
 * Byte form of a block: 8 bytes read as two big-endian 32-bit words, the first four bytes forming the left word.
 */
#ifndef VELMARO_CIPHER_BLOWFISH_H
#define VELMARO_CIPHER_BLOWFISH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) || defined(__clang__)
#define VELMARO_EXPORT __attribute__((visibility("default")))
#else
#define VELMARO_EXPORT
#endif

typedef struct Blowfish_Ctx {
    uint32_t P[18];          /* subkeys P[0]..P[17] */
    uint32_t S[4][256];      /* S-boxes 0..3 */
    uint32_t chainingLeft;   /* CBC chaining value: the IV, then the last ciphertext block */
    uint32_t chainingRight;
} Blowfish_Ctx;

/*
 * Blowfish_Init keys |ctx| with the first min(keyLength, 72) bytes of |key| (a shorter key repeats from its first
 * byte) and sets the chaining value to the 8 bytes at |iv|. Every word of |ctx| is written, whatever it held.
 * A keyLength of 0 or less reads no key byte and keys as the one-byte key {0x00}. Cannot fail.
 * The caller guarantees keyLength readable bytes at |key| (when positive) and 8 at |iv|.
 */
VELMARO_EXPORT void Blowfish_Init(Blowfish_Ctx *ctx, const uint8_t *key, int32_t keyLength, const uint8_t *iv);

/*
 * Blowfish_Encrypt replaces block[0] (left word) and block[1] (right word) by their encryption under |ctx|.
 * It neither reads nor changes the chaining value.
 */
VELMARO_EXPORT void Blowfish_Encrypt(const Blowfish_Ctx *ctx, uint32_t block[2]);

/* Blowfish_Decrypt is the inverse of Blowfish_Encrypt under the same context. */
VELMARO_EXPORT void Blowfish_Decrypt(const Blowfish_Ctx *ctx, uint32_t block[2]);

/*
 * Blowfish_CBC_Encrypt encrypts |length| bytes from |input| to |output| in CBC mode, continuing the stream from the
 * context's chaining value and leaving the last ciphertext block there.
 *
 * Returns 0 when the request is taken and -1 when |length| is 0 or not a multiple of 8; a refused call writes
 * nothing and leaves |ctx| untouched. A negative multiple of 8 is an empty request: nothing is done and 0 returned.
 * Buffers need no alignment. |output| may equal |input| or begin before it; an output that begins after the
 * input's start and overlaps it is not supported.
 */
VELMARO_EXPORT int32_t Blowfish_CBC_Encrypt(Blowfish_Ctx *ctx, const uint8_t *input, uint8_t *output,
                                            int32_t length);

/*
 * Blowfish_CBC_Decrypt is the CBC decryption counterpart, with the same length rules and buffer rules; afterwards
 * the chaining value is the last input (ciphertext) block.
 */
VELMARO_EXPORT int32_t Blowfish_CBC_Decrypt(Blowfish_Ctx *ctx, const uint8_t *input, uint8_t *output,
                                            int32_t length);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VELMARO_CIPHER_BLOWFISH_H */
