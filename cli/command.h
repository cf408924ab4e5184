// The command framework of the velmaro tool: a command is one table entry (name, help, options, positional
// arguments, run function); command_line.cpp parses the arguments against it, answers --help, and turns every
// failure into one line on standard error and its exit code.
#ifndef VELMARO_CLI_COMMAND_H
#define VELMARO_CLI_COMMAND_H

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exit_codes.h"

namespace velmaro::cli {

// A failure a command reports: printed as "velmaro COMMAND: message" (one line), then the process exits with
// |code|. A kUsage failure is followed by a hint to the command's --help.
struct Failure {
    ExitCode code;
    std::string message;
    bool alreadyPrinted = false;  // the command printed the line itself, where it belonged among its output
};

// Nothing on success.
using Outcome = std::optional<Failure>;

struct OptionSpec {
    std::string_view name;       // "--key-hex" or "-0"
    std::string_view valueName;  // "HEX"; empty for a flag that takes no value
};

// The parsed command line of one command. Values point into argv itself, so that a secret given on the command
// line can be overwritten there once it has been read (see wipeValue).
class Arguments {
public:
    // The value of |option|, or null when it was not given. Flags have the value "".
    const char* value(std::string_view option) const;
    bool has(std::string_view option) const { return value(option) != nullptr; }
    const std::vector<const char*>& positionals() const { return positionals_; }

    // Overwrites the value of |option| in argv with zeros, which also clears it from the process's visible
    // argument list (/proc/PID/cmdline on Linux). Nothing when the option was not given.
    void wipeValue(std::string_view option);

    void add(std::string_view option, char* value) { options_.emplace_back(option, value); }
    void addPositional(const char* value) { positionals_.push_back(value); }

private:
    std::vector<std::pair<std::string_view, char*>> options_;
    std::vector<const char*> positionals_;
};

struct Command {
    std::string_view name;
    std::string_view summary;  // one line, for "velmaro --help"
    std::string_view help;     // the text after the usage line of "velmaro NAME --help": options and an example
    std::vector<OptionSpec> options;
    std::vector<std::string_view> positionalNames;  // in this order ("SRC", "DST"); see minimumPositionals
    Outcome (*run)(Arguments& arguments);
    bool lastRepeats = false;  // the last positional argument may be given more than once ("DIR...")
    int minimumPositionals = -1;  // how many positional arguments are required; -1: all of them
    // A second form of the command, printed as "   or: velmaro NAME [OPTIONS] FORM" under the usage line, which
    // then leaves out lastRepeats' "...": that form is the one that takes many ("--each FILE...").
    std::string_view otherForm = {};
};

// Prints "velmaro COMMAND: warning: |message|" on standard error, for the command that is running, unless it was
// given --quiet. The exit status is not changed.
void printWarning(std::string_view message);

// For a command whose data goes to standard error: from now on no warning and no progress line is printed there.
void dropStandardErrorNotes();

// Prints the failure line "velmaro COMMAND: |message|" on standard error at once, after whatever the command wrote
// to standard output so far: for a command that goes on after a failure (find-apks with several DIRs).
void printFailureLine(std::string_view message);

// Runs the command line |argv| against |commands| and returns the process's exit status. Prints help on standard
// output, and failures on standard error.
int runCommandLine(int argc, char** argv, const std::vector<const Command*>& commands);

}  // namespace velmaro::cli

#endif  // VELMARO_CLI_COMMAND_H
