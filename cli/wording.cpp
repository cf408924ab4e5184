#include "wording.h"

#include <cstdint>
#include <cstdio>

namespace velmaro::cli {

namespace {

// The length of the printable UTF-8 character at the start of |text| (a code point from U+00A0 on, well formed
// and shortest), or 0.
std::size_t printableSequence(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    uint32_t codePoint = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) return 0;
        codePoint = codePoint << 6 | (next & 0x3F);
    }
    const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < smallest[length] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return 0;
    return codePoint >= 0xA0 ? length : 0;
}

std::string escaped(unsigned char byte) {
    switch (byte) {
        case '\a':
            return "\\a";
        case '\b':
            return "\\b";
        case '\t':
            return "\\t";
        case '\n':
            return "\\n";
        case '\v':
            return "\\v";
        case '\f':
            return "\\f";
        case '\r':
            return "\\r";
        default:
            break;
    }
    char text[8];
    std::snprintf(text, sizeof text, "\\%03o", byte);
    return text;
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string result;
    bool inQuotes = false;   // a '...' part is open
    bool inEscapes = false;  // a $'...' part is open
    const auto plain = [&](std::string_view part) {
        if (inEscapes) {
            result += "'";
            inEscapes = false;
        }
        if (!inQuotes) {
            result += "'";
            inQuotes = true;
        }
        result += part;
    };
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte == '\'') {
            if (inEscapes) {
                result += "'";
                inEscapes = false;
            }
            if (inQuotes) result += "'";
            inQuotes = false;
            result += "\\'";
            ++at;
            continue;
        }
        if (byte >= 0x20 && byte < 0x7F) {
            plain(text.substr(at, 1));
            ++at;
            continue;
        }
        if (const std::size_t length = byte >= 0x80 ? printableSequence(text.substr(at)) : 0; length > 0) {
            plain(text.substr(at, length));
            at += length;
            continue;
        }
        if (inQuotes) {
            result += "'";
            inQuotes = false;
        }
        if (!inEscapes) {
            result += "$'";
            inEscapes = true;
        }
        result += escaped(byte);
        ++at;
    }
    if (inQuotes || inEscapes) result += "'";
    return result.empty() ? "''" : result;
}

}  // namespace velmaro::cli
