package com.velmaro.common;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/**
 * encryptFileAtomic and decryptFileAtomic: the target replaced whole or not at all, under failures, a full disk
 * and a killed process, with no file left behind.
 */
class AtomicReplacementTest {
    static final byte[] KEY = FileContainerProgram.KEY;
    static final byte[] IV = FileContainerProgram.IV;
    static final byte[] OLD = "the target's old content".getBytes(StandardCharsets.US_ASCII);

    private Path dir;

    @BeforeEach
    void newDirectory() throws IOException {
        dir = TestFiles.newDirectory("atomic");
    }

    List<String> names() throws IOException {
        try (Stream<Path> names = Files.list(dir)) {
            return names.map(p -> p.getFileName().toString()).sorted().toList();
        }
    }

    @Test
    void aRoundTripReplacesTheTargetKeepingItsPermissionBits() throws Exception {
        byte[] plaintext = FileContainerTest.randomBytes(1, 300_001);
        Path plain = Files.write(dir.resolve("plain"), plaintext);
        Path container = Files.write(dir.resolve("container"), OLD);
        Files.setPosixFilePermissions(container, PosixFilePermissions.fromString("rw-r-----"));
        VelmaroJni.encryptFileAtomic(plain.toString(), container.toString(), KEY, IV, null);
        assertArrayEquals(FileContainerTest.oracleContainer(plaintext, KEY, IV), Files.readAllBytes(container));
        assertEquals("rw-r-----", PosixFilePermissions.toString(Files.getPosixFilePermissions(container)));
        Path back = dir.resolve("back");  // a new file: 0666 less the umask, as the path methods create it
        VelmaroJni.decryptFileAtomic(container.toString(), back.toString(), KEY, IV, null);
        assertArrayEquals(plaintext, Files.readAllBytes(back));
        Path pathMethod = dir.resolve("by-path");
        VelmaroJni.decryptFile(container.toString(), pathMethod.toString(), KEY, IV);
        assertEquals(Files.getPosixFilePermissions(pathMethod), Files.getPosixFilePermissions(back));
        assertEquals(List.of("back", "by-path", "container", "plain"), names());
    }

    @Test
    void everyFailureLeavesTheOldTargetAndNoFileBehind() throws Exception {
        byte[] good = FileContainerTest.oracleContainer(FileContainerTest.randomBytes(2, 5000), KEY, IV);
        Path cut = Files.write(dir.resolve("cut"), Arrays.copyOf(good, good.length - 8));
        Path zeroLength = Files.write(dir.resolve("zero"), new byte[] {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8});
        Path target = Files.write(dir.resolve("target"), OLD);
        String io = "java.io.IOException: file io error";
        Object[][] cases = {
            {"a body cut short (found at its end)", cut, io},
            {"a stored length of 0", zeroLength, io},
            {"a missing source", dir.resolve("missing"), "java.io.FileNotFoundException: Failed to read source file"},
        };
        for (Object[] c : cases) {
            assertEquals(c[2], FileContainerTest.outcome(() -> VelmaroJni.decryptFileAtomic(c[1].toString(),
                    target.toString(), KEY, IV, null)), (String) c[0]);
            assertArrayEquals(OLD, Files.readAllBytes(target), (String) c[0]);
        }
        assertEquals("java.io.IOException: reading '" + cut + "': the body is 4992 bytes; a stored length of 5000"
                + " needs 5000", FileContainerTest.causeOf(() -> VelmaroJni.decryptFileAtomic(cut.toString(),
                        target.toString(), KEY, IV, null)));
        assertEquals(List.of("cut", "target", "zero"), names());
        // The in-place method leaves the decrypted body under the name: the reason for the atomic ones.
        Path inPlace = dir.resolve("in-place");
        assertEquals(io, FileContainerTest.outcome(() -> VelmaroJni.decryptFile(cut.toString(), inPlace.toString(), KEY,
                IV)));
        assertEquals(4992, Files.size(inPlace));
    }

    @Test
    void aLinkAtTheTargetIsJudgedAsByThePathMethods() throws Exception {
        Path plain = Files.write(dir.resolve("plain"), "plaintext".getBytes());
        Path reached = Files.write(dir.resolve("reached"), OLD);
        Path link = Files.createSymbolicLink(dir.resolve("link"), reached);
        VelmaroJni.encryptFileAtomic(plain.toString(), link.toString(), KEY, IV, null);
        assertTrue(Files.isRegularFile(link, java.nio.file.LinkOption.NOFOLLOW_LINKS), "the link was followed");
        assertArrayEquals(OLD, Files.readAllBytes(reached));
        Path toDevice = Files.createSymbolicLink(dir.resolve("to-null"), Path.of("/dev/null"));
        assertEquals("java.io.FileNotFoundException: Failed to write target file", FileContainerTest.outcome(
                () -> VelmaroJni.encryptFileAtomic(plain.toString(), toDevice.toString(), KEY, IV, null)));
        assertTrue(Files.isSymbolicLink(toDevice));
        assertEquals("java.io.FileNotFoundException: Failed to write target file", FileContainerTest.outcome(
                () -> VelmaroJni.encryptFileAtomic(plain.toString(), dir.resolve("none/t").toString(), KEY, IV, null)));
        assertEquals(List.of("link", "plain", "reached", "to-null"), names());
    }

    /** The full disk of the file methods' test: a 64 KiB tmpfs in a mount namespace of the child's own. */
    @Test
    void aFullDiskLeavesTheOldTargetWholeAndNoFileBehind() throws Exception {
        Path small = Files.createDirectory(dir.resolve("small disk"));
        String[] unshare = {"unshare", "--mount", "--map-root-user", "--propagation", "private"};
        String mount = "mount -t tmpfs -o size=64k velmaro-full '" + small.toString().replace("'", "'\\''") + "'";
        List<String> probe = new ArrayList<>(List.of(unshare));
        probe.addAll(List.of("/bin/sh", "-c", mount));
        Process probing = new ProcessBuilder(probe).redirectErrorStream(true).start();
        String probeOutput = new String(probing.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
        assumeTrue(probing.waitFor() == 0, "a 64 KiB tmpfs in a namespace of its own cannot be mounted here: "
                + probeOutput);
        Path plain = Files.write(dir.resolve("plain"), FileContainerTest.randomBytes(3, 200 * 1024));
        ChildJvm.Result result = new ChildJvm().jvmOption("-XX:-UsePerfData").launcher(unshare)
                .shellPrefix(mount + " || exit 97").run(AtomicReplacementProgram.class, "full-disk", small.toString(),
                        plain.toString());
        Path target = small.resolve("target");
        assertEquals(List.of("encryptFileAtomic -> java.io.IOException: file io error",
                "cause: java.io.IOException: writing '" + target + "' failed: No space left on device",
                "decryptFileAtomic -> java.io.IOException: file io error",
                "cause: java.io.IOException: writing '" + target + "' failed: No space left on device",
                "target: " + AtomicReplacementProgram.OLD, "names: [target]", "plaintext 204800"),
                result.stdoutText().lines().toList(), result.stderr());
    }

    /** Where the file system has no O_TMPFILE (made to fail in a child): the hidden name, gone on every path. */
    /** The copy's hidden name stays within NAME_MAX (255 bytes) for a target name of any length the path takes. */
    @Test
    void theLongestTargetNamesAreReplacedAsThePathMethodsWriteThem() throws Exception {
        byte[] plaintext = FileContainerTest.randomBytes(6, 1000);
        Path plain = Files.write(dir.resolve("plain"), plaintext);
        byte[] container = FileContainerTest.oracleContainer(plaintext, KEY, IV);
        // Two-byte characters cut at 247 bytes would split one: the cut backs off to the character's first byte.
        for (String name : List.of("x".repeat(247), "x".repeat(248), "x".repeat(255), "\u00e9".repeat(127) + "x")) {
            Path target = Files.write(dir.resolve(name), OLD);
            VelmaroJni.encryptFileAtomic(plain.toString(), target.toString(), KEY, IV, null);
            assertArrayEquals(container, Files.readAllBytes(target), name.length() + " characters");
            VelmaroJni.decryptFileAtomic(target.toString(), target.toString(), KEY, IV, null);
            assertArrayEquals(plaintext, Files.readAllBytes(target), name.length() + " characters");
            Files.delete(target);
        }
        assertEquals(List.of("plain"), names());
    }

    @Test
    void withoutOTmpfileTheHiddenNameIsRenamedOrRemoved() throws Exception {
        org.junit.jupiter.api.Assumptions.assumeFalse(ChildJvm.underSanitizer(),
                "the sanitizer's openat comes first and calls past the interposer");
        Path work = Files.createDirectory(dir.resolve("work"));
        Path plain = Files.write(dir.resolve("plain"), FileContainerTest.randomBytes(5, 70_000));
        ChildJvm.Result result = new ChildJvm().preload(System.getProperty("velmaro.test.faultInjection"))
                .env("VELMARO_FAIL_TMPFILE", "1").run(AtomicReplacementProgram.class, "hidden-name", work.toString(),
                        plain.toString());
        assertEquals(List.of("encryptFileAtomic -> ok", "cause: no exception", "names: [target]",
                "decryptFileAtomic of a cut body -> java.io.IOException: file io error",
                "cause: java.io.IOException: reading '" + work.resolve("cut")
                        + "': the body is 69999 bytes, not whole 8-byte blocks; a stored length of 70000 needs 70000",
                "target kept: true", "names: [cut, target]"), result.stdoutText().lines().toList(), result.stderr());
    }

    @Test
    void aProcessKilledMidCopyLeavesTheOldTargetWholeAndNoFileBehind() throws Exception {
        Path plain = Files.write(dir.resolve("plain"), FileContainerTest.randomBytes(4, 3 * 256 * 1024));
        Path target = Files.write(dir.resolve("target"), OLD);
        List<String> command = List.of(Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                "-Xcheck:jni", "-Djava.library.path=" + System.getProperty("java.library.path"), "-cp",
                TestFiles.testClassPath(), AtomicReplacementProgram.class.getName(), "stall", plain.toString(),
                target.toString());
        Process child = new ProcessBuilder(command).redirectErrorStream(true).start();
        try {
            BufferedReader lines = new BufferedReader(new InputStreamReader(child.getInputStream(), StandardCharsets.UTF_8));
            String line;
            StringBuilder seen = new StringBuilder();
            while ((line = lines.readLine()) != null && !line.equals("copying")) seen.append(line).append('\n');
            assertEquals("copying", line, "the child ended before its copy was under way: " + seen);
            assertTrue(child.isAlive());
            child.destroyForcibly();  // SIGKILL: no handler, no clean-up
            assertTrue(child.waitFor(1, TimeUnit.MINUTES));
            assertEquals(128 + 9, child.exitValue());
        } finally {
            child.destroyForcibly();
        }
        assertArrayEquals(OLD, Files.readAllBytes(target));
        assertEquals(List.of("plain", "target"), names());
    }
}
