// encryptFile and decryptFile: the Java face of the encrypted file container (core/file_container.h).
//
// Each call checks its arguments, copies the two paths out as standard UTF-8 and the key and IV into wiped
// memory, lets the core do the whole job, and turns the core's failure into the one Java exception of the table
// below. A failure of the file system's also gets a cause, a java.io.IOException that names the file and the
// reason; the exception's message stays the fixed one that callers match on.

#include <jni.h>

#include <cstdint>
#include <new>
#include <string>
#include <type_traits>

#include "../core/failure_message.h"
#include "../core/file_container.h"
#include "java_progress.h"
#include "java_strings.h"
#include "jni_boundary.h"
#include "scoped_jni.h"
#include "throw_java_exception.h"

namespace {

using velmaro::ContainerError;
using velmaro::JavaException;

// Every failure of the container operations, as the Java caller sees it.
JavaException javaExceptionFor(ContainerError error) {
    switch (error) {
        case ContainerError::kOutOfMemory:
            return {"java/lang/OutOfMemoryError", "Failed to allocate memory for blowfish ctx"};
        case ContainerError::kSourceUnreadable:
            return {"java/io/FileNotFoundException", "Failed to read source file"};
        case ContainerError::kTargetUnwritable:
            return {"java/io/FileNotFoundException", "Failed to write target file"};
        case ContainerError::kFileIo:
        case ContainerError::kNone:  // not a failure; never looked up
            break;
    }
    return {"java/io/IOException", "file io error"};
}

constexpr const char* kNullPointer = "java/lang/NullPointerException";
constexpr const char* kIllegalArgument = "java/lang/IllegalArgumentException";

// The exception for a bad key or IV, checked in this order; a null className when both are good.
JavaException badKeyOrIv(JNIEnv* env, jbyteArray key, jbyteArray iv) {
    if (key == nullptr) return {kNullPointer, "key is null"};
    if (env->GetArrayLength(key) == 0) return {kIllegalArgument, "key is empty"};
    if (iv == nullptr) return {kNullPointer, "iv is null"};
    if (env->GetArrayLength(iv) < static_cast<jsize>(velmaro::kContainerIvSize)) {
        return {kIllegalArgument, "iv is shorter than 8 bytes"};
    }
    return {nullptr, nullptr};
}

// The exception for the first bad argument, checked one at a time in this order before any file is opened or
// removed; a null className when all are good.
JavaException firstBadArgument(JNIEnv* env, jstring sourcePath, jstring targetPath, jbyteArray key, jbyteArray iv) {
    if (sourcePath == nullptr) return {kNullPointer, "source path is null"};
    if (targetPath == nullptr) return {kNullPointer, "target path is null"};
    return badKeyOrIv(env, key, iv);
}

// A cancel, by the listener's false or by the thread's interrupt flag.
constexpr JavaException kCancelled = {"java/io/InterruptedIOException", "cancelled"};

// The answer to a failed call that polled |progress|: nothing more when a Java exception is pending (the
// listener's, which reaches the caller as it is), the cancel, or the table's exception with its cause.
void throwFailure(JNIEnv* env, const velmaro::JavaProgress* progress, const velmaro::ContainerFailure& failure,
                  const std::string& causeText) {
    if (progress != nullptr && progress->outcome() == velmaro::JavaProgress::Outcome::kThrown) return;
    if (failure.cause == velmaro::FailureCause::kCancelled) {
        velmaro::throwJavaException(env, kCancelled.className, kCancelled.message);
        return;
    }
    const JavaException exception = javaExceptionFor(failure.error);
    velmaro::throwJavaExceptionWithCause(env, exception.className, exception.message, causeText);
}

// Why a file failed, in the paths' own words, for the exception's cause; empty (no cause) for a failure that is
// not the file system's (out of memory), and when even these few bytes cannot be had.
std::string causeText(const velmaro::ContainerFailure& failure, const std::string& sourcePath,
                      const std::string& targetPath) noexcept {
    try {
        return velmaro::containerFailureMessage(failure, sourcePath, targetPath);
    } catch (const std::bad_alloc&) {
        return {};
    }
}

using ContainerOperation = ContainerError (*)(const char*, const char*, const uint8_t*, std::size_t, const uint8_t*,
                                              const velmaro::ContainerProgress&, velmaro::ContainerFailure*);
using WholeOperation = ContainerError (*)(const char*, const char*, const uint8_t*, std::size_t, const uint8_t*,
                                          const velmaro::ContainerProgressControl&, velmaro::ContainerFailure*);

// The path methods' common work. |listener| is polled (the app's Progress and the interrupt flag) only when
// |operation| is a WholeOperation; the in-place methods never look at either.
template <typename Operation>
void runContainerOperation(JNIEnv* env, jstring sourcePath, jstring targetPath, jbyteArray key, jbyteArray iv,
                           Operation operation, jobject listener = nullptr) {
    const JavaException badArgument = firstBadArgument(env, sourcePath, targetPath, key, iv);
    if (badArgument.className != nullptr) {
        velmaro::throwJavaException(env, badArgument.className, badArgument.message);
        return;
    }

    // A path holding U+0000 names no file: the core gets null for it and fails at that file's step.
    const velmaro::JavaPath source = velmaro::javaStringToPath(env, sourcePath);
    if (source.status == velmaro::JavaPath::Status::kVmFailed) return;  // the VM's exception is pending
    const velmaro::JavaPath target = velmaro::javaStringToPath(env, targetPath);
    if (target.status == velmaro::JavaPath::Status::kVmFailed) return;

    const velmaro::CopiedKeyAndIv keyAndIv(env, key, iv);
    if (keyAndIv.status() == velmaro::CopiedKeyAndIv::Status::kVmFailed) return;  // the VM's exception is pending
    if (keyAndIv.status() == velmaro::CopiedKeyAndIv::Status::kOutOfMemory) {
        const JavaException exception = javaExceptionFor(ContainerError::kOutOfMemory);
        velmaro::throwJavaException(env, exception.className, exception.message);
        return;
    }

    const auto pathOrNull = [](const velmaro::JavaPath& path) {
        return path.status == velmaro::JavaPath::Status::kOk ? path.bytes.c_str() : nullptr;
    };
    velmaro::ContainerFailure failure;
    if constexpr (std::is_same_v<Operation, WholeOperation>) {
        velmaro::JavaProgress progress(env, listener);
        if (!progress.mayStart()) {
            if (progress.outcome() == velmaro::JavaProgress::Outcome::kCancelled) {
                velmaro::throwJavaException(env, kCancelled.className, kCancelled.message);
            }
            return;
        }
        const ContainerError error = operation(pathOrNull(source), pathOrNull(target), keyAndIv.key(),
                                               keyAndIv.keyLength(), keyAndIv.iv(), progress.control(), &failure);
        if (error == ContainerError::kNone) return;
        throwFailure(env, &progress, failure, causeText(failure, source.bytes, target.bytes));
    } else {
        const ContainerError error = operation(pathOrNull(source), pathOrNull(target), keyAndIv.key(),
                                               keyAndIv.keyLength(), keyAndIv.iv(), {}, &failure);
        if (error == ContainerError::kNone) return;
        throwFailure(env, nullptr, failure, causeText(failure, source.bytes, target.bytes));
    }
}

using DescriptorOperation = velmaro::ContainerStreamResult (*)(int, int, const uint8_t*, std::size_t, const uint8_t*,
                                                               const velmaro::ContainerProgressControl&);

// A descriptor as a failure's cause names it.
std::string descriptorName(jint fd) { return "descriptor " + std::to_string(fd); }

// The descriptor methods' common work: the key and IV checked and copied, the interrupt flag checked, then the
// core's work between the two lent descriptors, which are never closed.
void runDescriptorOperation(JNIEnv* env, jint sourceFd, jint targetFd, jbyteArray key, jbyteArray iv, jobject listener,
                            DescriptorOperation operation) {
    const JavaException badArgument = badKeyOrIv(env, key, iv);
    if (badArgument.className != nullptr) {
        velmaro::throwJavaException(env, badArgument.className, badArgument.message);
        return;
    }
    const velmaro::CopiedKeyAndIv keyAndIv(env, key, iv);
    if (keyAndIv.status() == velmaro::CopiedKeyAndIv::Status::kVmFailed) return;
    if (keyAndIv.status() == velmaro::CopiedKeyAndIv::Status::kOutOfMemory) {
        const JavaException exception = javaExceptionFor(ContainerError::kOutOfMemory);
        velmaro::throwJavaException(env, exception.className, exception.message);
        return;
    }
    velmaro::JavaProgress progress(env, listener);
    if (!progress.mayStart()) {
        if (progress.outcome() == velmaro::JavaProgress::Outcome::kCancelled) {
            velmaro::throwJavaException(env, kCancelled.className, kCancelled.message);
        }
        return;
    }
    const velmaro::ContainerStreamResult result =
        operation(sourceFd, targetFd, keyAndIv.key(), keyAndIv.keyLength(), keyAndIv.iv(), progress.control());
    if (result.failure.error == ContainerError::kNone) return;
    throwFailure(env, &progress, result.failure,
                 causeText(result.failure, descriptorName(sourceFd), descriptorName(targetFd)));
}

// The paths are converted on the C++ heap: running out of it is the paths' own OutOfMemoryError. A failure
// nobody foresaw is the methods' general one.
constexpr JavaException kPathsOutOfMemory = {"java/lang/OutOfMemoryError", "Failed to allocate memory for the paths"};
constexpr JavaException kUnforeseenFailure = {"java/io/IOException", "file io error"};
// The descriptor methods have no paths: memory that runs out in them is the context's answer.
constexpr JavaException kDescriptorsOutOfMemory = {"java/lang/OutOfMemoryError",
                                                   "Failed to allocate memory for blowfish ctx"};

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_com_velmaro_common_VelmaroJni_encryptFile(JNIEnv* env, jclass /*unused*/,
                                                                      jstring sourcePath, jstring targetPath,
                                                                      jbyteArray key, jbyteArray iv) {
    velmaro::runAtJniBoundary(
        env, [&] { runContainerOperation(env, sourcePath, targetPath, key, iv, velmaro::encryptFileToContainer); },
        kPathsOutOfMemory, kUnforeseenFailure);
}

JNIEXPORT void JNICALL Java_com_velmaro_common_VelmaroJni_decryptFile(JNIEnv* env, jclass /*unused*/,
                                                                      jstring sourcePath, jstring targetPath,
                                                                      jbyteArray key, jbyteArray iv) {
    velmaro::runAtJniBoundary(
        env, [&] { runContainerOperation(env, sourcePath, targetPath, key, iv, velmaro::decryptContainerToFile); },
        kPathsOutOfMemory, kUnforeseenFailure);
}

JNIEXPORT void JNICALL Java_com_velmaro_common_VelmaroJni_encryptFileAtomic(JNIEnv* env, jclass /*unused*/,
                                                                            jstring sourcePath, jstring targetPath,
                                                                            jbyteArray key, jbyteArray iv,
                                                                            jobject progress) {
    velmaro::runAtJniBoundary(
        env,
        [&] {
            runContainerOperation<WholeOperation>(env, sourcePath, targetPath, key, iv,
                                                  velmaro::encryptFileToContainerWhole, progress);
        },
        kPathsOutOfMemory, kUnforeseenFailure);
}

JNIEXPORT void JNICALL Java_com_velmaro_common_VelmaroJni_decryptFileAtomic(JNIEnv* env, jclass /*unused*/,
                                                                            jstring sourcePath, jstring targetPath,
                                                                            jbyteArray key, jbyteArray iv,
                                                                            jobject progress) {
    velmaro::runAtJniBoundary(
        env,
        [&] {
            runContainerOperation<WholeOperation>(env, sourcePath, targetPath, key, iv,
                                                  velmaro::decryptContainerToFileWhole, progress);
        },
        kPathsOutOfMemory, kUnforeseenFailure);
}

JNIEXPORT void JNICALL Java_com_velmaro_common_VelmaroJni_encryptFd(JNIEnv* env, jclass /*unused*/, jint source,
                                                                    jint target, jbyteArray key, jbyteArray iv,
                                                                    jobject progress) {
    velmaro::runAtJniBoundary(
        env,
        [&] { runDescriptorOperation(env, source, target, key, iv, progress, velmaro::encryptBetweenDescriptors); },
        kDescriptorsOutOfMemory, kUnforeseenFailure);
}

JNIEXPORT void JNICALL Java_com_velmaro_common_VelmaroJni_decryptFd(JNIEnv* env, jclass /*unused*/, jint source,
                                                                    jint target, jbyteArray key, jbyteArray iv,
                                                                    jobject progress) {
    velmaro::runAtJniBoundary(
        env,
        [&] { runDescriptorOperation(env, source, target, key, iv, progress, velmaro::decryptBetweenDescriptors); },
        kDescriptorsOutOfMemory, kUnforeseenFailure);
}

}  // extern "C"
