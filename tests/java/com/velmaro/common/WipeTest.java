package com.velmaro.common;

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

    @Test
    void everyBlockTheLibraryFreesWasWipedOnEveryPath() throws Exception {
        assumeFalse(ChildJvm.underSanitizer(), "the sanitizer's malloc comes first and hides the library's blocks");
        Path dir = TestFiles.newDirectory("wipe");
        Path report = dir.resolve("wipe-report.txt");
        ChildJvm.Result result = new ChildJvm().preload(System.getProperty("velmaro.test.wipeCheck"))
                .env("VELMARO_WIPE_REPORT", report.toString()).run(WipeCheckProgram.class, dir.toString());
        String output = result.stdoutText();
        assertEquals(0, result.exitCode(), output + result.stderr());
        assertEquals(List.of("encryptMessage -> ok", "decryptPushMessage -> ok", "encryptFile -> ok",
                "decryptFile -> ok", "round trip -> ok",
                "decryptFile into a missing folder -> java.io.FileNotFoundException: Failed to write target file",
                "decryptFile of a cut body -> java.io.IOException: file io error"), output.lines().toList());

        List<String> lines = Files.readAllLines(report);
        for (String line : lines) assertTrue(line.startsWith("wiped "), "freed without a wipe: " + line);
        Map<String, Long> wipedBySize = lines.stream().collect(Collectors.groupingBy(Function.identity(),
                Collectors.counting()));
        // Which blocks were seen: a context per call, a slice per message call, an I/O block per file call.
        assertEquals(6L, wipedBySize.getOrDefault("wiped " + CONTEXT_BYTES, 0L), lines.toString());
        assertEquals(2L, wipedBySize.getOrDefault("wiped " + SLICE_BYTES, 0L), lines.toString());
        assertEquals(4L, wipedBySize.getOrDefault("wiped " + IO_BLOCK_BYTES, 0L), lines.toString());
    }
}
