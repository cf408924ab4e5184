// The exit status of every velmaro command, one value per kind of failure. The README lists the same table.
#ifndef VELMARO_CLI_EXIT_CODES_H
#define VELMARO_CLI_EXIT_CODES_H

namespace velmaro::cli {

enum class ExitCode : int {
    kSuccess = 0,
    kInternalError = 1,  // a failure the tool did not foresee
    kUsage = 2,          // unknown command or option, a missing, repeated or conflicting option
    kKeyRefused = 3,     // empty key, IV shorter than 8 bytes, key or IV not valid hex, key or IV file too big
    kDataRefused = 4,    // data not whole 8-byte blocks, or not valid hex or base64 for --input-format
    kCannotRead = 5,     // an input, key or IV file (for the file commands: the source) cannot be read
    kCannotWrite = 6,    // standard output (for the file commands: the target) cannot be written
    kFileIoError = 7,    // the file commands: reading or writing failed midway, or a container is malformed
    kOutOfMemory = 8,    // memory ran out
};

inline int toInt(ExitCode code) { return static_cast<int>(code); }

}  // namespace velmaro::cli

#endif  // VELMARO_CLI_EXIT_CODES_H
