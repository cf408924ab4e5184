// Test-only JNI library (class com.velmaro.common.JniFaultSeam): calls the library's exported Java_ functions on
// the calling thread with one JNI function made to fail, and counts the borrows the call leaves unreturned.
//
// The calling thread's own JNIEnv is used, with its function table swapped for a copy for the length of the call:
// HotSpot finds the thread from the JNIEnv pointer (and the checker refuses another thread's or a made-up one),
// so the env itself must stay the real one. Each copy's replaced entries forward to the saved table.

#include <jni.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstring>
#include <stdexcept>
#include <string>

extern "C" {
JNIEXPORT jbyteArray JNICALL Java_com_velmaro_common_VelmaroJni_encryptMessage(JNIEnv*, jclass, jbyteArray, jbyteArray,
                                                                               jbyteArray);
JNIEXPORT jbyteArray JNICALL Java_com_velmaro_common_VelmaroJni_decryptPushMessage(JNIEnv*, jclass, jbyteArray,
                                                                                   jbyteArray, jbyteArray);
JNIEXPORT void JNICALL Java_com_velmaro_common_VelmaroJni_encryptFile(JNIEnv*, jclass, jstring, jstring, jbyteArray,
                                                                      jbyteArray);
JNIEXPORT void JNICALL Java_com_velmaro_common_VelmaroJni_decryptFile(JNIEnv*, jclass, jstring, jstring, jbyteArray,
                                                                      jbyteArray);
JNIEXPORT jobject JNICALL Java_com_velmaro_common_VelmaroJni_getSdcardApkPath(JNIEnv*, jclass, jstring);
JNIEXPORT void JNICALL Java_com_velmaro_common_VelmaroJni_encryptFileAtomic(JNIEnv*, jclass, jstring, jstring,
                                                                            jbyteArray, jbyteArray, jobject);
JNIEXPORT void JNICALL Java_com_velmaro_common_VelmaroJni_decryptFileAtomic(JNIEnv*, jclass, jstring, jstring,
                                                                            jbyteArray, jbyteArray, jobject);
JNIEXPORT void JNICALL Java_com_velmaro_common_VelmaroJni_encryptFd(JNIEnv*, jclass, jint, jint, jbyteArray, jbyteArray,
                                                                    jobject);
JNIEXPORT void JNICALL Java_com_velmaro_common_VelmaroJni_decryptFd(JNIEnv*, jclass, jint, jint, jbyteArray, jbyteArray,
                                                                    jobject);
}

namespace {

// What the chosen function does on its chosen call.
enum class Behaviour {
    kVmOutOfMemory,  // returns null (or 0) with an OutOfMemoryError pending, as the VM does when it cannot lend
    kLengthError,    // throws std::length_error
    kUnknownThrow,   // throws something that is not a std::exception
    kMissingClass,   // FindClass only: looks up a class that does not exist (the VM's NoClassDefFoundError pending)
};

struct Injection {
    const JNINativeInterface_* real = nullptr;
    std::string function;  // the name of the JNI function to fail
    Behaviour behaviour = Behaviour::kVmOutOfMemory;
    int callsBeforeFailure = 0;  // the chosen call is the one after this many
    bool fired = false;
    int outstandingBorrows = 0;  // Get<...>Elements / GetStringChars not yet given back
    // FindClass's class references, also borrows: the library deletes each before it returns.
    std::array<jobject, 8> classRefs{};
    std::size_t classRefCount = 0;
    JNIEnv* env = nullptr;
    int callsWithExceptionPending = 0;  // calls of the failing kind made while an exception was pending
};

thread_local Injection injection;

// True when this call of |function| is the one to fail; then fails it unless it is to return null.
bool failsNow(const char* function) {
    if (injection.real->ExceptionCheck(injection.env)) ++injection.callsWithExceptionPending;
    if (injection.fired || injection.function != function) return false;
    if (injection.callsBeforeFailure-- > 0) return false;
    injection.fired = true;
    if (injection.behaviour == Behaviour::kMissingClass) return true;
    if (injection.behaviour == Behaviour::kLengthError) throw std::length_error("injected length_error");
    if (injection.behaviour == Behaviour::kUnknownThrow) throw 42;
    return true;
}

// The VM's answer to contents it cannot lend: an OutOfMemoryError pending, the class reference given back.
void throwVmOutOfMemory(JNIEnv* env) {
    jclass error = injection.real->FindClass(env, "java/lang/OutOfMemoryError");
    if (error != nullptr) {
        injection.real->ThrowNew(env, error, "injected: the VM could not lend the contents");
        injection.real->DeleteLocalRef(env, error);
    }
}

jbyte* JNICALL getByteArrayElements(JNIEnv* env, jbyteArray array, jboolean* isCopy) {
    if (failsNow("GetByteArrayElements")) {
        throwVmOutOfMemory(env);
        return nullptr;
    }
    jbyte* elements = injection.real->GetByteArrayElements(env, array, isCopy);
    if (elements != nullptr) ++injection.outstandingBorrows;
    return elements;
}

void JNICALL releaseByteArrayElements(JNIEnv* env, jbyteArray array, jbyte* elements, jint mode) {
    --injection.outstandingBorrows;
    injection.real->ReleaseByteArrayElements(env, array, elements, mode);
}

void JNICALL getByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize length, jbyte* buffer) {
    if (failsNow("GetByteArrayRegion")) {
        throwVmOutOfMemory(env);  // copies nothing, as the VM does when it refuses the range
        return;
    }
    injection.real->GetByteArrayRegion(env, array, start, length, buffer);
}

const jchar* JNICALL getStringChars(JNIEnv* env, jstring string, jboolean* isCopy) {
    if (failsNow("GetStringChars")) {
        throwVmOutOfMemory(env);
        return nullptr;
    }
    const jchar* chars = injection.real->GetStringChars(env, string, isCopy);
    if (chars != nullptr) ++injection.outstandingBorrows;
    return chars;
}

void JNICALL releaseStringChars(JNIEnv* env, jstring string, const jchar* chars) {
    --injection.outstandingBorrows;
    injection.real->ReleaseStringChars(env, string, chars);
}

jbyteArray JNICALL newByteArray(JNIEnv* env, jsize length) {
    if (failsNow("NewByteArray")) {
        throwVmOutOfMemory(env);
        return nullptr;
    }
    return injection.real->NewByteArray(env, length);
}

jstring JNICALL newString(JNIEnv* env, const jchar* chars, jsize length) {
    if (failsNow("NewString")) {
        throwVmOutOfMemory(env);
        return nullptr;
    }
    return injection.real->NewString(env, chars, length);
}

jsize JNICALL getArrayLength(JNIEnv* env, jarray array) {
    if (failsNow("GetArrayLength")) return 0;  // only the throwing behaviours make sense here
    return injection.real->GetArrayLength(env, array);
}

jclass JNICALL findClass(JNIEnv* env, const char* name) {
    // A class that is missing stays missing: every lookup after the chosen one fails the same way, as the VM's
    // would, so a retry (the throw without a cause, after the cause could not be built) cannot find it either.
    const bool stillMissing = injection.behaviour == Behaviour::kMissingClass && injection.fired;
    if (failsNow("FindClass") || stillMissing) {
        if (injection.behaviour == Behaviour::kMissingClass) {
            return injection.real->FindClass(env, "com/velmaro/common/NoSuchExceptionClass");  // null, error pending
        }
        throwVmOutOfMemory(env);
        return nullptr;
    }
    jclass found = injection.real->FindClass(env, name);
    if (found == nullptr) return nullptr;
    ++injection.outstandingBorrows;  // a reference with no room to be tracked stays outstanding: the test fails
    if (injection.classRefCount < injection.classRefs.size()) injection.classRefs[injection.classRefCount++] = found;
    return found;
}

void JNICALL deleteLocalRef(JNIEnv* env, jobject ref) {
    jobject* const end = injection.classRefs.data() + injection.classRefCount;
    jobject* const found = std::find(injection.classRefs.data(), end, ref);
    if (ref != nullptr && found != end) {
        *found = end[-1];
        --injection.classRefCount;
        --injection.outstandingBorrows;
    }
    injection.real->DeleteLocalRef(env, ref);
}

jmethodID JNICALL getMethodID(JNIEnv* env, jclass type, const char* name, const char* signature) {
    if (failsNow("GetMethodID")) {
        throwVmOutOfMemory(env);
        return nullptr;
    }
    return injection.real->GetMethodID(env, type, name, signature);
}

// All three forms fail as "NewObject"; the C++ API's NewObject calls NewObjectV.
jobject JNICALL newObjectV(JNIEnv* env, jclass type, jmethodID constructor, va_list arguments) {
    if (failsNow("NewObject")) {
        throwVmOutOfMemory(env);
        return nullptr;
    }
    return injection.real->NewObjectV(env, type, constructor, arguments);
}

jobject JNICALL newObject(JNIEnv* env, jclass type, jmethodID constructor, ...) {
    va_list arguments;
    va_start(arguments, constructor);
    jobject made = newObjectV(env, type, constructor, arguments);
    va_end(arguments);
    return made;
}

jobject JNICALL newObjectA(JNIEnv* env, jclass type, jmethodID constructor, const jvalue* arguments) {
    if (failsNow("NewObject")) {
        throwVmOutOfMemory(env);
        return nullptr;
    }
    return injection.real->NewObjectA(env, type, constructor, arguments);
}

// The progress listener's lookups and calls (and the interrupt flag's). The C++ API's Call...Method forms call
// the V forms.
jmethodID JNICALL getStaticMethodID(JNIEnv* env, jclass type, const char* name, const char* signature) {
    if (failsNow("GetStaticMethodID")) {
        throwVmOutOfMemory(env);
        return nullptr;
    }
    return injection.real->GetStaticMethodID(env, type, name, signature);
}

jobject JNICALL callStaticObjectMethodV(JNIEnv* env, jclass type, jmethodID method, va_list arguments) {
    if (failsNow("CallStaticObjectMethod")) {
        throwVmOutOfMemory(env);
        return nullptr;
    }
    return injection.real->CallStaticObjectMethodV(env, type, method, arguments);
}

jboolean JNICALL callBooleanMethodV(JNIEnv* env, jobject object, jmethodID method, va_list arguments) {
    if (failsNow("CallBooleanMethod")) {
        throwVmOutOfMemory(env);
        return JNI_FALSE;
    }
    return injection.real->CallBooleanMethodV(env, object, method, arguments);
}

// Swaps the thread's table for a copy with the injecting entries while it lives, and puts the real one back.
class InjectedTable {
public:
    InjectedTable(JNIEnv* env, jstring function, jstring behaviour, jint callsBeforeFailure) : env_(env) {
        injection = Injection{};
        injection.real = env->functions;
        injection.env = env;
        const char* functionName = env->GetStringUTFChars(function, nullptr);
        injection.function = functionName;
        env->ReleaseStringUTFChars(function, functionName);
        const char* behaviourName = env->GetStringUTFChars(behaviour, nullptr);
        if (std::strcmp(behaviourName, "length_error") == 0) injection.behaviour = Behaviour::kLengthError;
        if (std::strcmp(behaviourName, "unknown") == 0) injection.behaviour = Behaviour::kUnknownThrow;
        if (std::strcmp(behaviourName, "missing") == 0) injection.behaviour = Behaviour::kMissingClass;
        env->ReleaseStringUTFChars(behaviour, behaviourName);
        injection.callsBeforeFailure = callsBeforeFailure;

        table_ = *env->functions;
        table_.FindClass = findClass;
        table_.DeleteLocalRef = deleteLocalRef;
        table_.GetMethodID = getMethodID;
        table_.NewObject = newObject;
        table_.NewObjectV = newObjectV;
        table_.NewObjectA = newObjectA;
        table_.GetByteArrayElements = getByteArrayElements;
        table_.GetByteArrayRegion = getByteArrayRegion;
        table_.ReleaseByteArrayElements = releaseByteArrayElements;
        table_.GetStringChars = getStringChars;
        table_.ReleaseStringChars = releaseStringChars;
        table_.NewByteArray = newByteArray;
        table_.NewString = newString;
        table_.GetArrayLength = getArrayLength;
        table_.GetStaticMethodID = getStaticMethodID;
        table_.CallStaticObjectMethodV = callStaticObjectMethodV;
        table_.CallBooleanMethodV = callBooleanMethodV;
        env_->functions = &table_;
    }
    InjectedTable(const InjectedTable&) = delete;
    InjectedTable& operator=(const InjectedTable&) = delete;
    ~InjectedTable() { env_->functions = injection.real; }

private:
    JNIEnv* env_;
    JNINativeInterface_ table_;
};

}  // namespace

extern "C" {

JNIEXPORT jbyteArray JNICALL Java_com_velmaro_common_JniFaultSeam_message(JNIEnv* env, jclass type, jstring function,
                                                                          jstring behaviour, jint callsBefore,
                                                                          jboolean decrypt, jbyteArray data,
                                                                          jbyteArray key, jbyteArray iv) {
    InjectedTable table(env, function, behaviour, callsBefore);
    return decrypt ? Java_com_velmaro_common_VelmaroJni_decryptPushMessage(env, type, data, key, iv)
                   : Java_com_velmaro_common_VelmaroJni_encryptMessage(env, type, data, key, iv);
}

JNIEXPORT void JNICALL Java_com_velmaro_common_JniFaultSeam_file(JNIEnv* env, jclass type, jstring function,
                                                                 jstring behaviour, jint callsBefore, jboolean decrypt,
                                                                 jstring source, jstring target, jbyteArray key,
                                                                 jbyteArray iv) {
    InjectedTable table(env, function, behaviour, callsBefore);
    if (decrypt) {
        Java_com_velmaro_common_VelmaroJni_decryptFile(env, type, source, target, key, iv);
    } else {
        Java_com_velmaro_common_VelmaroJni_encryptFile(env, type, source, target, key, iv);
    }
}

JNIEXPORT void JNICALL Java_com_velmaro_common_JniFaultSeam_atomic(JNIEnv* env, jclass type, jstring function,
                                                                   jstring behaviour, jint callsBefore,
                                                                   jboolean decrypt, jstring source, jstring target,
                                                                   jbyteArray key, jbyteArray iv, jobject progress) {
    InjectedTable table(env, function, behaviour, callsBefore);
    if (decrypt) {
        Java_com_velmaro_common_VelmaroJni_decryptFileAtomic(env, type, source, target, key, iv, progress);
    } else {
        Java_com_velmaro_common_VelmaroJni_encryptFileAtomic(env, type, source, target, key, iv, progress);
    }
}

JNIEXPORT void JNICALL Java_com_velmaro_common_JniFaultSeam_descriptors(JNIEnv* env, jclass type, jstring function,
                                                                        jstring behaviour, jint callsBefore,
                                                                        jboolean decrypt, jint source, jint target,
                                                                        jbyteArray key, jbyteArray iv,
                                                                        jobject progress) {
    InjectedTable table(env, function, behaviour, callsBefore);
    if (decrypt) {
        Java_com_velmaro_common_VelmaroJni_decryptFd(env, type, source, target, key, iv, progress);
    } else {
        Java_com_velmaro_common_VelmaroJni_encryptFd(env, type, source, target, key, iv, progress);
    }
}

JNIEXPORT jobject JNICALL Java_com_velmaro_common_JniFaultSeam_walk(JNIEnv* env, jclass type, jstring function,
                                                                    jstring behaviour, jint callsBefore,
                                                                    jstring directory) {
    InjectedTable table(env, function, behaviour, callsBefore);
    return Java_com_velmaro_common_VelmaroJni_getSdcardApkPath(env, type, directory);
}

// Whether the last call's chosen function was reached, and the borrows that call did not give back (array and
// string contents, class references).
JNIEXPORT jboolean JNICALL Java_com_velmaro_common_JniFaultSeam_fired(JNIEnv*, jclass) { return injection.fired; }
JNIEXPORT jint JNICALL Java_com_velmaro_common_JniFaultSeam_outstandingBorrows(JNIEnv*, jclass) {
    return injection.outstandingBorrows;
}

// The last call's calls of the functions that can be made to fail (none of them clean-up) made while an exception
// was pending; the checker warns of each.
JNIEXPORT jint JNICALL Java_com_velmaro_common_JniFaultSeam_callsWithExceptionPending(JNIEnv*, jclass) {
    return injection.callsWithExceptionPending;
}

}  // extern "C"
