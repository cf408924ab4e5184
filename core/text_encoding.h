// Conversions between Java's UTF-16 strings and the UTF-8 bytes that the file system sees.
//
// The VM lends strings in modified UTF-8, which writes a supplementary character as two 3-byte surrogates: a file
// named with an emoji could never be opened through it. Paths therefore go through standard UTF-8, as Java's own
// file APIs pass them on a UTF-8 system.
#ifndef VELMARO_CORE_TEXT_ENCODING_H
#define VELMARO_CORE_TEXT_ENCODING_H

#include <cstddef>
#include <optional>
#include <string>

namespace velmaro {

// The standard UTF-8 form of |length| UTF-16 units at |units|. A surrogate without its partner becomes '?'.
// Returns nullopt when the text holds U+0000, which no path can contain. Throws std::bad_alloc when memory runs
// out, or when |length| is over a third of what a std::string may hold (possible only on 32-bit ABIs).
std::optional<std::string> utf16ToPathBytes(const char16_t* units, std::size_t length);

// The standard UTF-8 form of |length| UTF-16 units, U+0000 kept as a zero byte: text to show, not a path. A
// surrogate without its partner becomes '?'. Throws as utf16ToPathBytes.
std::string utf16ToUtf8(const char16_t* units, std::size_t length);

// Decodes |length| bytes at |bytes| as UTF-8 into |out| (replacing its contents). Each maximal ill-formed
// subsequence becomes one U+FFFD, as Unicode recommends (an encoded surrogate such as ED A0 80 is three of them);
// a 4-byte sequence becomes a surrogate pair.
void utf8ToUtf16(const char* bytes, std::size_t length, std::u16string& out);

}  // namespace velmaro

#endif  // VELMARO_CORE_TEXT_ENCODING_H
