// The edge between the VM and C++: no C++ exception may unwind into the VM (there it would end the process), so
// every exported Java_ function runs its body through runAtJniBoundary.
#ifndef VELMARO_JNI_JNI_BOUNDARY_H
#define VELMARO_JNI_JNI_BOUNDARY_H

#include <jni.h>

#include <new>
#include <stdexcept>

#include "throw_java_exception.h"

namespace velmaro {

// A method that answers a failure with no exception of its own (the message methods return null).
inline constexpr JavaException kNoJavaException = {nullptr, nullptr};

// runAtJniBoundary calls |body| and catches every C++ exception that escapes it. std::bad_alloc and
// std::length_error (a size the heap can never hold, such as a huge path's conversion on a 32-bit ABI) mean the
// library's own memory ran out and are answered with |outOfMemory|; anything else with |unforeseen|. The answer
// is thrown only when its class is not null and no exception is pending already: a VM failure that came first
// stays the one the caller sees. Returns whether |body| returned normally.
template <typename Body>
bool runAtJniBoundary(JNIEnv* env, Body&& body, JavaException outOfMemory, JavaException unforeseen) noexcept {
    JavaException answer = unforeseen;
    try {
        body();
        return true;
    } catch (const std::bad_alloc&) {
        answer = outOfMemory;
    } catch (const std::length_error&) {
        answer = outOfMemory;
    } catch (...) {
    }
    if (answer.className != nullptr && !env->ExceptionCheck()) {
        throwJavaException(env, answer.className, answer.message);
    }
    return false;
}

}  // namespace velmaro

#endif  // VELMARO_JNI_JNI_BOUNDARY_H
