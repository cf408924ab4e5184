// The words for a container failure: which file, and why. The Java methods give them as their exception's cause
// and the command-line tool can print them, so that both say the same thing about the same failure.
#ifndef VELMARO_CORE_FAILURE_MESSAGE_H
#define VELMARO_CORE_FAILURE_MESSAGE_H

#include <string>
#include <string_view>

#include "file_container.h"

namespace velmaro {

// containerFailureMessage returns one line that names the side, the path and the reason of |failure|, a failure
// of encryptFileToContainer or decryptContainerToFile, e.g.
//   reading '/sdcard/a.vc' failed: No such file or directory
//   writing 'b.txt' failed: No space left on device
//   '/dev/zero' is not a regular file
//   reading 'a.vc': the body is 16 bytes; a stored length of 20 needs 24
// |sourcePath| and |targetPath| are the paths as the caller gave them (UTF-8; they may hold any byte, NUL
// included, and appear between single quotes unchanged). Returns an empty string when there is nothing to say
// beyond the failure's class: for kNone and for kOutOfMemory. Throws std::bad_alloc when memory runs out.
// Thread-safe: the system's error texts are read with strerror_r.
std::string containerFailureMessage(const ContainerFailure& failure, std::string_view sourcePath,
                                    std::string_view targetPath);

// containerRefusalReason returns why the reader refuses a container of |size| bytes whose length header holds
// |storedLength| (-1: it ended within the header), in the order in which the reader checks, e.g. "it is 1 byte,
// too short for the 4-byte length header" or "the body is 16 bytes; a stored length of 20 needs 24". |complete|
// is false when the reading stopped once the body ran past the padded length (a stream). The Java causes and
// the command-line tool word every refusal with it. Returns an empty string for a container the reader accepts.
std::string containerRefusalReason(uint64_t size, int64_t storedLength, bool complete = true);

// |count| and |unit|, plural but for one: "1 byte", "2 bytes".
std::string countOf(uint64_t count, std::string_view unit);

}  // namespace velmaro

#endif  // VELMARO_CORE_FAILURE_MESSAGE_H
