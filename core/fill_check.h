// The one check a container allows on its key and IV: the fill. A plaintext of L bytes, L not a multiple of 8,
// ends in 8 - L mod 8 zero bytes inside the body's last block. Decrypted with a wrong key or IV (for a body of one
// block the IV counts too) those bytes come out as noise: each is zero by chance in 1 case in 256. When L is a
// multiple of 8 there is no fill, and nothing can be told.
//
// Only the last block is decrypted, with the block before it (or the IV) as its chaining value, so the check costs
// one key schedule and one block whatever the container's size. No JNI here: the tool and the library share it.
#ifndef VELMARO_CORE_FILL_CHECK_H
#define VELMARO_CORE_FILL_CHECK_H

#include <cstddef>
#include <cstdint>

#include "file_container.h"

namespace velmaro {

enum class FillVerdict {
    kNoFill,   // the stored length is a multiple of 8: no fill byte, no check
    kZero,     // every fill byte decrypts to zero: the key and IV are right but for a chance of 1 in 256^N
    kNotZero,  // some fill byte is not zero: a wrong key or IV (or a writer that did not zero its fill)
};

// fillLength returns the number of fill bytes of a container whose stored length is |storedLength|: 0 to 7.
constexpr std::size_t fillLength(uint64_t storedLength) {
    return static_cast<std::size_t>(paddedLength(storedLength) - storedLength);
}

// fillVerdict judges the plaintext |lastBlock| (kBlockSize bytes: the body's last block, decrypted) of a
// container whose stored length is |storedLength|.
FillVerdict fillVerdict(const uint8_t* lastBlock, uint64_t storedLength);

// checkBlockFill decrypts the body's last block |cipherBlock| with |chainingValue| (the ciphertext block before
// it, or the IV for a body of one block) under |key| (|keyLength| bytes, at least 1; the first 72 count) and
// judges its fill. The context and the plaintext block are wiped before it returns. |storedLength| is not 0.
FillVerdict checkBlockFill(const uint8_t* chainingValue, const uint8_t* cipherBlock, uint64_t storedLength,
                           const uint8_t* key, std::size_t keyLength);

// checkContainerFill reads, with pread (the descriptor's offset is left alone), the stored length and the last
// two blocks of the container that starts at |offset| in |fd| and is |containerSize| bytes, and judges its fill
// under |key| and |iv| (kContainerIvSize bytes). Returns 0, or the errno of the read that failed (EIO for a file
// that ends early, EINVAL for a container the reader refuses: its size is not the header's padded length plus 4);
// |verdict| is set on success only.
int checkContainerFill(int fd, uint64_t offset, uint64_t containerSize, const uint8_t* key, std::size_t keyLength,
                       const uint8_t* iv, FillVerdict& verdict);

}  // namespace velmaro

#endif  // VELMARO_CORE_FILL_CHECK_H
