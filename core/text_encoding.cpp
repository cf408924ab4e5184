#include "text_encoding.h"

#include <cstdint>
#include <new>

namespace velmaro {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

void appendUtf8(std::string& out, uint32_t codePoint) {
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

void appendUtf16(std::u16string& out, uint32_t codePoint) {
    if (codePoint < 0x10000) {
        out.push_back(static_cast<char16_t>(codePoint));
        return;
    }
    codePoint -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 | (codePoint >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 | (codePoint & 0x3FF)));
}

// The valid range of the second byte of a multi-byte sequence, by its lead byte (Unicode's table of well-formed
// UTF-8 byte sequences); the later continuation bytes are always 0x80..0xBF.
struct LeadByte {
    int continuationCount;  // -1: not a valid lead byte
    uint8_t secondMin;
    uint8_t secondMax;
};

LeadByte classifyLead(uint8_t lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return {1, 0x80, 0xBF};
    if (lead == 0xE0) return {2, 0xA0, 0xBF};
    if (lead == 0xED) return {2, 0x80, 0x9F};  // excludes the surrogates
    if (lead >= 0xE1 && lead <= 0xEF) return {2, 0x80, 0xBF};
    if (lead == 0xF0) return {3, 0x90, 0xBF};
    if (lead == 0xF4) return {3, 0x80, 0x8F};  // nothing above U+10FFFF
    if (lead >= 0xF1 && lead <= 0xF3) return {3, 0x80, 0xBF};
    return {-1, 0, 0};
}

}  // namespace

std::optional<std::string> utf16ToPathBytes(const char16_t* units, std::size_t length) {
    std::string out = utf16ToUtf8(units, length);
    if (out.find('\0') != std::string::npos) return std::nullopt;
    return out;
}

std::string utf16ToUtf8(const char16_t* units, std::size_t length) {
    std::string out;
    // At most 3 bytes a unit (a surrogate pair gives 4 for 2). On 32-bit ABIs 3 * length can pass what a string
    // may hold (358 million units with GCC's library): such a text is refused as memory that cannot be had.
    if (length > out.max_size() / 3) throw std::bad_alloc();
    out.reserve(length * 3);
    for (std::size_t i = 0; i < length; ++i) {
        const char16_t unit = units[i];
        if (isHighSurrogate(unit) && i + 1 < length && isLowSurrogate(units[i + 1])) {
            const uint32_t codePoint = 0x10000 + ((uint32_t{unit} - 0xD800) << 10) + (uint32_t{units[i + 1]} - 0xDC00);
            appendUtf8(out, codePoint);
            ++i;
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            out.push_back('?');
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

void utf8ToUtf16(const char* text, std::size_t length, std::u16string& out) {
    out.clear();
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    std::size_t i = 0;
    while (i < length) {
        const uint8_t lead = bytes[i];
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        const LeadByte kind = classifyLead(lead);
        if (kind.continuationCount < 0) {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        uint32_t codePoint = lead & (0x3F >> kind.continuationCount);
        std::size_t next = i + 1;
        bool complete = true;
        for (int k = 0; k < kind.continuationCount; ++k, ++next) {
            const uint8_t min = k == 0 ? kind.secondMin : 0x80;
            const uint8_t max = k == 0 ? kind.secondMax : 0xBF;
            if (next >= length || bytes[next] < min || bytes[next] > max) {
                complete = false;
                break;
            }
            codePoint = (codePoint << 6) | (bytes[next] & 0x3F);
        }
        // An incomplete sequence is replaced as a whole, up to (not including) the byte that broke it.
        if (complete) {
            appendUtf16(out, codePoint);
        } else {
            out.push_back(kReplacement);
        }
        i = next;
    }
}

}  // namespace velmaro
