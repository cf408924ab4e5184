/*
 * Tells whether a key and IV fit a container by looking at the zero bytes that pad its last block.
 * checkContainerFill reads the length header and the end of the body, checkBlockFill decrypts the
 * final block, and fillVerdict judges the plaintext. Read and size errors travel in the int
 * result, apart from the verdict.
 */
#include "fill_check.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "../cipher/blowfish.h"
#include "secure_memory.h"

namespace velmaro {

namespace {

constexpr std::size_t kMaxKeyBytesUsed = 72;  // Blowfish_Init reads no more

// Reads exactly |length| bytes at |offset|, continuing after short reads and EINTR. Returns 0 or the errno (EIO
// when the file ends first).
int readAt(int fd, uint8_t* data, std::size_t length, uint64_t offset) {
    std::size_t done = 0;
    while (done < length) {
        // Both the buffer position and the file offset advance by done, so a short read resumes at
        // the next missing byte.
        const ssize_t n = ::pread(fd, data + done, length - done, static_cast<off_t>(offset + done));
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return EIO;
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

}  // namespace

FillVerdict fillVerdict(const uint8_t* lastBlock, uint64_t storedLength) {
    const std::size_t fill = fillLength(storedLength);
    if (fill == 0) return FillVerdict::kNoFill;
    // The fill sits at the block's end: a stored length of 13 pads to 16, so fill is 3 and bytes
    // 5, 6 and 7 are tested.
    for (std::size_t i = kBlockSize - fill; i < kBlockSize; ++i) {
        if (lastBlock[i] != 0) return FillVerdict::kNotZero;
    }
    return FillVerdict::kZero;
}

FillVerdict checkBlockFill(const uint8_t* chainingValue, const uint8_t* cipherBlock, uint64_t storedLength,
                           const uint8_t* key, std::size_t keyLength) {
    if (fillLength(storedLength) == 0) return FillVerdict::kNoFill;
    Blowfish_Ctx ctx;
    uint8_t plaintext[kBlockSize];
    // Clamping comes before the cast, so a huge keyLength cannot turn negative as an int32_t.
    Blowfish_Init(&ctx, key, static_cast<int32_t>(std::min(keyLength, kMaxKeyBytesUsed)), chainingValue);
    Blowfish_CBC_Decrypt(&ctx, cipherBlock, plaintext, static_cast<int32_t>(kBlockSize));
    const FillVerdict verdict = fillVerdict(plaintext, storedLength);
    secureWipe(&ctx, sizeof ctx);
    secureWipe(plaintext, sizeof plaintext);
    return verdict;
}

int checkContainerFill(int fd, uint64_t offset, uint64_t containerSize, const uint8_t* key, std::size_t keyLength,
                       const uint8_t* iv, FillVerdict& verdict) {
    uint8_t header[kLengthHeaderSize];
    if (const int error = readAt(fd, header, sizeof header, offset)) return error;
    const uint64_t storedLength = static_cast<uint64_t>(header[0]) | static_cast<uint64_t>(header[1]) << 8 |
                                  static_cast<uint64_t>(header[2]) << 16 | static_cast<uint64_t>(header[3]) << 24;
    const uint64_t body = paddedLength(storedLength);
    // This must precede the tail read: it guarantees at least one block after the header, so
    // containerSize - wanted cannot wrap below zero.
    if (storedLength == 0 || containerSize != kLengthHeaderSize + body) return EINVAL;
    if (fillLength(storedLength) == 0) {
        verdict = FillVerdict::kNoFill;
        return 0;
    }
    uint8_t blocks[2 * kBlockSize];
    const bool oneBlock = body == kBlockSize;
    const std::size_t wanted = oneBlock ? kBlockSize : 2 * kBlockSize;
    if (const int error = readAt(fd, blocks, wanted, offset + containerSize - wanted)) return error;
    // In CBC the first block chains from the IV, later ones from the preceding ciphertext, which
    // is then the first half of blocks.
    const uint8_t* chainingValue = oneBlock ? iv : blocks;
    const uint8_t* last = oneBlock ? blocks : blocks + kBlockSize;
    verdict = checkBlockFill(chainingValue, last, storedLength, key, keyLength);
    return 0;
}

}  // namespace velmaro
