// The loop over a command's operands, as gzip's and zstd's file loops run it: one call of the work per operand,
// on up to N threads at once, and the results printed in operand order, whatever order they finish in. The loop
// knows nothing of what the work does; each operand's result carries its own lines and status.
#ifndef VELMARO_CLI_BATCH_H
#define VELMARO_CLI_BATCH_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "command.h"
#include "exit_codes.h"

namespace velmaro::cli {

// What one operand's work gives back.
struct BatchResult {
    ExitCode status = ExitCode::kSuccess;
    std::vector<std::string> warnings;  // printed first, as printWarning prints them
    std::string output;                 // written to standard output as it stands (a report line)
    std::string line;                   // the failure line; on success, the line -v prints (may be empty)
};

// The most threads a batch runs at once, whatever is asked.
inline constexpr unsigned kMaxJobs = 256;

// The number of online processors, at least 1.
unsigned onlineProcessors();

// runBatch calls |work| once for each index in [0, count), on min(|jobs|, count) threads (1: the calling thread
// alone, one operand after the other), and prints each result in index order as soon as every result before it
// is printed: its warnings, its output, then its line on standard error (a success's line only when |verbose|).
// The worker threads block the signals that the clean-up handles, so the handler runs on the calling thread while
// they go on. |work| is called from several threads at once when |jobs| > 1; an exception it throws there
// becomes that operand's failure (kOutOfMemory, kInternalError). Returns the status
// of the first failure in index order, or kSuccess.
ExitCode runBatch(std::size_t count, unsigned jobs, bool verbose, const std::function<BatchResult(std::size_t)>& work);

// The operands of a run that takes many files: the positional arguments, or with --files0-from LIST the
// NUL-separated names that LIST holds ("-": standard input; a last NUL may be left out). kUsage for both at once,
// for an empty name, and for no name at all; kCannotRead when LIST cannot be read.
Outcome gatherOperands(const Arguments& arguments, std::vector<std::string>& names);

// Whether two of |names| are one file: the same name, or two names of one inode (hard links, a/../a). Files
// that a batch both reads and writes in more than one operand must be done in operand order, one after the other,
// for the results to be those of -j 1.
bool namesOverlap(const std::vector<std::string>& names);

// --files0-from LIST, -j N, --jobs N, -v, --verbose.
std::vector<OptionSpec> batchOptions();

// -j N / --jobs N: N files at once, 0 for one per online processor, which is also the default. kUsage for a value
// that is not a number, or for both options.
Outcome parseJobs(const Arguments& arguments, unsigned& jobs);

}  // namespace velmaro::cli

#endif  // VELMARO_CLI_BATCH_H
