// Every borrow from the VM and its give-back, one small class each: the constructor (or borrow()) takes, the
// destructor gives back, copies are disallowed. Call sites read "construct, check, use".
#ifndef VELMARO_JNI_SCOPED_JNI_H
#define VELMARO_JNI_SCOPED_JNI_H

#include <jni.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace velmaro {

// Borrows the contents of up to kCapacity byte arrays and gives them back, in the order in which they were
// taken, when it goes away. Contents are taken with GetByteArrayElements (isCopy not asked: the code reads them
// only, so a copy and the VM's own storage behave the same) and given back with JNI_ABORT: a VM that lent a copy
// (HotSpot always, ART for movable arrays) would otherwise copy that stale copy back over the Java array and undo
// whatever another thread wrote into it during the call. ReleaseByteArrayElements is legal with an exception
// pending, so the give-back runs on every path.
class ByteArrayBorrows {
public:
    static constexpr std::size_t kCapacity = 4;

    explicit ByteArrayBorrows(JNIEnv* env) : env_(env) {}
    ByteArrayBorrows(const ByteArrayBorrows&) = delete;
    ByteArrayBorrows& operator=(const ByteArrayBorrows&) = delete;
    ~ByteArrayBorrows() {
        for (std::size_t i = 0; i < count_; ++i) {
            env_->ReleaseByteArrayElements(borrowed_[i].array, borrowed_[i].elements, JNI_ABORT);
        }
    }

    // Borrows |array| (not null). Returns its contents, or null when the VM cannot lend them; the VM then leaves
    // an OutOfMemoryError pending and the caller makes no further JNI call but clean-up.
    const uint8_t* borrow(jbyteArray array) {
        if (count_ == kCapacity) return nullptr;  // a programming error; never reached by the callers
        jbyte* elements = env_->GetByteArrayElements(array, nullptr);
        if (elements == nullptr) return nullptr;
        borrowed_[count_++] = {array, elements};
        return reinterpret_cast<const uint8_t*>(elements);
    }

private:
    struct Borrowed {
        jbyteArray array;
        jbyte* elements;
    };

    JNIEnv* env_;
    std::array<Borrowed, kCapacity> borrowed_{};
    std::size_t count_ = 0;
};

// A string's UTF-16 contents, lent by GetStringChars and given back with ReleaseStringChars.
class ScopedStringChars {
public:
    ScopedStringChars(JNIEnv* env, jstring string)
        : env_(env), string_(string), chars_(env->GetStringChars(string, nullptr)),
          length_(chars_ ? static_cast<std::size_t>(env->GetStringLength(string)) : 0) {}
    ScopedStringChars(const ScopedStringChars&) = delete;
    ScopedStringChars& operator=(const ScopedStringChars&) = delete;
    ~ScopedStringChars() {
        if (chars_ != nullptr) env_->ReleaseStringChars(string_, chars_);
    }

    // Null when the VM could not lend the contents (an exception is then pending).
    const char16_t* get() const { return reinterpret_cast<const char16_t*>(chars_); }
    std::size_t length() const { return length_; }

private:
    JNIEnv* env_;
    jstring string_;
    const jchar* chars_;
    std::size_t length_;
};

// A local reference deleted when it goes away, so loops that make many objects hold a bounded number.
template <typename T>
class ScopedLocalRef {
public:
    ScopedLocalRef(JNIEnv* env, T ref) : env_(env), ref_(ref) {}
    ScopedLocalRef(const ScopedLocalRef&) = delete;
    ScopedLocalRef& operator=(const ScopedLocalRef&) = delete;
    ~ScopedLocalRef() {
        if (ref_ != nullptr) env_->DeleteLocalRef(ref_);
    }

    T get() const { return ref_; }

private:
    JNIEnv* env_;
    T ref_;
};

}  // namespace velmaro

#endif  // VELMARO_JNI_SCOPED_JNI_H
