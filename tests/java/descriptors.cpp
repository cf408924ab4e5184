// Test-only JNI library (class com.velmaro.common.Descriptors): raw descriptors for the descriptor methods' tests,
// which the JDK does not hand out: pipes, socket pairs, files opened with given flags, and their state.

#include <fcntl.h>
#include <jni.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

jintArray pairOf(JNIEnv* env, const int fds[2]) {
    jintArray result = env->NewIntArray(2);
    if (result == nullptr) return nullptr;
    const jint values[2] = {fds[0], fds[1]};
    env->SetIntArrayRegion(result, 0, 2, values);
    return result;
}

}  // namespace

extern "C" {

// A pipe: {read end, write end}; null when it cannot be made.
JNIEXPORT jintArray JNICALL Java_com_velmaro_common_Descriptors_pipe(JNIEnv* env, jclass) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    return pairOf(env, fds);
}

// A connected pair of Unix stream sockets.
JNIEXPORT jintArray JNICALL Java_com_velmaro_common_Descriptors_socketPair(JNIEnv* env, jclass) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
    return pairOf(env, fds);
}

// open(2) with O_CLOEXEC added; -errno on failure. flags: 0 read, 1 write, 2 both, plus 4 create, 8 append.
JNIEXPORT jint JNICALL Java_com_velmaro_common_Descriptors_open(JNIEnv* env, jclass, jstring path, jint flags) {
    const char* chars = env->GetStringUTFChars(path, nullptr);
    if (chars == nullptr) return -ENOMEM;
    int mode = (flags & 3) == 0 ? O_RDONLY : (flags & 3) == 1 ? O_WRONLY : O_RDWR;
    if (flags & 4) mode |= O_CREAT;
    if (flags & 8) mode |= O_APPEND;
    const int fd = ::open(chars, mode | O_CLOEXEC, 0666);
    const int error = errno;
    env->ReleaseStringUTFChars(path, chars);
    return fd >= 0 ? fd : -error;
}

// Whether |fd| is open (fcntl F_GETFD succeeds).
JNIEXPORT jboolean JNICALL Java_com_velmaro_common_Descriptors_isOpen(JNIEnv*, jclass, jint fd) {
    return ::fcntl(fd, F_GETFD) >= 0 ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_com_velmaro_common_Descriptors_close(JNIEnv*, jclass, jint fd) { return ::close(fd); }

// lseek(2): the new offset, or -errno.
JNIEXPORT jlong JNICALL Java_com_velmaro_common_Descriptors_seek(JNIEnv*, jclass, jint fd, jlong offset, jint whence) {
    const off_t result = ::lseek(fd, static_cast<off_t>(offset), whence);
    return result >= 0 ? static_cast<jlong>(result) : -errno;
}

// Writes all of |data|; false when a write fails.
JNIEXPORT jboolean JNICALL Java_com_velmaro_common_Descriptors_writeAll(JNIEnv* env, jclass, jint fd, jbyteArray data) {
    const jsize length = env->GetArrayLength(data);
    std::vector<jbyte> bytes(static_cast<std::size_t>(length));
    env->GetByteArrayRegion(data, 0, length, bytes.data());
    jsize done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd, bytes.data() + done, static_cast<std::size_t>(length - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return JNI_FALSE;
        done += static_cast<jsize>(n);
    }
    return JNI_TRUE;
}

// Reads to the end (or a failure); what came.
JNIEXPORT jbyteArray JNICALL Java_com_velmaro_common_Descriptors_readAll(JNIEnv* env, jclass, jint fd) {
    std::vector<jbyte> bytes;
    jbyte buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    jbyteArray result = env->NewByteArray(static_cast<jsize>(bytes.size()));
    if (result != nullptr) env->SetByteArrayRegion(result, 0, static_cast<jsize>(bytes.size()), bytes.data());
    return result;
}

}  // extern "C"
