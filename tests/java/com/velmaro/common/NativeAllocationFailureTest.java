package com.velmaro.common;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/**
 * The library's own allocations failing for real, in child JVMs with tests/java/fault_injection.c preloaded
 * (malloc, operator new and operator new(nothrow) of the library fail on request). Each case runs a control
 * without the failure first, so that a size that no allocation has would not pass unnoticed.
 */
class NativeAllocationFailureTest {
    private static final String WALK_OUT_OF_MEMORY =
            "java.lang.OutOfMemoryError: Failed to allocate memory for the directory walk";
    private static final String PATHS_OUT_OF_MEMORY =
            "java.lang.OutOfMemoryError: Failed to allocate memory for the paths";

    private Path dir;

    @BeforeEach
    void setUp() throws Exception {
        assumeFalse(ChildJvm.underSanitizer(), "the sanitizer's allocator comes first and cannot be made to fail");
        dir = TestFiles.newDirectory("allocation");
    }

    static String run(String variable, String value, String... args) throws Exception {
        ChildJvm child = new ChildJvm().preload(System.getProperty("velmaro.test.faultInjection"));
        if (variable != null) child.env(variable, value);
        ChildJvm.Result result = child.run(AllocationFailureProgram.class, args);
        assertEquals(0, result.exitCode(), result.stderr());
        return result.stdoutText();
    }

    @Test
    void theMessageOutputBufferFailingGivesNull() throws Exception {
        String size = "4104";  // a size of its own: the context is 4176 bytes
        assertEquals("encrypt: returned 4104 bytes\ndecrypt: returned 4104 bytes\n", run(null, null, "message", size));
        assertEquals("encrypt: returned null\ndecrypt: returned null\n",
                run("VELMARO_FAIL_MALLOC_SIZE", size, "message", size));
    }

    @Test
    void thePathConversionFailingIsTheFileMethodsOutOfMemoryError() throws Exception {
        // A source path of its own length: its conversion reserves 3 bytes per UTF-16 unit, plus the NUL.
        Path source = Files.write(dir.resolve("s".repeat(200)), new byte[10]);
        Path target = Files.write(dir.resolve("target"), "old".getBytes(StandardCharsets.US_ASCII));
        String conversionSize = Integer.toString(3 * source.toString().length() + 1);
        String control = run(null, null, "file", source.toString(), target.toString());
        // Without the failure: encrypted, and the plaintext refused as a container (after the conversions).
        assertEquals("encrypt: ok\ndecrypt: java.io.IOException: file io error\ntarget: changed\n", control);
        Files.write(target, "old".getBytes(StandardCharsets.US_ASCII));
        assertEquals("encrypt: " + PATHS_OUT_OF_MEMORY + "\ndecrypt: " + PATHS_OUT_OF_MEMORY + "\ntarget: untouched\n",
                run("VELMARO_FAIL_NEW_SIZE", conversionSize, "file", source.toString(), target.toString()));
    }

    @Test
    void theRootConversionAndTheWalkStateFailingAreTheWalksOutOfMemoryError() throws Exception {
        Path root = Files.createDirectories(dir.resolve("r".repeat(150)));
        Files.createDirectories(root.resolve("sub"));
        Files.write(root.resolve("sub/a.apk"), new byte[0]);
        String conversionSize = Integer.toString(3 * root.toString().length() + 1);
        assertEquals("walk: returned 1 paths\n", firstLine(run(null, null, "walk", root.toString())));
        for (String[] failure : new String[][] {{"VELMARO_FAIL_NEW_SIZE", conversionSize},
                {"VELMARO_FAIL_NOTHROW_NEW", "1"}}) {
            String output = run(failure[0], failure[1], "walk", root.toString());
            assertEquals("walk: " + WALK_OUT_OF_MEMORY + "\n", firstLine(output), failure[0]);
            String[] descriptors = output.lines().skip(1).findFirst().orElseThrow().split(" ");
            assertEquals(descriptors[1], descriptors[2], failure[0] + ": descriptors left open");
        }
    }

    private static String firstLine(String output) {
        return output.lines().findFirst().orElse("") + "\n";
    }
}
