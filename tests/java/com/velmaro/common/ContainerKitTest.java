package com.velmaro.common;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.Arrays;
import java.util.HashMap;
import java.util.HexFormat;
import java.util.List;
import java.util.Map;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The container test kit (testkit/cases/, made with OpenSSL as the oracle) through decryptFile: each case's expect,
 * reason and payload, and every accepted case whose fill is zero or absent encrypted back by encryptFile to the same
 * bytes under the same key and IV.
 */
class ContainerKitTest {
    private static final Map<String, String> REASON_WORDS = Map.of(
            "short-header", "too short for the 4-byte length header",
            "no-body", "a length header and no body",
            "zero-length", "the stored length is 0",
            "body-length", "; a stored length of ");

    private Path dir;

    @BeforeEach
    void newDirectory() throws IOException {
        dir = TestFiles.newDirectory("kit");
    }

    record KitCase(String name, Map<String, String> header, byte[] container) {
        @Override
        public String toString() {
            return name;
        }
    }

    static Path kitDirectory() {
        String configured = System.getProperty("velmaro.test.testkit");
        assertNotNull(configured, "-Dvelmaro.test.testkit names the kit's cases");
        return Path.of(configured);
    }

    // A case file: "name: value" lines, an empty line, then the container's bytes to the end of the file.
    static KitCase read(Path file) {
        try {
            byte[] whole = Files.readAllBytes(file);
            int end = 0;
            while (end + 1 < whole.length && !(whole[end] == '\n' && whole[end + 1] == '\n')) end++;
            String text = new String(whole, 0, end, StandardCharsets.US_ASCII);
            Map<String, String> header = new HashMap<>();
            for (String line : text.split("\n")) {
                int colon = line.indexOf(": ");
                header.put(line.substring(0, colon), line.substring(colon + 2));
            }
            return new KitCase(file.getFileName().toString(), header, Arrays.copyOfRange(whole, end + 2, whole.length));
        } catch (IOException e) {
            throw new RuntimeException(e);
        }
    }

    static Stream<KitCase> cases() throws IOException {
        try (Stream<Path> files = Files.list(kitDirectory())) {
            List<Path> sorted = files.sorted().toList();
            return sorted.stream().map(ContainerKitTest::read);
        }
    }

    @Test
    void theKitIsThere() throws IOException {
        assertTrue(cases().count() > 40, "too few cases in " + kitDirectory());
    }

    private static String sha256(byte[] bytes) throws NoSuchAlgorithmException {
        return HexFormat.of().formatHex(MessageDigest.getInstance("SHA-256").digest(bytes));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("cases")
    void eachCaseIsReadAsItExpects(KitCase kit) throws Exception {
        byte[] key = HexFormat.of().parseHex(kit.header().get("key"));
        byte[] iv = HexFormat.of().parseHex(kit.header().get("iv"));
        Path container = Files.write(dir.resolve("container"), kit.container());
        Path plaintext = dir.resolve("plaintext");

        if (kit.header().get("expect").equals("refused")) {
            String words = REASON_WORDS.get(kit.header().get("reason"));
            assertNotNull(words, "unknown reason " + kit.header().get("reason"));
            IOException refusal = assertThrows(IOException.class,
                    () -> VelmaroJni.decryptFile(container.toString(), plaintext.toString(), key, iv));
            assertEquals("file io error", refusal.getMessage());
            assertNotNull(refusal.getCause(), "a refusal names its rule");
            assertTrue(refusal.getCause().getMessage().contains(words), refusal.getCause().getMessage());
            return;
        }
        VelmaroJni.decryptFile(container.toString(), plaintext.toString(), key, iv);
        assertEquals(kit.header().get("payload"), sha256(Files.readAllBytes(plaintext)), "the plaintext's SHA-256");
        if (kit.header().get("fill").equals("not-zero")) return;  // a writer's zeros cannot give those fill bytes back
        Path again = dir.resolve("again");
        VelmaroJni.encryptFile(plaintext.toString(), again.toString(), key, iv);
        assertArrayEquals(kit.container(), Files.readAllBytes(again), "encrypted back to other bytes");
    }
}
