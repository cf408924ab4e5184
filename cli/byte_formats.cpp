/*
 * Turns bytes into hexadecimal or base64 text and back, in SecretBytes buffers that the caller
 * owns. The encoders append to what the buffer holds, whereas the decoders clear it and fill it as
 * they read, so after an error it keeps the bytes decoded up to there. A decoder returns the error
 * text, with nullopt for success. Positions in that text count from 0 and include skipped white
 * space.
 */
#include "byte_formats.h"

namespace velmaro::cli {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kNotADigit = -1;

// A fixed ASCII set, so unlike std::isspace the answer does not depend on the locale.
bool isSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int hexValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return kNotADigit;
}

// The inverse of kBase64Alphabet: the result is the character's index there, so 'a' gives 26. '='
// is no digit here; decodeBase64 deals with it before calling.
int base64Value(uint8_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return kNotADigit;
}

// The character itself when printable, else its code, so that an error message never carries control bytes.
std::string describe(uint8_t c, std::size_t position) {
    std::string text =
        (c >= 0x21 && c <= 0x7e) ? std::string("'") + static_cast<char>(c) + "'" : "byte " + std::to_string(c);
    return text + " at position " + std::to_string(position);
}

}  // namespace

std::optional<ByteFormat> parseByteFormat(std::string_view name) {
    if (name == "raw") return ByteFormat::kRaw;
    if (name == "hex") return ByteFormat::kHex;
    if (name == "base64") return ByteFormat::kBase64;
    return std::nullopt;
}

void appendHex(const uint8_t* data, std::size_t size, SecretBytes& text) {
    text.reserve(text.size() + 2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        text.push_back(static_cast<uint8_t>(kHexDigits[data[i] >> 4]));
        text.push_back(static_cast<uint8_t>(kHexDigits[data[i] & 0x0f]));
    }
}

void appendBase64(const uint8_t* data, std::size_t size, SecretBytes& text) {
    // Every group of 3 bytes, even a partial one, gives 4 characters: 4 bytes need (4 + 2) / 3 * 4
    // = 8.
    text.reserve(text.size() + (size + 2) / 3 * 4);
    for (std::size_t i = 0; i < size; i += 3) {
        const std::size_t available = size - i < 3 ? size - i : 3;
        // The bytes fill a 24-bit group from the top and absent ones stay zero: the single byte
        // 0x4d gives 0x4d0000, so digits 19 and 16, then padding: "TQ==".
        uint32_t group = uint32_t{data[i]} << 16;
        if (available > 1) group |= uint32_t{data[i + 1]} << 8;
        if (available > 2) group |= data[i + 2];
        text.push_back(static_cast<uint8_t>(kBase64Alphabet[(group >> 18) & 0x3f]));
        text.push_back(static_cast<uint8_t>(kBase64Alphabet[(group >> 12) & 0x3f]));
        text.push_back(available > 1 ? static_cast<uint8_t>(kBase64Alphabet[(group >> 6) & 0x3f]) : '=');
        text.push_back(available > 2 ? static_cast<uint8_t>(kBase64Alphabet[group & 0x3f]) : '=');
    }
}

std::optional<std::string> decodeHex(const uint8_t* text, std::size_t size, SecretBytes& bytes) {
    bytes.clear();
    bytes.reserve(size / 2);
    // The first digit of a pair waits here. "None waiting" is -1 rather than 0, because 0 is a
    // digit. White space leaves it alone, so "4 d" still decodes to 0x4d.
    int high = kNotADigit;
    for (std::size_t i = 0; i < size; ++i) {
        if (isSpace(text[i])) continue;
        const int digit = hexValue(text[i]);
        if (digit == kNotADigit) return "not hexadecimal: " + describe(text[i], i);
        if (high == kNotADigit) {
            high = digit;
        } else {
            bytes.push_back(static_cast<uint8_t>(high << 4 | digit));
            high = kNotADigit;
        }
    }
    if (high != kNotADigit) return std::string("odd number of hexadecimal digits");
    return std::nullopt;
}

std::optional<std::string> decodeBase64(const uint8_t* text, std::size_t size, SecretBytes& bytes) {
    bytes.clear();
    bytes.reserve(size / 4 * 3);
    uint32_t group = 0;
    int groupLength = 0;  // characters of the current 4-character group, padding included
    int padding = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const uint8_t c = text[i];
        if (isSpace(c)) continue;
        if (c == '=') {
            // Padding fills the third and fourth, or only the fourth, character of the last group.
            if (groupLength < 2) return "misplaced '=' padding at position " + std::to_string(i);
            ++padding;
        } else {
            const int digit = base64Value(c);
            if (digit == kNotADigit || padding > 0) {
                return (digit == kNotADigit ? "not base64: " : "data after '=' padding: ") + describe(c, i);
            }
            // The first character lands in bits 18 to 23, the fourth in bits 0 to 5. An '=' sets
            // no bits but still counts in groupLength.
            group |= static_cast<uint32_t>(digit) << (6 * (3 - groupLength));
        }
        if (++groupLength < 4) continue;
        // Each '=' takes one byte off the group's three: "TQ==" has padding 2 and yields 0x4d
        // alone.
        bytes.push_back(static_cast<uint8_t>(group >> 16));
        if (padding < 2) bytes.push_back(static_cast<uint8_t>(group >> 8));
        if (padding < 1) bytes.push_back(static_cast<uint8_t>(group));
        group = 0;
        groupLength = 0;
        if (padding > 0) padding = 3;  // marks the text as ended: only white space may follow
    }
    // A group cut short, such as "TWF" or "TQ=", ends here. Empty or all-blank text leaves
    // groupLength at 0 and succeeds with no bytes.
    if (groupLength != 0) return std::string("base64 text is not a whole number of 4-character groups");
    return std::nullopt;
}

}  // namespace velmaro::cli
