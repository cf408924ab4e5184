// find-apks: the walk of the library's getSdcardApkPath (core/apk_walk.h), its paths on standard output as raw
// bytes, and its trace on standard error when asked for.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "../core/apk_walk.h"
#include "command.h"
#include "commands.h"
#include "file_io.h"
#include "wording.h"

namespace velmaro::cli {

namespace {

// One directory stream per level of the walk, at most about kMaxApkWalkPathLength / 2 levels, plus the standard
// streams and some room.
constexpr rlim_t kDescriptorsWanted = kMaxApkWalkPathLength / 2 + 64;

constexpr std::size_t kTraceBufferSize = 64 * 1024;

// Raises the soft limit on open files towards the hard limit, as far as the deepest walk needs, so that a tree
// deeper than the usual soft limit of 1024 is walked whole. Nothing when the limit already allows it or cannot be
// read or set: the walk then skips what it cannot open, as the library does.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kDescriptorsWanted) return;
    const rlim_t hard = limit.rlim_max;
    limit.rlim_cur = hard == RLIM_INFINITY || hard > kDescriptorsWanted ? kDescriptorsWanted : hard;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Writes each path followed by |separator| to standard output, and, when |trace| is set, the name of every
// regular file met followed by the two characters "/n" to standard error: the library's trace, byte for byte.
// Stops the walk when standard output cannot be written.
class PathPrinter final : public ApkWalkVisitor {
public:
    PathPrinter(char separator, bool trace) : separator_(separator), trace_(trace) {
        if (trace_) traceBuffer_.reserve(kTraceBufferSize + kMaxApkWalkPathLength + 2);
    }
    PathPrinter(const PathPrinter&) = delete;
    PathPrinter& operator=(const PathPrinter&) = delete;
    ~PathPrinter() { flushTrace(); }

    Next onRegularFile(const char* name) override {
        if (!trace_) return Next::kContinue;
        traceBuffer_ += name;
        traceBuffer_ += "/n";
        if (traceBuffer_.size() >= kTraceBufferSize) flushTrace();
        return Next::kContinue;
    }

    Next onApkPath(const char* path, std::size_t length) override {
        errno = 0;  // the cause reported is the failed write's own
        if (std::fwrite(path, 1, length, stdout) != length || std::fputc(separator_, stdout) == EOF) {
            noteOutputFailure();
            return Next::kStop;
        }
        return Next::kContinue;
    }

    // Pushes the paths listed so far out of stdio's buffer; false (the cause kept) when that write fails.
    bool flushList() {
        errno = 0;
        if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
        noteOutputFailure();
        return false;
    }

    bool outputFailed() const { return outputFailed_; }
    Failure outputFailure() const {
        return {ExitCode::kCannotWrite, std::string("cannot write standard output: ") + std::strerror(outputError_)};
    }

    // Errors in writing the trace are ignored, as the library ignores them.
    void flushTrace() {
        std::size_t offset = 0;
        while (offset < traceBuffer_.size()) {
            const ssize_t written = ::write(STDERR_FILENO, traceBuffer_.data() + offset, traceBuffer_.size() - offset);
            if (written <= 0) break;
            offset += static_cast<std::size_t>(written);
        }
        traceBuffer_.clear();
    }

private:
    void noteOutputFailure() {
        if (outputFailed_) return;
        outputFailed_ = true;
        outputError_ = errno != 0 ? errno : EIO;
    }

    char separator_;
    bool trace_;
    bool outputFailed_ = false;
    int outputError_ = 0;
    std::string traceBuffer_;
};

// Why the walk could not open |root| as a directory: it is opened once more, as the walk opens it, for the errno.
std::string rootFailureCause(const char* root) {
    if (std::strlen(root) > kMaxApkWalkPathLength) return std::strerror(ENAMETOOLONG);
    const int fd = ::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    ::close(fd);
    return "it could not be opened when the walk began";
}

// Walks each DIR in the order given, as find does. A DIR that cannot be opened is reported on its own line, after
// the paths of the DIRs before it and before those of the DIRs after it, and the others are still walked; the
// exit status is then 5. A list that cannot be written is status 6, whatever else happened.
Outcome runFindApks(Arguments& arguments) {
    raiseDescriptorLimit();
    PathPrinter printer(arguments.has("-0") ? '\0' : '\n', arguments.has("--trace"));
    bool unopened = false;
    for (const char* root : arguments.positionals()) {
        const ApkWalkStatus status = walkApkFiles(root, printer);
        printer.flushTrace();
        if (printer.outputFailed()) return printer.outputFailure();
        if (status == ApkWalkStatus::kOutOfMemory) return Failure{ExitCode::kOutOfMemory, "out of memory"};
        if (status != ApkWalkStatus::kRootNotOpened) continue;  // kStopped comes only with a failed write
        if (!printer.flushList()) return printer.outputFailure();
        printFailureLine("cannot open " + quoted(root) + " as a directory: " + rootFailureCause(root));
        unopened = true;
    }
    if (!printer.flushList()) return printer.outputFailure();
    if (unopened) return Failure{ExitCode::kCannotRead, "", true};
    return std::nullopt;
}

constexpr std::string_view kFindApksHelp =
    "Lists every regular file whose name ends in \".apk\" (exact bytes, case matters)\n"
    "anywhere under each DIR, the DIRs in the order given, each in the order of the\n"
    "library's getSdcardApkPath: depth first, each directory's entries in the order\n"
    "its listing returns them (nothing is sorted), a subdirectory's whole subtree\n"
    "where its entry is met. Hidden directories are walked; a symbolic link to a\n"
    "directory is walked under the link's path, a link to a file is not listed. Each\n"
    "path is DIR as given, '/', the name (DIR 'top/' gives 'top//x.apk'), written as\n"
    "the file system's raw bytes. Paths over 4095 bytes are skipped; a directory that\n"
    "cannot be opened adds nothing.\n\n"
    "Options:\n"
    "  -0        end each path with a NUL byte instead of a newline (for names that\n"
    "            hold a newline; xargs -0)\n"
    "  --trace   also write the library's trace to standard error: the name of every\n"
    "            regular file met, each followed by the two characters '/n' (not a\n"
    "            line break), nothing else\n\n"
    "The soft limit on open files is raised as far as the hard limit allows (up to\n"
    "2,111): the walk holds one directory open per level, up to about 2,048 levels.\n\n"
    "Example:\n"
    "  velmaro find-apks -0 /sdcard | xargs -0 ls -l\n\n"
    "Exit status: 0 done; 2 wrong usage; 5 a DIR cannot be opened as a directory (a\n"
    "line for each on standard error, with its cause, before the next DIR's paths;\n"
    "the other DIRs are listed all the same; the library's method gives an empty\n"
    "list); 6 standard output cannot be written; 8 out of memory; 141 (SIGPIPE) when\n"
    "the reader of standard output goes away.\n";

}  // namespace

const Command kFindApksCommand = {
    "find-apks",   "Every .apk file under DIRs, as getSdcardApkPath",
    kFindApksHelp, {{"-0", ""}, {"--trace", ""}},
    {"DIR"},       runFindApks,
    true,
};

}  // namespace velmaro::cli
