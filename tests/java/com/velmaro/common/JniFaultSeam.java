package com.velmaro.common;

import java.io.IOException;
import java.util.ArrayList;

/**
 * The library's JNI functions called through a test-only native library (tests/java/jni_faults.cpp) that makes
 * one JNI function fail on the calling thread: {@code function}'s call number {@code callsBefore + 1} of the
 * call either returns null with the VM's OutOfMemoryError pending ("null"), or throws a C++ std::length_error
 * ("length_error") or a C++ exception of no standard type ("unknown"); for FindClass, "missing" makes that call and
 * every later one look up a class that does not exist instead, leaving the VM's own NoClassDefFoundError pending
 * (a missing class stays missing). The library path comes from
 * the property velmaro.test.jniFaults.
 */
final class JniFaultSeam {
    static {
        try {
            Class.forName(VelmaroJni.class.getName());  // loads libVelmaroJni.so, which the seam links
        } catch (ClassNotFoundException e) {
            throw new ExceptionInInitializerError(e);
        }
        System.load(System.getProperty("velmaro.test.jniFaults"));
    }

    private JniFaultSeam() {}

    static native byte[] message(String function, String behaviour, int callsBefore, boolean decrypt, byte[] data,
            byte[] key, byte[] iv);

    static native void file(String function, String behaviour, int callsBefore, boolean decrypt, String source,
            String target, byte[] key, byte[] iv) throws IOException;

    static native void atomic(String function, String behaviour, int callsBefore, boolean decrypt, String source,
            String target, byte[] key, byte[] iv, VelmaroJni.Progress progress) throws IOException;

    static native void descriptors(String function, String behaviour, int callsBefore, boolean decrypt, int source,
            int target, byte[] key, byte[] iv, VelmaroJni.Progress progress) throws IOException;

    static native ArrayList<String> walk(String function, String behaviour, int callsBefore, String directory);

    /** Whether the last call reached the call that was to fail. */
    static native boolean fired();

    /** The borrows of the last call that were not given back: array and string contents, class references. */
    static native int outstandingBorrows();

    /** The last call's calls of the seam's failing functions made while an exception was pending. */
    static native int callsWithExceptionPending();
}
