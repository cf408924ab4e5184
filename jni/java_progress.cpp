#include "java_progress.h"

namespace velmaro {

JavaProgress::JavaProgress(JNIEnv* env, jobject listener)
    : env_(env), listener_(listener), threadClass_(env, env->FindClass("java/lang/Thread")) {
    if (threadClass_.get() != nullptr) {
        currentThread_ = env->GetStaticMethodID(threadClass_.get(), "currentThread", "()Ljava/lang/Thread;");
    }
    if (currentThread_ != nullptr) isInterrupted_ = env->GetMethodID(threadClass_.get(), "isInterrupted", "()Z");
    if (isInterrupted_ == nullptr) {
        outcome_ = Outcome::kThrown;  // the failed lookup's error is pending
        return;
    }
    if (listener == nullptr) return;
    ScopedLocalRef<jclass> listenerClass(env, env->GetObjectClass(listener));
    // Looked up on the listener's own class, so that a lambda's or a shrunk app's class is called directly.
    onProgress_ = env->GetMethodID(listenerClass.get(), "onProgress", "(JJ)Z");
    if (onProgress_ == nullptr) outcome_ = Outcome::kThrown;
}

bool JavaProgress::mayStart() { return outcome_ == Outcome::kGoOn && checkInterrupted(); }

ContainerProgressControl JavaProgress::control() {
    return [this](uint64_t done, uint64_t total) { return poll(done, total); };
}

bool JavaProgress::poll(uint64_t done, uint64_t total) {
    if (outcome_ != Outcome::kGoOn) return false;
    if (listener_ != nullptr) {
        const jlong javaTotal = total == kProgressTotalUnknown ? -1 : static_cast<jlong>(total);
        const jboolean goOn = env_->CallBooleanMethod(listener_, onProgress_, static_cast<jlong>(done), javaTotal);
        if (env_->ExceptionCheck()) {
            outcome_ = Outcome::kThrown;  // the listener's exception reaches the caller as it is
            return false;
        }
        if (goOn == JNI_FALSE) {
            outcome_ = Outcome::kCancelled;
            return false;
        }
    }
    return checkInterrupted();
}

// Thread.currentThread().isInterrupted(): the flag is read, not cleared, so the caller's code still sees it.
bool JavaProgress::checkInterrupted() {
    ScopedLocalRef<jobject> thread(env_, env_->CallStaticObjectMethod(threadClass_.get(), currentThread_));
    if (env_->ExceptionCheck()) {
        outcome_ = Outcome::kThrown;
        return false;
    }
    const jboolean interrupted = env_->CallBooleanMethod(thread.get(), isInterrupted_);
    if (env_->ExceptionCheck()) {
        outcome_ = Outcome::kThrown;
        return false;
    }
    if (interrupted == JNI_TRUE) {
        outcome_ = Outcome::kCancelled;
        return false;
    }
    return true;
}

}  // namespace velmaro
