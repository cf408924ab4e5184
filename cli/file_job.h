// One file's whole run for the file commands: SRC looked at and opened, its DST (already named) decided, the
// work, and the result as a status and a line. The commands (file_commands.cpp, rekey_command.cpp) choose the
// operands and hand each pair here; the batch loop (batch.h) runs the pairs and prints their results.
#ifndef VELMARO_CLI_FILE_JOB_H
#define VELMARO_CLI_FILE_JOB_H

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "../core/file_container.h"
#include "batch.h"
#include "command.h"
#include "key_options.h"

namespace velmaro::cli {

enum class FileWork { kEncrypt, kDecrypt, kRekey };

// What the command line says for every file of a run.
struct FileJobOptions {
    bool overwrite = false;     // --overwrite
    bool force = false;         // --force
    bool guardOperands = true;  // refuse the two-operand trap (off with --each and --force)
    bool ignoreFill = false;    // --ignore-fill
    bool sync = true;           // flush each replaced DST and its folder (off with --no-sync, unless --rm)
    bool removeSource = false;  // --rm
    bool progress = true;       // a progress line may be drawn (one file at a time only)
};

// One SRC and its DST, as given or implied.
struct FileOperands {
    const char* source = "-";
    const char* target = "-";
    bool implied = false;
};

// The keys of a run, read once: |key| for encryption and decryption, and for rekey the old one; |newKey| for rekey.
struct FileJobKeys {
    const CipherKey* key = nullptr;
    const CipherKey* newKey = nullptr;
};

// runFileJob does |work| for one pair of operands and returns its status and line (the failure line; on success
// the line -v prints). Every refusal that can be known before work (SRC, DST, the container, the fill for a
// regular SRC) comes before DST is touched; a failure leaves DST as it was.
BatchResult runFileJob(FileWork work, const FileOperands& operands, const FileJobOptions& options,
                       const FileJobKeys& keys);

// runTestJob judges the container |path| under |key| without writing anything: its report line on standard
// output ("NAME: ok", "NAME: wrong key or IV", "NAME: cannot tell (no fill)", "NAME: refused (REASON)"), status 7
// for a wrong or refused one, or a failure line for a file that cannot be read.
BatchResult runTestJob(const char* path, const CipherKey& key);

// The pieces that inspect shares.

// The source of a file command. Only "-" and the names of descriptor 0 are standard input, read from where it
// stands; any other path is opened by its name and read from its first byte. A regular file has a known size; a
// FIFO, a device or a socket is a stream read to its end.
struct Source {
    const char* path = nullptr;
    bool standardInput = false;
    int fd = -1;
    bool owned = false;
    int64_t size = -1;
    std::optional<mode_t> mode;           // a regular file's permission bits
    std::optional<struct stat> identity;  // what the path named when it was looked at
    Source() = default;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    ~Source();
};

bool namesStandardInputByName(const char* path);
std::string describeStream(const char* path, bool input);
// Looks at SRC without opening it (a FIFO's open waits for a writer), so that DST can be judged first.
Outcome lookAtSource(const char* path, std::string_view commandName, Source& source);
// Opens a SRC given by its path, from its first byte; the file must be the one looked at.
Outcome openSource(Source& source, std::string_view commandName);
// Why the reader refuses a container, in the order in which it checks; empty when it accepts it.
std::string refusalReason(const ContainerInfo& info);

}  // namespace velmaro::cli

#endif  // VELMARO_CLI_FILE_JOB_H
