// The tool's helpers: the command-line parser against a table entry, the byte formats, and the progress bar.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "byte_formats.h"
#include "command.h"
#include "destination.h"
#include "file_io.h"
#include "progress_bar.h"
#include "replacement_file.h"
#include "wording.h"

namespace {

using namespace velmaro::cli;

// A command that records what the parser handed it.
struct Recorded {
    bool ran = false;
    std::string key;
    bool flag = false;
    std::vector<std::string> positionals;
};
Recorded recorded;

Outcome recordArguments(Arguments& arguments) {
    recorded.ran = true;
    if (const char* key = arguments.value("--key")) recorded.key = key;
    recorded.flag = arguments.has("-0");
    for (const char* positional : arguments.positionals()) recorded.positionals.emplace_back(positional);
    arguments.wipeValue("--key");
    return std::nullopt;
}

const Command kProbe = {"probe",        "records its arguments", "help text\n", {{"--key", "HEX"}, {"-0", ""}},
                        {"SRC", "DST"}, recordArguments};

int runProbe(std::vector<std::string> words) {
    recorded = Recorded{};
    words.insert(words.begin(), {"velmaro", "probe"});
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    return runCommandLine(static_cast<int>(argv.size()), argv.data(), {&kProbe});
}

TEST(CommandLine, ParsesOptionsFlagsAndPositionals) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::string key;
        bool flag;
    };
    const Case cases[] = {
        {"separate value", {"--key", "ab", "a", "b"}, "ab", false},
        {"joined value", {"a", "--key=ab", "b", "-0"}, "ab", true},
        {"value that looks like an option", {"--key", "-0", "a", "b"}, "-0", false},
        {"dash is a positional", {"-", "b"}, "", false},
        {"double dash ends the options", {"-0", "--", "--key", "b"}, "", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runProbe(c.words), 0) << c.name;
        EXPECT_TRUE(recorded.ran) << c.name;
        EXPECT_EQ(recorded.key, c.key) << c.name;
        EXPECT_EQ(recorded.flag, c.flag) << c.name;
        EXPECT_EQ(recorded.positionals.size(), 2u) << c.name;
    }
}

TEST(CommandLine, WrongUsageExitsWithTwoAndDoesNotRun) {
    const std::vector<std::vector<std::string>> cases = {
        {"a"},                                   // missing DST
        {"a", "b", "c"},                         // one argument too many
        {"--nope", "a", "b"},                    // unknown option
        {"--key", "1", "--key", "2", "a", "b"},  // repeated option
        {"a", "b", "--key"},                     // value missing
        {"-0=1", "a", "b"},                      // unknown: only long options take "="
        {"--0", "a", "b"},                       // unknown
    };
    for (const auto& words : cases) {
        EXPECT_EQ(runProbe(words), 2) << words.front();
        EXPECT_FALSE(recorded.ran) << words.front();
    }
}

TEST(CommandLine, HelpWinsAndUnknownCommandsAreUsageErrors) {
    EXPECT_EQ(runProbe({"--nope", "--help"}), 0);
    EXPECT_FALSE(recorded.ran);
    std::string tool = "velmaro", other = "other";
    char* argv[] = {tool.data(), other.data()};
    EXPECT_EQ(runCommandLine(2, argv, {&kProbe}), 2);
    EXPECT_EQ(runCommandLine(1, argv, {&kProbe}), 2);
}

TEST(CommandLine, WipeValueClearsTheArgumentInPlace) {
    std::string tool = "velmaro", name = "probe", key = "--key=00112233", a = "a", b = "b";
    char* argv[] = {tool.data(), name.data(), key.data(), a.data(), b.data()};
    ASSERT_EQ(runCommandLine(5, argv, {&kProbe}), 0);
    EXPECT_EQ(recorded.key, "00112233");
    EXPECT_EQ(std::string(key.c_str()), "--key=") << "the value's bytes are zeroed, the option name stays";
    EXPECT_EQ(key.find_first_not_of('\0', 6), std::string::npos);
}

// What one run of the command line printed, and its exit status.
struct Printed {
    int status;
    std::string out;
    std::string err;
};

std::string readBack(std::FILE* file) {
    std::string text;
    std::rewind(file);
    for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
    std::fclose(file);
    return text;
}

// Runs "velmaro WORDS..." against |commands| with standard output and error in unnamed temporary files.
Printed runCaptured(std::vector<std::string> words, const std::vector<const Command*>& commands) {
    words.insert(words.begin(), "velmaro");
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    std::fflush(stdout);
    std::fflush(stderr);
    const int savedOut = ::dup(STDOUT_FILENO);
    const int savedErr = ::dup(STDERR_FILENO);
    ::dup2(::fileno(out), STDOUT_FILENO);
    ::dup2(::fileno(err), STDERR_FILENO);
    const int status = runCommandLine(static_cast<int>(argv.size()), argv.data(), commands);
    std::fflush(stdout);
    std::fflush(stderr);
    std::clearerr(stdout);
    ::dup2(savedOut, STDOUT_FILENO);
    ::dup2(savedErr, STDERR_FILENO);
    ::close(savedOut);
    ::close(savedErr);
    return {status, readBack(out), readBack(err)};
}

Outcome warnOnce(Arguments&) {
    printWarning("careful");
    return std::nullopt;
}

// A write to standard output fails (the error flag is set) and descriptor 1 then works again: fflush succeeds,
// so only the error flag tells that part of the output was lost.
Outcome loseOutputThenRecover(Arguments&) {
    const int saved = ::dup(STDOUT_FILENO);
    const int full = ::open("/dev/full", O_WRONLY);
    if (full < 0) return Failure{ExitCode::kInternalError, "no /dev/full"};
    ::dup2(full, STDOUT_FILENO);
    ::close(full);
    std::fputs("lost\n", stdout);
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    return std::nullopt;
}

const Command kMany = {"many", "takes DIRs", "help\n", {{"--trace", ""}}, {"DIR"}, recordArguments, true};
const Command kWarner = {"warner", "warns", "help\n", {{"--quiet", ""}}, {}, warnOnce};
const Command kLoser = {"loser", "loses output", "help\n", {}, {}, loseOutputThenRecover};
const Command kEncryptFile = {"encrypt-file", "", "help\n", {}, {}, warnOnce};
const Command kEncryptMessage = {"encrypt-message", "", "help\n", {}, {}, warnOnce};
const Command kInspect = {"inspect", "", "help\n", {}, {}, warnOnce};

TEST(CommandLine, DoubleDashAndFlagsLeaveTheNextWordAlone) {
    recorded = Recorded{};
    Printed printed = runCaptured({"probe", "--", "--help", "b"}, {&kProbe});
    EXPECT_EQ(printed.status, 0) << printed.err;
    EXPECT_EQ(recorded.positionals, (std::vector<std::string>{"--help", "b"})) << "'--' ends the options, --help too";

    printed = runCaptured({"probe", "-0", "--help"}, {&kProbe});
    EXPECT_EQ(printed.status, 0);
    EXPECT_EQ(printed.out.rfind("usage: velmaro probe", 0), 0u) << "a flag takes no value: --help stays --help";

    recorded = Recorded{};
    printed = runCaptured({"probe", "-0", "a", "b"}, {&kProbe});
    EXPECT_EQ(printed.status, 0) << printed.err;
    EXPECT_TRUE(recorded.flag);
    EXPECT_EQ(recorded.positionals, (std::vector<std::string>{"a", "b"})) << "a flag takes no value: 'a' stays";
}

TEST(CommandLine, TheUsageLineMarksARepeatedOperand) {
    EXPECT_EQ(runCaptured({"many", "--help"}, {&kMany}).out.substr(0, 37), "usage: velmaro many [OPTIONS] DIR...\n");
    EXPECT_EQ(runCaptured({"probe", "--help"}, {&kProbe}).out.substr(0, 39), "usage: velmaro probe [OPTIONS] SRC DST\n");
}

TEST(CommandLine, OutputLostEarlierIsStatusSixEvenWhenTheLastFlushWorks) {
    const Printed printed = runCaptured({"loser"}, {&kLoser});
    EXPECT_EQ(printed.status, 6);
    EXPECT_EQ(printed.err.rfind("velmaro loser: cannot write standard output: ", 0), 0u) << printed.err;
}

TEST(CommandLine, QuietSilencesWarnings) {
    EXPECT_EQ(runCaptured({"warner"}, {&kWarner}).err, "velmaro warner: warning: careful\n");
    const Printed quiet = runCaptured({"warner", "--quiet"}, {&kWarner});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(runCaptured({"warner"}, {&kWarner}).err, "velmaro warner: warning: careful\n") << "not kept";
}

TEST(CommandLine, AMistypedCommandGetsTheNearestOnes) {
    const std::vector<const Command*> commands = {&kEncryptMessage, &kEncryptFile, &kInspect};
    struct Case {
        const char* typed;
        const char* line;
    };
    const Case cases[] = {
        {"encrypt", "velmaro: unknown command 'encrypt'; did you mean 'encrypt-message' or 'encrypt-file'?\n"},
        {"encrypt-fil", "velmaro: unknown command 'encrypt-fil'; did you mean 'encrypt-file'?\n"},
        {"encrypt-flie", "velmaro: unknown command 'encrypt-flie'; did you mean 'encrypt-file'?\n"},
        {"inpsect", "velmaro: unknown command 'inpsect'; did you mean 'inspect'?\n"},
        {"list", "velmaro: unknown command 'list'\n"},
        {"x", "velmaro: unknown command 'x'\n"},
    };
    for (const Case& c : cases) {
        const Printed printed = runCaptured({c.typed}, commands);
        EXPECT_EQ(printed.status, 2) << c.typed;
        EXPECT_EQ(printed.err, std::string(c.line) + "Try 'velmaro --help'.\n") << c.typed;
        EXPECT_EQ(runCaptured({"help", c.typed}, commands).err, printed.err) << "help " << c.typed;
    }
}

std::string text(const SecretBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
SecretBytes bytesOf(const std::string& s) { return SecretBytes(s.begin(), s.end()); }

// RFC 4648's test vectors, and hex of the same bytes.
TEST(ByteFormats, EncodeAndDecodeKnownAnswers) {
    struct Case {
        const char* raw;
        const char* hex;
        const char* base64;
    };
    const Case cases[] = {{"", "", ""},
                          {"f", "66", "Zg=="},
                          {"fo", "666f", "Zm8="},
                          {"foo", "666f6f", "Zm9v"},
                          {"foob", "666f6f62", "Zm9vYg=="},
                          {"fooba", "666f6f6261", "Zm9vYmE="},
                          {"foobar", "666f6f626172", "Zm9vYmFy"},
                          {"\xff\xfe\x00\x80", "fffe0080", "//4AgA=="}};
    for (const Case& c : cases) {
        const std::string raw(c.raw, std::strlen(c.hex) / 2);
        SecretBytes out;
        appendHex(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), out);
        EXPECT_EQ(text(out), c.hex);
        out.clear();
        appendBase64(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), out);
        EXPECT_EQ(text(out), c.base64);

        const SecretBytes hexText = bytesOf(std::string(c.hex) + "\n");
        EXPECT_FALSE(decodeHex(hexText.data(), hexText.size(), out)) << c.hex;
        EXPECT_EQ(text(out), raw) << c.hex;
        const SecretBytes base64Text = bytesOf(std::string(" ") + c.base64 + "\r\n");
        EXPECT_FALSE(decodeBase64(base64Text.data(), base64Text.size(), out)) << c.base64;
        EXPECT_EQ(text(out), raw) << c.base64;
    }
    const SecretBytes upper = bytesOf("FF fE\n00");
    SecretBytes out;
    EXPECT_FALSE(decodeHex(upper.data(), upper.size(), out));
    EXPECT_EQ(text(out), std::string("\xff\xfe\x00", 3));
}

TEST(ByteFormats, MalformedTextIsRefused) {
    SecretBytes out;
    for (const char* hex : {"0", "abc", "0g", "0x00", "00-11"}) {
        const SecretBytes in = bytesOf(hex);
        EXPECT_TRUE(decodeHex(in.data(), in.size(), out)) << hex;
    }
    for (const char* base64 : {"Zg", "Zg=", "Z===", "=Zg=", "Zg==Zg==", "Zg=a", "Zm9v!A==", "Zm9vYmFy="}) {
        const SecretBytes in = bytesOf(base64);
        EXPECT_TRUE(decodeBase64(in.data(), in.size(), out)) << base64;
    }
}

TEST(ProgressBar, DrawsOnlyForLargeWorkOnATerminalUnlessTold) {
    struct Case {
        const char* name;
        ProgressMode mode;
        uint64_t done;
        uint64_t total;
        bool terminal;
        bool wanted;
    };
    const uint64_t large = kProgressMinimumBytes;
    const Case cases[] = {
        {"large file, terminal", ProgressMode::kAuto, 0, large, true, true},
        {"small file, terminal", ProgressMode::kAuto, 0, large - 1, true, false},
        {"large file, pipe", ProgressMode::kAuto, 0, large, false, false},
        {"stream, not yet large", ProgressMode::kAuto, large - 1, kUnknownTotal, true, false},
        {"stream, grown large", ProgressMode::kAuto, large, kUnknownTotal, true, true},
        {"--progress, small file, pipe", ProgressMode::kAlways, 0, 1, false, true},
        {"--progress, stream, pipe", ProgressMode::kAlways, 0, kUnknownTotal, false, true},
        {"--quiet, large file, terminal", ProgressMode::kNever, large, large, true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(progressWanted(c.mode, c.done, c.total, c.terminal), c.wanted) << c.name;
    }
}

TEST(ProgressBar, ShowsRateAndTimeLeftAsPvDoes) {
    constexpr uint64_t kMiB = 1 << 20;
    struct Case {
        const char* name;
        uint64_t done;
        uint64_t total;
        double seconds;
        const char* line;
    };
    const Case cases[] = {
        {"start, no time yet", 0, 100 * kMiB, 0, "x   0% [..........] 0.0/100.0 MiB  - B/s  ETA -:--"},
        {"half in 5 s", 50 * kMiB, 100 * kMiB, 5, "x  50% [#####.....] 50.0/100.0 MiB  10.0 MiB/s  ETA 0:05"},
        {"time left rounds up", 30 * kMiB, 100 * kMiB, 1, "x  30% [###.......] 30.0/100.0 MiB  30.0 MiB/s  ETA 0:03"},
        {"one byte short", 100 * kMiB - 1, 100 * kMiB, 10,
         "x  99% [#########.] 100.0/100.0 MiB  10.0 MiB/s  ETA 0:01"},
        {"past the total", 200 * kMiB, 100 * kMiB, 10, "x 100% [##########] 100.0/100.0 MiB  10.0 MiB/s  ETA 0:00"},
        {"over an hour", 1 * kMiB, 4096 * kMiB, 1, "x   0% [..........] 0.0/4.0 GiB  1.0 MiB/s  ETA 1:08:15"},
        {"stream", 3 * kMiB / 2, kUnknownTotal, 2, "x 1.5 MiB  768.0 KiB/s"},
        {"stream, bytes", 512, kUnknownTotal, 1, "x 512 B  512 B/s"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(renderProgressLine("x", c.done, c.total, c.seconds, 10), c.line) << c.name;
    }
    EXPECT_EQ(formatDuration(59.2), "1:00");
    EXPECT_EQ(formatDuration(3600), "1:00:00");
    EXPECT_EQ(formatDuration(-1), "0:00");
}

// A pseudo-terminal pair: |terminal| is the side a program writes to, |master| the side that reads. Returns why
// there is none (no /dev/ptmx or no devpts, as in a bare chroot), or "" when both ends are open.
std::string openPseudoTerminal(int& master, int& terminal) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) return std::string("no pseudo-terminal here: posix_openpt: ") + std::strerror(errno);
    const char* name = ::grantpt(master) == 0 && ::unlockpt(master) == 0 ? ::ptsname(master) : nullptr;
    terminal = name != nullptr ? ::open(name, O_RDWR | O_NOCTTY) : -1;
    if (terminal >= 0) return "";
    const std::string reason = std::string("no pseudo-terminal here: its other side cannot be opened: ") + std::strerror(errno);
    ::close(master);
    return reason;
}

std::string drain(int fd) {
    std::string out;
    char buffer[4096];
    pollfd ready{fd, POLLIN, 0};
    while (::poll(&ready, 1, 100) == 1) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
}

// Seconds on a clock the test moves.
struct FakeClock {
    double now = 100;
    ProgressClock clock() {
        return [this] { return now; };
    }
};

// Each drawn state: the text between carriage returns, without the trailing spaces that cover a longer line.
std::vector<std::string> drawnLines(const std::string& output) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while ((start = output.find('\r', start)) != std::string::npos) {
        if (output.compare(start, 2, "\r\n") == 0) {  // a terminal's own line end (onlcr), not a drawing
            start += 2;
            continue;
        }
        const std::size_t end = output.find_first_of("\r\n", start + 1);
        std::string line = output.substr(start + 1, end == std::string::npos ? end : end - start - 1);
        line.erase(line.find_last_not_of(' ') + 1);
        lines.push_back(line);
        start = start + 1;
    }
    return lines;
}

TEST(Wording, QuotesNamesAsCoreutilsShellEscapeDoes) {
    struct Case {
        const char* name;
        std::string text;
        const char* shown;
    };
    const Case cases[] = {
        {"plain", "report.vc", "'report.vc'"},
        {"empty", "", "''"},
        {"a space", "my file", "'my file'"},
        {"a newline inside", "no\ndir/x", "'no'$'\\n''dir/x'"},
        {"a newline at the end", "x\n", "'x'$'\\n'"},
        {"an escape first", "\033[2Jx", "$'\\033''[2Jx'"},
        {"a single quote", "it's", "'it'\\''s'"},
        {"UTF-8", "caf\xc3\xa9", "'caf\xc3\xa9'"},
        {"not UTF-8", "a\xff", "'a'$'\\377'"},
        {"a C1 control", "a\xc2\x9b", "'a'$'\\302\\233'"},
        {"DEL and tab", std::string("\x7f\t", 2), "$'\\177\\t'"},
    };
    for (const Case& c : cases) EXPECT_EQ(velmaro::cli::quoted(c.text), c.shown) << c.name;
    EXPECT_EQ(countOf(1, "byte"), "1 byte");
    EXPECT_EQ(countOf(2, "byte"), "2 bytes");
}

TEST(ProgressBar, FitsTheTerminalWidthDroppingFieldsBelowAMinimum) {
    constexpr uint64_t kMiB = 1 << 20;
    struct Case {
        int columns;
        uint64_t total;
        const char* line;
    };
    const Case cases[] = {
        {100, 100 * kMiB, "encrypt-file  50% [##########..........] 50.0/100.0 MiB  10.0 MiB/s  ETA 0:05"},
        {70, 100 * kMiB, "encrypt-file  50% [######......] 50.0/100.0 MiB  10.0 MiB/s  ETA 0:05"},
        {60, 100 * kMiB, "encrypt-file  50% 50.0/100.0 MiB  10.0 MiB/s  ETA 0:05"},
        {54, 100 * kMiB, "encrypt-file  50% 50.0/100.0 MiB  10.0 MiB/s"},
        {45, 100 * kMiB, "encrypt-file  50% 50.0/100.0 MiB  10.0 MiB/s"},
        {44, 100 * kMiB, "encrypt-file  50% 50.0/100.0 MiB"},
        {20, 100 * kMiB, "encrypt-file  50% 5"},
        {40, kUnknownTotal, "encrypt-file 50.0 MiB  10.0 MiB/s"},
        {30, kUnknownTotal, "encrypt-file 50.0 MiB"},
    };
    for (const Case& c : cases) {
        const std::string line = fitProgressLine("encrypt-file", 50 * kMiB, c.total, 5, c.columns);
        EXPECT_EQ(line, c.line) << c.columns << " columns";
        EXPECT_LT(line.size(), static_cast<std::size_t>(c.columns)) << c.columns << " columns";
    }
}

TEST(ProgressBar, RedrawsAtMostFiveTimesASecondAndDrawsTheEndOnce) {
    const uint64_t total = kProgressMinimumBytes;
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    {
        ProgressBar bar("encrypt-file", total, pipeEnds[1]);
        EXPECT_FALSE(bar.shown()) << "a pipe, with no --progress";
        bar.update(total);
    }
    ::close(pipeEnds[1]);
    EXPECT_EQ(drain(pipeEnds[0]), "");
    ::close(pipeEnds[0]);

    int master = -1;
    int terminal = -1;
    if (const std::string missing = openPseudoTerminal(master, terminal); !missing.empty()) GTEST_SKIP() << missing;
    FakeClock time;
    {
        ProgressBar bar("encrypt-file", total, terminal, time.clock());
        bar.update(0);
        EXPECT_TRUE(bar.shown());
        time.now += 0.1;
        bar.update(total / 4);  // too soon after the first line: not drawn
        time.now += 0.9;
        bar.update(total / 2);
        time.now += 1;
        bar.update(total);
        bar.finish();  // the end is on the screen already: not drawn again
    }
    const std::string drawn = drain(master);
    ::close(terminal);
    ::close(master);
    const std::vector<std::string> expected = {
        "encrypt-file   0% [....................] 0.0/64.0 MiB  - B/s  ETA -:--",
        "encrypt-file  50% [##########..........] 32.0/64.0 MiB  32.0 MiB/s  ETA 0:01",
        "encrypt-file 100% [####################] 64.0/64.0 MiB  32.0 MiB/s  ETA 0:00",
    };
    EXPECT_EQ(drawnLines(drawn), expected) << drawn;
    EXPECT_EQ(std::count(drawn.begin(), drawn.end(), '\n'), 1) << drawn;
    EXPECT_EQ(drawn.back(), '\n') << "the bar ends its line when it goes away";
}

TEST(ProgressBar, AStreamUnderProgressShowsBytesAndRateAndItsLastState) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    FakeClock time;
    setProgressMode(ProgressMode::kAlways);
    {
        ProgressBar bar("decrypt-file", kUnknownTotal, pipeEnds[1], time.clock());
        time.now += 1;
        bar.update(1 << 20);
        time.now += 0.1;
        bar.update(3 << 20);  // within the redraw interval: drawn only as the final state
    }
    setProgressMode(ProgressMode::kAuto);
    ::close(pipeEnds[1]);
    const std::string drawn = drain(pipeEnds[0]);
    ::close(pipeEnds[0]);
    const std::vector<std::string> expected = {"decrypt-file 1.0 MiB  1.0 MiB/s", "decrypt-file 3.0 MiB  2.7 MiB/s"};
    EXPECT_EQ(drawnLines(drawn), expected) << drawn;
    EXPECT_EQ(drawn.substr(drawn.size() - 2), "s\n") << drawn;
}

std::atomic<int> alarms{0};
extern "C" void countAlarm(int /*signal*/) { alarms.fetch_add(1); }

// A blocking write into a full pipe that a signal interrupts returns what it wrote so far (or EINTR before the
// first byte): writeAll must go on from there until every byte is out, in order.
TEST(StandardOutput, ShortAndInterruptedWritesContinueWhereTheyStopped) {
    std::vector<uint8_t> data(8 << 20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 13));
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);

    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &alarm, nullptr), 0);  // the reader inherits the block
    std::vector<uint8_t> received;
    std::thread reader([&] {
        uint8_t buffer[4096];
        for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) != 0;) {
            if (got < 0 && errno == EINTR) continue;
            ASSERT_GT(got, 0);
            received.insert(received.end(), buffer, buffer + got);
            if (received.size() % (256 * 1024) < sizeof buffer) ::usleep(1000);  // slower than the writer
        }
    });
    struct sigaction action {};
    action.sa_handler = countAlarm;  // no SA_RESTART: the write returns early
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
    itimerval every{{0, 500}, {0, 500}};
    ASSERT_EQ(::setitimer(ITIMER_REAL, &every, nullptr), 0);
    ASSERT_EQ(::pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr), 0);

    const int error = writeAll(ends[1], data.data(), data.size());

    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &previous, nullptr);
    ::close(ends[1]);
    reader.join();
    ::close(ends[0]);
    EXPECT_EQ(error, 0) << std::strerror(error);
    EXPECT_GT(alarms.load(), 0) << "the premise: signals came while the writer waited";
    EXPECT_TRUE(received == data) << "received " << received.size() << " of " << data.size() << " bytes";
}

// A pseudo-terminal whose other side is gone fails every write with EIO: standard output there is status 6, with
// the whole line.
TEST(StandardOutput, AWriteThatFailsOnATerminalIsStatusSix) {
    int master = -1;
    int terminal = -1;
    if (const std::string missing = openPseudoTerminal(master, terminal); !missing.empty()) GTEST_SKIP() << missing;
    ::close(master);
    int errors[2];
    ASSERT_EQ(::pipe(errors), 0);

    std::fflush(stdout);
    std::fflush(stderr);
    const int savedOut = ::dup(STDOUT_FILENO);
    const int savedErr = ::dup(STDERR_FILENO);
    ::dup2(terminal, STDOUT_FILENO);
    ::dup2(errors[1], STDERR_FILENO);
    std::string version = "velmaro";
    std::string option = "--version";
    char* argv[] = {version.data(), option.data()};
    const int status = runCommandLine(2, argv, {});
    std::clearerr(stdout);
    std::fflush(stderr);
    ::dup2(savedOut, STDOUT_FILENO);
    ::dup2(savedErr, STDERR_FILENO);
    ::close(savedOut);
    ::close(savedErr);
    ::close(errors[1]);
    ::close(terminal);

    EXPECT_EQ(status, 6);
    EXPECT_EQ(drain(errors[0]), "velmaro: cannot write standard output: Input/output error\n");
    ::close(errors[0]);
}

// In a child: with descriptor 1 closed, a file opened later must not take its number, and writing to it still
// fails as on a closed descriptor.
TEST(StandardDescriptors, AClosedOneGetsAStandInThatFailsLikeIt) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(STDIN_FILENO);
        ::close(STDOUT_FILENO);
        reserveStandardDescriptors();
        const int file = ::open("/proc/self/exe", O_RDONLY);
        const bool numberKept = file > STDERR_FILENO;
        const bool writeFails = ::write(STDOUT_FILENO, "x", 1) < 0 && errno == EBADF;
        char byte;
        const bool readFails = ::read(STDIN_FILENO, &byte, 1) < 0 && errno == EBADF;
        ::_exit(numberKept && writeFails && readFails ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Two files on different devices with the same inode number (the roots of /proc and /sys are both inode 1):
// only the device tells them apart.
TEST(DescriptorIdentity, ComparesTheDeviceAsWellAsTheInode) {
    const char* candidates[] = {"/proc",          "/sys", "/dev/pts", "/dev/shm", "/dev/mqueue",
                                "/sys/fs/cgroup", "/run", "/dev",     "/tmp",     "/"};
    for (const char* first : candidates) {
        for (const char* second : candidates) {
            struct stat a {};
            struct stat b {};
            if (first == second || ::stat(first, &a) != 0 || ::stat(second, &b) != 0) continue;
            if (a.st_ino != b.st_ino || a.st_dev == b.st_dev) continue;
            const int fd = ::open(first, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(fd, 0) << first;
            EXPECT_TRUE(namesDescriptor(first, fd)) << first;
            EXPECT_FALSE(namesDescriptor(second, fd))
                << second << " has the inode of " << first << " on another device";
            ::close(fd);
            return;
        }
    }
    GTEST_SKIP() << "no two mounted folders here share an inode number on different devices";
}

TEST(DescriptorNames, AreRecognisedByTheirForm) {
    const std::string ownProcess = "/proc/" + std::to_string(::getpid()) + "/fd/4";
    const struct {
        std::string name;
        int descriptor;
    } cases[] = {
        {"/dev/stdin", 0},
        {"/dev/stdout", 1},
        {"/dev/stderr", 2},
        {"/dev//stderr", 2},
        {"/dev/./stdout", 1},
        {"/dev/fd/12", 12},
        {"/proc/self/fd/3", 3},
        {"/proc/thread-self/fd/5", 5},
        {ownProcess, 4},
        {"/proc/1/fd/4", -1},
        {"/dev/fd/", -1},
        {"/dev/fd/1a", -1},
        {"/dev/fdx/1", -1},
        {"/dev/stdout2", -1},
        {"", -1},
        {"-", -1},
    };
    for (const auto& entry : cases) {
        if (entry.name == "/proc/1/fd/4" && ::getpid() == 1) continue;
        EXPECT_EQ(descriptorNamed(entry.name), entry.descriptor) << "'" << entry.name << "'";
    }
}

// The clean-up handler: every signal blocked while it runs, not reset by its first signal (a second one must not
// end the process half-way through the clean-up), and a signal ignored at start left ignored, SIGPIPE aside. Run in
// a child, so that this process's own dispositions stay as they are.
TEST(CleanupHandler, BlocksEverySignalStaysInstalledAndKeepsIgnoredOnes) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGUSR2, SIG_IGN);
        ::signal(SIGPIPE, SIG_IGN);
        installTemporaryFileCleanup();
        int failed = 0;
        const int handled[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGXCPU, SIGXFSZ, SIGALRM, SIGUSR1};
        for (const int signal : handled) {
            struct sigaction action {};
            ::sigaction(signal, nullptr, &action);
            if (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN) failed = 10 + signal;
            if ((action.sa_flags & SA_RESETHAND) != 0) failed = 50 + signal;
            for (int other = 1; other < 32; ++other) {
                if (other != SIGKILL && other != SIGSTOP && sigismember(&action.sa_mask, other) != 1) {
                    failed = 100 + signal;
                }
            }
        }
        struct sigaction ignored {};
        ::sigaction(SIGUSR2, nullptr, &ignored);
        if (ignored.sa_handler != SIG_IGN) failed = 9;
        ::_exit(failed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // 10 + N: signal N not handled; 50 + N: reset by its first delivery; 100 + N: a signal not blocked while it
    // runs; 9: an ignored signal no longer ignored.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
