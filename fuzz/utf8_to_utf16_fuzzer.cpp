// File-system bytes to Java text: utf8ToUtf16 on arbitrary bytes must match the reference decoder exactly
// (one U+FFFD per maximal ill-formed subpart), always give well-formed UTF-16, and turn well-formed UTF-8 back
// into exactly the same bytes through utf16ToPathBytes.

#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "text_encoding.h"
#include "utf_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // A copy of exactly |size| bytes, so that ASan catches a read past the end.
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::u16string decoded = u"left over from an earlier call";
    velmaro::utf8ToUtf16(bytes.data(), bytes.size(), decoded);

    bool wellFormed = false;
    const std::u16string expected = velmaro::fuzzing::referenceDecode(data, size, &wellFormed);
    FUZZ_CHECK(decoded == expected, "decoding differs from the reference");
    FUZZ_CHECK(velmaro::fuzzing::isValidUtf16(decoded), "decoding gave an unpaired surrogate");

    const std::optional<std::string> encoded = velmaro::utf16ToPathBytes(decoded.data(), decoded.size());
    FUZZ_CHECK(encoded.has_value() == (bytes.find('\0') == std::string::npos), "NUL not refused exactly");
    if (!encoded) return 0;
    FUZZ_CHECK(velmaro::fuzzing::isValidUtf8(*encoded), "re-encoding gave ill-formed UTF-8");
    if (wellFormed) FUZZ_CHECK(*encoded == bytes, "well-formed UTF-8 did not round-trip exactly");
    return 0;
}
