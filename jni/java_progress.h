// The Java side's say in a long file call: the app's VelmaroJni.Progress, if it gave one, and the calling thread's
// interrupt flag (Thread.interrupt(), as executors and WorkManager cancel), both polled once per block of the
// core's work.
#ifndef VELMARO_JNI_JAVA_PROGRESS_H
#define VELMARO_JNI_JAVA_PROGRESS_H

#include <jni.h>

#include <cstdint>

#include "../core/file_container.h"
#include "scoped_jni.h"

namespace velmaro {

class JavaProgress {
public:
    enum class Outcome {
        kGoOn,       // the work may go on
        kCancelled,  // the listener returned false, or the thread's interrupt flag is set
        kThrown,     // a Java exception is pending (the listener's own, or the VM's): only clean-up may follow
    };

    // Looks up the methods the polls call; |listener| may be null. When a lookup fails, outcome() is kThrown.
    JavaProgress(JNIEnv* env, jobject listener);
    JavaProgress(const JavaProgress&) = delete;
    JavaProgress& operator=(const JavaProgress&) = delete;

    // Checks the interrupt flag alone (before any work); false when the call must not start.
    bool mayStart();

    // A listener for the core: tells the app (a total of kProgressTotalUnknown as -1), then checks the flag.
    // Returns false once the work must stop; outcome() then says why. Never called again after false.
    ContainerProgressControl control();

    Outcome outcome() const { return outcome_; }

private:
    bool poll(uint64_t done, uint64_t total);
    bool checkInterrupted();

    JNIEnv* env_;
    jobject listener_;
    ScopedLocalRef<jclass> threadClass_;  // deleted even when a later lookup throws out of the constructor
    jmethodID currentThread_ = nullptr;
    jmethodID isInterrupted_ = nullptr;
    jmethodID onProgress_ = nullptr;
    Outcome outcome_ = Outcome::kGoOn;
};

}  // namespace velmaro

#endif  // VELMARO_JNI_JAVA_PROGRESS_H
