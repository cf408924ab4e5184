// The text forms in which the tool takes and gives bytes: raw, hexadecimal and base64.
#ifndef VELMARO_CLI_BYTE_FORMATS_H
#define VELMARO_CLI_BYTE_FORMATS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "secret_bytes.h"

namespace velmaro::cli {

enum class ByteFormat { kRaw, kHex, kBase64 };

// "raw", "hex" or "base64"; nullopt for anything else.
std::optional<ByteFormat> parseByteFormat(std::string_view name);

// Appends the lower-case hexadecimal form of |size| bytes at |data| to |text|.
void appendHex(const uint8_t* data, std::size_t size, SecretBytes& text);

// Appends the base64 form (RFC 4648 standard alphabet, with '=' padding, on one line) to |text|.
void appendBase64(const uint8_t* data, std::size_t size, SecretBytes& text);

// Decodes hexadecimal text (either case; ASCII white space anywhere is skipped) into |bytes|, replacing its
// contents. Returns nullopt on success, else what is wrong with the text.
std::optional<std::string> decodeHex(const uint8_t* text, std::size_t size, SecretBytes& bytes);

// Decodes base64 text (standard alphabet, '=' padding required to a multiple of 4 characters; ASCII white space
// anywhere is skipped) into |bytes|, replacing its contents. Returns nullopt on success, else what is wrong.
std::optional<std::string> decodeBase64(const uint8_t* text, std::size_t size, SecretBytes& bytes);

}  // namespace velmaro::cli

#endif  // VELMARO_CLI_BYTE_FORMATS_H
