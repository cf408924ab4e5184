#include "java_strings.h"

#include "../core/text_encoding.h"
#include "scoped_jni.h"

namespace velmaro {

JavaPath javaStringToPath(JNIEnv* env, jstring string) {
    ScopedStringChars chars(env, string);
    if (chars.get() == nullptr) return {JavaPath::Status::kVmFailed, {}};
    std::string bytes = utf16ToUtf8(chars.get(), chars.length());
    const bool holdsNul = bytes.find('\0') != std::string::npos;
    return {holdsNul ? JavaPath::Status::kHoldsNul : JavaPath::Status::kOk, std::move(bytes)};
}

jstring newJavaStringFromUtf8(JNIEnv* env, const char* bytes, std::size_t length, std::u16string& scratch) {
    utf8ToUtf16(bytes, length, scratch);
    static_assert(sizeof(jchar) == sizeof(char16_t), "jchar is a UTF-16 unit");
    return env->NewString(reinterpret_cast<const jchar*>(scratch.data()), static_cast<jsize>(scratch.size()));
}

}  // namespace velmaro
