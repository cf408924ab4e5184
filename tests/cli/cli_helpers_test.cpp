// The tool's helpers: the command-line parser against a table entry, the byte formats, and the progress bar.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "byte_formats.h"
#include "command.h"
#include "file_io.h"
#include "progress_bar.h"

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

TEST(ProgressBar, DrawsOnlyForLargeTotalsOnATerminal) {
    EXPECT_FALSE(progressWanted(kProgressMinimumBytes - 1, true));
    EXPECT_TRUE(progressWanted(kProgressMinimumBytes, true));
    EXPECT_FALSE(progressWanted(kProgressMinimumBytes, false));

    EXPECT_EQ(renderProgressLine("x", 0, 100 << 20, 10), "x   0% [..........] 0.0 / 100.0 MiB");
    EXPECT_EQ(renderProgressLine("x", 50 << 20, 100 << 20, 10), "x  50% [#####.....] 50.0 / 100.0 MiB");
    EXPECT_EQ(renderProgressLine("x", (100 << 20) - 1, 100 << 20, 10), "x  99% [#########.] 100.0 / 100.0 MiB");
    EXPECT_EQ(renderProgressLine("x", 200 << 20, 100 << 20, 10), "x 100% [##########] 100.0 / 100.0 MiB");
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

TEST(ProgressBar, RedrawsOnATerminalAndStaysSilentOnAPipe) {
    const uint64_t total = kProgressMinimumBytes;
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    {
        ProgressBar bar("encrypt-file", total, pipeEnds[1]);
        EXPECT_FALSE(bar.shown());
        bar.update(total);
    }
    ::close(pipeEnds[1]);
    EXPECT_EQ(drain(pipeEnds[0]), "");
    ::close(pipeEnds[0]);

    int master = -1;
    int terminal = -1;
    if (const std::string missing = openPseudoTerminal(master, terminal); !missing.empty()) GTEST_SKIP() << missing;
    {
        ProgressBar bar("encrypt-file", total, terminal);
        EXPECT_TRUE(bar.shown());
        bar.update(total / 2);
        bar.update(total / 2 + 1);  // the same percentage: no redraw
        bar.update(total);
    }
    const std::string drawn = drain(master);
    EXPECT_EQ(drawn.find(" 50% "), drawn.rfind(" 50% ")) << drawn;
    EXPECT_NE(drawn.find("\rencrypt-file 100% ["), std::string::npos) << drawn;
    EXPECT_EQ(drawn.back(), '\n') << "the bar ends its line when it goes away";
    ::close(terminal);
    ::close(master);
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

}  // namespace
