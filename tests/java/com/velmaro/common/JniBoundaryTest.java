package com.velmaro.common;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The VM failing to lend contents or make an object, and C++ exceptions inside the library, at every JNI entry
 * point: each gives the method's documented answer, nothing unwinds into the VM (that would end this process),
 * every borrow is given back, and the JNI checker stays quiet (its warnings fail the run).
 */
class JniBoundaryTest {
    private static final byte[] KEY = "boundary key".getBytes(StandardCharsets.US_ASCII);
    private static final byte[] IV = {1, 2, 3, 4, 5, 6, 7, 8};
    private static final byte[] OLD_TARGET = "the target's old content".getBytes(StandardCharsets.US_ASCII);
    /** The VM's own error, as the seam leaves it pending. */
    private static final String VM_OUT_OF_MEMORY =
            "java.lang.OutOfMemoryError: injected: the VM could not lend the contents";
    private static final String PATHS_OUT_OF_MEMORY =
            "java.lang.OutOfMemoryError: Failed to allocate memory for the paths";
    private static final String WALK_OUT_OF_MEMORY =
            "java.lang.OutOfMemoryError: Failed to allocate memory for the directory walk";
    private static final String FILE_IO = "java.io.IOException: file io error";
    private static final String NULL_RESULT = "returned null";

    private static Path dir;

    @BeforeAll
    static void files() throws IOException {
        dir = TestFiles.newDirectory("boundary");
        Files.write(dir.resolve("plain"), new byte[100]);
        VelmaroJni.encryptFile(dir.resolve("plain").toString(), dir.resolve("container").toString(), KEY, IV);
        Files.createDirectories(dir.resolve("tree/sub"));
        for (String name : List.of("a.apk", "sub/b.apk", "c.apk")) Files.write(dir.resolve("tree").resolve(name), new byte[0]);
    }

    interface Call {
        Object run() throws IOException;
    }

    static String outcome(Call call) {
        try {
            Object result = call.run();
            return result == null ? NULL_RESULT : "returned " + result.getClass().getSimpleName();
        } catch (Throwable e) {
            return e.getClass().getName() + ": " + e.getMessage();
        }
    }

    /** The seam reached the chosen call, and the library gave back everything it borrowed. */
    static void assertFiredAndReturned(String name) {
        assertTrue(JniFaultSeam.fired(), name + ": the chosen call was never made, so the case proves nothing");
        assertEquals(0, JniFaultSeam.outstandingBorrows(), name + ": borrows not given back");
        assertEquals(0, JniFaultSeam.callsWithExceptionPending(), name + ": JNI calls made with an exception pending");
    }

    // ---- encryptMessage and decryptPushMessage: null for their own failures, the VM's error for the VM's

    static Stream<Arguments> messageCases() {
        return Stream.of(
                // Nothing is lent: the key, the IV and then the data slice by slice are copied out.
                Arguments.of("GetByteArrayRegion", "null", 0, VM_OUT_OF_MEMORY),  // the key
                Arguments.of("GetByteArrayRegion", "null", 1, VM_OUT_OF_MEMORY),  // the IV
                Arguments.of("GetByteArrayRegion", "null", 2, VM_OUT_OF_MEMORY),  // the data's first slice
                Arguments.of("NewByteArray", "null", 0, VM_OUT_OF_MEMORY),
                Arguments.of("GetByteArrayRegion", "length_error", 1, NULL_RESULT),
                Arguments.of("GetByteArrayRegion", "unknown", 2, NULL_RESULT),
                Arguments.of("NewByteArray", "unknown", 0, NULL_RESULT),
                Arguments.of("GetArrayLength", "length_error", 0, NULL_RESULT));
    }

    @ParameterizedTest(name = "{0} {1} on call {2}: {3}")
    @MethodSource("messageCases")
    void messageMethods(String function, String behaviour, int callsBefore, String expected) {
        byte[] data = new byte[64];
        for (boolean decrypt : new boolean[] {false, true}) {
            String name = (decrypt ? "decryptPushMessage: " : "encryptMessage: ") + function + " " + behaviour;
            assertEquals(expected, outcome(() -> JniFaultSeam.message(function, behaviour, callsBefore, decrypt, data,
                    KEY, IV)), name);
            assertFiredAndReturned(name);
        }
        assertArrayEquals(new byte[64], data, "the data array changed");
    }

    // ---- encryptFile and decryptFile: the VM's error, or the paths' OutOfMemoryError, or "file io error"

    static Stream<Arguments> fileCases() {
        return Stream.of(
                Arguments.of("GetStringChars", "null", 0, VM_OUT_OF_MEMORY),  // the source path
                Arguments.of("GetStringChars", "null", 1, VM_OUT_OF_MEMORY),  // the target path
                Arguments.of("GetByteArrayRegion", "null", 0, VM_OUT_OF_MEMORY),  // the key
                Arguments.of("GetByteArrayRegion", "null", 1, VM_OUT_OF_MEMORY),  // the IV
                Arguments.of("GetStringChars", "length_error", 0, PATHS_OUT_OF_MEMORY),
                Arguments.of("GetStringChars", "length_error", 1, PATHS_OUT_OF_MEMORY),
                Arguments.of("GetByteArrayRegion", "length_error", 1, PATHS_OUT_OF_MEMORY),
                Arguments.of("GetStringChars", "unknown", 1, FILE_IO),
                Arguments.of("GetByteArrayRegion", "unknown", 1, FILE_IO),
                Arguments.of("GetArrayLength", "unknown", 0, FILE_IO));
    }

    @ParameterizedTest(name = "{0} {1} on call {2}: {3}")
    @MethodSource("fileCases")
    void fileMethods(String function, String behaviour, int callsBefore, String expected) throws IOException {
        Path target = dir.resolve("target");
        for (boolean decrypt : new boolean[] {false, true}) {
            String name = (decrypt ? "decryptFile: " : "encryptFile: ") + function + " " + behaviour;
            Files.write(target, OLD_TARGET);
            String source = dir.resolve(decrypt ? "container" : "plain").toString();
            assertEquals(expected, outcome(() -> {
                JniFaultSeam.file(function, behaviour, callsBefore, decrypt, source, target.toString(), KEY, IV);
                return "done";
            }), name);
            assertFiredAndReturned(name);
            assertArrayEquals(OLD_TARGET, Files.readAllBytes(target), name + ": the target was touched");
        }
    }

    // ---- the atomic methods' listener and interrupt flag: the VM's error stays the one the caller sees, nothing is
    // called after it but clean-up, and the old target stays

    static Stream<Arguments> progressCases() {
        return Stream.of(
                Arguments.of("FindClass", "null", 0, VM_OUT_OF_MEMORY),  // java.lang.Thread
                Arguments.of("GetStaticMethodID", "null", 0, VM_OUT_OF_MEMORY),  // Thread.currentThread
                Arguments.of("GetMethodID", "null", 0, VM_OUT_OF_MEMORY),  // Thread.isInterrupted
                Arguments.of("GetMethodID", "null", 1, VM_OUT_OF_MEMORY),  // Progress.onProgress
                Arguments.of("CallStaticObjectMethod", "null", 0, VM_OUT_OF_MEMORY),  // the flag before the work
                Arguments.of("CallBooleanMethod", "null", 0, VM_OUT_OF_MEMORY),
                Arguments.of("CallBooleanMethod", "null", 1, VM_OUT_OF_MEMORY),  // the listener's first call
                Arguments.of("CallStaticObjectMethod", "null", 1, VM_OUT_OF_MEMORY),  // the flag after it
                Arguments.of("GetMethodID", "length_error", 1, PATHS_OUT_OF_MEMORY),
                // A C++ exception out of the listener's call unwinds through the core's work.
                Arguments.of("CallBooleanMethod", "unknown", 1, FILE_IO),
                Arguments.of("CallBooleanMethod", "length_error", 3, PATHS_OUT_OF_MEMORY));
    }

    @ParameterizedTest(name = "{0} {1} on call {2}: {3}")
    @MethodSource("progressCases")
    void atomicMethodsWithAListener(String function, String behaviour, int callsBefore, String expected)
            throws IOException {
        Path target = dir.resolve("target");
        for (boolean decrypt : new boolean[] {false, true}) {
            String name = (decrypt ? "decryptFileAtomic: " : "encryptFileAtomic: ") + function + " " + behaviour;
            Files.write(target, OLD_TARGET);
            String source = dir.resolve(decrypt ? "container" : "plain").toString();
            assertEquals(expected, outcome(() -> {
                JniFaultSeam.atomic(function, behaviour, callsBefore, decrypt, source, target.toString(), KEY, IV,
                        (done, total) -> true);
                return "done";
            }), name);
            assertFiredAndReturned(name);
            assertArrayEquals(OLD_TARGET, Files.readAllBytes(target), name + ": the target was touched");
            try (Stream<Path> names = Files.list(dir)) {
                assertEquals(List.of(), names.map(p -> p.getFileName().toString()).filter(n -> n.startsWith("."))
                        .toList(), name + ": the copy's hidden name was left");
            }
        }
    }

    // ---- encryptFd and decryptFd: the key and IV, the listener and the interrupt flag; the VM's error, or the
    // context's OutOfMemoryError, or "file io error", and both lent descriptors still open afterwards

    private static final String CONTEXT_OUT_OF_MEMORY =
            "java.lang.OutOfMemoryError: Failed to allocate memory for blowfish ctx";

    static Stream<Arguments> descriptorCases() {
        // Calls in order: the key's and IV's lengths and copies, java.lang.Thread, currentThread, isInterrupted,
        // onProgress, the flag before the work, then the listener and the flag after each block.
        return Stream.of(
                Arguments.of("GetByteArrayRegion", "null", 0, VM_OUT_OF_MEMORY),  // the key
                Arguments.of("GetByteArrayRegion", "null", 1, VM_OUT_OF_MEMORY),  // the IV
                Arguments.of("GetByteArrayRegion", "length_error", 1, CONTEXT_OUT_OF_MEMORY),
                Arguments.of("GetByteArrayRegion", "unknown", 0, FILE_IO),
                Arguments.of("GetArrayLength", "unknown", 1, FILE_IO),
                Arguments.of("FindClass", "null", 0, VM_OUT_OF_MEMORY),
                Arguments.of("FindClass", "missing", 0, "java.lang.NoClassDefFoundError: "
                        + "com/velmaro/common/NoSuchExceptionClass"),
                Arguments.of("GetStaticMethodID", "null", 0, VM_OUT_OF_MEMORY),
                Arguments.of("GetMethodID", "null", 0, VM_OUT_OF_MEMORY),
                Arguments.of("GetMethodID", "null", 1, VM_OUT_OF_MEMORY),
                Arguments.of("GetMethodID", "length_error", 1, CONTEXT_OUT_OF_MEMORY),
                Arguments.of("CallStaticObjectMethod", "null", 0, VM_OUT_OF_MEMORY),
                Arguments.of("CallBooleanMethod", "null", 0, VM_OUT_OF_MEMORY),
                Arguments.of("CallBooleanMethod", "null", 1, VM_OUT_OF_MEMORY),  // the listener's first call
                Arguments.of("CallStaticObjectMethod", "null", 1, VM_OUT_OF_MEMORY),  // the flag after it
                Arguments.of("CallBooleanMethod", "null", 2, VM_OUT_OF_MEMORY),
                Arguments.of("CallBooleanMethod", "unknown", 1, FILE_IO),
                Arguments.of("CallBooleanMethod", "length_error", 3, CONTEXT_OUT_OF_MEMORY));
    }

    @ParameterizedTest(name = "{0} {1} on call {2}: {3}")
    @MethodSource("descriptorCases")
    void descriptorMethods(String function, String behaviour, int callsBefore, String expected) throws IOException {
        Path target = dir.resolve("fd-target");
        for (boolean decrypt : new boolean[] {false, true}) {
            String name = (decrypt ? "decryptFd: " : "encryptFd: ") + function + " " + behaviour + " " + callsBefore;
            Files.deleteIfExists(target);
            int source = Descriptors.open(dir.resolve(decrypt ? "container" : "plain").toString(), Descriptors.READ);
            int out = Descriptors.open(target.toString(), Descriptors.WRITE | Descriptors.CREATE);
            assertTrue(source >= 0 && out >= 0, name + ": could not open the descriptors");
            try {
                assertEquals(expected, outcome(() -> {
                    JniFaultSeam.descriptors(function, behaviour, callsBefore, decrypt, source, out, KEY, IV,
                            (done, total) -> true);
                    return "done";
                }), name);
                assertFiredAndReturned(name);
                assertTrue(Descriptors.isOpen(source) && Descriptors.isOpen(out), name + ": a descriptor was closed");
            } finally {
                Descriptors.close(source);
                Descriptors.close(out);
            }
        }
    }

    /** A bad descriptor's failure whose cause cannot be built: the message stays, with no cause, nothing leaks. */
    @ParameterizedTest(name = "{0} on call {1}")
    @MethodSource("causeCases")
    void aDescriptorFailureWhoseCauseCannotBeBuilt(String function, int callsBefore) {
        // The interrupt flag's lookups come first: one FindClass and one GetMethodID more before the cause's.
        int shifted = function.equals("FindClass") || function.equals("GetMethodID") ? callsBefore + 1 : callsBefore;
        for (boolean decrypt : new boolean[] {false, true}) {
            String name = (decrypt ? "decryptFd: " : "encryptFd: ") + function + " on call " + shifted;
            IOException thrown = assertThrows(IOException.class,
                    () -> JniFaultSeam.descriptors(function, "null", shifted, decrypt, 9999, 9998, KEY, IV, null),
                    name);
            assertEquals("java.io.FileNotFoundException: Failed to read source file",
                    thrown.getClass().getName() + ": " + thrown.getMessage(), name);
            assertNull(thrown.getCause(), name + ": a cause half built");
            assertFiredAndReturned(name);
        }
        IOException thrown = assertThrows(IOException.class,
                () -> JniFaultSeam.descriptors("none", "null", 0, true, 9999, 9998, KEY, IV, null));
        assertTrue(thrown.getCause() != null && thrown.getCause().getMessage().contains("descriptor 9999"),
                "the control has its cause: " + thrown.getCause());
        assertEquals(0, JniFaultSeam.outstandingBorrows(), "the control");
    }

    // ---- the cause of a file failure: any step of building it that fails leaves the exception without one

    static Stream<Arguments> causeCases() {
        // A missing source: the cause's message string, the IOException's class, constructor and object, then the
        // FileNotFoundException's class, constructor and object, then initCause.
        return Stream.of(
                Arguments.of("NewString", 0), Arguments.of("FindClass", 0), Arguments.of("GetMethodID", 0),
                Arguments.of("NewObject", 0), Arguments.of("FindClass", 1), Arguments.of("GetMethodID", 1),
                Arguments.of("NewObject", 1), Arguments.of("GetMethodID", 2));
    }

    @ParameterizedTest(name = "{0} on call {1}")
    @MethodSource("causeCases")
    void aCauseThatCannotBeBuiltLeavesTheExceptionWithItsMessageAndNoCause(String function, int callsBefore)
            throws IOException {
        String missing = dir.resolve("missing").toString();
        Path target = dir.resolve("target");
        for (boolean decrypt : new boolean[] {false, true}) {
            String name = (decrypt ? "decryptFile: " : "encryptFile: ") + function + " on call " + callsBefore;
            Files.write(target, OLD_TARGET);
            IOException thrown = assertThrows(IOException.class,
                    () -> JniFaultSeam.file(function, "null", callsBefore, decrypt, missing, target.toString(), KEY, IV),
                    name);
            assertEquals("java.io.FileNotFoundException: Failed to read source file",
                    thrown.getClass().getName() + ": " + thrown.getMessage(), name);
            assertNull(thrown.getCause(), name + ": a cause half built");
            assertFiredAndReturned(name);
            assertArrayEquals(OLD_TARGET, Files.readAllBytes(target), name + ": the target was touched");
        }
        // The control: nothing failing, the same call has its cause.
        IOException thrown = assertThrows(IOException.class,
                () -> JniFaultSeam.file("none", "null", 0, true, missing, target.toString(), KEY, IV));
        assertEquals("reading '" + missing + "' failed: No such file or directory", thrown.getCause().getMessage());
        assertEquals(0, JniFaultSeam.outstandingBorrows(), "the control");
    }

    // ---- getSdcardApkPath: the VM's error, or the walk's own OutOfMemoryError for anything of the library's

    static Stream<Arguments> walkCases() {
        return Stream.of(
                Arguments.of("GetStringChars", "null", 0, VM_OUT_OF_MEMORY),
                Arguments.of("NewString", "null", 1, VM_OUT_OF_MEMORY),
                Arguments.of("GetStringChars", "length_error", 0, WALK_OUT_OF_MEMORY),
                Arguments.of("NewString", "length_error", 0, WALK_OUT_OF_MEMORY),
                Arguments.of("NewString", "unknown", 2, WALK_OUT_OF_MEMORY),
                // The list is made before the root is read: its class, constructor, the object, its add method.
                Arguments.of("FindClass", "null", 0, VM_OUT_OF_MEMORY),
                Arguments.of("GetMethodID", "null", 0, VM_OUT_OF_MEMORY),
                Arguments.of("NewObject", "null", 0, VM_OUT_OF_MEMORY),
                Arguments.of("GetMethodID", "null", 1, VM_OUT_OF_MEMORY));
    }

    @ParameterizedTest(name = "{0} {1} on call {2}: {3}")
    @MethodSource("walkCases")
    void apkFinder(String function, String behaviour, int callsBefore, String expected) {
        String name = "getSdcardApkPath: " + function + " " + behaviour;
        assertEquals(expected, outcome(() -> JniFaultSeam.walk(function, behaviour, callsBefore,
                dir.resolve("tree").toString())), name);
        assertFiredAndReturned(name);
    }

    /**
     * The control: with nothing to fail the seam gives the methods' plain answers, and every path given back on
     * each way out of the path conversion (converted, holding U+0000, naming nothing).
     */
    @Test
    void withoutAFailureTheSeamChangesNothingAndEveryBorrowIsGivenBack() throws IOException {
        byte[] data = new byte[64];
        assertArrayEquals(VelmaroJni.encryptMessage(data, KEY, IV), JniFaultSeam.message("none", "null", 0, false, data,
                KEY, IV));
        assertEquals(0, JniFaultSeam.outstandingBorrows(), "message");
        String container = dir.resolve("container").toString();
        String target = dir.resolve("control").toString();
        JniFaultSeam.file("none", "null", 0, true, container, target, KEY, IV);
        assertArrayEquals(new byte[100], Files.readAllBytes(Path.of(target)));
        assertEquals(0, JniFaultSeam.outstandingBorrows(), "decryptFile");
        for (String[] paths : new String[][] {{container + "\u0000", target}, {container, target + "\u0000"},
                {dir.resolve("missing").toString(), target}}) {
            assertTrue(outcome(() -> {
                JniFaultSeam.file("none", "null", 0, true, paths[0], paths[1], KEY, IV);
                return "done";
            }).startsWith("java.io.FileNotFoundException"), paths[0] + " -> " + paths[1]);
            assertEquals(0, JniFaultSeam.outstandingBorrows(), "decryptFile " + paths[0] + " -> " + paths[1]);
        }
        for (String root : new String[] {dir.resolve("tree").toString(), dir + "/tree\u0000", dir + "/missing"}) {
            int expected = root.endsWith("tree") ? 3 : 0;
            assertEquals(expected, JniFaultSeam.walk("none", "null", 0, root).size(), root);
            assertEquals(0, JniFaultSeam.outstandingBorrows(), "walk of " + root);
        }
    }
}
