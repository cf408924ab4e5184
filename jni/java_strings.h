// Java strings in and out of the library, through standard UTF-8 (see core/text_encoding.h for why).
#ifndef VELMARO_JNI_JAVA_STRINGS_H
#define VELMARO_JNI_JAVA_STRINGS_H

#include <jni.h>

#include <cstddef>
#include <string>

namespace velmaro {

struct JavaPath {
    enum class Status {
        kOk,        // bytes holds the path
        kHoldsNul,  // the string holds U+0000 and so names no file; bytes holds it, zero bytes and all, to show
        kVmFailed,  // the VM could not lend the contents; its exception is pending
    };
    Status status;
    std::string bytes;  // the string in standard UTF-8
};

// The standard UTF-8 form of |string| (not null), as a NUL-free path.
JavaPath javaStringToPath(JNIEnv* env, jstring string);

// A new local string decoded from |length| UTF-8 bytes (malformed bytes become U+FFFD). |scratch| is reused
// between calls to spare an allocation per string. Returns null with an exception pending when the VM fails.
jstring newJavaStringFromUtf8(JNIEnv* env, const char* bytes, std::size_t length, std::u16string& scratch);

}  // namespace velmaro

#endif  // VELMARO_JNI_JAVA_STRINGS_H
