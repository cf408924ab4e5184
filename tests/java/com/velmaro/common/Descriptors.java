package com.velmaro.common;

/**
 * Raw descriptors for the descriptor methods' tests, from a test-only native library (tests/java/descriptors.cpp)
 * whose path comes from the property velmaro.test.descriptors.
 */
final class Descriptors {
    static {
        System.load(System.getProperty("velmaro.test.descriptors"));
    }

    static final int READ = 0;
    static final int WRITE = 1;
    static final int READ_WRITE = 2;
    static final int CREATE = 4;
    static final int APPEND = 8;
    static final int SEEK_SET = 0;
    static final int SEEK_CUR = 1;

    private Descriptors() {}

    /** {read end, write end}. */
    static native int[] pipe();

    static native int[] socketPair();

    /** open(2) with O_CLOEXEC; -errno on failure. */
    static native int open(String path, int flags);

    static native boolean isOpen(int fd);

    static native int close(int fd);

    /** lseek(2): the new offset, or -errno. */
    static native long seek(int fd, long offset, int whence);

    static native boolean writeAll(int fd, byte[] data);

    static native byte[] readAll(int fd);
}
