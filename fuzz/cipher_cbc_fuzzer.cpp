// The cipher against OpenSSL's Blowfish as a differential oracle.
//
// From each input: a key of 1 to 100 bytes (OpenSSL is given its first 72, the most the schedule reads), an IV,
// a direction, a length probe that may be refused, split points, a buffer placement (separate, in place, output
// before the input, unaligned) and the data. The key schedule, every output byte and the final chaining value
// must equal OpenSSL's; refused and empty requests must write nothing and leave the context as it was.

#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/blowfish.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "blowfish.h"
#include "fuzz_check.h"

namespace {

constexpr std::size_t kBlockSize = 8;
constexpr std::size_t kMaxKeyLength = 100;
constexpr int kKeyBytesRead = 72;
constexpr std::size_t kMaxDataBlocks = 512;
constexpr std::size_t kMaxSplits = 8;
constexpr uint8_t kUntouched = 0xEE;

using Bytes = std::vector<uint8_t>;
using CbcOperation = int32_t (*)(Blowfish_Ctx*, const uint8_t*, uint8_t*, int32_t);

enum class Placement { kSeparate, kInPlace, kOutputBeforeInput, kUnaligned, kCount };

uint32_t loadBigEndian(const uint8_t* bytes) {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

bool sameContext(const Blowfish_Ctx& a, const Blowfish_Ctx& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A length that the cipher must refuse (-1) or take as an empty request (0), without touching anything.
void checkLengthProbe(const Blowfish_Ctx& keyed, CbcOperation operation, int32_t length) {
    const bool refused = length == 0 || (length & 7) != 0;
    if (!refused && length > 0) return;  // a real request; the data below covers those
    Blowfish_Ctx ctx = keyed;
    // Exactly one block on each side, so that ASan catches any access past it.
    Bytes input(kBlockSize, 0x11);
    Bytes output(kBlockSize, kUntouched);
    const int32_t result = operation(&ctx, input.data(), output.data(), length);
    FUZZ_CHECK(result == (refused ? -1 : 0), "result of a refused or empty request");
    FUZZ_CHECK(output == Bytes(kBlockSize, kUntouched), "a refused or empty request wrote output");
    FUZZ_CHECK(sameContext(ctx, keyed), "a refused or empty request changed the context");
}

// Runs |operation| over |data| in the calls that |splits| cut it into, with the buffers placed as asked, and
// returns the output.
Bytes runInCalls(Blowfish_Ctx& ctx, CbcOperation operation, const Bytes& data, const std::vector<std::size_t>& splits,
                 Placement placement, std::size_t shift) {
    // Output at buffer[outputOffset], input at buffer[inputOffset]; both fit exactly, so ASan sees any overrun.
    std::size_t inputOffset = 0;
    std::size_t outputOffset = 0;
    switch (placement) {
        case Placement::kSeparate:
        case Placement::kInPlace:
        case Placement::kCount:
            break;
        case Placement::kOutputBeforeInput:
            inputOffset = shift;  // 1..16 bytes, overlapping
            break;
        case Placement::kUnaligned:
            inputOffset = shift % kBlockSize + 1;
            outputOffset = (shift / 2) % kBlockSize + 1;
            break;
    }
    const bool shared = placement == Placement::kInPlace || placement == Placement::kOutputBeforeInput;
    Bytes inputBuffer(inputOffset + data.size());
    std::copy(data.begin(), data.end(), inputBuffer.begin() + static_cast<std::ptrdiff_t>(inputOffset));
    Bytes separateOutput(shared ? 0 : outputOffset + data.size(), kUntouched);
    uint8_t* input = inputBuffer.data() + inputOffset;
    uint8_t* output = shared ? inputBuffer.data() + outputOffset : separateOutput.data() + outputOffset;

    std::size_t start = 0;
    for (std::size_t end : splits) {
        if (end > start) {
            const int32_t result = operation(&ctx, input + start, output + start, static_cast<int32_t>(end - start));
            FUZZ_CHECK(result == 0, "a whole-block request was refused");
        }
        start = std::max(start, end);
    }
    return Bytes(output, output + data.size());
}

Bytes opensslCbc(const BF_KEY& key, const uint8_t iv[kBlockSize], const Bytes& data, int direction,
                 uint8_t lastChainingValue[kBlockSize]) {
    Bytes out(data.size());
    std::memcpy(lastChainingValue, iv, kBlockSize);
    if (!data.empty())
        BF_cbc_encrypt(data.data(), out.data(), static_cast<long>(data.size()), &key, lastChainingValue, direction);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* fuzzData, std::size_t fuzzSize) {
    FuzzedDataProvider in(fuzzData, fuzzSize);
    const std::size_t keyLength = in.ConsumeIntegralInRange<std::size_t>(1, kMaxKeyLength);
    Bytes key = in.ConsumeBytes<uint8_t>(keyLength);
    key.resize(keyLength);  // exact size: ASan catches a read past the key
    uint8_t iv[kBlockSize] = {};
    in.ConsumeData(iv, kBlockSize);
    const bool decrypt = in.ConsumeBool();
    const int32_t probeLength = in.ConsumeIntegral<int32_t>();
    const auto placement =
        static_cast<Placement>(in.ConsumeIntegralInRange<int>(0, static_cast<int>(Placement::kCount) - 1));
    const std::size_t shift = in.ConsumeIntegralInRange<std::size_t>(1, 2 * kBlockSize);
    const std::size_t splitCount = in.ConsumeIntegralInRange<std::size_t>(0, kMaxSplits);
    std::vector<std::size_t> splitBlocks;
    for (std::size_t i = 0; i < splitCount; ++i)
        splitBlocks.push_back(in.ConsumeIntegralInRange<std::size_t>(0, kMaxDataBlocks));
    Bytes data = in.ConsumeRemainingBytes<uint8_t>();
    data.resize(std::min(data.size() / kBlockSize, kMaxDataBlocks) * kBlockSize);

    // The key schedule against OpenSSL's, table for table.
    Blowfish_Ctx keyed;
    Blowfish_Init(&keyed, key.data(), static_cast<int32_t>(keyLength), iv);
    BF_KEY reference;
    BF_set_key(&reference, std::min(static_cast<int>(keyLength), kKeyBytesRead), key.data());
    static_assert(sizeof reference.P == sizeof keyed.P && sizeof reference.S == sizeof keyed.S, "same tables");
    FUZZ_CHECK(std::memcmp(keyed.P, reference.P, sizeof keyed.P) == 0, "P-array differs from OpenSSL's");
    FUZZ_CHECK(std::memcmp(keyed.S, reference.S, sizeof keyed.S) == 0, "S-boxes differ from OpenSSL's");
    FUZZ_CHECK(keyed.chainingLeft == loadBigEndian(iv) && keyed.chainingRight == loadBigEndian(iv + 4),
               "chaining value is not the IV");

    const CbcOperation operation = decrypt ? Blowfish_CBC_Decrypt : Blowfish_CBC_Encrypt;
    checkLengthProbe(keyed, operation, probeLength);

    // Split points in bytes, sorted, ending with the whole length.
    std::vector<std::size_t> splits;
    for (std::size_t block : splitBlocks) splits.push_back(std::min(block * kBlockSize, data.size()));
    std::sort(splits.begin(), splits.end());
    splits.push_back(data.size());

    Blowfish_Ctx ctx = keyed;
    const Bytes output = runInCalls(ctx, operation, data, splits, placement, shift);
    uint8_t expectedChaining[kBlockSize];
    const Bytes expected = opensslCbc(reference, iv, data, decrypt ? BF_DECRYPT : BF_ENCRYPT, expectedChaining);
    FUZZ_CHECK(output == expected, "output differs from OpenSSL's");
    FUZZ_CHECK(
        ctx.chainingLeft == loadBigEndian(expectedChaining) && ctx.chainingRight == loadBigEndian(expectedChaining + 4),
        "final chaining value differs from OpenSSL's");
    FUZZ_CHECK(std::memcmp(ctx.P, keyed.P, sizeof ctx.P) == 0 && std::memcmp(ctx.S, keyed.S, sizeof ctx.S) == 0,
               "a CBC call changed the key tables");

    // And back: the other direction on a freshly keyed context restores the data.
    if (!data.empty()) {
        Blowfish_Ctx back = keyed;
        Bytes restored(data.size());
        (decrypt ? Blowfish_CBC_Encrypt : Blowfish_CBC_Decrypt)(&back, output.data(), restored.data(),
                                                                static_cast<int32_t>(data.size()));
        FUZZ_CHECK(restored == data, "the inverse direction did not restore the data");
    }
    return 0;
}
