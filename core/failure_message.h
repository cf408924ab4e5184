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
//   reading 'a.vc': the body is 16 bytes, not the 24 its length header needs
// |sourcePath| and |targetPath| are the paths as the caller gave them (UTF-8; they may hold any byte, NUL
// included, and appear between single quotes unchanged). Returns an empty string when there is nothing to say
// beyond the failure's class: for kNone and for kOutOfMemory. Throws std::bad_alloc when memory runs out.
// Thread-safe: the system's error texts are read with strerror_r.
std::string containerFailureMessage(const ContainerFailure& failure, std::string_view sourcePath,
                                    std::string_view targetPath);

}  // namespace velmaro

#endif  // VELMARO_CORE_FAILURE_MESSAGE_H
