package com.velmaro.common;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.channels.ServerSocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.util.Comparator;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * A target path that is a symbolic link. A link that leads to something other than a regular file (a FIFO, a
 * directory, a socket, a device: /dev/stdout is such a link) is refused as that thing itself would be, and the
 * link and what it reaches stay as they were. A link to a regular file, or one that leads nowhere, is replaced by
 * a new file and never written through.
 */
class TargetLinkTest {
    private static final byte[] KEY = FileContainerProgram.KEY;
    private static final byte[] IV = FileContainerProgram.IV;
    private static final String WRITE_FAILED = "java.io.FileNotFoundException: Failed to write target file";
    private static final byte[] OLD_CONTENT = "what the link reaches".getBytes(StandardCharsets.US_ASCII);
    private static final int TYPE_MASK = 0170000;

    private Path dir;
    /** A short folder of the system's temp directory, for a socket: its path must fit in 108 bytes. */
    private Path shortDir;
    private byte[] plaintext;
    private Path plain;
    private Path container;

    @BeforeEach
    void files() throws Exception {
        dir = TestFiles.newDirectory("target-link");
        shortDir = Files.createTempDirectory(Path.of(System.getProperty("java.io.tmpdir")), "vlink");
        plaintext = FileContainerTest.randomBytes(31, 1500);
        plain = Files.write(dir.resolve("plain"), plaintext);
        container = Files.write(dir.resolve("container"), FileContainerTest.oracleContainer(plaintext, KEY, IV));
    }

    @AfterEach
    void removeShortDir() throws IOException {
        try (Stream<Path> paths = Files.walk(shortDir)) {
            for (Path path : paths.sorted(Comparator.reverseOrder()).toList()) Files.deleteIfExists(path);
        }
    }

    static int fileType(Path path) throws IOException {
        return (Integer) Files.getAttribute(path, "unix:mode", LinkOption.NOFOLLOW_LINKS) & TYPE_MASK;
    }

    /** Both methods with a link at the target: each refused, the link and what it reaches as they were. */
    void assertRefusedAndUnchanged(Path pointee) throws Exception {
        Path link = Files.createSymbolicLink(dir.resolve("link"), pointee);
        Path chain = Files.createSymbolicLink(dir.resolve("link to the link"), link.getFileName());
        int type = fileType(pointee);
        for (Path target : new Path[] {link, chain}) {
            Path reached = Files.readSymbolicLink(target);
            for (FileContainerTest.Direction direction : FileContainerTest.Direction.values()) {
                String name = target.getFileName() + " -> " + pointee + ", " + direction;
                Path source = direction == FileContainerTest.Direction.ENCRYPT ? plain : container;
                assertEquals(WRITE_FAILED, FileContainerTest.outcome(
                        () -> direction.method.call(source.toString(), target.toString(), KEY, IV)), name);
                assertTrue(Files.isSymbolicLink(target), name + ": the link was replaced");
                assertEquals(reached, Files.readSymbolicLink(target), name + ": the link leads elsewhere");
                assertEquals(type, fileType(pointee), name + ": what the link reaches changed its type");
            }
        }
    }

    @Test
    @Timeout(value = 60, unit = TimeUnit.SECONDS)  // a FIFO opened for writing would wait for a reader for ever
    void aLinkToAFifoIsRefused() throws Exception {
        Path fifo = dir.resolve("fifo");
        assertTrue(FileContainerTest.make("mkfifo", fifo.toString()), "mkfifo");
        assertRefusedAndUnchanged(fifo);
    }

    @Test
    void aLinkToADirectoryIsRefusedAndItsFilesKeepTheirContent() throws Exception {
        Path directory = Files.createDirectory(dir.resolve("directory"));
        Path inside = Files.write(directory.resolve("inside"), OLD_CONTENT);
        assertRefusedAndUnchanged(directory);
        assertArrayEquals(OLD_CONTENT, Files.readAllBytes(inside));
        try (Stream<Path> entries = Files.list(directory)) {
            assertEquals(1, entries.count(), "the directory gained an entry");
        }
    }

    @Test
    void aLinkToASocketIsRefused() throws Exception {
        Path socket = shortDir.resolve("s");
        try (ServerSocketChannel listening = ServerSocketChannel.open(StandardProtocolFamily.UNIX)) {
            listening.bind(UnixDomainSocketAddress.of(socket));
            assertRefusedAndUnchanged(socket);
        }
    }

    /** As /dev/stdout is with standard output a pipe: a link to /proc/PID/fd/0 of a child reading from a pipe. */
    @Test
    @Timeout(value = 60, unit = TimeUnit.SECONDS)
    void aLinkToAPipeThroughProcIsRefused() throws Exception {
        Process reader = new ProcessBuilder("sleep", "60").start();
        try {
            Path pipe = Path.of("/proc", Long.toString(reader.pid()), "fd", "0");
            assumeTrue(Files.exists(pipe), "no " + pipe);
            assertRefusedAndUnchanged(pipe);
        } finally {
            reader.destroyForcibly().waitFor();
        }
    }

    /** The null device is never opened by the calls: with the refusal only the link is looked through. */
    @Test
    void aLinkToTheNullDeviceIsRefused() throws Exception {
        Path nullDevice = Path.of("/dev/null");
        assumeTrue(Files.exists(nullDevice) && fileType(nullDevice) == 0020000, "no character device at /dev/null");
        assertRefusedAndUnchanged(nullDevice);
    }

    /** A device node of the scratch folder (the null device's numbers), so that none of /dev is at risk. */
    @Test
    void aLinkToADeviceNodeIsRefused() throws Exception {
        Path device = dir.resolve("device");
        assumeTrue(FileContainerTest.make("mknod", device.toString(), "c", "1", "3"),
                "mknod of a device node needs root with CAP_MKNOD");
        assertRefusedAndUnchanged(device);
    }

    /** A link to a regular file, directly or through another link, is replaced; the file keeps its content. */
    @ParameterizedTest(name = "through {0} link(s)")
    @ValueSource(ints = {1, 2})
    void aLinkToARegularFileIsReplacedAndTheFileKeepsItsContent(int links) throws Exception {
        for (FileContainerTest.Direction direction : FileContainerTest.Direction.values()) {
            Path pointee = Files.write(dir.resolve("pointee"), OLD_CONTENT);
            Path link = pointee;
            for (int i = 0; i < links; i++) link = Files.createSymbolicLink(dir.resolve("link" + i), link.getFileName());
            Path target = link;
            Path source = direction == FileContainerTest.Direction.ENCRYPT ? plain : container;
            assertEquals("ok", FileContainerTest.outcome(
                    () -> direction.method.call(source.toString(), target.toString(), KEY, IV)), direction.toString());
            assertTrue(Files.isRegularFile(target, LinkOption.NOFOLLOW_LINKS), direction + ": the link stayed");
            assertArrayEquals(direction == FileContainerTest.Direction.ENCRYPT ? Files.readAllBytes(container) : plaintext,
                    Files.readAllBytes(target), direction + ": the new file");
            assertArrayEquals(OLD_CONTENT, Files.readAllBytes(pointee), direction + ": written through the link");
            for (int i = 0; i < links; i++) Files.deleteIfExists(dir.resolve("link" + i));
        }
    }

    /** A link that leads nowhere is replaced; nothing is made where it pointed. */
    @Test
    void aDanglingLinkIsReplacedAndNothingIsMadeWhereItPointed() throws Exception {
        for (FileContainerTest.Direction direction : FileContainerTest.Direction.values()) {
            Path nowhere = dir.resolve("nowhere");
            Path link = Files.createSymbolicLink(dir.resolve("dangling"), nowhere);
            Path source = direction == FileContainerTest.Direction.ENCRYPT ? plain : container;
            assertEquals("ok", FileContainerTest.outcome(
                    () -> direction.method.call(source.toString(), link.toString(), KEY, IV)), direction.toString());
            assertTrue(Files.isRegularFile(link, LinkOption.NOFOLLOW_LINKS), direction + ": the link stayed");
            assertFalse(Files.exists(nowhere, LinkOption.NOFOLLOW_LINKS), direction + ": written through the link");
            Files.delete(link);
        }
    }
}
