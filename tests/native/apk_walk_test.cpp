// The core walk on its own: what the Java tests cannot see (statuses, a visitor's stop, stack use).

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "apk_walk.h"
#include "test_support.h"

namespace {

using velmaro::ApkWalkStatus;
using velmaro::ApkWalkVisitor;
using velmaro::walkApkFiles;

// Records the calls; stops at the call numbered |stopAt| (counting both kinds from 1), or never when 0.
class RecordingVisitor final : public ApkWalkVisitor {
public:
    explicit RecordingVisitor(int stopAt = 0) : stopAt_(stopAt) {}

    Next onRegularFile(const char* name) override {
        files.emplace_back(name);
        return next();
    }
    Next onApkPath(const char* path, std::size_t length) override {
        EXPECT_EQ(std::strlen(path), length);
        apkPaths.emplace_back(path, length);
        return next();
    }

    std::vector<std::string> files;
    std::vector<std::string> apkPaths;

private:
    Next next() { return ++calls_ == stopAt_ ? Next::kStop : Next::kContinue; }

    int stopAt_;
    int calls_ = 0;
};

// A new directory under $TMPDIR (or /tmp), removed with everything in it however deep, with a bounded number of
// descriptors (a tree of 2,000 levels must go under a limit of 1,024 open files too).
class ScratchDirectory {
public:
    ScratchDirectory() {
        std::string pattern = velmaro::testing::temporaryDirectory() + "/velmaro-walk-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
            return;
        }
        path_ = pattern;
    }
    ~ScratchDirectory() {
        if (!path_.empty() && !velmaro::testing::removeTree(path_)) ADD_FAILURE() << "could not remove " << path_;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

void makeFile(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    std::fclose(file);
}

std::size_t openDescriptors() {
    std::size_t count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator();
         ++it) {
        ++count;
    }
    return count;
}

TEST(ApkWalk, RootsThatAreNoDirectoryAreReportedAndVisitNothing) {
    ScratchDirectory scratch;
    makeFile(scratch.path() + "/file.apk");
    const std::string withNul = scratch.path() + std::string(1, '\0') + "x";
    const std::string tooLong = scratch.path() + "/" + std::string(velmaro::kMaxApkWalkPathLength, 'x');
    const std::string roots[] = {"", scratch.path() + "/missing", scratch.path() + "/file.apk", withNul, tooLong};
    for (const std::string& root : roots) {
        RecordingVisitor visitor;
        EXPECT_EQ(walkApkFiles(root, visitor), ApkWalkStatus::kRootNotOpened) << root.size() << " bytes";
        EXPECT_TRUE(visitor.files.empty() && visitor.apkPaths.empty());
    }
    RecordingVisitor visitor;
    EXPECT_EQ(walkApkFiles(scratch.path(), visitor), ApkWalkStatus::kCompleted);
    EXPECT_EQ(visitor.apkPaths, std::vector<std::string>{scratch.path() + "/file.apk"});
}

// A stop at any call ends the walk at once, with every directory stream closed.
TEST(ApkWalk, AVisitorsStopEndsTheWalkAndClosesEveryDirectory) {
    ScratchDirectory scratch;
    const std::string deep = scratch.path() + "/a/b/c/d";
    for (const char* name : {"/1.apk", "/2.txt", "/3.apk"}) makeFile(deep + name);

    RecordingVisitor whole;
    ASSERT_EQ(walkApkFiles(scratch.path(), whole), ApkWalkStatus::kCompleted);
    const int totalCalls = static_cast<int>(whole.files.size() + whole.apkPaths.size());
    ASSERT_EQ(totalCalls, 5);

    const std::size_t before = openDescriptors();
    for (int stopAt = 1; stopAt <= totalCalls; ++stopAt) {
        RecordingVisitor visitor(stopAt);
        EXPECT_EQ(walkApkFiles(scratch.path(), visitor), ApkWalkStatus::kStopped) << "stop at call " << stopAt;
        EXPECT_EQ(static_cast<int>(visitor.files.size() + visitor.apkPaths.size()), stopAt);
        EXPECT_EQ(openDescriptors(), before) << "stop at call " << stopAt;
    }
}

// Raises the soft limit on open files to at least |wanted| while it lives, as the tool does before its walk, and
// puts the old limit back; |reason| says why not when the hard limit is lower.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t wanted) {
        if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) {
            reason = std::string("getrlimit: ") + std::strerror(errno);
            return;
        }
        if (saved_.rlim_cur == RLIM_INFINITY || saved_.rlim_cur >= wanted) {
            ok = true;
            return;
        }
        if (saved_.rlim_max != RLIM_INFINITY && saved_.rlim_max < wanted) {
            reason = "needs " + std::to_string(wanted) + " open files and the hard limit is " +
                     std::to_string(saved_.rlim_max);
            return;
        }
        rlimit raised = saved_;
        raised.rlim_cur = wanted;
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            reason = std::string("setrlimit: ") + std::strerror(errno);
            return;
        }
        ok = raised_ = true;
    }
    ~DescriptorLimit() {
        if (raised_) setrlimit(RLIMIT_NOFILE, &saved_);
    }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

    bool ok = false;
    std::string reason;

private:
    rlimit saved_{};
    bool raised_ = false;
};

// Runs the walk on a thread whose stack is pre-filled with a pattern, and returns how many bytes of it were used.
struct StackProbe {
    static constexpr std::size_t kStackSize = 256 * 1024;
    static constexpr unsigned char kPattern = 0xA5;

    std::string root;
    RecordingVisitor visitor;
    ApkWalkStatus status = ApkWalkStatus::kOutOfMemory;

    std::size_t run() {
        std::vector<unsigned char> stack(kStackSize, kPattern);
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstack(&attributes, stack.data(), stack.size());
        pthread_t thread;
        EXPECT_EQ(pthread_create(&thread, &attributes, &StackProbe::body, this), 0);
        pthread_join(thread, nullptr);
        pthread_attr_destroy(&attributes);
        std::size_t untouched = 0;  // the stack grows down: the untouched part is at the low end
        while (untouched < stack.size() && stack[untouched] == kPattern) ++untouched;
        return stack.size() - untouched;
    }

    static void* body(void* self) {
        auto* probe = static_cast<StackProbe*>(self);
        probe->status = walkApkFiles(probe->root, probe->visitor);
        return nullptr;
    }
};

// Builds |levels| nested directories named "d" under |root| with a package at the bottom; returns its path.
std::string makeChain(const std::string& root, int levels) {
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    std::string path = root;
    for (int i = 0; i < levels; ++i) {
        mkdirat(fd, "d", 0700);
        const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
        path += "/d";
    }
    close(openat(fd, "x.apk", O_CREAT | O_WRONLY, 0600));
    close(fd);
    return path + "/x.apk";
}

// The stack use does not grow with the depth: the walk keeps its levels on the heap.
#if defined(__SANITIZE_ADDRESS__)
#define VELMARO_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMARO_UNDER_ASAN 1
#endif
#endif
#ifndef VELMARO_UNDER_ASAN
#define VELMARO_UNDER_ASAN 0
#endif
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define VELMARO_UNDER_VALGRIND RUNNING_ON_VALGRIND
#else
#define VELMARO_UNDER_VALGRIND 0
#endif

TEST(ApkWalk, StackUseIsSmallAndTheSameAtTwoThousandLevels) {
#if VELMARO_UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer's redzones change the frame sizes this test measures";
#endif
    // valgrind marks an ended thread's stack unreadable, and the probe reads it afterwards.
    if (VELMARO_UNDER_VALGRIND) GTEST_SKIP() << "the stack probe cannot run under valgrind";
    ScratchDirectory scratch;
    const std::string deepRoot = scratch.path() + "/deep";
    const int deepLevels = static_cast<int>((velmaro::kMaxApkWalkPathLength - deepRoot.size() - 6) / 2);
    ASSERT_GE(deepLevels, 2000);
    // The walk holds one directory open per level.
    const DescriptorLimit limit(static_cast<rlim_t>(openDescriptors()) + static_cast<rlim_t>(deepLevels) + 16);
    if (!limit.ok) GTEST_SKIP() << "a walk " << deepLevels << " levels deep: " << limit.reason;
    std::filesystem::create_directory(scratch.path() + "/shallow");
    std::filesystem::create_directory(deepRoot);
    const std::string shallowPackage = makeChain(scratch.path() + "/shallow", 2);
    const std::string deepPackage = makeChain(deepRoot, deepLevels);

    StackProbe shallow;
    shallow.root = scratch.path() + "/shallow";
    const std::size_t shallowUse = shallow.run();
    StackProbe deep;
    deep.root = deepRoot;
    const std::size_t deepUse = deep.run();

    EXPECT_EQ(shallow.status, ApkWalkStatus::kCompleted);
    EXPECT_EQ(shallow.visitor.apkPaths, std::vector<std::string>{shallowPackage});
    EXPECT_EQ(deep.status, ApkWalkStatus::kCompleted);
    EXPECT_EQ(deep.visitor.apkPaths, std::vector<std::string>{deepPackage});
    std::printf("stack used: %zu bytes at 2 levels, %zu bytes at %d levels (path of %zu bytes)\n", shallowUse, deepUse,
                deepLevels, deepPackage.size());
    EXPECT_LT(deepUse, 16u * 1024);
    EXPECT_LE(deepUse, shallowUse + 256);
}

// A directory path of exactly |length| bytes below |base| (made through descriptors, since a path of 4096 bytes
// cannot be named whole), with a package inside; returns the path.
std::string makeDirectoryOfLength(const std::string& base, std::size_t length) {
    int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY);
    std::string path = base;
    while (path.size() < length) {
        const std::size_t left = length - path.size() - 1;  // the name that would end the path exactly
        const std::string name(left <= 200 ? left : (left == 201 ? 150 : 200), 'n');  // never leave 0 bytes
        mkdirat(fd, name.c_str(), 0700);
        const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
        path += "/" + name;
    }
    close(openat(fd, "x.apk", O_CREAT | O_WRONLY, 0600));
    close(fd);
    return path;
}

// A root of exactly kMaxApkWalkPathLength bytes is walked: its files are traced, though no package path fits
// beside it; one byte more and the root is refused before anything is opened.
TEST(ApkWalk, ARootOfTheLongestLengthIsWalkedAndOneByteMoreIsRefused) {
    ScratchDirectory scratch;
    const std::string longest = makeDirectoryOfLength(scratch.path(), velmaro::kMaxApkWalkPathLength);
    ASSERT_EQ(longest.size(), velmaro::kMaxApkWalkPathLength);
    RecordingVisitor visitor;
    EXPECT_EQ(walkApkFiles(longest, visitor), ApkWalkStatus::kCompleted);
    EXPECT_EQ(visitor.files, std::vector<std::string>{"x.apk"});
    EXPECT_TRUE(visitor.apkPaths.empty());

    ScratchDirectory other;
    const std::string tooLong = makeDirectoryOfLength(other.path(), velmaro::kMaxApkWalkPathLength + 1);
    ASSERT_EQ(tooLong.size(), velmaro::kMaxApkWalkPathLength + 1);
    RecordingVisitor refused;
    EXPECT_EQ(walkApkFiles(tooLong, refused), ApkWalkStatus::kRootNotOpened);
    EXPECT_TRUE(refused.files.empty());
}

// The descriptors this process holds on directories under |prefix|, and how many of them lack FD_CLOEXEC.
struct TreeDescriptors {
    int open = 0;
    int withoutCloexec = 0;
};

TreeDescriptors descriptorsUnder(const std::string& prefix) {
    TreeDescriptors found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (error || target.rfind(prefix, 0) != 0) continue;
        const int fd = std::atoi(entry.path().filename().c_str());
        ++found.open;
        if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) ++found.withoutCloexec;
    }
    return found;
}

// Looks at the descriptors while the walk holds the deepest level open.
class DescriptorVisitor final : public ApkWalkVisitor {
public:
    explicit DescriptorVisitor(std::string prefix) : prefix_(std::move(prefix)) {}
    Next onRegularFile(const char*) override { return Next::kContinue; }
    Next onApkPath(const char*, std::size_t) override {
        seen = descriptorsUnder(prefix_);
        return Next::kContinue;
    }
    TreeDescriptors seen;

private:
    std::string prefix_;
};

// No directory the walk opens leaks into a child process, and nothing but directories is ever opened: a link to
// a regular file (or the file itself) is typed, or refused by O_DIRECTORY, without an open of the file.
TEST(ApkWalk, OpensOnlyDirectoriesAndEachWithCloseOnExec) {
    ScratchDirectory scratch;
    const std::string root = scratch.path() + "/top";
    const std::string package = scratch.path() + "/beside.apk";
    makeFile(package);
    std::filesystem::create_directory(root);
    makeChain(root, 3);  // top/d/d/d/x.apk
    makeFile(root + "/plain.txt");
    std::filesystem::create_symlink(root + "/plain.txt", root + "/link-to-file");
    std::filesystem::create_symlink(package, root + "/d/link-to-package");
    mkfifo((root + "/fifo").c_str(), 0600);
    std::filesystem::create_symlink(root + "/fifo", root + "/link-to-fifo");

    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0) << std::strerror(errno);
    for (const std::string& file : {root + "/plain.txt", package, root + "/fifo"}) {
        ASSERT_GE(inotify_add_watch(watch, file.c_str(), IN_OPEN), 0) << file;
    }

    DescriptorVisitor visitor(root);
    EXPECT_EQ(walkApkFiles(root, visitor), ApkWalkStatus::kCompleted);
    EXPECT_EQ(visitor.seen.open, 4) << "top and three levels of d, held open at the package";
    EXPECT_EQ(visitor.seen.withoutCloexec, 0);

    char events[4096];
    const ssize_t got = read(watch, events, sizeof events);
    EXPECT_TRUE(got < 0 && errno == EAGAIN) << "a file that is no directory was opened during the walk";
    close(watch);
}

// The cycle check compares device and inode: the root of a second tmpfs mounted inside a first has the same
// inode number as the first's root, an open ancestor, and must be walked all the same. Needs a mount namespace
// of its own (a child process), so it is skipped, with the reason, where that is not allowed.
TEST(ApkWalk, ADirectoryOfAnotherFileSystemWithAnAncestorsInodeIsWalked) {
    ScratchDirectory scratch;
    const std::string outer = scratch.path() + "/outer";
    const std::string inner = outer + "/inner";
    std::filesystem::create_directory(outer);
    const velmaro::testing::NamespaceReport report = velmaro::testing::runInMountNamespace([&](const auto& say) {
        if (mount("velmaro-outer", outer.c_str(), "tmpfs", 0, nullptr) != 0) {
            say(std::string("SKIP a tmpfs cannot be mounted here: ") + std::strerror(errno));
            return;
        }
        std::filesystem::create_directory(inner);
        if (mount("velmaro-inner", inner.c_str(), "tmpfs", 0, nullptr) != 0) {
            say(std::string("SKIP the second tmpfs: ") + std::strerror(errno));
            return;
        }
        struct stat outerStatus, innerStatus;
        if (stat(outer.c_str(), &outerStatus) != 0 || stat(inner.c_str(), &innerStatus) != 0 ||
            outerStatus.st_ino != innerStatus.st_ino || outerStatus.st_dev == innerStatus.st_dev) {
            say("SKIP the two tmpfs roots do not share an inode number on this kernel");
            return;
        }
        makeFile(outer + "/a.apk");
        makeFile(inner + "/b.apk");
        RecordingVisitor visitor;
        const ApkWalkStatus status = walkApkFiles(outer, visitor);
        say(status == ApkWalkStatus::kCompleted ? "WALKED" : "FAILED");
        for (const std::string& path : visitor.apkPaths) say("\n" + path.substr(outer.size()));
    });
    ASSERT_TRUE(report.exitedCleanly) << report.text;
    if (!report.skipReason.empty()) GTEST_SKIP() << report.skipReason;
    const std::string& text = report.text;
    // Listing order is the file system's: compare as a set.
    EXPECT_TRUE(text == "WALKED\n/a.apk\n/inner/b.apk" || text == "WALKED\n/inner/b.apk\n/a.apk") << text;
}

// A directory the cycle check refuses (one already open higher up, reached again through a link) is closed at
// once: the walk ends holding no more descriptors than it started with.
TEST(ApkWalk, ADirectoryRefusedByTheCycleCheckIsClosed) {
    ScratchDirectory scratch;
    const std::string top = scratch.path() + "/top";
    makeFile(top + "/a/b/x.apk");
    std::filesystem::create_directory_symlink("..", top + "/a/to-top");
    std::filesystem::create_directory_symlink("../..", top + "/a/b/to-top");
    std::filesystem::create_directory_symlink(".", top + "/a/b/to-itself");

    const std::size_t before = openDescriptors();
    RecordingVisitor visitor;
    EXPECT_EQ(walkApkFiles(top, visitor), ApkWalkStatus::kCompleted);
    EXPECT_EQ(visitor.apkPaths, std::vector<std::string>{top + "/a/b/x.apk"}) << "no link was walked";
    EXPECT_EQ(openDescriptors(), before) << "three refused directories, each must be closed";
}

}  // namespace
