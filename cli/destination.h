// What a file command's DST is, and so how it is written: decided once, before any byte of work, by looking at
// the name (each component and where its links lead, owner, group, mode, ACL and extended attributes, link count,
// file attributes, the folder's rights and stickiness, mount point and file system). The commands get the
// decision as one value and never re-derive it: the decision holds DST's folder as a descriptor, and everything
// later is done relative to it with the last name alone, so no path string is ever resolved twice.
#ifndef VELMARO_CLI_DESTINATION_H
#define VELMARO_CLI_DESTINATION_H

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command.h"

namespace velmaro::cli {

// An owned descriptor, closed with its value; moved, never copied.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_;
};

enum class DestinationAction {
    kDescriptor,  // "-" or a name of an open descriptor (/dev/stdout, /dev/stderr, /dev/fd/N): written through it
    kStream,      // an existing device, FIFO or socket (or a link to one): opened and written into
    kReplace,     // a regular file, or none yet: a new copy renamed over it once complete
    kInPlace,     // --overwrite: the existing regular file truncated and written into (same inode)
    kRefuse,      // refused before any work: status and line in |refusal|
};

// What the new copy of a replaced file takes over from it (or, for a new file, what it is given).
struct KeptAttributes {
    // A replaced file: its permission bits, set-user-ID, set-group-ID and sticky included. A new file: the mode
    // handed to the kernel at creation, which applies the umask or the folder's default ACL to it, as for cp.
    mode_t mode = 0;
    bool keepOwner = false;  // the new copy is given |owner| and |group| (the replaced file's)
    uid_t owner = 0;
    gid_t group = 0;
    bool replacesAcl = false;  // an existing file is replaced: an ACL the folder hands down is dropped
    // name, value; the ACL included, security.capability never (the kernel drops it at the first write)
    std::vector<std::pair<std::string, std::string>> extendedAttributes;
};

struct Destination {
    DestinationAction action = DestinationAction::kRefuse;
    int descriptor = -1;    // kDescriptor
    bool cutAtEnd = false;  // kDescriptor: a regular file named as a descriptor, cut where the writing ended
    std::string path;       // kStream, kReplace, kInPlace: the file itself (a symbolic link's final target)
    UniqueFd folder;        // kStream, kReplace, kInPlace: DST's folder, held (O_PATH) since it was judged
    std::string leaf;       // its last component, the name inside |folder|
    bool exists = false;    // kReplace: an existing file is replaced
    struct stat judged {};  // kStream, kInPlace, an existing kReplace: the inode that was looked at
    UniqueFd file;          // kInPlace: DST, opened for writing at the decision
    KeptAttributes kept;    // kReplace
    Failure refusal{ExitCode::kCannotWrite, ""};  // kRefuse
};

struct DestinationRequest {
    bool overwrite = false;             // --overwrite: write into an existing regular DST in place
    bool force = false;                 // --force: past write protection, other hard links and an existing implied DST
    bool implied = false;               // DST was derived from SRC's name
    std::optional<struct stat> source;  // SRC's status, when it is a file
    const char* sourceName = nullptr;   // for messages
    mode_t newFileMode = 0600;          // the bits a new DST is created with, before the umask
    bool container = false;             // DST gets a container: a terminal is refused without --force
};

// decideDestination looks at |name| once and returns what to do with it. It writes nothing and creates nothing.
// Refusals carry ExitCode::kCannotWrite and a line that starts "Failed to write target file 'NAME': ".
Destination decideDestination(const char* name, const DestinationRequest& request);

// Opens a kStream DST by its last name inside the held folder (never through a link), or hands over a kInPlace
// DST's descriptor opened at the decision, truncated. Either is the inode that was judged. Returns the new
// descriptor, or -1 with errno set (EAGAIN: another file has the name now).
int openJudgedDestination(const Destination& destination);

// Whether the name |leaf| in |folder| is still the inode |judged| (|exists|) or still nothing (!|exists|).
bool stillJudged(int folder, const std::string& leaf, bool exists, const struct stat& judged);

// The descriptor that |name| names by its form: "/dev/stdin", "/dev/stdout", "/dev/stderr", "/dev/fd/N",
// "/proc/self/fd/N", "/proc/thread-self/fd/N" or "/proc/PID/fd/N" for this process; relative names are taken from
// the working folder. -1 for any other name. No file is looked at.
int descriptorNamed(const std::string& name);

}  // namespace velmaro::cli

#endif  // VELMARO_CLI_DESTINATION_H
