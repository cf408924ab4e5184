// The open flags of the walk, seen at its open calls (open_flags_recorder.c is linked into this program only).

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "apk_walk.h"
#include "open_flags_recorder.h"
#include "untyped_listing.h"

namespace {

class CountingVisitor final : public velmaro::ApkWalkVisitor {
public:
    Next onRegularFile(const char* name) override {
        files.insert(name);
        return Next::kContinue;
    }
    Next onApkPath(const char* path, std::size_t) override {
        ++packages;
        paths.insert(path);
        return Next::kContinue;
    }
    int packages = 0;
    std::set<std::string> files;
    std::set<std::string> paths;
};

// Each directory below the root is opened with O_CLOEXEC in the open call itself. Checking the descriptor's flag
// afterwards is not enough: glibc's fdopendir sets FD_CLOEXEC on its own, bionic's does not.
TEST(ApkWalkOpenFlags, EveryDirectoryIsOpenedWithCloseOnExec) {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmaro-walk-flags-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path root = pattern;
    std::filesystem::create_directories(root / "first" / "second");
    std::filesystem::create_directory(root / "third");
    std::filesystem::create_directory_symlink(root / "third", root / "link-to-third");
    for (const char* package : {"first/a.apk", "first/second/b.apk", "third/c.apk"}) {
        std::filesystem::path path = root / package;
        close(creat(path.c_str(), 0600));
    }

    CountingVisitor visitor;
    velmaroStartRecordingOpens();
    const velmaro::ApkWalkStatus status = velmaro::walkApkFiles(root.string(), visitor);
    const VelmaroRecordedOpen* records = nullptr;
    const std::size_t count = velmaroStopRecordingOpens(&records);
    std::filesystem::remove_all(root);

    ASSERT_EQ(status, velmaro::ApkWalkStatus::kCompleted);
    EXPECT_EQ(visitor.packages, 4) << "c.apk twice: under third and under the link";
    ASSERT_LE(count, std::size_t{kVelmaroMaxRecordedOpens});
    std::set<std::string> opened;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string path = records[i].path;
        opened.insert(std::filesystem::path(path).filename().string());
        EXPECT_NE(records[i].flags & O_CLOEXEC, 0) << path << " was opened without O_CLOEXEC";
        EXPECT_NE(records[i].flags & O_DIRECTORY, 0) << path << " was opened without O_DIRECTORY";
    }
    // The root may be opened inside the C library (glibc's opendir makes no call that can be interposed); the
    // four directories below it go through the walk's own open call.
    for (const char* name : {"first", "second", "third", "link-to-third"}) {
        EXPECT_EQ(opened.count(name), 1u) << name << " was not opened through a recorded call";
    }
}

// A listing without entry types (DT_UNKNOWN): a FIFO, a socket or a device node is typed by a status query of the
// entry alone and contributes nothing: neither traced nor reported, and never opened (opening a FIFO could wait
// for a writer for ever), whatever its name.
TEST(ApkWalkOpenFlags, WithoutEntryTypesAFifoOrSocketIsNeitherReportedNorOpened) {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmaro-walk-untyped-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path root = pattern;
    std::filesystem::create_directory(root / "d");
    for (const char* file : {"a.apk", "d/b.apk"}) close(creat((root / file).c_str(), 0600));
    std::vector<std::string> special = {"fifo.apk", "d/fifo"};
    for (const std::string& fifo : special) ASSERT_EQ(mkfifo((root / fifo).c_str(), 0600), 0) << fifo;
    const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (root / "socket.apk").string();
    if (socketPath.size() < sizeof address.sun_path) {  // a long TMPDIR leaves no room for a socket's path
        std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        ASSERT_EQ(bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        special.push_back("socket.apk");
    }
    if (mknod((root / "device.apk").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) special.push_back("device.apk");

    CountingVisitor visitor;
    velmaroUntypedListing(1);
    velmaroStartRecordingOpens();
    alarm(60);  // a walk that waits on a FIFO ends the program rather than hang the suite
    const velmaro::ApkWalkStatus status = velmaro::walkApkFiles(root.string(), visitor);
    alarm(0);
    const VelmaroRecordedOpen* records = nullptr;
    const std::size_t count = velmaroStopRecordingOpens(&records);
    const int cleared = velmaroUntypedListing(0);
    close(listening);
    std::filesystem::remove_all(root);

    ASSERT_EQ(status, velmaro::ApkWalkStatus::kCompleted);
    EXPECT_GT(cleared, 0) << "the listing kept its types, so the case proves nothing";
    EXPECT_EQ(visitor.files, (std::set<std::string>{"a.apk", "b.apk"})) << "only regular files are traced";
    EXPECT_EQ(visitor.paths, (std::set<std::string>{(root / "a.apk").string(), (root / "d/b.apk").string()}));
    for (std::size_t i = 0; i < count && i < kVelmaroMaxRecordedOpens; ++i) {
        const std::string name = std::filesystem::path(records[i].path).filename().string();
        for (const std::string& file : special) {
            EXPECT_NE(name, std::filesystem::path(file).filename().string()) << records[i].path << " was opened";
        }
    }
}

}  // namespace
