// An independent UTF-8 reference for the text fuzz targets, written from Unicode's definitions rather than from
// a table of lead bytes: a sequence is well formed when its continuation bytes are 10xxxxxx and the code point it
// spells is in range, not a surrogate, and needs exactly that many bytes. Each maximal subpart of an ill-formed
// sequence (the longest prefix that some well-formed sequence starts with, or one byte when there is none)
// becomes one U+FFFD.
#ifndef VELMARO_FUZZ_UTF_REFERENCE_H
#define VELMARO_FUZZ_UTF_REFERENCE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmaro::fuzzing {

// The length of the sequence that |lead| announces by its high bits, or 0 when it announces none.
inline std::size_t announcedLength(uint8_t lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 0;
}

inline bool isWellFormed(const uint8_t* bytes, std::size_t length, uint32_t* codePoint) {
    static const uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    uint32_t value = bytes[0] & (0xFF >> (length + 1));
    if (length == 1) value = bytes[0];
    for (std::size_t k = 1; k < length; ++k) {
        if ((bytes[k] & 0xC0) != 0x80) return false;
        value = (value << 6) | (bytes[k] & 0x3F);
    }
    if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    *codePoint = value;
    return true;
}

// Whether |prefixLength| bytes at |bytes| begin some well-formed sequence of |length| bytes. The code points that
// the completions spell form one interval, and the valid ones are an interval with the surrogates cut out, so
// trying the lowest (0x80...) and highest (0xBF...) completion decides it.
inline bool isWellFormedPrefix(const uint8_t* bytes, std::size_t prefixLength, std::size_t length) {
    for (uint8_t fill : {uint8_t{0x80}, uint8_t{0xBF}}) {
        uint8_t sequence[4];
        for (std::size_t k = 0; k < length; ++k) sequence[k] = k < prefixLength ? bytes[k] : fill;
        uint32_t ignored;
        if (isWellFormed(sequence, length, &ignored)) return true;
    }
    return false;
}

inline void appendUtf16(std::u16string& out, uint32_t codePoint) {
    if (codePoint >= 0x10000) {
        out.push_back(static_cast<char16_t>(0xD7C0 + (codePoint >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(codePoint));
    }
}

// Decodes |size| bytes; |wellFormed| tells whether no replacement was needed.
inline std::u16string referenceDecode(const uint8_t* bytes, std::size_t size, bool* wellFormed) {
    std::u16string out;
    *wellFormed = true;
    std::size_t i = 0;
    while (i < size) {
        const std::size_t length = announcedLength(bytes[i]);
        std::size_t prefix = 0;  // the longest well-formed prefix present
        while (length != 0 && prefix < length && i + prefix < size &&
               isWellFormedPrefix(bytes + i, prefix + 1, length)) {
            ++prefix;
        }
        uint32_t codePoint = 0;
        if (length != 0 && prefix == length && isWellFormed(bytes + i, length, &codePoint)) {
            appendUtf16(out, codePoint);
            i += length;
        } else {
            out.push_back(u'\uFFFD');
            *wellFormed = false;
            i += prefix == 0 ? 1 : prefix;
        }
    }
    return out;
}

inline bool isValidUtf8(const std::string& text) {
    bool wellFormed = false;
    referenceDecode(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &wellFormed);
    return wellFormed;
}

// No surrogate without its partner.
inline bool isValidUtf16(const std::u16string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

}  // namespace velmaro::fuzzing

#endif  // VELMARO_FUZZ_UTF_REFERENCE_H
