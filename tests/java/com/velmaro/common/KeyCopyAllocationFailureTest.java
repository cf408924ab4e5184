package com.velmaro.common;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/**
 * The copy of the key and IV that cannot be allocated (a malloc of the library made to fail in a child JVM, see
 * fault_injection.c) is the library's own lack of memory, not the VM's: the message methods return null with
 * nothing pending, the file methods throw their OutOfMemoryError and touch no file.
 */
class KeyCopyAllocationFailureTest {
    /** The copy's one block: 72 key bytes, 8 IV bytes and a 32-bit length, 84 bytes on every ABI. */
    private static final String KEY_COPY_SIZE = "84";
    private static final String CONTEXT_OUT_OF_MEMORY =
            "java.lang.OutOfMemoryError: Failed to allocate memory for blowfish ctx";

    @BeforeEach
    void notUnderASanitizer() {
        assumeFalse(ChildJvm.underSanitizer(), "the sanitizer's allocator comes first and cannot be made to fail");
    }

    @Test
    void theMessageMethodsReturnNull() throws Exception {
        assertEquals("encrypt: returned 16 bytes\ndecrypt: returned 16 bytes\n",
                NativeAllocationFailureTest.run(null, null, "message", "16"));
        assertEquals("encrypt: returned null\ndecrypt: returned null\n",
                NativeAllocationFailureTest.run("VELMARO_FAIL_MALLOC_SIZE", KEY_COPY_SIZE, "message", "16"));
    }

    @Test
    void theFileMethodsThrowTheirOutOfMemoryErrorAndTouchNoFile() throws Exception {
        Path dir = TestFiles.newDirectory("key-copy");
        Path source = Files.write(dir.resolve("source"), new byte[10]);
        Path target = dir.resolve("target");
        byte[] old = "old".getBytes(StandardCharsets.US_ASCII);
        Files.write(target, old);
        // Without the failure: encrypted, and the plaintext then refused as a container.
        assertEquals("encrypt: ok\ndecrypt: java.io.IOException: file io error\ntarget: changed\n",
                NativeAllocationFailureTest.run(null, null, "file", source.toString(), target.toString()));
        Files.write(target, old);
        assertEquals("encrypt: " + CONTEXT_OUT_OF_MEMORY + "\ndecrypt: " + CONTEXT_OUT_OF_MEMORY + "\ntarget: untouched\n",
                NativeAllocationFailureTest.run("VELMARO_FAIL_MALLOC_SIZE", KEY_COPY_SIZE, "file", source.toString(),
                        target.toString()));
    }
}
