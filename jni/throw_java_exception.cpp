#include "throw_java_exception.h"

#include "scoped_jni.h"

namespace velmaro {

void throwJavaException(JNIEnv* env, const char* className, const char* message) {
    ScopedLocalRef<jclass> exceptionClass(env, env->FindClass(className));
    if (exceptionClass.get() == nullptr) return;  // FindClass left NoClassDefFoundError pending
    env->ThrowNew(exceptionClass.get(), message);
}

}  // namespace velmaro
