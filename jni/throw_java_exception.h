#ifndef VELMARO_JNI_THROW_JAVA_EXCEPTION_H
#define VELMARO_JNI_THROW_JAVA_EXCEPTION_H

#include <jni.h>

#include <string>

namespace velmaro {

// A Java exception as a method answers with it: the class in internal form and the message.
struct JavaException {
    const char* className;  // e.g. "java/io/IOException"
    const char* message;
};

// throwJavaException leaves a new |className| (internal form, e.g. "java/io/IOException") with |message| pending
// in the VM; the caller then cleans up and returns, and the VM raises it in the Java caller. If the class cannot
// be found, the failed lookup's own error is left pending instead. Must not be called with an exception pending.
void throwJavaException(JNIEnv* env, const char* className, const char* message);

// throwJavaExceptionWithCause does the same, the new exception's cause (Throwable.initCause) being a new
// java.io.IOException whose message is |causeText| (UTF-8; any bytes, malformed ones shown as U+FFFD). |message|
// is ASCII and |className| names a Throwable with a (String) constructor. When any step of building the two
// objects fails (a class or method not found, the VM out of memory), what it left pending is cleared and the
// exception is thrown as throwJavaException throws it, without a cause: the caller always gets exactly one
// exception with its message. An empty |causeText| means no cause. Must not be called with an exception pending.
void throwJavaExceptionWithCause(JNIEnv* env, const char* className, const char* message,
                                 const std::string& causeText);

}  // namespace velmaro

#endif  // VELMARO_JNI_THROW_JAVA_EXCEPTION_H
