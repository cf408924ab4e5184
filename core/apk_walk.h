// The walk behind getSdcardApkPath: every regular file named "*.apk" under a directory, depth first.
//
// No JNI here: the Java method and the command-line tool drive the same walk through a visitor.
#ifndef VELMARO_CORE_APK_WALK_H
#define VELMARO_CORE_APK_WALK_H

#include <cstddef>
#include <string_view>

namespace velmaro {

// The longest path the walk reports or descends into, in bytes (the platform's PATH_MAX less its NUL). An entry
// whose path would be longer is skipped: a cut path would name a different file.
constexpr std::size_t kMaxApkWalkPathLength = 4095;

// What the walk tells its caller. Both calls happen on the walking thread; the walk continues while they return
// kContinue and ends at once, closing every directory it holds open, when one returns kStop.
class ApkWalkVisitor {
public:
    enum class Next { kContinue, kStop };

    // onRegularFile is called for every regular file met (as the listing types it, a link is never one), before
    // its name is tested and whether or not its path fits. |name| is the entry's NUL-terminated name, raw bytes.
    virtual Next onRegularFile(const char* name) = 0;

    // onApkPath is called for every regular file whose name ends in the exact bytes ".apk" (a name of just
    // ".apk" counts). |path| holds |length| bytes (at most kMaxApkWalkPathLength) followed by a NUL: the
    // directory's path as the walk reached it, "/", the name. It is valid only during the call.
    virtual Next onApkPath(const char* path, std::size_t length) = 0;

protected:
    ~ApkWalkVisitor() = default;
};

enum class ApkWalkStatus {
    kCompleted,      // the whole tree was walked (directories that could not be opened contribute nothing)
    kRootNotOpened,  // the root could not be opened as a directory (or holds a NUL, or is too long); no calls made
    kStopped,        // a visitor call returned kStop
    kOutOfMemory,    // the walk's own state could not be allocated; no calls made
};

// walkApkFiles walks the directory |root| (path bytes, used as given: a trailing slash stays in every path) depth
// first: each directory's entries in the order its listing returns them, a subdirectory's whole subtree at the
// point where its entry is met. "." and ".." are skipped; hidden directories are walked; a symbolic link to a
// directory is walked under the link's own path. An entry the listing reports without a type is classified by
// one status query that does not follow links; typed entries get none. A directory already open higher up on the
// current walk (same device and inode, reached again through a link) is not walked again. Paths longer than
// kMaxApkWalkPathLength are skipped. A directory that cannot be opened, and a failed read (which ends that
// directory's listing), are not errors.
//
// Uses one heap block of about 70 KiB and a small, fixed amount of stack however deep the tree; holds one open
// directory stream per level of the current walk (at most about kMaxApkWalkPathLength / 2). Thread-safe: all
// state belongs to the call.
ApkWalkStatus walkApkFiles(std::string_view root, ApkWalkVisitor& visitor);

}  // namespace velmaro

#endif  // VELMARO_CORE_APK_WALK_H
