package com.velmaro.common;

import java.security.SecureRandom;
import java.util.HexFormat;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import java.util.function.Function;
import java.util.stream.Collectors;
import org.junit.jupiter.api.Test;

/**
 * Every block the library allocates is all zeros when it is freed: checked by a preloaded free (wipe_check.c) in
 * a child JVM, so that a wipe the compiler dropped as a dead store before free fails here.
 */
class WipeTest {
    static final int CONTEXT_BYTES = 4176;         // sizeof(Blowfish_Ctx)
    static final int IO_BLOCK_BYTES = 256 * 1024;  // the container's I/O block
    static final int SLICE_BYTES = 16 * 1024;      // the message methods' slice, at most the message's size

    static final int KEY_BLOCK_BYTES = 84;         // the key (up to 72 bytes), the IV and the key's length

    @Test
    void everyBlockTheLibraryFreesWasWipedOnEveryPathAndNoFreedBlockHoldsTheKeyOrIv() throws Exception {
        assumeFalse(ChildJvm.underSanitizer(), "the sanitizer's malloc comes first and hides the library's blocks");
        // One run, never repeated: a copy of the key or IV that shows one run in N is exactly what a repeat would
        // hide. A find names the call stack that allocated the block, so its origin is in the failure's message.
        List<String> lines = childRunBeforeTheControl("wipe");
        for (String line : lines) assertTrue(line.startsWith("wiped "), "freed without a wipe, or holding the key or IV: " + line);
        Map<String, Long> wipedBySize = lines.stream().collect(Collectors.groupingBy(Function.identity(),
                Collectors.counting()));
        // Which blocks were seen: a context and a key block per call, a slice per message call, an I/O block per
        // file call.
        // 2 message calls, 4 path calls, 4 calls that replace whole or take descriptors, and the streams' one block
        // each way.
        assertEquals(12L, wipedBySize.getOrDefault("wiped " + CONTEXT_BYTES, 0L), lines.toString());
        assertEquals(12L, wipedBySize.getOrDefault("wiped " + KEY_BLOCK_BYTES, 0L), lines.toString());
        assertEquals(4L, wipedBySize.getOrDefault("wiped " + SLICE_BYTES, 0L), lines.toString());
        assertEquals(8L, wipedBySize.getOrDefault("wiped " + IO_BLOCK_BYTES, 0L), lines.toString());
    }

    /** Runs the child in a new folder with a new random key and IV; the report's lines before its control. */
    private static List<String> childRunBeforeTheControl(String folder) throws Exception {
        Path dir = TestFiles.newDirectory(folder);
        Path report = dir.resolve("wipe-report.txt");
        // Made here, so that no class file or constant holds them; the child gets them as hex text only.
        SecureRandom random = new SecureRandom();
        byte[] key = new byte[24];
        byte[] iv = new byte[8];
        random.nextBytes(key);
        random.nextBytes(iv);
        String keyHex = HexFormat.of().formatHex(key);
        String ivHex = HexFormat.of().formatHex(iv);
        // Interpreted only: when HotSpot deoptimizes a compiled frame it copies the frame's values into a C-heap
        // block (a vframeArray: os::malloc from Deoptimization::fetch_unroll_info, 5,464 bytes where it was seen)
        // and frees it unwiped. That copy of the Java frames' state is the VM's, not the library's, and it made
        // the search find the key or IV in 3 of 2,100 runs (none of 2,100 interpreted). Every JNI call is the same
        // without the compilers.
        ChildJvm.Result result = new ChildJvm().jvmOption("-Xint").preload(System.getProperty("velmaro.test.wipeCheck"))
                .jvmOption("-Dvelmaro.test.descriptors=" + System.getProperty("velmaro.test.descriptors"))
                .env("VELMARO_WIPE_REPORT", report.toString()).env("VELMARO_WIPE_SECRETS", keyHex + ":" + ivHex)
                .run(WipeCheckProgram.class, dir.toString(), report.toString(), keyHex, ivHex);
        String output = result.stdoutText();
        assertEquals(0, result.exitCode(), output + result.stderr());
        assertEquals(List.of("encryptMessage -> ok", "decryptPushMessage -> ok", "encryptFile -> ok",
                "decryptFile -> ok", "round trip -> ok",
                "decryptFile into a missing folder -> java.io.FileNotFoundException: Failed to write target file",
                "decryptFile of a cut body -> java.io.IOException: file io error", "encryptFileAtomic -> ok",
                "decryptFileAtomic cancelled -> java.io.InterruptedIOException: cancelled", "encryptFd -> ok",
                "decryptFd of a cut body -> java.io.IOException: file io error", "streams round trip -> ok"),
                output.lines().toList());

        List<String> all = Files.readAllLines(report);
        int control = all.indexOf("control");
        assertTrue(control >= 0, all.toString());
        // The control: the JDK's own unwiped copy of an array holding the key is found, so the search works.
        // Its block is allocated by the JDK's own native code (libjava's writeBytes), and the report says so: the
        // allocation stacks of the finds are recorded.
        assertTrue(all.subList(control, all.size()).stream().anyMatch(line -> line.startsWith("secret ")),
                "the control's freed copy of the key was not found: " + all.subList(control, all.size()));
        assertTrue(all.subList(control, all.size()).stream()
                        .anyMatch(line -> line.startsWith("secret ") && line.contains("libjava.so!")),
                "the control's find does not name where it was allocated: " + all.subList(control, all.size()));
        return all.subList(0, control);
    }
}
