package com.velmaro.common;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.FileNotFoundException;
import java.io.IOException;
import java.io.RandomAccessFile;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.channels.ServerSocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import java.util.concurrent.TimeUnit;
import java.util.function.UnaryOperator;
import java.util.stream.Stream;
import javax.crypto.Cipher;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

class FileContainerTest {
    private static final byte[] KEY = FileContainerProgram.KEY;
    private static final byte[] IV = FileContainerProgram.IV;
    private static final int CHUNK = 1024;
    private static final String IO = "java.io.IOException: file io error";
    private static final String READ_FAILED = "java.io.FileNotFoundException: Failed to read source file";
    private static final String WRITE_FAILED = "java.io.FileNotFoundException: Failed to write target file";
    private static final byte[] OLD_TARGET = "the target's old content".getBytes(StandardCharsets.US_ASCII);

    private Path dir;

    @BeforeEach
    void newDirectory() throws IOException {
        dir = TestFiles.newDirectory("container");
    }

    interface FileMethod {
        void call(String source, String target, byte[] key, byte[] iv) throws IOException;
    }

    enum Direction {
        ENCRYPT(VelmaroJni::encryptFile),
        DECRYPT(VelmaroJni::decryptFile);

        final FileMethod method;

        Direction(FileMethod method) {
            this.method = method;
        }
    }

    // ---- the oracle: the JDK's Blowfish over the zero-filled plaintext, behind a little-endian length header

    static byte[] padded(byte[] plaintext) {
        return Arrays.copyOf(plaintext, (plaintext.length + 7) / 8 * 8);
    }

    static byte[] oracleContainer(byte[] plaintext, byte[] key, byte[] iv) throws Exception {
        byte[] body = MessageMethodsTest.jdkCbc(Cipher.ENCRYPT_MODE, padded(plaintext), key, iv);
        return ByteBuffer.allocate(4 + body.length).order(ByteOrder.LITTLE_ENDIAN).putInt(plaintext.length).put(body).array();
    }

    /** What the reader leaves in the target for a body: its decryption, a refused (not whole-block) chunk as zeros. */
    static byte[] decryptedBody(byte[] body) throws Exception {
        if (body.length % 8 == 0) return MessageMethodsTest.jdkCbc(Cipher.DECRYPT_MODE, body, KEY, IV);
        int whole = body.length / CHUNK * CHUNK;
        byte[] head = MessageMethodsTest.jdkCbc(Cipher.DECRYPT_MODE, Arrays.copyOf(body, whole), KEY, IV);
        return Arrays.copyOf(head, body.length);
    }

    static byte[] randomBytes(long seed, int size) {
        return MessageMethodsTest.randomBytes(new Random(seed), size);
    }

    /** Runs the call and returns "ok" or "class: message", the form the child program prints. */
    /** A call whose outcome is wanted: it may throw what the file methods declare. */
    interface Call {
        void run() throws IOException;
    }

    static String outcome(Call call) {
        try {
            call.run();
            return "ok";
        } catch (Throwable e) {
            return e.getClass().getName() + ": " + e.getMessage();
        }
    }

    static String run(Direction direction, Path source, Path target) {
        return outcome(() -> direction.method.call(source.toString(), target.toString(), KEY, IV));
    }

    Path file(String name, byte[] content) throws IOException {
        return Files.write(dir.resolve(name), content);
    }

    /** The cause of the call's exception as "class: message", "no cause", or "no exception". */
    static String causeOf(Call call) {
        try {
            call.run();
            return "no exception";
        } catch (Throwable e) {
            Throwable cause = e.getCause();
            return cause == null ? "no cause" : cause.getClass().getName() + ": " + cause.getMessage();
        }
    }

    static String causeOf(Direction direction, Path source, Path target) {
        return causeOf(() -> direction.method.call(source.toString(), target.toString(), KEY, IV));
    }

    /** The cause an IOException names: "java.io.IOException: " and the text. */
    static String ioCause(String text) {
        return "java.io.IOException: " + text;
    }

    // ---- the format

    @ParameterizedTest(name = "{0} bytes")
    @ValueSource(ints = {0, 1, 7, 8, 9, 1023, 1024, 1025, 3 * 1024 * 1024 + 13})
    void containerEqualsTheOracleAndDecryptsBackToTheSource(int size) throws Exception {
        byte[] plaintext = randomBytes(size, size);
        Path source = file("plain", plaintext);
        Path container = dir.resolve("container");
        Path back = dir.resolve("back");
        assertEquals("ok", run(Direction.ENCRYPT, source, container));
        byte[] expected = oracleContainer(plaintext, KEY, IV);
        assertEquals(4 + (size + 7) / 8 * 8, expected.length);
        assertArrayEquals(expected, Files.readAllBytes(container), "container of " + size + " bytes");

        if (size == 0) {
            // The one container the writer makes and the reader refuses: a header of 0 and no body. The header
            // shows it, so no target is made.
            assertEquals(IO, run(Direction.DECRYPT, container, back));
            assertFalse(Files.exists(back, LinkOption.NOFOLLOW_LINKS));
        } else {
            assertEquals("ok", run(Direction.DECRYPT, container, back));
            assertArrayEquals(plaintext, Files.readAllBytes(back), "round trip of " + size + " bytes");
        }
    }

    static Stream<Arguments> malformedContainers() {
        // A plaintext of two full chunks and 13 bytes: a body of 1024 + 1024 + 16 bytes.
        UnaryOperator<byte[]> raiseLength = c -> withStoredLength(c, 2070);
        UnaryOperator<byte[]> lowerLength = c -> withStoredLength(c, 2050);
        UnaryOperator<byte[]> cutBlock = c -> Arrays.copyOf(c, c.length - 8);
        UnaryOperator<byte[]> cutMidBlock = c -> Arrays.copyOf(c, c.length - 3);
        UnaryOperator<byte[]> addBlock = c -> concat(c, randomBytes(5, 8));
        UnaryOperator<byte[]> addFiveBytes = c -> concat(c, randomBytes(6, 5));
        UnaryOperator<byte[]> addChunkAndOne = c -> concat(c, randomBytes(7, CHUNK + 1));
        return Stream.of(
                Arguments.of("stored length raised past its block", raiseLength),
                Arguments.of("stored length lowered past its block", lowerLength),
                Arguments.of("body cut by a block", cutBlock),
                Arguments.of("body cut inside a block", cutMidBlock),
                Arguments.of("body extended by a block", addBlock),
                Arguments.of("body extended by 5 bytes", addFiveBytes),
                Arguments.of("body extended by a chunk and a byte", addChunkAndOne));
    }

    static byte[] withStoredLength(byte[] container, int storedLength) {
        byte[] altered = container.clone();
        ByteBuffer.wrap(altered).order(ByteOrder.LITTLE_ENDIAN).putInt(0, storedLength);
        return altered;
    }

    static byte[] concat(byte[] a, byte[] b) {
        byte[] joined = Arrays.copyOf(a, a.length + b.length);
        System.arraycopy(b, 0, joined, a.length, b.length);
        return joined;
    }

    /** The whole body is decrypted into the target, uncut, and only then is the mismatch reported. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("malformedContainers")
    void aBodyThatDoesNotMatchItsStoredLengthIsDecryptedWholeAndThenRefused(String name, UnaryOperator<byte[]> alter)
            throws Exception {
        byte[] container = alter.apply(oracleContainer(randomBytes(4, 2 * CHUNK + 13), KEY, IV));
        Path target = dir.resolve("target");
        assertEquals(IO, run(Direction.DECRYPT, file("container", container), target), name);
        byte[] body = Arrays.copyOfRange(container, 4, container.length);
        assertArrayEquals(decryptedBody(body), Files.readAllBytes(target), name + ": target");
    }

    @Test
    void containersRefusedByTheirSizeOrHeaderLeaveTheTargetAsItWas() throws Exception {
        byte[] zeroLength = withStoredLength(oracleContainer(randomBytes(8, 40), KEY, IV), 0);
        List<byte[]> refused = List.of(new byte[0], new byte[] {1}, new byte[] {1, 0, 0}, new byte[] {8, 0, 0, 0}, zeroLength);
        for (byte[] container : refused) {
            Path target = file("target", OLD_TARGET);
            assertEquals(IO, run(Direction.DECRYPT, file("container", container), target), container.length + " bytes");
            assertArrayEquals(OLD_TARGET, Files.readAllBytes(target), container.length + " bytes: target");
            Path absent = dir.resolve("absent");
            assertEquals(IO, run(Direction.DECRYPT, file("container", container), absent), container.length + " bytes");
            assertFalse(Files.exists(absent, LinkOption.NOFOLLOW_LINKS), container.length + " bytes: no target made");
        }
    }

    @ParameterizedTest(name = "stored length {0} in place of {1}")
    @MethodSource("storedLengthsWithinTheirBlock")
    void aStoredLengthAlteredWithinItsBlockIsAcceptedAndCutsThere(int altered, int original) throws Exception {
        byte[] plaintext = randomBytes(9, original);
        byte[] container = withStoredLength(oracleContainer(plaintext, KEY, IV), altered);
        Path target = dir.resolve("target");
        assertEquals("ok", run(Direction.DECRYPT, file("container", container), target));
        assertArrayEquals(Arrays.copyOf(padded(plaintext), altered), Files.readAllBytes(target));
    }

    static Stream<Arguments> storedLengthsWithinTheirBlock() {
        return Stream.of(Arguments.of(10, 13), Arguments.of(16, 13), Arguments.of(9, 16), Arguments.of(1025, 1031));
    }

    @Test
    void aWrongKeyGivesOtherBytesAndAWrongIvOnlyAnotherFirstBlock() throws Exception {
        int size = 3001;
        byte[] plaintext = randomBytes(10, size);
        Path container = dir.resolve("container");
        assertEquals("ok", run(Direction.ENCRYPT, file("plain", plaintext), container));
        byte[] containerBytes = Files.readAllBytes(container);
        Path target = dir.resolve("target");

        byte[] wrongKey = "another key".getBytes(StandardCharsets.US_ASCII);
        VelmaroJni.decryptFile(container.toString(), target.toString(), wrongKey, IV);
        byte[] body = Arrays.copyOfRange(containerBytes, 4, containerBytes.length);
        byte[] underWrongKey = MessageMethodsTest.jdkCbc(Cipher.DECRYPT_MODE, body, wrongKey, IV);
        assertArrayEquals(Arrays.copyOf(underWrongKey, size), Files.readAllBytes(target));
        assertFalse(Arrays.equals(plaintext, Arrays.copyOf(underWrongKey, size)));

        VelmaroJni.decryptFile(container.toString(), target.toString(), KEY, new byte[] {1, 1, 1, 1, 1, 1, 1, 1});
        byte[] underWrongIv = Files.readAllBytes(target);
        assertEquals(size, underWrongIv.length);
        assertFalse(Arrays.equals(plaintext, 0, 8, underWrongIv, 0, 8), "first block");
        assertArrayEquals(Arrays.copyOfRange(plaintext, 8, size), Arrays.copyOfRange(underWrongIv, 8, size));
    }

    /** Only the first 72 key bytes and the first 8 IV bytes are copied for the call, and only they count. */
    @Test
    void keyBytesPastThe72ndAndIvBytesPastThe8thAreIgnored() throws Exception {
        Random random = new Random(28);
        byte[] key72 = MessageMethodsTest.randomBytes(random, 72);
        byte[] key90 = Arrays.copyOf(key72, 90);
        Arrays.fill(key90, 72, 90, (byte) 0x55);
        byte[] iv12 = Arrays.copyOf(IV, 12);
        Arrays.fill(iv12, 8, 12, (byte) 0x77);
        Path plain = file("plain", randomBytes(28, 3000));
        Path expected = dir.resolve("expected");
        Path actual = dir.resolve("actual");
        VelmaroJni.encryptFile(plain.toString(), expected.toString(), key72, IV);
        VelmaroJni.encryptFile(plain.toString(), actual.toString(), key90, iv12);
        assertArrayEquals(Files.readAllBytes(expected), Files.readAllBytes(actual), "the containers");
        Path back = dir.resolve("back");
        VelmaroJni.decryptFile(expected.toString(), back.toString(), key90, iv12);
        assertArrayEquals(Files.readAllBytes(plain), Files.readAllBytes(back), "the round trip");
    }

    // ---- the failure table, where the file system alone makes the failure

    /** The cause names the side, the path as given ({source} or {target}) and the system's reason. */
    static Stream<Arguments> openingFailures() {
        return Stream.of(
                Arguments.of("source missing", "missing", "target", READ_FAILED,
                        "reading '{source}' failed: No such file or directory"),
                Arguments.of("source path empty", "", "target", READ_FAILED,
                        "reading '' failed: No such file or directory"),
                Arguments.of("target in a missing directory", "source", "no/such/dir/target", WRITE_FAILED,
                        "writing '{target}' failed: No such file or directory"),
                Arguments.of("target under a regular file", "source", "source/target", WRITE_FAILED,
                        "writing '{target}' failed: Not a directory"),
                Arguments.of("target path empty", "source", "", WRITE_FAILED,
                        "writing '' failed: No such file or directory"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("openingFailures")
    void openingFailuresThrowTheirExceptionAndAnUnreadableSourceLeavesTheTarget(
            String name, String source, String target, String expected, String expectedCause) throws Exception {
        for (Direction direction : Direction.values()) {
            file("source", oracleContainer(randomBytes(11, 100), KEY, IV));
            Path existingTarget = file("target", OLD_TARGET);
            String sourcePath = source.isEmpty() ? "" : dir.resolve(source).toString();
            String targetPath = target.isEmpty() ? "" : dir.resolve(target).toString();
            assertEquals(expected, outcome(() -> direction.method.call(sourcePath, targetPath, KEY, IV)), name + ", " + direction);
            assertArrayEquals(OLD_TARGET, Files.readAllBytes(existingTarget), name + ", " + direction + ": target file");
            assertEquals(ioCause(expectedCause.replace("{source}", sourcePath).replace("{target}", targetPath)),
                    causeOf(() -> direction.method.call(sourcePath, targetPath, KEY, IV)), name + ", " + direction + ": cause");
        }
    }

    @Test
    void aTargetNameThatCannotBeRemovedIsNotWrittenThrough() throws Exception {
        Path source = file("source", oracleContainer(randomBytes(12, 100), KEY, IV));
        Path target = Files.createDirectory(dir.resolve("a directory"));
        Files.write(target.resolve("inside"), OLD_TARGET);
        for (Direction direction : Direction.values()) {
            assertEquals(WRITE_FAILED, run(direction, source, target), direction.toString());
            assertArrayEquals(OLD_TARGET, Files.readAllBytes(target.resolve("inside")));
        }
    }

    /** A directory opens read-only but cannot be read: as FileInputStream answers, it is a source not to be read. */
    @Test
    void aDirectoryAsTheSourceCannotBeReadAndLeavesTheTarget() throws Exception {
        Path source = Files.createDirectory(dir.resolve("a directory"));
        Path target = file("target", OLD_TARGET);
        for (Direction direction : Direction.values()) {
            assertEquals(READ_FAILED, run(direction, source, target), direction.toString());
            assertArrayEquals(OLD_TARGET, Files.readAllBytes(target), direction + ": target file");
        }
    }

    /** Makes a FIFO, a character device (as root only: the null device's numbers) or whatever mkfifo/mknod make. */
    static boolean make(String... command) throws Exception {
        Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
        process.getInputStream().readAllBytes();
        return process.waitFor() == 0;
    }

    static int fileType(Path path) throws IOException {
        return (Integer) Files.getAttribute(path, "unix:mode", LinkOption.NOFOLLOW_LINKS) & 0170000;
    }

    /** A name holding a FIFO, a socket or a device is never replaced: it is refused before anything is touched. */
    @Test
    @Timeout(value = 60, unit = TimeUnit.SECONDS)  // a FIFO opened for writing would wait for a reader for ever
    void aTargetNameHoldingAFifoSocketOrDeviceIsRefusedAndStaysWhatItIs() throws Exception {
        Path plain = file("plain", randomBytes(15, 100));
        Path container = file("container", oracleContainer(randomBytes(15, 100), KEY, IV));
        Path fifo = dir.resolve("fifo");
        assertTrue(make("mkfifo", fifo.toString()));
        Path socket = dir.resolve("socket");
        try (ServerSocketChannel listening = ServerSocketChannel.open(StandardProtocolFamily.UNIX)) {
            listening.bind(UnixDomainSocketAddress.of(socket));
            List<Path> targets = new ArrayList<>(List.of(fifo, socket));
            Path device = dir.resolve("null-device");
            if (make("mknod", device.toString(), "c", "1", "3")) {
                targets.add(device);  // root only; a device node of the scratch folder, so none of /dev is at risk
            } else {
                System.out.println("SKIP: the device node target: mknod is not allowed here (root with CAP_MKNOD only)");
            }
            for (Path target : targets) {
                int type = fileType(target);
                for (Direction direction : Direction.values()) {
                    Path source = direction == Direction.ENCRYPT ? plain : container;
                    String name = target.getFileName() + ", " + direction;
                    assertEquals(WRITE_FAILED, run(direction, source, target), name);
                    assertEquals(type, fileType(target), name + ": the name no longer holds what it held");
                }
            }
        }
    }

    /** Only a regular file has a size to measure and an end: anything else is refused before the target is touched. */
    @Test
    @Timeout(value = 60, unit = TimeUnit.SECONDS)  // a FIFO opened for reading would wait for a writer for ever
    void aSourceThatIsNotARegularFileIsRefusedBeforeTheTargetIsTouched() throws Exception {
        Path fifo = dir.resolve("fifo");
        assertTrue(make("mkfifo", fifo.toString()));
        Path linkToFifo = Files.createSymbolicLink(dir.resolve("link to fifo"), fifo);
        Path socket = dir.resolve("socket");
        // A child whose standard input is a pipe from this JVM: /proc/PID/fd/0 names that pipe.
        Process reader = new ProcessBuilder("sleep", "60").start();
        try (ServerSocketChannel listening = ServerSocketChannel.open(StandardProtocolFamily.UNIX)) {
            listening.bind(UnixDomainSocketAddress.of(socket));
            Path pipe = Path.of("/proc", Long.toString(reader.pid()), "fd", "0");
            for (Path source : List.of(fifo, linkToFifo, socket, Path.of("/dev/zero"), pipe)) {
                for (Direction direction : Direction.values()) {
                    String name = source + ", " + direction;
                    Path target = file("target", OLD_TARGET);
                    assertEquals(IO, run(direction, source, target), name);
                    assertArrayEquals(OLD_TARGET, Files.readAllBytes(target), name + ": target file");
                    Path absent = dir.resolve("absent");
                    assertEquals(IO, run(direction, source, absent), name);
                    assertFalse(Files.exists(absent, LinkOption.NOFOLLOW_LINKS), name + ": a target was made");
                }
            }
        } finally {
            reader.destroyForcibly().waitFor();
        }
    }

    // ---- same file, links

    @Test
    void sourceAndTargetMayBeTheSameFile() throws Exception {
        byte[] plaintext = randomBytes(13, 5000);
        Path file = file("both", plaintext);
        assertEquals("ok", run(Direction.ENCRYPT, file, file));
        assertArrayEquals(oracleContainer(plaintext, KEY, IV), Files.readAllBytes(file));
        assertEquals("ok", run(Direction.DECRYPT, file, file));
        assertArrayEquals(plaintext, Files.readAllBytes(file));
    }

    @Test
    void aLinkAtTheTargetIsReplacedAndWhatItReachesKeepsItsContent() throws Exception {
        byte[] plaintext = randomBytes(14, 300);
        Path plain = file("plain", plaintext);
        Path container = dir.resolve("container");
        assertEquals("ok", run(Direction.ENCRYPT, plain, container));
        byte[] containerBytes = Files.readAllBytes(container);

        for (Direction direction : Direction.values()) {
            Path source = direction == Direction.ENCRYPT ? plain : container;
            byte[] expected = direction == Direction.ENCRYPT ? containerBytes : plaintext;
            Path pointedTo = file("pointed-to", OLD_TARGET);
            Path symlink = Files.createSymbolicLink(dir.resolve("symlink"), pointedTo);
            assertEquals("ok", run(direction, source, symlink));
            assertTrue(Files.isRegularFile(symlink, LinkOption.NOFOLLOW_LINKS), direction + ": symlink replaced");
            assertArrayEquals(expected, Files.readAllBytes(symlink));
            assertArrayEquals(OLD_TARGET, Files.readAllBytes(pointedTo), direction + ": file behind the symlink");

            Path hardLink = Files.createLink(dir.resolve("hard-link"), pointedTo);
            assertEquals("ok", run(direction, source, hardLink));
            assertArrayEquals(expected, Files.readAllBytes(hardLink));
            assertArrayEquals(OLD_TARGET, Files.readAllBytes(pointedTo), direction + ": the file's other name");
            Files.delete(symlink);
            Files.delete(hardLink);
        }
    }

    // ---- arguments and paths

    static Stream<Arguments> badArguments() {
        String npe = "java.lang.NullPointerException: ";
        String iae = "java.lang.IllegalArgumentException: ";
        // Each case also breaks the arguments checked after it, and the source does not exist.
        return Stream.of(
                Arguments.of(null, null, null, null, npe + "source path is null"),
                Arguments.of("missing", null, null, new byte[0], npe + "target path is null"),
                Arguments.of("missing", "target", null, null, npe + "key is null"),
                Arguments.of("missing", "target", new byte[0], null, iae + "key is empty"),
                Arguments.of("missing", "target", KEY, null, npe + "iv is null"),
                Arguments.of("missing", "target", KEY, new byte[0], iae + "iv is shorter than 8 bytes"),
                Arguments.of("missing", "target", KEY, new byte[7], iae + "iv is shorter than 8 bytes"),
                Arguments.of("missing", "target", new byte[1], new byte[8], READ_FAILED));
    }

    @ParameterizedTest(name = "{4}")
    @MethodSource("badArguments")
    void argumentsAreCheckedInOrderBeforeAnyFileIsTouched(String source, String target, byte[] key, byte[] iv,
            String expected) throws Exception {
        for (Direction direction : Direction.values()) {
            Path existingTarget = file("target", OLD_TARGET);
            String sourcePath = source == null ? null : dir.resolve(source).toString();
            String targetPath = target == null ? null : existingTarget.toString();
            assertEquals(expected, outcome(() -> direction.method.call(sourcePath, targetPath, key, iv)), direction.toString());
            assertArrayEquals(OLD_TARGET, Files.readAllBytes(existingTarget), direction + ": target");
        }
    }

    @Test
    void pathsReachTheFileSystemAsJavaNamesThem() throws Exception {
        byte[] plaintext = randomBytes(15, 77);
        Path source = file("plain \uD83D\uDE00 \u00E9", plaintext);
        Path container = dir.resolve("container \uD83D\uDD12");
        Path back = dir.resolve("back \u4E2D");
        assertEquals("ok", run(Direction.ENCRYPT, source, container));
        assertArrayEquals(oracleContainer(plaintext, KEY, IV), Files.readAllBytes(container));
        assertEquals("ok", run(Direction.DECRYPT, container, back));
        assertArrayEquals(plaintext, Files.readAllBytes(back));

        // An unpaired surrogate becomes '?', as in Java's own file names.
        assertEquals("ok", outcome(() -> VelmaroJni.encryptFile(source.toString(), dir + "/lone \uD800 surrogate", KEY, IV)));
        assertArrayEquals(oracleContainer(plaintext, KEY, IV), Files.readAllBytes(dir.resolve("lone ? surrogate")));
    }

    @Test
    void aPathHoldingNulNamesNoFileAndRemovesNoName() throws Exception {
        Path source = file("source", oracleContainer(randomBytes(16, 50), KEY, IV));
        Path target = file("target", OLD_TARGET);
        for (Direction direction : Direction.values()) {
            assertEquals(READ_FAILED, outcome(() -> direction.method.call(source + "\u0000junk", target.toString(), KEY, IV)));
            assertEquals(WRITE_FAILED, outcome(() -> direction.method.call(source.toString(), target + "\u0000junk", KEY, IV)));
            assertArrayEquals(OLD_TARGET, Files.readAllBytes(target), direction + ": the name before the NUL");
        }
    }

    // ---- sizes and reads the measured size does not keep

    @Test
    void aSourceOf4GiBIsRefusedBeforeTheTargetIsTouched() throws Exception {
        // Sparse: reading it would take long and the target would be replaced; neither happens.
        Path source = dir.resolve("4GiB");
        try (RandomAccessFile file = new RandomAccessFile(source.toFile(), "rw")) {
            file.setLength(1L << 32);
        }
        Path target = file("target", OLD_TARGET);
        assertEquals(IO, run(Direction.ENCRYPT, source, target));
        assertArrayEquals(OLD_TARGET, Files.readAllBytes(target));
        assertEquals(ioCause("'" + source + "' is more than 4294967295 bytes, the most a container holds"),
                causeOf(Direction.ENCRYPT, source, target));
    }

    /** Files under /sys report a size of 4096 bytes and deliver only their text: a real short read. */
    @Test
    void aReadShorterThanTheMeasuredSizeEndsWithAnIoError() throws Exception {
        Path source = Path.of("/sys/devices/system/cpu/online");
        assumeTrue(Files.isReadable(source), "needs " + source);
        int delivered = Files.readAllBytes(source).length;
        assertEquals(4096, Files.size(source), "the premise: a reported size of 4096");
        assertTrue(delivered < CHUNK, "the premise: fewer bytes delivered, " + delivered);

        Path target = dir.resolve("target");
        assertEquals(IO, run(Direction.ENCRYPT, source, target));
        assertArrayEquals(new byte[] {0, 0x10, 0, 0}, Files.readAllBytes(target), "the header alone, no fill bytes");
        assertEquals(IO, run(Direction.DECRYPT, source, target));
        assertEquals(0, Files.size(target));
    }

    // ---- write failures for real: a child JVM under a file-size limit (SIGXFSZ ignored, so writes fail)

    static ChildJvm limitedChild(int blocksOf512) {
        return new ChildJvm().jvmOption("-XX:-UsePerfData").shellPrefix("trap '' XFSZ; ulimit -f " + blocksOf512);
    }

    /** The child's outcome of each call, after checking that the calls left no descriptor open. */
    static List<String> childOutcomes(ChildJvm child, String... args) throws Exception {
        return childCalls(child, args).outcomes();
    }

    /** What the child's calls threw ("class: message" or "ok"), and each exception's cause as causeOf gives it. */
    record ChildCalls(List<String> outcomes, List<String> causes) {}

    static ChildCalls childCalls(ChildJvm child, String... args) throws Exception {
        ChildJvm.Result result = child.run(FileContainerProgram.class, args);
        assertEquals(0, result.exitCode(), result.stdoutText() + result.stderr());
        assertNoDescriptorLeft(result.stdoutText());
        List<String> outcomes = result.stdoutText().lines().filter(line -> line.contains(" -> "))
                .map(line -> line.substring(line.indexOf(" -> ") + 4)).toList();
        List<String> causes = result.stdoutText().lines().filter(line -> line.startsWith("cause: "))
                .map(line -> line.substring("cause: ".length())).toList();
        return new ChildCalls(outcomes, causes);
    }

    /** Checks the child's last line, "descriptors BEFORE AFTER". */
    static void assertNoDescriptorLeft(String childOutput) {
        List<String> lines = childOutput.lines().toList();
        String[] counts = lines.get(lines.size() - 1).split(" ");
        assertEquals("descriptors", counts[0], childOutput);
        assertEquals(counts[1], counts[2], "descriptors open before and after the calls");
    }

    @Test
    void chunksThatCannotBeWrittenEndWithAnIoErrorAndKeepWhatWasWritten() throws Exception {
        byte[] plaintext = randomBytes(17, 512 * 1024 + 5);
        byte[] container = oracleContainer(plaintext, KEY, IV);
        Path plain = file("plain", plaintext);
        Path containerFile = file("container", container);
        Path encrypted = dir.resolve("encrypted");
        Path decrypted = dir.resolve("decrypted");
        // A plaintext of whole blocks needs no cut at the end, so only the failed writes can report the failure.
        Path wholeContainer = file("whole-container", oracleContainer(randomBytes(17, 512 * 1024), KEY, IV));
        Path wholeDecrypted = dir.resolve("whole-decrypted");
        List<String> outcomes = childOutcomes(limitedChild(128),
                "encrypt", plain.toString(), encrypted.toString(), "decrypt", containerFile.toString(), decrypted.toString(),
                "decrypt", wholeContainer.toString(), wholeDecrypted.toString());
        assertEquals(List.of(IO, IO, IO), outcomes);
        assertTrue(Files.size(wholeDecrypted) <= 128 * 1024, "whole-block plaintext " + Files.size(wholeDecrypted));
        byte[] encryptedPart = Files.readAllBytes(encrypted);
        byte[] decryptedPart = Files.readAllBytes(decrypted);
        assertTrue(encryptedPart.length > 0 && encryptedPart.length <= 128 * 1024, "encrypted " + encryptedPart.length);
        assertArrayEquals(Arrays.copyOf(container, encryptedPart.length), encryptedPart, "a prefix of the container");
        assertTrue(decryptedPart.length > 0 && decryptedPart.length <= 128 * 1024, "decrypted " + decryptedPart.length);
        assertArrayEquals(Arrays.copyOf(plaintext, decryptedPart.length), decryptedPart, "a prefix of the plaintext");
    }

    @Test
    void bytesThatNeverReachTheFileAreReportedNotLost() throws Exception {
        // No byte may be written at all: the first write of each call (the header, or the decrypted block) fails
        // and must be reported, whatever the size of the rest.
        Path empty = file("empty", new byte[0]);
        Path small = file("small", randomBytes(18, 100));
        Path container = file("container", oracleContainer(randomBytes(19, 100), KEY, IV));
        Path wholeContainer = file("whole-container", oracleContainer(randomBytes(19, 96), KEY, IV));
        List<String> targets = List.of("header-only", "small-container", "small-plaintext", "whole-plaintext");
        List<String> outcomes = childOutcomes(limitedChild(0),
                "encrypt", empty.toString(), dir.resolve(targets.get(0)).toString(),
                "encrypt", small.toString(), dir.resolve(targets.get(1)).toString(),
                "decrypt", container.toString(), dir.resolve(targets.get(2)).toString(),
                "decrypt", wholeContainer.toString(), dir.resolve(targets.get(3)).toString());
        assertEquals(List.of(IO, IO, IO, IO), outcomes);
        for (String target : targets) assertEquals(0, Files.size(dir.resolve(target)), target);
    }

    /**
     * A source truncated by another thread while it is being encrypted: a call whose read meets the new end ends
     * with an I/O error and the original's container up to the last whole chunk read (no fill bytes where the
     * source ended, no partial chunk); one already past the new end stops at its next read; a call that the
     * truncation missed gives the container of what it measured.
     */
    @Test
    void aSourceThatShrinksDuringTheCallEndsWithAnIoErrorAndNoFillInTheBody() throws Exception {
        ChildJvm.Result result = new ChildJvm().run(ShrinkingSourceProgram.class, dir.toString(),
                Integer.toString(16 << 20), "40", "60");
        String output = result.stdoutText();
        assertEquals(0, result.exitCode(), output + result.stderr());
        assertNoDescriptorLeft(output);
        List<String> attempts = output.lines().filter(line -> line.startsWith("attempt ")).toList();
        assertEquals("attempt 0: ok; the original's container", attempts.get(0), output);
        for (String attempt : attempts) {
            String outcomeAndVerdict = attempt.substring(attempt.indexOf(": ") + 2);
            assertTrue(outcomeAndVerdict.equals("ok; the original's container")
                            || outcomeAndVerdict.equals("ok; the shrunk source's container")
                            || outcomeAndVerdict.equals(IO + "; " + ShrinkingSourceProgram.CUT_AT_THE_NEW_END)
                            || outcomeAndVerdict.equals(IO + "; " + ShrinkingSourceProgram.CUT_LATER),
                    attempt);
        }
        assertTrue(attempts.get(attempts.size() - 1).endsWith(ShrinkingSourceProgram.CUT_AT_THE_NEW_END),
                "no read met the new end of the source:\n" + output);
        System.out.printf("%nshrinking source: %d attempts until a read met the new end mid-call%n", attempts.size());
    }

    // ---- failures no file system makes on demand, injected into a child JVM's calls from the library

    static ChildJvm injectingChild(String failure) {
        return new ChildJvm().preload(System.getProperty("velmaro.test.faultInjection")).env(failure, "1");
    }

    @Test
    void aContextThatCannotBeAllocatedTouchesNoFile() throws Exception {
        assumeFalse(ChildJvm.underSanitizer(), "the sanitizer's malloc comes first and cannot be made to fail");
        Path plain = file("plain", randomBytes(20, 10));
        Path container = file("container", oracleContainer(randomBytes(20, 10), KEY, IV));
        Path target = file("target", OLD_TARGET);
        ChildCalls calls = childCalls(injectingChild("VELMARO_FAIL_CONTEXT_ALLOCATION"),
                "encrypt", plain.toString(), target.toString(), "decrypt", container.toString(), target.toString());
        String oom = "java.lang.OutOfMemoryError: Failed to allocate memory for blowfish ctx";
        assertEquals(List.of(oom, oom), calls.outcomes());
        assertEquals(List.of("no cause", "no cause"), calls.causes(), "running out of memory is no file's fault");
        assertArrayEquals(OLD_TARGET, Files.readAllBytes(target));
    }

    /** The I/O block is the call's other allocation: its failure is the same answer, before any file is touched. */
    @Test
    void anIoBlockThatCannotBeAllocatedTouchesNoFile() throws Exception {
        assumeFalse(ChildJvm.underSanitizer(), "the sanitizer's malloc comes first and cannot be made to fail");
        Path plain = file("plain", randomBytes(26, 10));
        Path container = file("container", oracleContainer(randomBytes(26, 10), KEY, IV));
        Path target = file("target", OLD_TARGET);
        ChildJvm child = injectingChild("VELMARO_FAIL_MALLOC_SIZE").env("VELMARO_FAIL_MALLOC_SIZE",
                Integer.toString(256 * 1024));
        String oom = "java.lang.OutOfMemoryError: Failed to allocate memory for blowfish ctx";
        assertEquals(List.of(oom, oom), childOutcomes(child,
                "encrypt", plain.toString(), target.toString(), "decrypt", container.toString(), target.toString()));
        assertArrayEquals(OLD_TARGET, Files.readAllBytes(target));
    }

    /** A read that fails (EIO) ends the call with an I/O error at once: it is not taken for a short read to retry. */
    @Test
    @Timeout(value = 120, unit = TimeUnit.SECONDS)
    void aReadThatFailsEndsTheCallWithAnIoError() throws Exception {
        assumeFalse(ChildJvm.underSanitizer(), "the sanitizer's read comes first and calls past the library");
        BothDirections files = new BothDirections(27, 300 * 1024 + 13);
        ChildCalls calls = files.callsIn(injectingChild("VELMARO_FAIL_READ"));
        assertEquals(List.of(IO, IO), calls.outcomes());
        assertEquals(List.of(ioCause("reading '" + files.plain + "' failed: Input/output error"),
                ioCause("reading '" + files.containerFile + "' failed: Input/output error")), calls.causes());
        // Encryption fails at the body's first read, after the header; decryption at the header, before any target.
        assertArrayEquals(Arrays.copyOf(files.container, 4), Files.readAllBytes(files.encrypted), "the header alone");
        assertFalse(Files.exists(files.decrypted), "a container whose header cannot be read makes no target");
    }

    @Test
    void aCutThatFailsLeavesThePlaintextWithItsFillAndWholeBlocksNeedNoCut() throws Exception {
        byte[] plaintext = randomBytes(21, 13);
        byte[] wholeBlocks = randomBytes(21, 16);
        Path container = file("container", oracleContainer(plaintext, KEY, IV));
        Path wholeContainer = file("whole-container", oracleContainer(wholeBlocks, KEY, IV));
        Path target = dir.resolve("target");
        Path wholeTarget = dir.resolve("whole-target");
        assertEquals(List.of(IO, "ok"), childOutcomes(injectingChild("VELMARO_FAIL_FTRUNCATE"),
                "decrypt", container.toString(), target.toString(),
                "decrypt", wholeContainer.toString(), wholeTarget.toString()));
        assertArrayEquals(padded(plaintext), Files.readAllBytes(target));
        assertNotEquals(0, padded(plaintext).length - plaintext.length, "the case needs fill bytes");
        assertArrayEquals(wholeBlocks, Files.readAllBytes(wholeTarget), "a stored length of whole blocks");
    }

    /**
     * A random plaintext and its oracle container in the test's folder, for a child JVM that encrypts the one into
     * {@code encrypted} and decrypts the other into {@code decrypted}.
     */
    final class BothDirections {
        final byte[] plaintext;
        final byte[] container;
        final Path encrypted = dir.resolve("encrypted");
        final Path decrypted = dir.resolve("decrypted");
        private final Path plain;
        private final Path containerFile;

        BothDirections(long seed, int size) throws Exception {
            plaintext = randomBytes(seed, size);
            container = oracleContainer(plaintext, KEY, IV);
            plain = file("plain", plaintext);
            containerFile = file("container", container);
        }

        /** The child's two outcomes: encrypting the plaintext, then decrypting the container. */
        List<String> runIn(ChildJvm child) throws Exception {
            return callsIn(child).outcomes();
        }

        /** The same two calls, with their causes. */
        ChildCalls callsIn(ChildJvm child) throws Exception {
            return childCalls(child, "encrypt", plain.toString(), encrypted.toString(), "decrypt",
                    containerFile.toString(), decrypted.toString());
        }
    }

    /** Reads and writes cut short and interrupted (EINTR) at every other call: the same bytes, no failure. */
    @Test
    void shortAndInterruptedReadsAndWritesGiveTheSameBytes() throws Exception {
        assumeFalse(ChildJvm.underSanitizer(), "the sanitizer's read and write come first and call past the library");
        BothDirections files = new BothDirections(24, 300 * 1024 + 13);
        assertEquals(List.of("ok", "ok"), files.runIn(injectingChild("VELMARO_SHORT_IO")));
        assertArrayEquals(files.container, Files.readAllBytes(files.encrypted), "the container");
        assertArrayEquals(files.plaintext, Files.readAllBytes(files.decrypted), "the plaintext");
    }

    /**
     * A source that ends before its measured size (injected: reads meet the end early), both directions: the whole
     * 1024-byte chunks it delivered are written, nothing of the chunk cut short, whatever the I/O block size.
     */
    @Test
    void aSourceEndingEarlyLeavesTheWholeChunksItDelivered() throws Exception {
        assumeFalse(ChildJvm.underSanitizer(), "the sanitizer's read comes first and calls past the library");
        BothDirections files = new BothDirections(25, 600 * 1024 + 5);
        int delivered = 300 * CHUNK + 517;  // within an I/O block, past its start, not at a chunk's end
        ChildJvm child = injectingChild("VELMARO_SOURCE_ENDS_AT").env("VELMARO_SOURCE_ENDS_AT", Integer.toString(delivered));
        ChildCalls calls = files.callsIn(child);
        assertEquals(List.of(IO, IO), calls.outcomes());
        assertEquals(List.of(ioCause("reading '" + files.plain + "' failed: it ended before its 614405 bytes"),
                ioCause("reading '" + files.containerFile + "' failed: it ended before its 614412 bytes")),
                calls.causes());
        assertArrayEquals(Arrays.copyOf(files.container, 4 + 300 * CHUNK), Files.readAllBytes(files.encrypted),
                "the container up to the last whole chunk read");
        // The container's reads: 4 header bytes, then 300 whole chunks and 513 bytes of the body.
        assertArrayEquals(Arrays.copyOf(files.plaintext, 300 * CHUNK), Files.readAllBytes(files.decrypted),
                "the plaintext up to the last whole chunk read");
    }

    /** Every byte was written, yet the kernel reports a failure at the last close: that is not success. */
    @Test
    void aFinalCloseThatFailsIsAnIoError() throws Exception {
        BothDirections files = new BothDirections(22, 3 * 1024 + 5);
        ChildCalls calls = files.callsIn(injectingChild("VELMARO_FAIL_CLOSE"));
        assertEquals(List.of(IO, IO), calls.outcomes());
        assertEquals(List.of(ioCause("writing '" + files.encrypted + "' failed: Input/output error"),
                ioCause("writing '" + files.decrypted + "' failed: Input/output error")), calls.causes());
        assertArrayEquals(files.container, Files.readAllBytes(files.encrypted), "the container, whole");
        assertArrayEquals(files.plaintext, Files.readAllBytes(files.decrypted), "the plaintext, whole and cut");
    }

    /** The exclusive create refuses a name that is still there: the file behind it is never written through. */
    @Test
    void aTargetWhoseRemovalFailsIsLeftUntouched() throws Exception {
        Path plain = file("plain", randomBytes(23, 100));
        Path container = file("container", oracleContainer(randomBytes(23, 100), KEY, IV));
        Path target = file("target", OLD_TARGET);
        ChildCalls calls = childCalls(injectingChild("VELMARO_FAIL_UNLINK"),
                "encrypt", plain.toString(), target.toString(), "decrypt", container.toString(), target.toString());
        assertEquals(List.of(WRITE_FAILED, WRITE_FAILED), calls.outcomes());
        String exists = ioCause("writing '" + target + "' failed: File exists");
        assertEquals(List.of(exists, exists), calls.causes(), "the exclusive create met the name left in place");
        assertArrayEquals(OLD_TARGET, Files.readAllBytes(target));
    }

    // ---- the cause: which file failed and why, beside the fixed message

    /** Refusals that the file's type or a path's characters decide, each named with the path as given. */
    @Test
    @Timeout(value = 60, unit = TimeUnit.SECONDS)  // a FIFO opened would wait for its other end for ever
    void refusalsOfAFilesTypeOrNameNameThePathAndTheReason() throws Exception {
        Path plain = file("plain", randomBytes(29, 100));
        Path directory = Files.createDirectory(dir.resolve("a directory"));
        Path fifo = dir.resolve("fifo");
        assertTrue(make("mkfifo", fifo.toString()));
        String withNul = plain + "\u0000junk";
        List<String[]> cases = List.of(
                new String[] {directory.toString(), dir.resolve("t").toString(), READ_FAILED,
                    "reading '" + directory + "' failed: Is a directory"},
                new String[] {"/dev/zero", dir.resolve("t").toString(), IO, "'/dev/zero' is not a regular file"},
                new String[] {plain.toString(), fifo.toString(), WRITE_FAILED, "'" + fifo + "' is not a regular file"},
                new String[] {withNul, dir.resolve("t").toString(), READ_FAILED,
                    "reading '" + withNul + "' failed: No such file or directory"},
                new String[] {plain.toString(), dir + "/t\u0000", WRITE_FAILED,
                    "writing '" + dir + "/t\u0000' failed: No such file or directory"});
        for (String[] c : cases) {
            String name = c[0] + " -> " + c[1];
            assertEquals(c[2], outcome(() -> VelmaroJni.encryptFile(c[0], c[1], KEY, IV)), name);
            assertEquals(ioCause(c[3]), causeOf(() -> VelmaroJni.encryptFile(c[0], c[1], KEY, IV)), name);
        }
    }

    /** Each rule the reader applies, and the lengths that broke it; the message stays "file io error". */
    @Test
    void aRefusedContainerIsExplainedByItsLengths() throws Exception {
        byte[] twentyBytes = oracleContainer(randomBytes(30, 20), KEY, IV);  // a body of 24 bytes
        byte[] thirteenBytes = oracleContainer(randomBytes(31, 13), KEY, IV);  // a body of 16 bytes
        List<Object[]> cases = List.of(
                new Object[] {new byte[0], "it is 0 bytes, too short for the 4-byte length header"},
                new Object[] {new byte[] {1}, "it is 1 byte, too short for the 4-byte length header"},
                new Object[] {new byte[] {1, 0, 0}, "it is 3 bytes, too short for the 4-byte length header"},
                new Object[] {new byte[] {8, 0, 0, 0}, "it is 4 bytes: a length header and no body"},
                new Object[] {new byte[4], "it is 4 bytes: a length header and no body, as an empty file's container"},
                new Object[] {withStoredLength(twentyBytes, 0), "the stored length is 0"},
                new Object[] {Arrays.copyOf(twentyBytes, 4 + 16), "the body is 16 bytes; a stored length of 20 needs 24"},
                new Object[] {concat(thirteenBytes, new byte[5]), "the body is 21 bytes, not whole 8-byte blocks; a stored length of 13 needs 16"});
        for (Object[] c : cases) {
            Path container = file("a.vc", (byte[]) c[0]);
            Path target = dir.resolve("target");
            String name = ((byte[]) c[0]).length + " bytes: " + c[1];
            assertEquals(IO, run(Direction.DECRYPT, container, target), name);
            assertEquals(ioCause("reading '" + container + "': " + c[1]), causeOf(Direction.DECRYPT, container, target),
                    name);
        }
    }

    /** Only the file system's failures have a cause: a bad argument is the caller's, and says so itself. */
    @Test
    void argumentChecksHaveNoCause() throws Exception {
        Path target = file("target", OLD_TARGET);
        Path missing = dir.resolve("missing");
        List<Arguments> rows = badArguments().toList();
        for (Arguments row : rows.subList(0, rows.size() - 1)) {  // the last row is a missing source
            Object[] a = row.get();
            String sourcePath = a[0] == null ? null : missing.toString();
            String targetPath = a[1] == null ? null : target.toString();
            assertEquals("no cause", causeOf(() -> VelmaroJni.decryptFile(sourcePath, targetPath, (byte[]) a[2],
                    (byte[]) a[3])), (String) a[4]);
        }
    }

    /** A write over the process's file-size limit: the target and the system's reason (EFBIG). */
    @Test
    void aWriteOverTheFileSizeLimitNamesTheTargetAndTheReason() throws Exception {
        BothDirections files = new BothDirections(32, 200 * 1024);
        ChildCalls calls = files.callsIn(limitedChild(64));
        assertEquals(List.of(IO, IO), calls.outcomes());
        assertEquals(List.of(ioCause("writing '" + files.encrypted + "' failed: File too large"),
                ioCause("writing '" + files.decrypted + "' failed: File too large")), calls.causes());
    }

    /**
     * A full disk, for real: a child JVM in a mount namespace of its own (and a user namespace, so that it needs no
     * root) with a 64 KiB tmpfs as the targets' folder. Skipped, with the reason, where such namespaces or the
     * mount are not allowed.
     */
    @Test
    void aFullDiskNamesTheTargetAndNoSpaceLeft() throws Exception {
        Path small = Files.createDirectory(dir.resolve("small disk"));
        String[] unshare = {"unshare", "--mount", "--map-root-user", "--propagation", "private"};
        String mount = "mount -t tmpfs -o size=64k velmaro-full '" + small.toString().replace("'", "'\\''") + "'";
        List<String> probe = new ArrayList<>(List.of(unshare));
        probe.addAll(List.of("/bin/sh", "-c", mount));
        Process probing = new ProcessBuilder(probe).redirectErrorStream(true).start();
        String probeOutput = new String(probing.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
        assumeTrue(probing.waitFor() == 0, "a 64 KiB tmpfs in a namespace of its own cannot be mounted here: "
                + probeOutput);

        byte[] plaintext = randomBytes(33, 200 * 1024);
        Path plain = file("plain", plaintext);
        Path container = file("container", oracleContainer(plaintext, KEY, IV));
        Path encrypted = small.resolve("encrypted");
        Path decrypted = small.resolve("decrypted");
        ChildJvm child = new ChildJvm().jvmOption("-XX:-UsePerfData").launcher(unshare).shellPrefix(mount + " || exit 97");
        ChildCalls calls = childCalls(child, "encrypt", plain.toString(), encrypted.toString(),
                "decrypt", container.toString(), decrypted.toString());
        assertEquals(List.of(IO, IO), calls.outcomes());
        assertEquals(List.of(ioCause("writing '" + encrypted + "' failed: No space left on device"),
                ioCause("writing '" + decrypted + "' failed: No space left on device")), calls.causes());
    }
}
