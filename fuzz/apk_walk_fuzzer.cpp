// The APK walk on generated trees: each input builds a small directory tree (names of arbitrary bytes, regular
// files, directories, links to files and to directories, pipes), walks it with walkApkFiles, and compares what the
// visitor was told with a model walk over the tree as built: every regular file traced once per path it is met
// under, "*.apk" files (exact bytes) reported under the path the walk reached them by, links to directories
// walked unless the directory is already open on the way, links to files and pipes never. The comparison is of
// multisets: the listing's order is the file system's. A visitor that stops the walk after a chosen call must get
// exactly that many calls, and every directory must be closed again.

#include <dirent.h>
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apk_walk.h"
#include "fuzz_check.h"
#include "fuzz_files.h"

namespace {

constexpr std::size_t kMaxEntries = 24;
constexpr std::size_t kMaxLinks = 4;  // links to directories multiply the walk; a few show the rules
constexpr std::size_t kMaxNameLength = 12;
constexpr std::size_t kMaxStopAfter = 48;

enum class Kind { kFile, kDirectory, kLinkToFile, kLinkToDirectory, kPipe, kCount };

struct Entry {
    Kind kind;
    std::size_t parent;  // index of a kDirectory entry; 0 is the root
    std::string name;
    std::size_t target;  // for links: the entry they point to
};

struct Tree {
    std::vector<Entry> entries;  // entries[0] is the root; every parent comes before its children
    std::string rootPath;        // the root's path on disk, without a trailing slash
};

// A directory of this run's own, which holds one tree at a time (scripts/fuzz removes it afterwards).
const std::string& scratchDirectory() {
    static const std::string directory = makeScratchDirectory("apk-walk-fuzz");
    return directory;
}

bool isApkName(const std::string& name) { return name.size() >= 4 && name.compare(name.size() - 4, 4, ".apk") == 0; }

std::string entryPath(const Tree& tree, std::size_t index) {
    if (index == 0) return tree.rootPath;
    return entryPath(tree, tree.entries[index].parent) + "/" + tree.entries[index].name;
}

// Reads the tree's shape from the input; names that a directory cannot hold, or already holds, are dropped.
Tree describeTree(FuzzedDataProvider& in, const std::string& rootPath) {
    Tree tree;
    tree.rootPath = rootPath;
    tree.entries.push_back({Kind::kDirectory, 0, "", 0});
    std::vector<std::size_t> directories = {0};
    std::vector<std::size_t> files;
    std::size_t links = 0;
    const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, kMaxEntries);
    for (std::size_t i = 0; i < count && in.remaining_bytes() > 0; ++i) {
        Entry entry;
        entry.kind = static_cast<Kind>(in.ConsumeIntegralInRange<int>(0, static_cast<int>(Kind::kCount) - 1));
        entry.parent = directories[in.ConsumeIntegralInRange<std::size_t>(0, directories.size() - 1)];
        entry.name = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<std::size_t>(0, kMaxNameLength));
        if (in.ConsumeBool()) entry.name += ".apk";
        for (char& c : entry.name) {
            if (c == '/' || c == '\0') c = '_';
        }
        entry.target = 0;
        if (entry.kind == Kind::kLinkToFile) {
            if (files.empty()) continue;
            entry.target = files[in.ConsumeIntegralInRange<std::size_t>(0, files.size() - 1)];
        } else if (entry.kind == Kind::kLinkToDirectory) {
            if (links == kMaxLinks) continue;
            entry.target = directories[in.ConsumeIntegralInRange<std::size_t>(0, directories.size() - 1)];
        }
        if (entry.name.empty() || entry.name == "." || entry.name == "..") continue;
        const bool taken = std::any_of(tree.entries.begin() + 1, tree.entries.end(), [&](const Entry& other) {
            return other.parent == entry.parent && other.name == entry.name;
        });
        if (taken) continue;
        const std::size_t index = tree.entries.size();
        if (entry.kind == Kind::kDirectory) directories.push_back(index);
        if (entry.kind == Kind::kFile) files.push_back(index);
        if (entry.kind == Kind::kLinkToDirectory) ++links;
        tree.entries.push_back(entry);
    }
    return tree;
}

void buildTree(const Tree& tree) {
    FUZZ_CHECK(::mkdir(tree.rootPath.c_str(), 0700) == 0, "cannot make the tree's root");
    for (std::size_t i = 1; i < tree.entries.size(); ++i) {
        const Entry& entry = tree.entries[i];
        const std::string path = entryPath(tree, i);
        int made = -1;
        switch (entry.kind) {
            case Kind::kFile: {
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (fd >= 0) made = ::close(fd);
                break;
            }
            case Kind::kDirectory:
                made = ::mkdir(path.c_str(), 0700);
                break;
            case Kind::kLinkToFile:
            case Kind::kLinkToDirectory:
                made = ::symlink(entryPath(tree, entry.target).c_str(), path.c_str());
                break;
            case Kind::kPipe:
                made = ::mkfifo(path.c_str(), 0600);
                break;
            case Kind::kCount:
                break;
        }
        FUZZ_CHECK(made == 0, "cannot make an entry of the tree");
    }
}

void removeTree(const Tree& tree) {
    for (std::size_t i = tree.entries.size(); i-- > 1;) {
        const std::string path = entryPath(tree, i);
        if (tree.entries[i].kind == Kind::kDirectory) {
            ::rmdir(path.c_str());
        } else {
            ::unlink(path.c_str());
        }
    }
    FUZZ_CHECK(::rmdir(tree.rootPath.c_str()) == 0, "cannot remove the tree");
}

struct Seen {
    std::vector<std::string> traced;
    std::vector<std::string> reported;
};

// The walk as the rules say, over the tree as described: |open| holds the directories open on the way.
void modelWalk(const Tree& tree, std::size_t directory, const std::string& path, std::vector<std::size_t>& open,
               Seen& seen) {
    if (std::find(open.begin(), open.end(), directory) != open.end()) return;
    open.push_back(directory);
    for (std::size_t i = 1; i < tree.entries.size(); ++i) {
        const Entry& entry = tree.entries[i];
        if (entry.parent != directory) continue;
        const std::string entryPathHere = path + "/" + entry.name;
        if (entry.kind == Kind::kFile) {
            seen.traced.push_back(entry.name);
            if (isApkName(entry.name)) seen.reported.push_back(entryPathHere);
        } else if (entry.kind == Kind::kDirectory) {
            modelWalk(tree, i, entryPathHere, open, seen);
        } else if (entry.kind == Kind::kLinkToDirectory) {
            modelWalk(tree, entry.target, entryPathHere, open, seen);
        }
    }
    open.pop_back();
}

class RecordingVisitor : public velmaro::ApkWalkVisitor {
public:
    explicit RecordingVisitor(std::size_t stopAfter) : stopAfter_(stopAfter) {}

    Next onRegularFile(const char* name) override {
        seen.traced.emplace_back(name);
        return next();
    }

    Next onApkPath(const char* path, std::size_t length) override {
        FUZZ_CHECK(std::strlen(path) == length, "a reported path's length is not its NUL's position");
        seen.reported.emplace_back(path, length);
        return next();
    }

    Seen seen;
    std::size_t calls = 0;

private:
    Next next() { return ++calls == stopAfter_ ? Next::kStop : Next::kContinue; }

    std::size_t stopAfter_;  // 0: never
};

// For a failed descriptor check: what the process holds open.
void printOpenDescriptors() {
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return;
    for (const dirent* entry; (entry = ::readdir(fds)) != nullptr;) {
        char target[4096] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0)
            std::fprintf(stderr, "open: %s -> %s\n", entry->d_name, target);
    }
    ::closedir(fds);
}

void sortSeen(Seen& seen) {
    std::sort(seen.traced.begin(), seen.traced.end());
    std::sort(seen.reported.begin(), seen.reported.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const int freeBefore = lowestFreeDescriptor();
    FuzzedDataProvider in(data, size);
    const bool trailingSlash = in.ConsumeBool();
    const std::size_t stopAfter = in.ConsumeIntegralInRange<std::size_t>(0, kMaxStopAfter);
    const Tree tree = describeTree(in, scratchDirectory() + "/tree");
    buildTree(tree);

    // With a trailing slash every path starts with the root as given, and then "/" again.
    const std::string root = tree.rootPath + (trailingSlash ? "/" : "");
    Seen expected;
    std::vector<std::size_t> open;
    modelWalk(tree, 0, root, open, expected);
    sortSeen(expected);

    RecordingVisitor visitor(stopAfter);
    const velmaro::ApkWalkStatus status = velmaro::walkApkFiles(root, visitor);
    removeTree(tree);

    const std::size_t expectedCalls = expected.traced.size() + expected.reported.size();
    if (stopAfter != 0 && stopAfter <= expectedCalls) {
        FUZZ_CHECK(status == velmaro::ApkWalkStatus::kStopped, "a visitor's stop did not end the walk");
        FUZZ_CHECK(visitor.calls == stopAfter, "calls were made after the visitor stopped the walk");
    } else {
        FUZZ_CHECK(status == velmaro::ApkWalkStatus::kCompleted, "the walk did not complete");
        sortSeen(visitor.seen);
        FUZZ_CHECK(visitor.seen.traced == expected.traced, "the traced names differ from the model's");
        FUZZ_CHECK(visitor.seen.reported == expected.reported, "the reported paths differ from the model's");
    }
    if (lowestFreeDescriptor() != freeBefore) printOpenDescriptors();
    FUZZ_CHECK(lowestFreeDescriptor() == freeBefore, "a directory was left open");
    return 0;
}
