package com.velmaro.common;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * The velmaro tool's file and walk commands against the Java methods they stand in for: the same containers, the
 * same answer to every failure (the message; the tool replaces its target whole or not at all, so after a failure
 * the tool's target is as it was before, and after success the same as Java's), the same paths in the same order,
 * the same trace bytes. The binary comes from the property velmaro.test.tool.
 */
class VelmaroToolTest {
    private static final byte[] KEY = FileContainerProgram.KEY;
    private static final byte[] IV = FileContainerProgram.IV;
    private static final String OK = "ok";
    private static final String READ_FAILED = "java.io.FileNotFoundException: Failed to read source file";
    private static final String WRITE_FAILED = "java.io.FileNotFoundException: Failed to write target file";
    private static final String IO = "java.io.IOException: file io error";
    private static final String NO_CONTEXT = "java.lang.OutOfMemoryError: Failed to allocate memory for blowfish ctx";
    /** The tool's documented exit status for each answer of the Java methods. */
    private static final Map<String, Integer> EXIT_STATUS =
            Map.of(OK, 0, READ_FAILED, 5, WRITE_FAILED, 6, IO, 7, NO_CONTEXT, 8);
    private static final byte[] OLD_TARGET = "the target's old content".getBytes(StandardCharsets.US_ASCII);

    private static String toolPath;
    private static Path edgeTree;

    record Run(int exitCode, byte[] stdout, byte[] stderr) {
        String stderrText() {
            return new String(stderr, StandardCharsets.UTF_8);
        }
    }

    /** How a process is started: plainly, under a shell prefix (a resource limit), or with extra environment. */
    record Condition(String name, String shellPrefix, Map<String, String> environment) {
        static final Condition NONE = new Condition("none", null, Map.of());
        static final String TOOL_MODULE = "VELMARO_FAULT_MODULE";

        static Condition fileSizeLimit(int blocksOf512) {
            // No trap for SIGXFSZ: the tool ignores it itself, and so does the JVM.
            return new Condition("ulimit -f " + blocksOf512, "ulimit -f " + blocksOf512, Map.of());
        }

        static Condition injected(String failure) {
            Map<String, String> environment = new LinkedHashMap<>();
            environment.put("LD_PRELOAD", TestFiles.preloadable(System.getProperty("velmaro.test.faultInjection")));
            environment.put(TOOL_MODULE, toolPath);  // the tool links the container code statically
            environment.put(failure, "1");
            return new Condition(failure, null, environment);
        }

        ChildJvm childJvm() {
            ChildJvm child = new ChildJvm().jvmOption("-XX:-UsePerfData");
            if (shellPrefix != null) child.shellPrefix(shellPrefix);
            environment.forEach((name, value) -> {
                if (name.equals("LD_PRELOAD")) {
                    child.preload(value);
                } else if (!name.equals(TOOL_MODULE)) {
                    child.env(name, value);  // the library is the child's module
                }
            });
            return child;
        }
    }

    @BeforeAll
    static void findTheTool() throws Exception {
        toolPath = System.getProperty("velmaro.test.tool");
        assumeTrue(toolPath != null, "velmaro.test.tool is not set: the tool is not built");
        edgeTree = TestFiles.newDirectory("tool-apks").resolve("top");
        Files.createDirectory(edgeTree);
        ApkFinderTest.buildEdgeTree(edgeTree);
    }

    @AfterAll
    static void removeTheTree() throws Exception {
        if (edgeTree == null) return;
        Files.setPosixFilePermissions(edgeTree.resolve("locked"), PosixFilePermissions.fromString("rwx------"));
        ApkFinderTest.shell(edgeTree.getParent().getParent(), "rm -rf '" + edgeTree.getParent() + "'");
    }

    static Run tool(Condition condition, String... args) throws IOException, InterruptedException {
        List<String> command = new ArrayList<>();
        command.add(toolPath);
        command.addAll(List.of(args));
        if (condition.shellPrefix() != null) {
            StringBuilder script = new StringBuilder(condition.shellPrefix()).append("; exec");
            for (String word : command) script.append(" '").append(word.replace("'", "'\\''")).append('\'');
            command = List.of("/bin/sh", "-c", script.toString());
        }
        ProcessBuilder builder = new ProcessBuilder(command);
        builder.environment().putAll(condition.environment());
        String inheritedPreload = System.getenv("LD_PRELOAD");
        String preload = condition.environment().get("LD_PRELOAD");
        if (preload != null && inheritedPreload != null && !inheritedPreload.isEmpty()) {
            builder.environment().put("LD_PRELOAD", inheritedPreload + ":" + preload);  // a sanitizer runtime stays first
        }
        Process process = builder.start();
        process.getOutputStream().close();
        // Standard error through a pipe, not a file, so that a file-size limit does not cut the message off.
        CompletableFuture<byte[]> stderr = CompletableFuture.supplyAsync(() -> {
            try {
                return process.getErrorStream().readAllBytes();
            } catch (IOException e) {
                throw new UncheckedIOException(e);
            }
        });
        byte[] stdout = process.getInputStream().readAllBytes();
        if (!process.waitFor(5, TimeUnit.MINUTES)) {
            process.destroyForcibly();
            throw new AssertionError("the tool did not finish: " + command);
        }
        return new Run(process.exitValue(), stdout, stderr.join());
    }

    static Run tool(String... args) throws IOException, InterruptedException {
        return tool(Condition.NONE, args);
    }

    /**
     * The tool's command line for what the Java method does: the Java methods neither refuse an existing plaintext
     * target (the tool's two-operand guard, which --force passes) nor examine the fill (--ignore-fill).
     */
    static String[] containerArguments(String direction, Path source, Path target) {
        return new String[] {direction + "-file", "--key-hex", HexFormat.of().formatHex(KEY), "--iv-hex",
                HexFormat.of().formatHex(IV), direction.equals("encrypt") ? "--force" : "--ignore-fill",
                source.toString(), target.toString()};
    }

    static byte[] randomBytes(long seed, int length) {
        byte[] bytes = new byte[length];
        new Random(seed).nextBytes(bytes);
        return bytes;
    }

    @Test
    void containersAreTheJavaMethodsOwnAndEachSideReadsTheOthers() throws Exception {
        Path dir = TestFiles.newDirectory("tool-containers");
        int[] sizes = {0, 1, 7, 8, 9, 1023, 1024, 1025, 3 * 1024 * 1024 + 5};
        for (int size : sizes) {
            byte[] plaintext = randomBytes(size, size);
            Path plain = Files.write(dir.resolve("plain-" + size), plaintext);
            Path byJava = dir.resolve("java-" + size);
            Path byTool = dir.resolve("tool-" + size);
            VelmaroJni.encryptFile(plain.toString(), byJava.toString(), KEY, IV);
            Run encrypted = tool(containerArguments("encrypt", plain, byTool));
            assertEquals(0, encrypted.exitCode(), size + ": " + encrypted.stderrText());
            assertArrayEquals(Files.readAllBytes(byJava), Files.readAllBytes(byTool), size + " bytes: the containers");
            assertArrayEquals(FileContainerTest.oracleContainer(plaintext, KEY, IV), Files.readAllBytes(byTool),
                    size + " bytes: against the JDK's cipher");
            if (size == 0) continue;  // the reader refuses an empty file's container: a failure row below

            Path backByTool = dir.resolve("tool-back-" + size);
            Run decrypted = tool(containerArguments("decrypt", byJava, backByTool));
            assertEquals(0, decrypted.exitCode(), size + ": " + decrypted.stderrText());
            assertArrayEquals(plaintext, Files.readAllBytes(backByTool), size + " bytes: the tool reads Java's");
            Path backByJava = dir.resolve("java-back-" + size);
            VelmaroJni.decryptFile(byTool.toString(), backByJava.toString(), KEY, IV);
            assertArrayEquals(plaintext, Files.readAllBytes(backByJava), size + " bytes: Java reads the tool's");
        }
    }

    // ---- the failure rows: each situation set up twice, once for a child JVM running the Java method and once for
    // the tool, under the same condition; the answer and the target afterwards must agree

    enum TargetSetup { ABSENT, OLD_FILE, DIRECTORY, IN_MISSING_DIRECTORY, SAME_AS_SOURCE }

    /** |source| null: no source file; |sourcePath| set: that existing file instead of one made here. */
    record Row(String name, String direction, byte[] source, String sourcePath, TargetSetup target,
            Condition condition, String expected) {}

    static Row row(String name, String direction, byte[] source, TargetSetup target, Condition condition,
            String expected) {
        return new Row(name, direction, source, null, target, condition, expected);
    }

    static byte[] withStoredLength(byte[] container, int storedLength) {
        byte[] altered = container.clone();
        ByteBuffer.wrap(altered).order(ByteOrder.LITTLE_ENDIAN).putInt(0, storedLength);
        return altered;
    }

    static byte[] appended(byte[] container, int extra) {
        return Arrays.copyOf(container, container.length + extra);
    }

    static List<Row> failureRows() throws Exception {
        byte[] small = randomBytes(1, 13);
        byte[] large = randomBytes(2, 512 * 1024 + 5);
        byte[] smallContainer = FileContainerTest.oracleContainer(small, KEY, IV);
        byte[] largeContainer = FileContainerTest.oracleContainer(large, KEY, IV);
        Condition none = Condition.NONE;
        Condition limit = Condition.fileSizeLimit(128);
        List<Row> rows = new ArrayList<>(List.of(
                row("encrypt: no source, the old target stays", "encrypt", null, TargetSetup.OLD_FILE, none, READ_FAILED),
                row("decrypt: no source, the old target stays", "decrypt", null, TargetSetup.OLD_FILE, none, READ_FAILED),
                row("encrypt: a target in a missing directory", "encrypt", small, TargetSetup.IN_MISSING_DIRECTORY, none,
                        WRITE_FAILED),
                row("decrypt: a target that is a directory", "decrypt", smallContainer, TargetSetup.DIRECTORY, none,
                        WRITE_FAILED),
                row("decrypt: 3 bytes", "decrypt", new byte[3], TargetSetup.OLD_FILE, none, IO),
                row("decrypt: an empty file's container", "decrypt", new byte[4], TargetSetup.OLD_FILE, none, IO),
                row("decrypt: a stored length of 0 before a body", "decrypt", withStoredLength(smallContainer, 0),
                        TargetSetup.ABSENT, none, IO),
                row("decrypt: cut short", "decrypt", Arrays.copyOf(smallContainer, 17), TargetSetup.ABSENT, none, IO),
                row("decrypt: a stored length too large", "decrypt", withStoredLength(smallContainer, 100),
                        TargetSetup.ABSENT, none, IO),
                row("decrypt: bytes appended", "decrypt", appended(largeContainer, 3), TargetSetup.ABSENT, none, IO),
                row("decrypt: a stored length altered within its block", "decrypt", withStoredLength(smallContainer, 10),
                        TargetSetup.OLD_FILE, none, OK),
                row("encrypt: source and target the same file", "encrypt", large, TargetSetup.SAME_AS_SOURCE, none, OK),
                row("decrypt: source and target the same file", "decrypt", largeContainer, TargetSetup.SAME_AS_SOURCE,
                        none, OK),
                row("encrypt: writes cut off by a file-size limit", "encrypt", large, TargetSetup.ABSENT, limit, IO),
                row("decrypt: writes cut off by a file-size limit", "decrypt", largeContainer, TargetSetup.ABSENT, limit,
                        IO),
                row("encrypt: nothing reaches the file", "encrypt", small, TargetSetup.ABSENT,
                        Condition.fileSizeLimit(0), IO),
                row("encrypt: no cipher context", "encrypt", small, TargetSetup.OLD_FILE,
                        Condition.injected("VELMARO_FAIL_CONTEXT_ALLOCATION"), NO_CONTEXT),
                row("decrypt: no cipher context", "decrypt", smallContainer, TargetSetup.OLD_FILE,
                        Condition.injected("VELMARO_FAIL_CONTEXT_ALLOCATION"), NO_CONTEXT),
                row("decrypt: the cut fails", "decrypt", smallContainer, TargetSetup.ABSENT,
                        Condition.injected("VELMARO_FAIL_FTRUNCATE"), IO)));
        if (ChildJvm.underSanitizer()) {
            // The sanitizer's malloc comes first in every process and cannot be made to fail.
            rows.removeIf(row -> row.condition().environment().containsKey("VELMARO_FAIL_CONTEXT_ALLOCATION"));
        }
        // A file under /sys reports 4096 bytes and delivers fewer: a real short read.
        Path shortRead = Path.of("/sys/devices/system/cpu/online");
        if (Files.isReadable(shortRead) && Files.size(shortRead) == 4096) {
            rows.add(new Row("encrypt: a read shorter than the measured size", "encrypt", null, shortRead.toString(),
                    TargetSetup.ABSENT, none, IO));
        }
        return rows;
    }

    /** Sets up |row| in |dir|; returns the source and target paths. */
    static Path[] setUp(Row row, Path dir) throws IOException {
        Path source = row.sourcePath() != null ? Path.of(row.sourcePath()) : dir.resolve("source");
        if (row.source() != null) Files.write(source, row.source());
        Path target = dir.resolve("target");
        switch (row.target()) {
            case ABSENT -> {}
            case OLD_FILE -> Files.write(target, OLD_TARGET);
            case DIRECTORY -> Files.write(Files.createDirectory(target).resolve("inside"), OLD_TARGET);
            case IN_MISSING_DIRECTORY -> target = dir.resolve("missing").resolve("target");
            case SAME_AS_SOURCE -> target = source;
        }
        return new Path[] {source, target};
    }

    /** What stands at |path|: nothing, a directory, or a file's length and digest. */
    static String describe(Path path) throws Exception {
        if (!Files.exists(path, LinkOption.NOFOLLOW_LINKS)) return "absent";
        if (Files.isDirectory(path)) return "a directory";
        byte[] content = Files.readAllBytes(path);
        byte[] digest = MessageDigest.getInstance("SHA-256").digest(content);
        return "a file of " + content.length + " bytes, SHA-256 " + HexFormat.of().formatHex(digest);
    }

    @Test
    void everyFailureRowGivesTheJavaMethodsAnswerAndLeavesTheSameTarget() throws Exception {
        List<Row> rows = failureRows();
        // One child JVM per condition runs all its rows, each in a directory of its own.
        Map<Condition, List<Row>> byCondition = new LinkedHashMap<>();
        for (Row row : rows) byCondition.computeIfAbsent(row.condition(), c -> new ArrayList<>()).add(row);
        Path base = TestFiles.newDirectory("tool-failures");
        int index = 0;
        for (Map.Entry<Condition, List<Row>> group : byCondition.entrySet()) {
            List<String> childArguments = new ArrayList<>();
            List<Path[]> javaPaths = new ArrayList<>();
            List<Path[]> toolPaths = new ArrayList<>();
            for (Row row : group.getValue()) {
                Path[] forJava = setUp(row, Files.createDirectory(base.resolve("java-" + index)));
                Path[] forTool = setUp(row, Files.createDirectory(base.resolve("tool-" + index)));
                index++;
                childArguments.addAll(List.of(row.direction(), forJava[0].toString(), forJava[1].toString()));
                javaPaths.add(forJava);
                toolPaths.add(forTool);
            }
            ChildJvm.Result child = group.getKey().childJvm().run(FileContainerProgram.class,
                    childArguments.toArray(String[]::new));
            assertEquals(0, child.exitCode(), child.stdoutText() + child.stderr());
            FileContainerTest.assertNoDescriptorLeft(child.stdoutText());
            List<String> javaOutcomes = child.stdoutText().lines().filter(line -> line.contains(" -> "))
                    .map(line -> line.substring(line.indexOf(" -> ") + 4)).toList();
            assertEquals(group.getValue().size(), javaOutcomes.size(), child.stdoutText());

            for (int i = 0; i < group.getValue().size(); i++) {
                Row row = group.getValue().get(i);
                assertEquals(row.expected(), javaOutcomes.get(i), row.name() + ": the Java method's answer");
                // The tool writes exactly the stored length's bytes and never cuts a file: a failing cut is Java's.
                if (row.condition().environment().containsKey("VELMARO_FAIL_FTRUNCATE")) continue;
                String toolTargetBefore = describe(toolPaths.get(i)[1]);
                Run run = tool(group.getKey(), containerArguments(row.direction(), toolPaths.get(i)[0],
                        toolPaths.get(i)[1]));
                String stderr = run.stderrText();
                assertEquals((int) EXIT_STATUS.get(row.expected()), run.exitCode(), row.name() + ": " + stderr);
                assertEquals(0, run.stdout().length, row.name() + ": nothing on standard output");
                if (row.expected().equals(OK)) {
                    assertEquals("", stderr, row.name());
                } else {
                    String message = row.expected().substring(row.expected().indexOf(": ") + 2);
                    assertTrue(stderr.startsWith("velmaro " + row.direction() + "-file: " + message), row.name() + ": " + stderr);
                    assertEquals(1, stderr.lines().count(), row.name() + ": one line: " + stderr);
                    assertTrue(stderr.endsWith("\n"), row.name());
                }
                String expectedTarget = row.expected().equals(OK) ? describe(javaPaths.get(i)[1]) : toolTargetBefore;
                assertEquals(expectedTarget, describe(toolPaths.get(i)[1]), row.name() + ": the tool's target");
            }
        }
    }

    // ---- find-apks against getSdcardApkPath on the tree of ApkFinderTest

    static List<byte[]> split(byte[] output, byte separator) {
        List<byte[]> parts = new ArrayList<>();
        int start = 0;
        for (int i = 0; i < output.length; i++) {
            if (output[i] != separator) continue;
            parts.add(Arrays.copyOfRange(output, start, i));
            start = i + 1;
        }
        assertEquals(output.length, start, "the output ends with its separator");
        return parts;
    }

    static boolean contains(byte[] haystack, byte[] needle) {
        outer:
        for (int i = 0; i + needle.length <= haystack.length; i++) {
            for (int j = 0; j < needle.length; j++) {
                if (haystack[i + j] != needle[j]) continue outer;
            }
            return true;
        }
        return false;
    }

    @Test
    void findApksListsGetSdcardApkPathsPathsInItsOrderAsRawBytes() throws Exception {
        for (String root : List.of(edgeTree.toString(), edgeTree + "/")) {
            List<String> expected = VelmaroJni.getSdcardApkPath(root);
            assertTrue(expected.size() > 20, expected.toString());

            Run nulSeparated = tool("find-apks", "-0", root);
            assertEquals(0, nulSeparated.exitCode(), nulSeparated.stderrText());
            assertEquals(0, nulSeparated.stderr().length, "no trace unless asked for");
            List<String> listed = new ArrayList<>();
            for (byte[] path : split(nulSeparated.stdout(), (byte) 0)) listed.add(new String(path, StandardCharsets.UTF_8));
            assertEquals(expected, listed, root);

            // A name that is not UTF-8 comes out as its own bytes.
            ByteArrayOutputStream raw = new ByteArrayOutputStream();
            raw.writeBytes(("/bad-a").getBytes(StandardCharsets.US_ASCII));
            raw.write(0xFF);
            raw.writeBytes("b.apk\0".getBytes(StandardCharsets.US_ASCII));
            assertTrue(contains(nulSeparated.stdout(), raw.toByteArray()), "the raw bytes of bad-a\\377b.apk");

            Run lines = tool("find-apks", root);
            assertEquals(0, lines.exitCode(), lines.stderrText());
            byte[] asLines = nulSeparated.stdout().clone();
            for (int i = 0; i < asLines.length; i++) if (asLines[i] == 0) asLines[i] = '\n';
            assertArrayEquals(asLines, lines.stdout(), "one path per line by default");
        }
    }

    @Test
    void theTraceOnStandardErrorIsTheJavaMethodsTraceByteForByte() throws Exception {
        Path listFile = Files.createTempFile(TestFiles.scratchRoot(), "tool-apk-list", ".txt");
        ChildJvm.Result child = new ChildJvm().run(ApkListProgram.class, edgeTree.toString(), listFile.toString());
        assertEquals(0, child.exitCode(), child.stderr());
        List<String> javaList = ApkListProgram.readList(listFile);
        Files.delete(listFile);

        Run traced = tool("find-apks", "--trace", "-0", edgeTree.toString());
        assertEquals(0, traced.exitCode(), traced.stderrText());
        assertTrue(child.stdout().length > 100, "the premise: a trace of some length");
        assertArrayEquals(child.stdout(), traced.stderr(), "the trace");
        assertArrayEquals(tool("find-apks", "-0", edgeTree.toString()).stdout(), traced.stdout(),
                "the list is the same with the trace on");
        List<String> listed = new ArrayList<>();
        for (byte[] path : split(traced.stdout(), (byte) 0)) listed.add(new String(path, StandardCharsets.UTF_8));
        assertEquals(javaList, listed);
    }
}
