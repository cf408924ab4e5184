package com.velmaro.common;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import org.junit.jupiter.api.Test;

/**
 * Paths holding the characters at the edges of the UTF-8 forms reach the file system as the JDK's own file API
 * names them (standard UTF-8 under the suite's UTF-8 locale), through every method that takes a path.
 */
class PathCharactersTest {
    private static final byte[] KEY = "path characters".getBytes(StandardCharsets.US_ASCII);
    private static final byte[] IV = {8, 7, 6, 5, 4, 3, 2, 1};
    /** U+0080, the first two-byte character, and U+10FFFF (DBFF DFFF), the last surrogate pair. */
    private static final String EDGES = "\u0080-\uDBFF\uDFFF";

    @Test
    void theFirstTwoByteCharacterAndTheLastSurrogatePairNameTheirFiles() throws Exception {
        Path dir = Files.createDirectory(TestFiles.newDirectory("chars").resolve("d" + EDGES));
        byte[] plaintext = "thirteen byte".getBytes(StandardCharsets.US_ASCII);
        Path source = Files.write(dir.resolve("s" + EDGES), plaintext);
        Path container = dir.resolve("c" + EDGES + ".apk");
        VelmaroJni.encryptFile(source.toString(), container.toString(), KEY, IV);
        assertArrayEquals(FileContainerTest.oracleContainer(plaintext, KEY, IV), Files.readAllBytes(container));
        Path back = dir.resolve("b" + EDGES);
        VelmaroJni.decryptFile(container.toString(), back.toString(), KEY, IV);
        assertArrayEquals(plaintext, Files.readAllBytes(back));
        assertEquals(List.of(container.toString()), VelmaroJni.getSdcardApkPath(dir.toString()));
    }
}
