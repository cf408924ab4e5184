package com.velmaro.common;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import org.junit.jupiter.api.Test;

/**
 * A source whose name was a regular file when it was looked at, and whose open descriptor is not (a FIFO swapped in
 * between; injected in a child JVM by fault_injection.c): refused as a FIFO is, the target untouched, and the
 * descriptor it had opened closed again.
 */
class SourceRefusedAfterOpeningTest {
    private static final String IO = "java.io.IOException: file io error";

    @Test
    void theRefusedSourcesDescriptorIsClosed() throws Exception {
        assumeFalse(ChildJvm.underSanitizer(), "the sanitizer's fstat comes first and calls past the library");
        Path dir = TestFiles.newDirectory("refused-after-opening");
        byte[] plaintext = FileContainerTest.randomBytes(41, 100);
        Path plain = Files.write(dir.resolve("plain"), plaintext);
        Path container = Files.write(dir.resolve("container"),
                FileContainerTest.oracleContainer(plaintext, FileContainerProgram.KEY, FileContainerProgram.IV));
        byte[] old = "old".getBytes(StandardCharsets.US_ASCII);
        Path target = Files.write(dir.resolve("target"), old);
        String[] calls = {"encrypt", plain.toString(), target.toString(), "decrypt", container.toString(),
                target.toString(), "encrypt", plain.toString(), target.toString()};
        // The control: without the injection the calls succeed.
        assertEquals(List.of("ok", "ok", "ok"), FileContainerTest.childOutcomes(new ChildJvm(), calls));
        Files.write(target, old);
        ChildJvm child = new ChildJvm().preload(System.getProperty("velmaro.test.faultInjection"))
                .env("VELMARO_FSTAT_NOT_REGULAR", "1");
        assertEquals(List.of(IO, IO, IO), FileContainerTest.childOutcomes(child, calls));  // and no descriptor left
        assertArrayEquals(old, Files.readAllBytes(target));
    }
}
