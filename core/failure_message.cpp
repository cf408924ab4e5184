/*
 * Turns a failure record into one sentence for the user: the cause picks the wording, the side
 * picks the verb and the path, and the numbers come from the record. A refused container is
 * explained in one of two ways. With a measured size, the public refusal function checks header,
 * stored length and body in turn; without one, a shorter wording is chosen from the stored length
 * alone. Nothing is kept between calls, and an empty string means there is nothing to add.
 */
#include "failure_message.h"

#include <string.h>

#include <cerrno>
#include <cstdint>

namespace velmaro {
namespace {

// strerror_r comes in two forms: POSIX's returns 0 and fills the buffer (bionic, musl); GNU's returns the text,
// which may or may not be in the buffer (glibc with _GNU_SOURCE, which g++ defines). Overloads take either.
[[maybe_unused]] const char* errorTextFrom(int result, const char* buffer) { return result == 0 ? buffer : nullptr; }
[[maybe_unused]] const char* errorTextFrom(const char* result, const char* /*buffer*/) { return result; }

// strerror's text for |errorNumber| without strerror's shared buffer, so that calls on other threads cannot
// overwrite it.
std::string systemErrorText(int errorNumber) {
    char buffer[256] = {};
    const char* text = errorTextFrom(strerror_r(errorNumber, buffer, sizeof buffer), buffer);
    // A POSIX call that failed arrives here as null, so the number itself is reported, e.g. "error
    // 9999", and the message never ends after its colon.
    if (text == nullptr || *text == '\0') return "error " + std::to_string(errorNumber);
    return text;
}

std::string quoted(std::string_view path) {
    std::string text;
    text.reserve(path.size() + 2);
    text += '\'';
    text += path;
    text += '\'';
    return text;
}

// Why the reader refused the container.
std::string refusalReason(const ContainerFailure& failure) {
    const int64_t size = failure.sourceSize;
    // A negative size means the source was not measured. It must be caught before the cast below,
    // which would turn -1 into a huge unsigned size.
    if (size < 0) {
        if (failure.storedLength < 0) return "it ended within its 4-byte length header";
        if (failure.storedLength == 0) return "the stored length is 0";
        return "its body does not match its length header";
    }
    return containerRefusalReason(static_cast<uint64_t>(size), failure.storedLength);
}

}  // namespace

std::string containerFailureMessage(const ContainerFailure& failure, std::string_view sourcePath,
                                    std::string_view targetPath) {
    const std::string_view path = failure.side == ContainerSide::kTarget ? targetPath : sourcePath;
    const char* const verb = failure.side == ContainerSide::kTarget ? "writing " : "reading ";
    switch (failure.cause) {
        case FailureCause::kNone:
        case FailureCause::kOutOfMemory:
        case FailureCause::kCancelled:
            return {};
        case FailureCause::kSystemError:
            // Tested before the path is used: no path is passed for the spool, and the selection
            // above would name the source.
            if (failure.side == ContainerSide::kSpool) {
                return "writing the spool file failed: " + systemErrorText(failure.errorNumber);
            }
            return verb + quoted(path) + " failed: " + systemErrorText(failure.errorNumber);
        case FailureCause::kDirectory:
            // This cause carries no errno (the field is filled for kSystemError alone), so the
            // system's text for a directory is looked up here.
            return verb + quoted(path) + " failed: " + systemErrorText(EISDIR);
        case FailureCause::kNotRegularFile:
            return quoted(path) + " is not a regular file";
        case FailureCause::kTooLarge:
            return quoted(sourcePath) + " is more than " + std::to_string(kMaxPlaintextLength) +
                   " bytes, the most a container holds";
        case FailureCause::kSourceEnded:
            if (failure.sourceSize < 0) return "reading " + quoted(sourcePath) + " failed: it ended early";
            return "reading " + quoted(sourcePath) + " failed: it ended before its " +
                   countOf(static_cast<uint64_t>(failure.sourceSize), "byte");
        case FailureCause::kRefusedContainer:
            return "reading " + quoted(sourcePath) + ": " + refusalReason(failure);
    }
    return {};
}

std::string countOf(uint64_t count, std::string_view unit) {
    return std::to_string(count) + " " + std::string(unit) + (count == 1 ? "" : "s");
}

std::string containerRefusalReason(uint64_t size, int64_t storedLength, bool complete) {
    // The measured size promised a full header but the read fell short, as when a file shrinks in
    // between. Without this test, a 10-byte file would be called too short for 4 bytes.
    if (storedLength < 0 && size >= kLengthHeaderSize) return "it ended within its 4-byte length header";
    if (storedLength < 0 || size < kLengthHeaderSize) {
        return "it is " + countOf(size, "byte") + ", too short for the 4-byte length header";
    }
    const uint64_t stored = static_cast<uint64_t>(storedLength);
    // A stream is read no further than a stored length of 0 allows: its size says nothing then.
    if (!complete && stored == 0) return "the stored length is 0";
    if (size == kLengthHeaderSize) {
        return std::string("it is 4 bytes: a length header and no body") +
               (stored == 0 ? ", as an empty file's container" : "");
    }
    if (stored == 0) return "the stored length is 0";
    const uint64_t padded = paddedLength(stored);
    // Cannot wrap: sizes below the header's have returned above.
    const uint64_t body = size - kLengthHeaderSize;
    // The reader gave up partway, so the count is not the stream's real size and is left out. A
    // stored length of 20 pads to 24; size 29 gives body 25, which lands here.
    if (!complete && body > padded) {
        return "the body runs past the " + std::to_string(padded) + " bytes that a stored length of " +
               std::to_string(stored) + " needs";
    }
    // A stream that is only inspected is counted to one byte past the maximum, so this wording
    // gives the limit, not an exact size.
    if (complete && size > kMaxContainerSize) {
        return "the body is more than " + std::to_string(kMaxContainerSize - kLengthHeaderSize) +
               " bytes, longer than any stored length allows";
    }
    if (body == padded) return {};
    // Example: size 17 and stored length 20 give "the body is 13 bytes, not whole 8-byte blocks; a
    // stored length of 20 needs 24".
    return "the body is " + countOf(body, "byte") + (body % kBlockSize != 0 ? ", not whole 8-byte blocks" : "") +
           "; a stored length of " + std::to_string(stored) + " needs " + std::to_string(padded);
}

}  // namespace velmaro
