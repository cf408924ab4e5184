// What a file command's DST is, and so how it is written: decided once, before any byte of work, by looking at
// the name (lstat, where a link leads, owner, group, mode, ACL and extended attributes, link count, the folder's
// rights and stickiness, mount point). The commands get the decision as one value and never re-derive it.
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

enum class DestinationAction {
    kDescriptor,  // "-" or a name of an open descriptor (/dev/stdout, /dev/stderr, /dev/fd/N): written through it
    kStream,      // an existing device, FIFO or socket (or a link to one): opened and written into
    kReplace,     // a regular file, or none yet: a new copy renamed over it once complete
    kInPlace,     // --overwrite: the existing regular file truncated and written into (same inode)
    kRefuse,      // refused before any work: status and line in |refusal|
};

// What the new copy of a replaced file takes over from it (or, for a new file, what it is given).
struct KeptAttributes {
    mode_t mode = 0;         // the permission bits, set-user-ID, set-group-ID and sticky included
    bool keepOwner = false;  // the new copy is given |owner| and |group| (the replaced file's)
    uid_t owner = 0;
    gid_t group = 0;
    bool replacesAcl = false;  // an existing file is replaced: an ACL the folder hands down is dropped
    std::vector<std::pair<std::string, std::string>> extendedAttributes;  // name, value; the ACL included
};

struct Destination {
    DestinationAction action = DestinationAction::kRefuse;
    int descriptor = -1;  // kDescriptor
    std::string path;     // kStream, kReplace, kInPlace: the file itself (a symbolic link's final target)
    bool exists = false;  // kReplace: an existing file is replaced
    KeptAttributes kept;  // kReplace
    Failure refusal{ExitCode::kCannotWrite, ""};  // kRefuse
};

struct DestinationRequest {
    bool overwrite = false;             // --overwrite: write into an existing regular DST in place
    bool force = false;                 // --force: past write protection, other hard links and an existing implied DST
    bool implied = false;               // DST was derived from SRC's name
    std::optional<struct stat> source;  // SRC's status, when it is a file
    const char* sourceName = nullptr;   // for messages
    mode_t newFileMode = 0600;          // the bits of a new DST, the umask already applied
};

// decideDestination looks at |name| once and returns what to do with it. It writes nothing and creates nothing.
// Refusals carry ExitCode::kCannotWrite and a line that starts "Failed to write target file 'NAME': ".
Destination decideDestination(const char* name, const DestinationRequest& request);

// The descriptor that |name| names by its form: "/dev/stdin", "/dev/stdout", "/dev/stderr", "/dev/fd/N",
// "/proc/self/fd/N", "/proc/thread-self/fd/N" or "/proc/PID/fd/N" for this process; relative names are taken from
// the working folder. -1 for any other name. No file is looked at.
int descriptorNamed(const std::string& name);

}  // namespace velmaro::cli

#endif  // VELMARO_CLI_DESTINATION_H
