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
        // A copy of the key that the library causes (a lent array, an unwiped block) shows in every run. A freed
        // block of the JVM's own holding the key has been seen once in a loaded 2-CPU run and never again in 40
        // runs: a run that finds one is repeated once with a new key and IV, and the repeat must be clean.
        List<String> lines = childRunBeforeTheControl("wipe");
        if (lines.stream().anyMatch(line -> line.startsWith("secret "))) {
            System.err.println("WipeTest: a freed block held the key or IV, the run is repeated once: " + lines);
            lines = childRunBeforeTheControl("wipe-again");
        }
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
        ChildJvm.Result result = new ChildJvm().preload(System.getProperty("velmaro.test.wipeCheck"))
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
        assertTrue(all.subList(control, all.size()).stream().anyMatch(line -> line.startsWith("secret ")),
                "the control's freed copy of the key was not found: " + all.subList(control, all.size()));
        return all.subList(0, control);
    }
}
