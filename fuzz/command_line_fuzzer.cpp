// The velmaro tool's command line, in this process: any argument vector through runCommandLine, the tool's main
// logic, with the real commands. It must not crash, must end with an exit status that the help of the command
// lists (for no command or an unknown one: 0, 2 or 6, as help and usage errors end), and must leave no
// descriptor open and no temporary file behind.
//
// The arguments are drawn from the commands' own option names, values that name the small files of a working
// folder (a key, an IV, a plaintext, a container, a folder with a package in it) and arbitrary bytes, with '/'
// turned into '_' so that no argument reaches outside that folder. Standard input is /dev/null, standard output
// and standard error go to /dev/null. The tool's signal handlers are not installed: libFuzzer keeps its own.
//
// Input: a sequence of tokens. A byte below 0xF0 picks a word of the vocabulary (below 0x80 alone, else with
// "=" and the next word); 0xF0 and above start a word of arbitrary bytes, its length the next byte (up to 40).

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "command.h"
#include "commands.h"
#include "file_container.h"
#include "file_io.h"
#include "fuzz_check.h"
#include "fuzz_files.h"

namespace {

using velmaro::cli::Command;

const std::vector<const Command*>& commands() {
    static const std::vector<const Command*> all = {
        &velmaro::cli::kEncryptMessageCommand, &velmaro::cli::kDecryptMessageCommand,
        &velmaro::cli::kEncryptFileCommand,    &velmaro::cli::kDecryptFileCommand,
        &velmaro::cli::kInspectCommand,        &velmaro::cli::kFindApksCommand,
    };
    return all;
}

int run(std::vector<std::string> words) {
    std::vector<char*> argv;
    std::string name = "velmaro";
    argv.push_back(name.data());
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int status = velmaro::cli::runCommandLine(static_cast<int>(argv.size() - 1), argv.data(), commands());
    std::fflush(stdout);
    std::clearerr(stdout);
    std::clearerr(stderr);
    return status;
}

// The statuses that "velmaro NAME --help" lists in its "Exit status" paragraph: the number at the start of each
// item, the items separated by ';'.
std::set<int> listedStatuses(const std::string& help) {
    std::set<int> statuses;
    const std::size_t section = help.find("Exit status");
    FUZZ_CHECK(section != std::string::npos, "a command's help lists no exit status");
    const std::size_t start = help.find(':', section);
    std::string text = help.substr(start + 1);
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t end = text.find(';', at);
        if (end == std::string::npos) end = text.size();
        std::size_t digit = text.find_first_not_of(" \n", at);
        if (digit < end && text[digit] >= '0' && text[digit] <= '9') statuses.insert(std::atoi(&text[digit]));
        at = end + 1;
    }
    return statuses;
}

std::string helpOf(const Command& command) {
    const int capture = ::memfd_create("help", MFD_CLOEXEC);
    FUZZ_CHECK(capture >= 0, "cannot make a memory file for the help");
    std::fflush(stdout);
    const int saved = ::dup(1);
    ::dup2(capture, 1);
    FUZZ_CHECK(run({std::string(command.name), "--help"}) == 0, "a command's help failed");
    ::dup2(saved, 1);
    ::close(saved);
    std::string text;
    char buffer[4096];
    ::lseek(capture, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(capture, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(capture);
    return text;
}

struct Setting {
    std::string work, spool;
    std::map<std::string, std::set<int>> statuses;  // by command name
    std::vector<std::string> vocabulary;
    std::string container;  // a container of "plaintext of forty bytes, give or take.." under the fixture's key
};

void writeFile(const std::string& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0, "cannot write a fixture file");
    FUZZ_CHECK(::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()), "short write");
    ::close(fd);
}

const char kPlaintext[] = "plaintext of forty bytes, give or take..";
const char kKey[] = "fuzzing key 16 b";
const char kIv[] = "8 bytes!";

// The working folder's files, as each run starts: earlier runs may have replaced or removed any of them.
void resetWorkFolder(const Setting& setting) {
    if (DIR* dir = ::opendir(".")) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || name == "apps") continue;
            ::unlink(name.c_str());
        }
        ::closedir(dir);
    }
    ::mkdir("apps", 0700);
    ::chmod("apps", 0700);
    writeFile("apps/game.apk", "");
    writeFile("key.bin", kKey);
    writeFile("iv.bin", kIv);
    writeFile("key.hex", "66757a7a696e67206b6579203136206\n2");
    writeFile("plain.txt", kPlaintext);
    writeFile("message.bin", std::string(kPlaintext, 40));
    writeFile("plain.txt.vc", setting.container);
}

const Setting& setting() {
    static const Setting made = [] {
        Setting s;
        const std::string root = makeScratchDirectory("command-line-fuzz");
        s.work = root + "/work";
        s.spool = root + "/tmp";
        FUZZ_CHECK(::mkdir(s.work.c_str(), 0700) == 0 && ::mkdir(s.spool.c_str(), 0700) == 0, "cannot mkdir");
        ::setenv("TMPDIR", s.spool.c_str(), 1);
        FUZZ_CHECK(::chdir(s.work.c_str()) == 0, "cannot enter the working folder");

        writeFile("plain.txt", kPlaintext);
        FUZZ_CHECK(
            velmaro::encryptFileToContainer("plain.txt", "made.vc", reinterpret_cast<const uint8_t*>(kKey), 16,
                                            reinterpret_cast<const uint8_t*>(kIv)) == velmaro::ContainerError::kNone,
            "cannot make the fixture's container");
        const int fd = ::open("made.vc", O_RDONLY | O_CLOEXEC);
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        s.container.assign(buffer, static_cast<size_t>(n));

        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        ::dup2(null, 0);
        for (const Command* command : commands())
            s.statuses[std::string(command->name)] = listedStatuses(helpOf(*command));
        ::dup2(null, 1);
        ::close(null);

        s.vocabulary = {"help",
                        "--help",
                        "-h",
                        "--version",
                        "-",
                        "--",
                        "",
                        "key.bin",
                        "iv.bin",
                        "key.hex",
                        "plain.txt",
                        "plain.txt.vc",
                        "message.bin",
                        "apps",
                        "missing",
                        ".",
                        "new.vc",
                        "x",
                        "0001020304050607",
                        "00",
                        "zz",
                        "0011223344556677889900112233445566",
                        "hex",
                        "base64",
                        "raw"};

        for (const Command* command : commands()) {
            s.vocabulary.emplace_back(command->name);
            for (const auto& option : command->options) s.vocabulary.emplace_back(option.name);
        }
        return s;
    }();
    return made;
}

std::vector<std::string> wordsFromInput(const uint8_t* data, std::size_t size, const Setting& s) {
    std::vector<std::string> words;
    const std::size_t kMaxWords = 12;
    for (std::size_t at = 0; at < size && words.size() < kMaxWords;) {
        const uint8_t choice = data[at++];
        if (choice >= 0xF0) {
            const std::size_t length = at < size ? std::min<std::size_t>(data[at++], 40) : 0;
            std::string word(reinterpret_cast<const char*>(data + at), std::min(length, size - at));
            at += word.size();
            for (char& c : word) {
                if (c == '/') c = '_';
            }
            word = word.c_str();  // an argument ends at its first NUL
            words.push_back(word);
        } else if (choice >= 0x80 && at < size) {
            words.push_back(s.vocabulary[choice % s.vocabulary.size()] + "=" +
                            s.vocabulary[data[at++] % s.vocabulary.size()]);
        } else {
            words.push_back(s.vocabulary[choice % s.vocabulary.size()]);
        }
    }
    return words;
}

bool folderIsEmpty(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    FUZZ_CHECK(dir != nullptr, "cannot open the spool folder");
    bool empty = true;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) empty = false;
    }
    ::closedir(dir);
    return empty;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velmaro::cli::reserveStandardDescriptors();
    setting();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const Setting& s = setting();
    resetWorkFolder(s);
    const std::vector<std::string> words = wordsFromInput(data, size, s);
    const int descriptorsBefore = lowestFreeDescriptor();

    // Standard error to /dev/null for the run, so that the log keeps only libFuzzer's lines and this file's.
    std::fflush(stderr);
    const int savedError = ::dup(2);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 2);
    ::close(null);
    const int status = run(words);
    std::fflush(stderr);
    ::dup2(savedError, 2);
    ::close(savedError);

    std::set<int> allowed = {0, 2, 6};  // help, --version, usage errors, and a standard output that fails
    if (!words.empty()) {
        const auto listed = s.statuses.find(words[0]);
        if (listed != s.statuses.end()) allowed = listed->second;
    }
    if (allowed.count(status) == 0) {
        std::string line;
        for (const std::string& word : words) line += " '" + word + "'";
        std::fprintf(stderr, "velmaro%s ended with status %d, which its help does not list\n", line.c_str(), status);
        std::abort();
    }
    FUZZ_CHECK(lowestFreeDescriptor() == descriptorsBefore, "a descriptor was left open");
    FUZZ_CHECK(folderIsEmpty(s.spool), "a temporary file was left in TMPDIR");
    return 0;
}
