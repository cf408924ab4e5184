// The new copy of a file that is replaced whole or not at all, and the clean-up that leaves no temporary file
// behind when the tool ends, by a signal included.
//
// The new copy is made in the target's folder, held as a descriptor since the target was judged, with O_TMPFILE:
// it has no name until it is complete, so even SIGKILL or a crash leaves nothing. Only at commit() is it linked
// to a fresh name and renamed over the target's last name, once that name is seen to be still the inode that was
// judged. Where the file system has no O_TMPFILE, the copy is a named sibling ".velmaro-XXXXXX" (O_EXCL, mode
// 0600 while it is written), registered so that exit and the signal handler remove it; only SIGKILL (or a
// crash) can leave it behind.
#ifndef VELMARO_CLI_REPLACEMENT_FILE_H
#define VELMARO_CLI_REPLACEMENT_FILE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "destination.h"

namespace velmaro::cli {

// Installs, once at start, the handler that removes every registered temporary file on SIGINT, SIGTERM, SIGHUP,
// SIGPIPE, SIGQUIT, SIGXCPU, SIGALRM, SIGUSR1 and SIGUSR2, ends a progress line on the screen with a line end,
// then ends the process by the same signal with its default action. Every signal is blocked while it runs, and it
// stays installed for a second signal. A signal that was ignored when the tool started (nohup) stays ignored,
// SIGPIPE excepted: a closed pipe always ends the tool.
void installTemporaryFileCleanup();

// Tells the signal handler whether a progress line without its line end is on standard error.
void noteProgressLineOpen(bool open);

// Whether commit() flushes the new copy and its folder to the disk (the default); --no-sync turns it off for a
// run of many small files. Set once, before any file is made.
void setFlushBeforeRename(bool flush);

// The process's file-creation mask, read once (reading it means setting it).
mode_t processUmask();

class ReplacementFile {
public:
    ReplacementFile() = default;
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;
    ~ReplacementFile() { rollback(); }

    // Creates the new copy in |destination|'s held folder and gives it, before any byte is written, the owner,
    // group, mode, ACL and extended attributes its |kept| names, then reads them back. A new file's mode is
    // handed to the kernel at creation (the umask or the folder's default ACL apply) and never widened later.
    // Returns 0, or an errno; |what| then says what could not be kept and why ("its owner and group (uid 5,
    // gid 5) cannot be kept (Operation not permitted)"), or is empty when the file itself could not be made.
    // targetChanged() tells that the target's name no longer is the inode that was judged.
    int create(const Destination& destination, std::string& what);
    int fd() const { return fd_; }

    // Flushes the copy to disk, names it, checks that the target's name is still the inode that was judged (or
    // still nothing), renames the copy over it, then flushes the folder. Returns 0, or the errno of the step
    // that failed (|renaming| then says whether it was the naming or the rename; EAGAIN with targetChanged():
    // the name was taken by another file); the copy is removed and the target left as it was.
    int commit(bool& renaming);
    bool targetChanged() const { return targetChanged_; }
    // After a commit that failed: the copy has its name, but its folder could not be flushed.
    bool folderUnflushed() const { return folderUnflushed_; }

    // Removes the copy; nothing after commit() or when none was made.
    void rollback();

private:
    int linkToFreshName();
    int createNamed(mode_t mode);
    int renameOverTarget();

    UniqueFd folder_;
    std::string leaf_;
    bool exists_ = false;
    struct stat judged_ {};
    std::string temporaryName_;  // the copy's name in |folder_|, once it has one
    mode_t mode_ = 0600;         // given (again) at commit: a write may clear the set-ID bits
    bool modeAtCommit_ = false;
    bool anonymous_ = false;  // made with O_TMPFILE: no name until commit()
    bool targetChanged_ = false;
    bool folderUnflushed_ = false;
    int fd_ = -1;
    int slot_ = -1;
};

// Opens an anonymous file under $TMPDIR (else /tmp), created exclusively with mode 0600 and unlinked at once, for
// bytes that must wait before they are sent on. Returns the descriptor, or -1 with errno set.
int openSpoolFile();

}  // namespace velmaro::cli

#endif  // VELMARO_CLI_REPLACEMENT_FILE_H
