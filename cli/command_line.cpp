// Parsing a command line against a command's table entry, help, and the printing of failures.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "../core/secure_memory.h"
#include "command.h"
#include "key_options.h"
#include "progress_bar.h"
#include "version.h"
#include "wording.h"

namespace velmaro::cli {

const char* Arguments::value(std::string_view option) const {
    for (const auto& [name, value] : options_) {
        if (name == option) return value;
    }
    return nullptr;
}

void Arguments::wipeValue(std::string_view option) {
    for (auto& [name, value] : options_) {
        if (name == option) secureWipe(value, std::strlen(value));
    }
}

namespace {

constexpr std::string_view kTool = "velmaro";

bool isHelpRequest(std::string_view argument) { return argument == "--help" || argument == "-h"; }

// The command that is running, for the warnings it prints, and whether it was told --quiet.
std::string_view runningCommand;
bool quiet = false;

std::size_t requiredPositionals(const Command& command) {
    if (command.minimumPositionals < 0) return command.positionalNames.size();
    return static_cast<std::size_t>(command.minimumPositionals);
}

std::string usageLine(const Command& command) {
    std::string line = "usage: velmaro " + std::string(command.name);
    if (!command.options.empty()) line += " [OPTIONS]";
    const std::size_t required = requiredPositionals(command);
    for (std::size_t i = 0; i < command.positionalNames.size(); ++i) {
        line += (i < required ? " " : " [") + std::string(command.positionalNames[i]);
    }
    if (command.lastRepeats && command.otherForm.empty()) line += "...";
    if (command.positionalNames.size() > required) line += std::string(command.positionalNames.size() - required, ']');
    if (!command.otherForm.empty()) {
        line += "\n   or: velmaro " + std::string(command.name) + " [OPTIONS] " + std::string(command.otherForm);
    }
    return line;
}

// The errno of a write to standard output that failed inside a printf, before the flush that reports it.
int standardOutputError = 0;

void printCommandHelp(const Command& command) {
    errno = 0;
    std::printf("%s\n\n%.*s\n\n%.*s", usageLine(command).c_str(), static_cast<int>(command.summary.size()),
                command.summary.data(), static_cast<int>(command.help.size()), command.help.data());
    // A help longer than stdio's buffer is partly written before the flush: a failure then is seen here.
    if (std::ferror(stdout) && errno != 0) standardOutputError = errno;
}

void printToolHelp(const std::vector<const Command*>& commands) {
    std::printf(
        "usage: velmaro COMMAND [OPTIONS] [ARGUMENTS]\n\n"
        "Blowfish-CBC messages and files, byte for byte as the VelmaroJni library does\n"
        "them.\n\n"
        "Commands:\n");
    for (const Command* command : commands) {
        std::printf("  %-18.*s %.*s\n", static_cast<int>(command->name.size()), command->name.data(),
                    static_cast<int>(command->summary.size()), command->summary.data());
    }
    std::printf(
        "\n'velmaro COMMAND --help' describes a command, with an example; 'man velmaro'\n"
        "describes them all.\n"
        "'velmaro --version' prints the version.\n\n"
        "%.*s\n"
        "Every command, help included, exits with status 6 when its standard output\n"
        "cannot be written.\n",
        static_cast<int>(kKeyOptionsHelp.size()), kKeyOptionsHelp.data());
}

int report(std::string_view commandName, const Failure& failure) {
    if (failure.alreadyPrinted) return toInt(failure.code);
    std::fprintf(stderr, "%.*s%s%.*s: %s\n", static_cast<int>(kTool.size()), kTool.data(),
                 commandName.empty() ? "" : " ", static_cast<int>(commandName.size()), commandName.data(),
                 failure.message.c_str());
    if (failure.code == ExitCode::kUsage) {
        std::fprintf(stderr, "Try 'velmaro %.*s%s--help'.\n", static_cast<int>(commandName.size()), commandName.data(),
                     commandName.empty() ? "" : " ");
    }
    return toInt(failure.code);
}

Failure usage(std::string message) { return {ExitCode::kUsage, std::move(message)}; }

// Whatever went to standard output through stdio (help, version, reports, paths) reached it: the buffer flushed
// and no write of it failed. A standard output that is full, closed or over the file-size limit fails every
// command that writes to it with kCannotWrite; one that writes nothing there is not affected.
Outcome flushStandardOutput() {
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return std::nullopt;
    const int error = errno != 0 ? errno : standardOutputError != 0 ? standardOutputError : EIO;
    return Failure{ExitCode::kCannotWrite, std::string("cannot write standard output: ") + std::strerror(error)};
}

// The exit status of a command that only printed (help, version).
int finishPrinting(std::string_view commandName) {
    if (Outcome failure = flushStandardOutput()) return report(commandName, *failure);
    return toInt(ExitCode::kSuccess);
}

const OptionSpec* findOption(const Command& command, std::string_view name) {
    for (const OptionSpec& option : command.options) {
        if (option.name == name) return &option;
    }
    return nullptr;
}

// Options may come before, between or after the positional arguments; "--" ends the options, and "-" alone is a
// positional argument (standard input, where a command takes a file).
Outcome parseArguments(const Command& command, int argc, char** argv, Arguments& arguments) {
    bool optionsEnded = false;
    for (int i = 0; i < argc; ++i) {
        char* argument = argv[i];
        const std::string_view text(argument);
        if (optionsEnded || text == "-" || text.empty() || text[0] != '-') {
            if (arguments.positionals().size() == command.positionalNames.size() && !command.lastRepeats) {
                return usage("unexpected argument " + quoted(text));
            }
            arguments.addPositional(argument);
            continue;
        }
        if (text == "--") {
            optionsEnded = true;
            continue;
        }
        const std::size_t equals = text.rfind("--", 0) == 0 ? text.find('=') : std::string_view::npos;
        const std::string_view name = text.substr(0, equals);
        const OptionSpec* option = findOption(command, name);
        // A one-letter option that takes a value may carry it in the same word, as make's and xz's do: -j4.
        if (option == nullptr && text.size() > 2 && text[1] != '-') {
            const OptionSpec* letter = findOption(command, text.substr(0, 2));
            if (letter != nullptr && !letter->valueName.empty()) {
                if (arguments.has(letter->name)) {
                    return usage("option " + std::string(letter->name) + " given more than once");
                }
                arguments.add(letter->name, argument + 2);
                continue;
            }
        }
        if (option == nullptr) return usage("unknown option " + quoted(name));
        if (arguments.has(option->name)) return usage("option " + std::string(name) + " given more than once");
        if (option->valueName.empty()) {
            if (equals != std::string_view::npos) return usage("option " + std::string(name) + " takes no value");
            arguments.add(option->name, argument + text.size());  // the empty string at the argument's end
            continue;
        }
        if (equals != std::string_view::npos) {
            arguments.add(option->name, argument + equals + 1);
            continue;
        }
        if (i + 1 == argc) {
            return usage("option " + std::string(name) + " needs a value (" + std::string(option->valueName) + ")");
        }
        arguments.add(option->name, argv[++i]);
    }
    if (arguments.positionals().size() < requiredPositionals(command)) {
        return usage("missing " + std::string(command.positionalNames[arguments.positionals().size()]));
    }
    return std::nullopt;
}

const Command* findCommand(const std::vector<const Command*>& commands, std::string_view name) {
    for (const Command* command : commands) {
        if (command->name == name) return command;
    }
    return nullptr;
}

// The number of single-character insertions, deletions and substitutions that turn |from| into |to|.
std::size_t editDistance(std::string_view from, std::string_view to) {
    std::vector<std::size_t> row(to.size() + 1);
    for (std::size_t j = 0; j <= to.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= from.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= to.size(); ++j) {
            const std::size_t above = row[j];
            const std::size_t substitution = diagonal + (from[i - 1] == to[j - 1] ? 0 : 1);
            row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
            diagonal = above;
        }
    }
    return row[to.size()];
}

// The commands |name| most likely meant, as git suggests them: those it begins, else the nearest by edit
// distance when it is near enough (at most 2 edits, and fewer than half of the name's length).
std::vector<std::string_view> nearestCommands(const std::vector<const Command*>& commands, std::string_view name) {
    std::vector<std::string_view> nearest;
    if (name.empty()) return nearest;
    for (const Command* command : commands) {
        if (command->name.substr(0, name.size()) == name) nearest.push_back(command->name);
    }
    if (!nearest.empty()) return nearest;
    std::size_t best = std::min<std::size_t>(2, (name.size() - 1) / 2);
    for (const Command* command : commands) {
        const std::size_t distance = editDistance(name, command->name);
        if (distance > best) continue;
        if (distance < best) nearest.clear();
        best = distance;
        nearest.push_back(command->name);
    }
    return nearest;
}

Failure unknownCommand(const std::vector<const Command*>& commands, std::string_view name) {
    std::string message = "unknown command '" + std::string(name) + "'";
    const std::vector<std::string_view> nearest = nearestCommands(commands, name);
    for (std::size_t i = 0; i < nearest.size(); ++i) {
        message += i == 0 ? "; did you mean '" : i + 1 == nearest.size() ? " or '" : ", '";
        message += std::string(nearest[i]) + "'";
    }
    return usage(message + (nearest.empty() ? "" : "?"));
}

// --quiet and --progress, for the commands that take them: the bar's mode and the warnings.
Outcome applyOutputOptions(const Arguments& arguments) {
    if (arguments.has("--quiet") && arguments.has("--progress")) {
        return usage("--quiet and --progress contradict each other: give one");
    }
    quiet = arguments.has("--quiet");
    setProgressMode(quiet                           ? ProgressMode::kNever
                    : arguments.has("--progress") ? ProgressMode::kAlways
                                                  : ProgressMode::kAuto);
    return std::nullopt;
}

// Whether --help or -h stands among the options, before "--": an option's value is never taken for it, so that
// "--key-file -h" names the file "-h".
bool helpRequested(const Command& command, int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        const std::string_view text(argv[i]);
        if (text == "--") return false;
        if (isHelpRequest(text)) return true;
        const OptionSpec* option = findOption(command, text);  // "--opt=VALUE" carries its value within
        if (option != nullptr && !option->valueName.empty()) ++i;
    }
    return false;
}

int runCommand(const Command& command, int argc, char** argv) {
    if (helpRequested(command, argc, argv)) {
        printCommandHelp(command);
        return finishPrinting(command.name);
    }
    runningCommand = command.name;
    Arguments arguments;
    if (Outcome failure = parseArguments(command, argc, argv, arguments)) return report(command.name, *failure);
    if (Outcome failure = applyOutputOptions(arguments)) return report(command.name, *failure);
    Outcome failure;
    try {
        failure = command.run(arguments);
    } catch (const std::bad_alloc&) {
        failure = Failure{ExitCode::kOutOfMemory, "out of memory"};
    } catch (const std::exception& error) {
        failure = Failure{ExitCode::kInternalError, std::string("internal error: ") + error.what()};
    }
    Outcome outputFailure = flushStandardOutput();
    if (!failure) failure = std::move(outputFailure);
    return failure ? report(command.name, *failure) : toInt(ExitCode::kSuccess);
}

}  // namespace

void printWarning(std::string_view message) {
    if (quiet) return;
    std::fprintf(stderr, "velmaro %.*s: warning: %.*s\n", static_cast<int>(runningCommand.size()),
                 runningCommand.data(), static_cast<int>(message.size()), message.data());
}

void dropStandardErrorNotes() {
    quiet = true;
    setProgressMode(ProgressMode::kNever);
}

void printFailureLine(std::string_view message) {
    std::fflush(stdout);  // what the command listed so far comes first, in a log that takes both streams
    std::fprintf(stderr, "velmaro %.*s: %.*s\n", static_cast<int>(runningCommand.size()), runningCommand.data(),
                 static_cast<int>(message.size()), message.data());
}

int runCommandLine(int argc, char** argv, const std::vector<const Command*>& commands) {
    if (argc < 2) return report("", usage("no command given"));
    const std::string_view first(argv[1]);
    if (isHelpRequest(first)) {
        printToolHelp(commands);
        return finishPrinting("");
    }
    if (first == "--version") {
        std::printf("velmaro %s\n", kVersion);
        return finishPrinting("");
    }
    if (first == "help") {
        if (argc == 2) {
            printToolHelp(commands);
            return finishPrinting("");
        }
        if (argc > 3) return report("", usage("unexpected argument '" + std::string(argv[3]) + "' after 'help CMD'"));
        const Command* command = findCommand(commands, argv[2]);
        if (command == nullptr) return report("", unknownCommand(commands, argv[2]));
        printCommandHelp(*command);
        return finishPrinting(command->name);
    }
    const Command* command = findCommand(commands, first);
    if (command == nullptr) return report("", unknownCommand(commands, first));
    return runCommand(*command, argc - 2, argv + 2);
}

}  // namespace velmaro::cli
