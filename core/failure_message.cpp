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

// Why the reader refused the container, in the order in which it checks.
std::string refusalReason(const ContainerFailure& failure) {
    const int64_t size = failure.sourceSize;
    if (failure.storedLength < 0) {
        if (size >= 0 && size < static_cast<int64_t>(kLengthHeaderSize)) {
            return "it is " + std::to_string(size) + " bytes, too short for the 4-byte length header";
        }
        return "it ended within its 4-byte length header";
    }
    const uint64_t storedLength = static_cast<uint64_t>(failure.storedLength);
    if (size >= 0 && size <= static_cast<int64_t>(kLengthHeaderSize)) {
        return std::string("it is 4 bytes: a length header and no body") +
               (storedLength == 0 ? ", as an empty file's container" : "");
    }
    if (storedLength == 0) return "the stored length is 0";
    if (size < 0) return "its body does not match its length header";
    return "the body is " + std::to_string(static_cast<uint64_t>(size) - kLengthHeaderSize) + " bytes, not the " +
           std::to_string(paddedLength(storedLength)) + " its length header needs";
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
            if (failure.side == ContainerSide::kSpool) {
                return "writing the spool file failed: " + systemErrorText(failure.errorNumber);
            }
            return verb + quoted(path) + " failed: " + systemErrorText(failure.errorNumber);
        case FailureCause::kDirectory:
            return verb + quoted(path) + " failed: " + systemErrorText(EISDIR);
        case FailureCause::kNotRegularFile:
            return quoted(path) + " is not a regular file";
        case FailureCause::kTooLarge:
            return quoted(sourcePath) + " is more than " + std::to_string(kMaxPlaintextLength) +
                   " bytes, the most a container holds";
        case FailureCause::kSourceEnded:
            if (failure.sourceSize < 0) return "reading " + quoted(sourcePath) + " failed: it ended early";
            return "reading " + quoted(sourcePath) + " failed: it ended before its " +
                   std::to_string(failure.sourceSize) + " bytes";
        case FailureCause::kRefusedContainer:
            return "reading " + quoted(sourcePath) + ": " + refusalReason(failure);
    }
    return {};
}

}  // namespace velmaro
