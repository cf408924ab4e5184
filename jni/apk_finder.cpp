// getSdcardApkPath: the paths of all ".apk" files under a directory, as a new java.util.ArrayList.
//
// The walk itself is core/apk_walk.h; this file only turns its matches into Java strings and traces the names of
// the regular files it meets on standard output.

#include <jni.h>

#include <cstdio>
#include <string>

#include "../core/apk_walk.h"
#include "java_strings.h"
#include "jni_boundary.h"
#include "scoped_jni.h"
#include "throw_java_exception.h"

namespace velmaro {
namespace {

constexpr char kOutOfMemoryClass[] = "java/lang/OutOfMemoryError";
constexpr char kOutOfMemoryMessage[] = "Failed to allocate memory for the directory walk";

// Adds every match to the list. Each string's local reference is deleted once "add" has returned, so a walk that
// finds any number of files holds a bounded number of them. After a JNI call leaves an exception pending (the VM
// out of memory), the walk is stopped: only clean-up calls may follow.
class ApkPathCollector final : public ApkWalkVisitor {
public:
    ApkPathCollector(JNIEnv* env, jobject list, jmethodID add) : env_(env), list_(list), add_(add) {
        scratch_.reserve(kMaxApkWalkPathLength);  // one UTF-16 unit per byte at most: no growth during the walk
    }

    // The trace: every regular file's name followed by the two characters "/n" (not a line break). It goes
    // through the C library's buffered stdout and is never flushed here.
    Next onRegularFile(const char* name) override {
        std::printf("%s/n", name);
        return Next::kContinue;
    }

    Next onApkPath(const char* path, std::size_t length) override {
        ScopedLocalRef<jstring> string(env_, newJavaStringFromUtf8(env_, path, length, scratch_));
        if (string.get() == nullptr || env_->ExceptionCheck()) return Next::kStop;
        env_->CallBooleanMethod(list_, add_, string.get());
        return env_->ExceptionCheck() ? Next::kStop : Next::kContinue;
    }

private:
    JNIEnv* env_;
    jobject list_;
    jmethodID add_;
    std::u16string scratch_;
};

// collectApkPaths walks |root| and adds each matching path to |list| through |add|. Returns false with an
// exception pending when the walk was stopped by one or could not get its memory.
bool collectApkPaths(JNIEnv* env, const std::string& root, jobject list, jmethodID add) {
    ApkPathCollector collector(env, list, add);
    switch (walkApkFiles(root, collector)) {
        case ApkWalkStatus::kCompleted:
        case ApkWalkStatus::kRootNotOpened:
            return true;
        case ApkWalkStatus::kStopped:
            return false;
        case ApkWalkStatus::kOutOfMemory:
            break;
    }
    throwJavaException(env, kOutOfMemoryClass, kOutOfMemoryMessage);
    return false;
}

jobject getSdcardApkPath(JNIEnv* env, jstring directoryPath) {
    // ArrayList and its methods are looked up on every call: nothing is cached between calls.
    ScopedLocalRef<jclass> listClass(env, env->FindClass("java/util/ArrayList"));
    if (listClass.get() == nullptr) return nullptr;
    const jmethodID constructor = env->GetMethodID(listClass.get(), "<init>", "()V");
    if (constructor == nullptr) return nullptr;
    jobject list = env->NewObject(listClass.get(), constructor);
    if (list == nullptr) return nullptr;
    const jmethodID add = env->GetMethodID(listClass.get(), "add", "(Ljava/lang/Object;)Z");
    if (add == nullptr) return nullptr;

    // A root that names no directory (null, or holding U+0000) gives the empty list, as an unreadable one does.
    if (directoryPath == nullptr) return list;
    const JavaPath root = javaStringToPath(env, directoryPath);
    if (root.status == JavaPath::Status::kVmFailed) return nullptr;
    if (root.status == JavaPath::Status::kHoldsNul) return list;
    return collectApkPaths(env, root.bytes, list, add) ? list : nullptr;
}

}  // namespace
}  // namespace velmaro

extern "C" JNIEXPORT jobject JNICALL Java_com_velmaro_common_VelmaroJni_getSdcardApkPath(JNIEnv* env, jclass /*unused*/,
                                                                                         jstring directoryPath) {
    // The conversions above use the C++ heap. Running out of it, or any other failure, is the walk's one
    // documented error.
    constexpr velmaro::JavaException kWalkFailed = {velmaro::kOutOfMemoryClass, velmaro::kOutOfMemoryMessage};
    jobject list = nullptr;
    velmaro::runAtJniBoundary(
        env, [&] { list = velmaro::getSdcardApkPath(env, directoryPath); }, kWalkFailed, kWalkFailed);
    return list;
}
