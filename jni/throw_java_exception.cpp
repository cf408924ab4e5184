#include "throw_java_exception.h"

#include <new>

#include "java_strings.h"
#include "scoped_jni.h"

namespace velmaro {

void throwJavaException(JNIEnv* env, const char* className, const char* message) {
    ScopedLocalRef<jclass> exceptionClass(env, env->FindClass(className));
    if (exceptionClass.get() == nullptr) return;  // FindClass left NoClassDefFoundError pending
    env->ThrowNew(exceptionClass.get(), message);
}

namespace {

// A new |className| made with its (String) constructor, or null with the VM's error pending.
jthrowable newThrowable(JNIEnv* env, const char* className, jstring message) {
    ScopedLocalRef<jclass> type(env, env->FindClass(className));
    if (type.get() == nullptr) return nullptr;
    const jmethodID constructor = env->GetMethodID(type.get(), "<init>", "(Ljava/lang/String;)V");
    if (constructor == nullptr) return nullptr;
    return static_cast<jthrowable>(env->NewObject(type.get(), constructor, message));
}

// The cause's message as a Java string. Built from UTF-16 with NewString, not from the bytes with
// NewStringUTF: a path's bytes need not be the VM's modified UTF-8, which NewStringUTF would misread.
jstring newCauseMessage(JNIEnv* env, const std::string& causeText) {
    std::u16string scratch;
    try {
        return newJavaStringFromUtf8(env, causeText.data(), causeText.size(), scratch);
    } catch (const std::bad_alloc&) {
        return nullptr;  // nothing pending: the fallback throws the exception without its cause
    }
}

// Builds |className| with |message| and its cause and throws it. Returns false, with nothing pending, when any
// step failed; every local reference is gone either way.
bool throwWithCause(JNIEnv* env, const char* className, const char* message, const std::string& causeText) {
    const auto failed = [env] {
        env->ExceptionClear();  // what the failed step left; the caller throws the plain exception instead
        return false;
    };
    ScopedLocalRef<jstring> causeMessage(env, newCauseMessage(env, causeText));
    if (causeMessage.get() == nullptr) return failed();
    ScopedLocalRef<jthrowable> cause(env, newThrowable(env, "java/io/IOException", causeMessage.get()));
    if (cause.get() == nullptr) return failed();
    ScopedLocalRef<jstring> outerMessage(env, env->NewStringUTF(message));
    if (outerMessage.get() == nullptr) return failed();
    ScopedLocalRef<jthrowable> exception(env, newThrowable(env, className, outerMessage.get()));
    if (exception.get() == nullptr) return failed();

    ScopedLocalRef<jclass> exceptionType(env, env->GetObjectClass(exception.get()));
    const jmethodID initCause =
        env->GetMethodID(exceptionType.get(), "initCause", "(Ljava/lang/Throwable;)Ljava/lang/Throwable;");
    if (initCause == nullptr) return failed();
    ScopedLocalRef<jobject> self(env, env->CallObjectMethod(exception.get(), initCause, cause.get()));
    if (env->ExceptionCheck()) return failed();
    if (env->Throw(exception.get()) != 0) return failed();
    return true;
}

}  // namespace

void throwJavaExceptionWithCause(JNIEnv* env, const char* className, const char* message,
                                 const std::string& causeText) {
    if (!causeText.empty() && throwWithCause(env, className, message, causeText)) return;
    throwJavaException(env, className, message);
}

}  // namespace velmaro
