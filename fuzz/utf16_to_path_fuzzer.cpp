// Java text to file-system bytes: utf16ToPathBytes on arbitrary UTF-16 (every unpaired surrogate included) must
// refuse exactly the texts that hold U+0000, always give well-formed UTF-8, and give what an independent encoder
// (the standard library's UTF-16 to UTF-8 conversion) gives once each unpaired surrogate is replaced by '?'.
// Decoding the bytes again gives that same text.

#include <codecvt>
#include <cstdint>
#include <locale>
#include <string>

#include "fuzz_check.h"
#include "text_encoding.h"
#include "utf_reference.h"

namespace {

bool isHigh(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLow(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

std::u16string withUnpairedSurrogatesReplaced(const std::u16string& text) {
    std::u16string out = text;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (isHigh(out[i]) && i + 1 < out.size() && isLow(out[i + 1])) {
            ++i;
        } else if (isHigh(out[i]) || isLow(out[i])) {
            out[i] = u'?';
        }
    }
    return out;
}

std::string standardLibraryUtf8(const std::u16string& wellFormed) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    std::wstring_convert<std::codecvt_utf8_utf16<char16_t>, char16_t> converter;
    return converter.to_bytes(wellFormed);
#pragma GCC diagnostic pop
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::u16string text(size / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));

    const std::optional<std::string> encoded = velmaro::utf16ToPathBytes(text.data(), text.size());
    FUZZ_CHECK(encoded.has_value() == (text.find(u'\0') == std::u16string::npos), "NUL not refused exactly");
    if (!encoded) return 0;
    FUZZ_CHECK(velmaro::fuzzing::isValidUtf8(*encoded), "ill-formed UTF-8");

    const std::u16string replaced = withUnpairedSurrogatesReplaced(text);
    FUZZ_CHECK(*encoded == standardLibraryUtf8(replaced), "differs from the standard library's encoding");

    std::u16string decoded;
    velmaro::utf8ToUtf16(encoded->data(), encoded->size(), decoded);
    FUZZ_CHECK(decoded == replaced, "decoding the bytes again did not give the text back");
    return 0;
}
