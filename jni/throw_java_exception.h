#ifndef VELMARO_JNI_THROW_JAVA_EXCEPTION_H
#define VELMARO_JNI_THROW_JAVA_EXCEPTION_H

#include <jni.h>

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

}  // namespace velmaro

#endif  // VELMARO_JNI_THROW_JAVA_EXCEPTION_H
