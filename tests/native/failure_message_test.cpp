// The words for a container failure: each side and cause, with the paths shown as given.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "failure_message.h"
#include "file_container.h"

namespace velmaro {
namespace {

// Pins down the exact wording that containerFailureMessage produces for a failed container call.
// The helper here fills a ContainerFailure by hand, so failures that are hard to provoke on a real
// file system can be checked without any file. One test walks a table of failures with fixed
// source and target paths, and the other checks that a path's raw bytes survive into the message.
// In the helper, -1 for either size stands for unknown, because 0 is a real stored length with
// messages of its own.
ContainerFailure failure(ContainerError error, ContainerSide side, FailureCause cause, int errorNumber = 0,
                         int64_t sourceSize = -1, int64_t storedLength = -1) {
    ContainerFailure f;
    f.error = error;
    f.side = side;
    f.cause = cause;
    f.errorNumber = errorNumber;
    f.sourceSize = sourceSize;
    f.storedLength = storedLength;
    return f;
}

// Rows spell out the system's error text literally, so they depend on the C library's wording in
// its default locale, "Unknown error 12345" included.
TEST(ContainerFailureMessage, Table) {
    using E = ContainerError;
    using S = ContainerSide;
    using C = FailureCause;
    struct Case {
        const char* name;
        // Built by value, with no errno left over from a real call: the directory row passes error
        // number 0 and still expects "Is a directory", so that text has to follow from the cause.
        ContainerFailure failure;
        const char* expected;
    };
    const std::string noSpace = std::strerror(ENOSPC);
    // For a refused container, the two sizes select the sentence. With no stored length, 3 bytes
    // is too short for the header, while 100 means the file ended within it. Otherwise the body is
    // the size less 4, and the need is the stored length rounded up to 8: size 25 with length 13
    // gives 21 against 16. The largest length, 4294967295, must round to 4294967296, which 32-bit
    // arithmetic would wrap to 0.
    const Case cases[] = {
        {"nothing failed", {}, ""},
        {"out of memory: no file to name", failure(E::kOutOfMemory, S::kNone, C::kOutOfMemory), ""},
        {"source missing", failure(E::kSourceUnreadable, S::kSource, C::kSystemError, ENOENT),
         "reading 'in.vc' failed: No such file or directory"},
        {"target full", failure(E::kFileIo, S::kTarget, C::kSystemError, ENOSPC),
         "writing 'out.txt' failed: No space left on device"},
        {"spool", failure(E::kFileIo, S::kSpool, C::kSystemError, ENOSPC),
         "writing the spool file failed: No space left on device"},
        {"an errno with no text", failure(E::kFileIo, S::kSource, C::kSystemError, 12345),
         "reading 'in.vc' failed: Unknown error 12345"},
        {"source a directory", failure(E::kSourceUnreadable, S::kSource, C::kDirectory),
         "reading 'in.vc' failed: Is a directory"},
        {"source a FIFO", failure(E::kFileIo, S::kSource, C::kNotRegularFile), "'in.vc' is not a regular file"},
        {"target name a device", failure(E::kTargetUnwritable, S::kTarget, C::kNotRegularFile),
         "'out.txt' is not a regular file"},
        {"too large", failure(E::kFileIo, S::kSource, C::kTooLarge),
         "'in.vc' is more than 4294967295 bytes, the most a container holds"},
        {"ended early", failure(E::kFileIo, S::kSource, C::kSourceEnded, 0, 4096),
         "reading 'in.vc' failed: it ended before its 4096 bytes"},
        {"ended early, size unknown", failure(E::kFileIo, S::kSource, C::kSourceEnded),
         "reading 'in.vc' failed: it ended early"},
        {"3 bytes", failure(E::kFileIo, S::kSource, C::kRefusedContainer, 0, 3, -1),
         "reading 'in.vc': it is 3 bytes, too short for the 4-byte length header"},
        {"header cut by a shrinking file", failure(E::kFileIo, S::kSource, C::kRefusedContainer, 0, 100, -1),
         "reading 'in.vc': it ended within its 4-byte length header"},
        {"header alone", failure(E::kFileIo, S::kSource, C::kRefusedContainer, 0, 4, 9),
         "reading 'in.vc': it is 4 bytes: a length header and no body"},
        {"an empty file's container", failure(E::kFileIo, S::kSource, C::kRefusedContainer, 0, 4, 0),
         "reading 'in.vc': it is 4 bytes: a length header and no body, as an empty file's container"},
        {"stored length 0", failure(E::kFileIo, S::kSource, C::kRefusedContainer, 0, 44, 0),
         "reading 'in.vc': the stored length is 0"},
        {"cut body", failure(E::kFileIo, S::kSource, C::kRefusedContainer, 0, 20, 20),
         "reading 'in.vc': the body is 16 bytes; a stored length of 20 needs 24"},
        {"body not whole blocks", failure(E::kFileIo, S::kSource, C::kRefusedContainer, 0, 25, 13),
         "reading 'in.vc': the body is 21 bytes, not whole 8-byte blocks; a stored length of 13 needs 16"},
        {"1 byte", failure(E::kFileIo, S::kSource, C::kRefusedContainer, 0, 1, -1),
         "reading 'in.vc': it is 1 byte, too short for the 4-byte length header"},
        {"ended before its 1 byte", failure(E::kFileIo, S::kSource, C::kSourceEnded, 0, 1),
         "reading 'in.vc' failed: it ended before its 1 byte"},
        {"largest stored length", failure(E::kFileIo, S::kSource, C::kRefusedContainer, 0, 12, 0xFFFFFFFF),
         "reading 'in.vc': the body is 8 bytes; a stored length of 4294967295 needs 4294967296"},
    };
    for (const Case& c : cases) {
        // Source and target get different names, so a message that picks the wrong side's path
        // fails its row. EXPECT lets the remaining rows run, and the row's name identifies the
        // failure.
        EXPECT_EQ(containerFailureMessage(c.failure, "in.vc", "out.txt"), c.expected) << c.name;
    }
}

// The paths go in byte for byte, a zero byte and bytes that are not UTF-8 included.
TEST(ContainerFailureMessage, PathsAreShownAsGiven) {
    // The explicit length of 7 keeps the bytes after the embedded zero; without it the string
    // would stop at "a".
    const std::string source("a\0b\xFF.vc", 7);
    const ContainerFailure missing = failure(ContainerError::kSourceUnreadable, ContainerSide::kSource,
                                             FailureCause::kSystemError, ENOENT);
    // Joining std::string pieces keeps the zero byte in the expected text, so the comparison
    // covers what follows it.
    EXPECT_EQ(containerFailureMessage(missing, source, "t"), "reading '" + source + "' failed: " + std::strerror(ENOENT));
}

}  // namespace
}  // namespace velmaro
