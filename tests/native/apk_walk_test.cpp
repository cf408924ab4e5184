// The core walk on its own: what the Java tests cannot see (statuses, a visitor's stop, stack use).

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "apk_walk.h"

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

class ScratchDirectory {
public:
    ScratchDirectory() {
        char pattern[] = "/tmp/velmaro-walk-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~ScratchDirectory() { std::filesystem::remove_all(path_); }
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

}  // namespace
