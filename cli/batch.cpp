#include "batch.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include "command.h"
#include "file_io.h"
#include "wording.h"

namespace velmaro::cli {

namespace {

void printResult(const BatchResult& result, bool verbose) {
    for (const std::string& warning : result.warnings) printWarning(warning);
    if (!result.output.empty()) std::fwrite(result.output.data(), 1, result.output.size(), stdout);
    const bool failed = result.status != ExitCode::kSuccess;
    if (!result.line.empty() && (failed || verbose)) printFailureLine(result.line);
}

// Results as they come in, printed in index order by the calling thread.
class ResultBoard {
public:
    explicit ResultBoard(std::size_t count) : results_(count) {}

    void put(std::size_t index, BatchResult result) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            results_[index] = std::move(result);
        }
        ready_.notify_one();
    }

    // Waits for the result at |index| and hands it over.
    BatchResult take(std::size_t index) {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return results_[index].has_value(); });
        BatchResult result = std::move(*results_[index]);
        results_[index].reset();
        return result;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::optional<BatchResult>> results_;
};

// A worker thread takes no signal: a signal for the process reaches the calling thread, which only waits and
// prints, so the handler never interrupts a worker halfway through naming a file.
void blockSignalsInThisThread() {
    sigset_t all;
    sigfillset(&all);
    for (const int synchronous : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigdelset(&all, synchronous);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

// An exception must not leave a worker thread (that would end the process): it becomes the operand's failure.
BatchResult guarded(const std::function<BatchResult(std::size_t)>& work, std::size_t index) {
    try {
        return work(index);
    } catch (const std::bad_alloc&) {
        return BatchResult{ExitCode::kOutOfMemory, {}, {}, "out of memory"};
    } catch (const std::exception& error) {
        return BatchResult{ExitCode::kInternalError, {}, {}, std::string("internal error: ") + error.what()};
    }
}

}  // namespace

unsigned onlineProcessors() {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online < 1 ? 1u : static_cast<unsigned>(std::min<long>(online, kMaxJobs));
}

ExitCode runBatch(std::size_t count, unsigned jobs, bool verbose, const std::function<BatchResult(std::size_t)>& work) {
    ExitCode first = ExitCode::kSuccess;
    const auto note = [&](const BatchResult& result) {
        printResult(result, verbose);
        if (first == ExitCode::kSuccess) first = result.status;
    };
    const std::size_t threads = std::min<std::size_t>({count, jobs == 0 ? 1 : jobs, kMaxJobs});
    if (threads <= 1) {
        for (std::size_t index = 0; index < count; ++index) note(guarded(work, index));
        return first;
    }
    ResultBoard board(count);
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            blockSignalsInThisThread();
            for (std::size_t index = next.fetch_add(1); index < count; index = next.fetch_add(1)) {
                board.put(index, guarded(work, index));
            }
        });
    }
    for (std::size_t index = 0; index < count; ++index) note(board.take(index));
    for (std::thread& worker : workers) worker.join();
    return first;
}

Outcome gatherOperands(const Arguments& arguments, std::vector<std::string>& names) {
    names.clear();
    const char* list = arguments.value("--files0-from");
    if (list == nullptr) {
        for (const char* name : arguments.positionals()) names.emplace_back(name);
        if (names.empty()) return Failure{ExitCode::kUsage, "no file given"};
        return std::nullopt;
    }
    if (!arguments.positionals().empty()) {
        return Failure{ExitCode::kUsage, "give the files either on the command line or in --files0-from, not both"};
    }
    constexpr std::size_t kListLimit = std::size_t{256} << 20;  // far beyond any real list
    SecretBytes text;
    if (Outcome failure = readWholeFile(list, "file list", kListLimit, ExitCode::kUsage, text)) return failure;
    std::size_t start = 0;
    for (std::size_t end = 0; end <= text.size(); ++end) {
        if (end < text.size() && text[end] != 0) continue;
        if (end == text.size() && start == end) break;  // the last NUL was given, or the list is empty
        if (start == end) {
            return Failure{ExitCode::kUsage, "an empty name in the file list " + quoted(list) + " (after " +
                                                 countOf(names.size(), "name") + ")"};
        }
        names.emplace_back(reinterpret_cast<const char*>(text.data()) + start, end - start);
        start = end + 1;
    }
    if (names.empty()) return Failure{ExitCode::kUsage, "the file list " + quoted(list) + " names no file"};
    return std::nullopt;
}

namespace {

// |name| without "." components and repeated slashes: "./a//b" and "a/b" are one name.
std::string withoutDots(const std::string& name) {
    std::string result = name.substr(0, name.find_first_not_of('/'));
    std::size_t start = result.size();
    while (start < name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(start, end - start);
        if (!part.empty() && part != ".") result += (result.empty() || result.back() == '/' ? "" : "/") + part;
        start = end + 1;
    }
    return result;
}

}  // namespace

// A name as its folder's device and inode and its last component, so that a/../b and b, or two links to one
// folder, are one name whether or not the file exists yet; the name itself when its folder cannot be looked at.
std::tuple<dev_t, ino_t, std::string> nameInFolder(const std::string& name) {
    const std::string plain = withoutDots(name);
    const std::size_t slash = plain.rfind('/');
    const std::string last = slash == std::string::npos ? plain : plain.substr(slash + 1);
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : plain.substr(0, slash);
    struct stat status {};
    if (last.empty() || last == ".." || ::stat(folder.c_str(), &status) != 0) return {0, 0, plain};
    return {status.st_dev, status.st_ino, last};
}

bool namesOverlap(const std::vector<std::string>& names) {
    std::set<std::tuple<dev_t, ino_t, std::string>> seen;
    std::set<std::pair<dev_t, ino_t>> files;
    for (const std::string& name : names) {
        if (!seen.insert(nameInFolder(name)).second) return true;
        struct stat status {};
        if (::stat(name.c_str(), &status) == 0 && !files.insert({status.st_dev, status.st_ino}).second) return true;
    }
    return false;
}

std::vector<OptionSpec> batchOptions() {
    return {{"--files0-from", "LIST"}, {"-j", "N"}, {"--jobs", "N"}, {"-v", ""}, {"--verbose", ""}};
}

Outcome parseJobs(const Arguments& arguments, unsigned& jobs) {
    const char* shortForm = arguments.value("-j");
    const char* longForm = arguments.value("--jobs");
    if (shortForm != nullptr && longForm != nullptr) {
        return Failure{ExitCode::kUsage, "-j and --jobs both given: give one"};
    }
    const char* text = shortForm != nullptr ? shortForm : longForm;
    unsigned long value = 0;
    if (text != nullptr) {
        const std::string_view digits(text);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
            return Failure{ExitCode::kUsage,
                           "-j takes a number of files at once (0: one per processor), not " + quoted(digits)};
        }
        // Any number is taken, as make and xz take it; beyond kMaxJobs it means kMaxJobs.
        for (const char digit : digits) value = std::min<unsigned long>(value * 10 + (digit - '0'), kMaxJobs);
    }
    jobs = value == 0 ? onlineProcessors() : static_cast<unsigned>(std::min<unsigned long>(value, kMaxJobs));
    return std::nullopt;
}

}  // namespace velmaro::cli
