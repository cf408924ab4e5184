// Whole-file reads and writes through plain file descriptors: no stdio buffer ever holds a copy of a key or of
// plaintext, so the tool's own wiped buffers are the only ones.
#ifndef VELMARO_CLI_FILE_IO_H
#define VELMARO_CLI_FILE_IO_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "command.h"
#include "secret_bytes.h"

namespace velmaro::cli {

// The path that names standard input where a command takes an input file.
inline constexpr std::string_view kStandardStream = "-";

// Reads the whole of |path| ("-" for standard input) into |bytes|, replacing its contents. |what| names the
// file in messages ("input file", "key file"). More than |limit| bytes is refused with |tooLargeCode|, so a
// key file such as /dev/zero cannot make the tool read forever. A file that cannot be opened or read is a
// kCannotRead failure.
Outcome readWholeFile(const char* path, std::string_view what, std::size_t limit, ExitCode tooLargeCode,
                      SecretBytes& bytes);

// Writes |size| bytes at |data| to standard output, retrying short writes; kCannotWrite when that fails.
Outcome writeToStandardOutput(const uint8_t* data, std::size_t size);

}  // namespace velmaro::cli

#endif  // VELMARO_CLI_FILE_IO_H
