package com.velmaro.common;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The class of the exception to throw cannot be found (FindClass fails with the VM's NoClassDefFoundError pending,
 * through the seam of tests/java/jni_faults.cpp): the call still ends cleanly with that error, nothing else is
 * thrown over it, every borrow is given back, and the JNI checker stays quiet (its warnings fail the run).
 */
class ExceptionClassMissingTest {
    private static final byte[] KEY = "missing class key".getBytes(StandardCharsets.US_ASCII);
    private static final byte[] IV = {1, 2, 3, 4, 5, 6, 7, 8};
    private static final byte[] OLD_TARGET = "the target's old content".getBytes(StandardCharsets.US_ASCII);

    private static Path dir;

    @BeforeAll
    static void files() throws IOException {
        dir = TestFiles.newDirectory("missing-class");
        Files.write(dir.resolve("plain"), new byte[100]);
        Files.write(dir.resolve("refused"), new byte[] {8, 0, 0, 0});  // a header and no body
    }

    /** Each failure of the file methods that throws: source, key and direction. */
    static Stream<Arguments> failures() {
        return Stream.of(
                Arguments.of("a missing source", "missing", KEY, false),
                Arguments.of("a missing source", "missing", KEY, true),
                Arguments.of("a null key", "plain", null, false),
                Arguments.of("an empty key", "plain", new byte[0], true),
                Arguments.of("a refused container", "refused", KEY, true));
    }

    @ParameterizedTest(name = "{0}, decrypt {3}")
    @MethodSource("failures")
    void theFileMethodsEndCleanlyWithTheVmsError(String name, String source, byte[] key, boolean decrypt)
            throws IOException {
        Path target = Files.write(dir.resolve("target"), OLD_TARGET);
        String outcome = JniBoundaryTest.outcome(() -> {
            JniFaultSeam.file("FindClass", "missing", 0, decrypt, dir.resolve(source).toString(), target.toString(),
                    key, IV);
            return "done";
        });
        assertTrue(outcome.startsWith("java.lang.NoClassDefFoundError: "), name + ": " + outcome);
        JniBoundaryTest.assertFiredAndReturned(name);
        assertArrayEquals(OLD_TARGET, Files.readAllBytes(target), name + ": the target was touched");
    }
}
