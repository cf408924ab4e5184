package com.velmaro.common;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.FileNotFoundException;
import java.io.IOException;
import java.io.InterruptedIOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.FutureTask;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * encryptFd and decryptFd over regular files, pipes and socket pairs, at offsets other than 0: the bytes the file
 * methods write, the descriptors left open where they were lent, progress, cancels and a listener that throws.
 */
class LentDescriptorTest {
    static final byte[] KEY = FileContainerProgram.KEY;
    static final byte[] IV = FileContainerProgram.IV;
    static final int BLOCK = 256 * 1024;
    static final String IO = "java.io.IOException: file io error";

    private Path dir;
    private final List<Integer> opened = new ArrayList<>();

    @BeforeEach
    void newDirectory() throws IOException {
        dir = TestFiles.newDirectory("lent");
    }

    @org.junit.jupiter.api.AfterEach
    void closeDescriptors() {
        for (int fd : opened) Descriptors.close(fd);
    }

    int open(Path path, int flags) {
        int fd = Descriptors.open(path.toString(), flags);
        assertTrue(fd >= 0, "open " + path + ": errno " + -fd);
        opened.add(fd);
        return fd;
    }

    int[] pair(int[] fds) {
        opened.add(fds[0]);
        opened.add(fds[1]);
        return fds;
    }

    static byte[] container(byte[] plaintext) throws Exception {
        return FileContainerTest.oracleContainer(plaintext, KEY, IV);
    }

    static byte[] concat(byte[] a, byte[] b) {
        return FileContainerTest.concat(a, b);
    }

    /** Writes |data| into |fd| on a thread of its own, then closes it (the stream's end). */
    static FutureTask<Boolean> feed(int fd, byte[] data) {
        FutureTask<Boolean> task = new FutureTask<>(() -> {
            boolean written = Descriptors.writeAll(fd, data);
            Descriptors.close(fd);
            return written;
        });
        new Thread(task, "feed").start();
        return task;
    }

    /** Reads |fd| to its end on a thread of its own. */
    static FutureTask<byte[]> drain(int fd) {
        FutureTask<byte[]> task = new FutureTask<>(() -> Descriptors.readAll(fd));
        new Thread(task, "drain").start();
        return task;
    }

    static String outcome(FileContainerTest.Call call) {
        return FileContainerTest.outcome(call);
    }

    static Stream<Arguments> sizes() {
        return Stream.of(1, 7, 8, 1025, BLOCK - 1, BLOCK, BLOCK + 1, 2 * BLOCK + 13).map(Arguments::of);
    }

    @ParameterizedTest(name = "{0} bytes")
    @MethodSource("sizes")
    void regularFilesAtOffsetsGiveTheFileMethodsBytesAndStayOpen(int size) throws Exception {
        byte[] plaintext = FileContainerTest.randomBytes(size, size);
        byte[] skipped = "seven b".getBytes();
        byte[] targetHead = "five!".getBytes();
        int source = open(Files.write(dir.resolve("plain"), concat(skipped, plaintext)), Descriptors.READ);
        Path containerFile = Files.write(dir.resolve("container"), targetHead);
        int target = open(containerFile, Descriptors.READ_WRITE);
        Descriptors.seek(source, skipped.length, Descriptors.SEEK_SET);
        Descriptors.seek(target, targetHead.length, Descriptors.SEEK_SET);
        VelmaroJni.encryptFd(source, target, KEY, IV, null);
        byte[] expected = container(plaintext);
        assertArrayEquals(concat(targetHead, expected), Files.readAllBytes(containerFile));
        assertEquals(skipped.length + size, Descriptors.seek(source, 0, Descriptors.SEEK_CUR));
        assertEquals(targetHead.length + expected.length, Descriptors.seek(target, 0, Descriptors.SEEK_CUR));

        int containerIn = open(containerFile, Descriptors.READ);
        Descriptors.seek(containerIn, targetHead.length, Descriptors.SEEK_SET);
        Path back = Files.write(dir.resolve("back"), new byte[3]);
        int plainOut = open(back, Descriptors.WRITE);
        Descriptors.seek(plainOut, 3, Descriptors.SEEK_SET);
        VelmaroJni.decryptFd(containerIn, plainOut, KEY, IV, null);
        assertArrayEquals(concat(new byte[3], plaintext), Files.readAllBytes(back));
        for (int fd : new int[] {source, target, containerIn, plainOut}) assertTrue(Descriptors.isOpen(fd), "fd " + fd);
    }

    enum Stream2 {
        PIPE, SOCKETS;

        int[] make() {
            return this == PIPE ? Descriptors.pipe() : Descriptors.socketPair();
        }
    }

    @ParameterizedTest(name = "{0}")
    @ValueSource(strings = {"PIPE", "SOCKETS"})
    void aStreamSourceIsEncryptedIntoASeekableTargetWithTheHeaderWrittenLast(String kind) throws Exception {
        byte[] plaintext = FileContainerTest.randomBytes(5, 2 * BLOCK + 77);
        int[] stream = pair(Stream2.valueOf(kind).make());
        opened.remove(Integer.valueOf(stream[1]));  // the feeder closes it
        Path containerFile = Files.write(dir.resolve("container"), "head".getBytes());
        int target = open(containerFile, Descriptors.READ_WRITE);
        Descriptors.seek(target, 4, Descriptors.SEEK_SET);
        FutureTask<Boolean> fed = feed(stream[1], plaintext);
        List<long[]> calls = new ArrayList<>();
        VelmaroJni.encryptFd(stream[0], target, KEY, IV, (done, total) -> calls.add(new long[] {done, total}));
        assertTrue(fed.get());
        assertArrayEquals(concat("head".getBytes(), container(plaintext)), Files.readAllBytes(containerFile));
        assertTrue(Descriptors.isOpen(stream[0]) && Descriptors.isOpen(target));
        long last = 0;
        for (long[] call : calls) {
            assertEquals(-1, call[1], "a stream's total");
            assertTrue(call[0] >= last, "done fell");
            last = call[0];
        }
        assertEquals(plaintext.length, last);
        assertTrue(calls.size() <= plaintext.length / BLOCK + 2, calls.size() + " calls");
    }

    @ParameterizedTest(name = "{0}")
    @ValueSource(strings = {"PIPE", "SOCKETS"})
    void aStreamContainerIsDecryptedIntoAStream(String kind) throws Exception {
        byte[] plaintext = FileContainerTest.randomBytes(6, BLOCK + 3);
        int[] in = pair(Stream2.valueOf(kind).make());
        int[] out = pair(Stream2.valueOf(kind).make());
        opened.remove(Integer.valueOf(in[1]));
        FutureTask<Boolean> fed = feed(in[1], container(plaintext));
        FutureTask<byte[]> drained = drain(out[0]);
        VelmaroJni.decryptFd(in[0], out[1], KEY, IV, null);
        assertTrue(Descriptors.isOpen(in[0]) && Descriptors.isOpen(out[1]));
        Descriptors.close(out[1]);
        opened.remove(Integer.valueOf(out[1]));
        assertTrue(fed.get());
        assertArrayEquals(plaintext, drained.get());
    }

    @Test
    void aStreamIntoAStreamOrAnAppendingTargetIsRefusedWithNothingWritten() throws Exception {
        int[] in = pair(Descriptors.pipe());
        int[] out = pair(Descriptors.pipe());
        Descriptors.writeAll(in[1], "some plaintext".getBytes());
        Descriptors.close(in[1]);
        opened.remove(Integer.valueOf(in[1]));
        FileContainerTest.Call call = () -> VelmaroJni.encryptFd(in[0], out[1], KEY, IV, null);
        assertEquals(IO, outcome(call));
        assertEquals("java.io.IOException: writing 'descriptor " + out[1] + "' failed: Illegal seek",
                FileContainerTest.causeOf(call));
        Descriptors.close(out[1]);
        opened.remove(Integer.valueOf(out[1]));
        assertEquals(0, Descriptors.readAll(out[0]).length, "bytes reached the pipe");

        Path appended = Files.write(dir.resolve("appended"), "old".getBytes());
        int appending = open(appended, Descriptors.WRITE | Descriptors.APPEND);
        assertEquals(IO, outcome(() -> VelmaroJni.encryptFd(in[0], appending, KEY, IV, null)));
        assertArrayEquals("old".getBytes(), Files.readAllBytes(appended));
    }

    @Test
    void descriptorsThatCannotBeReadOrWrittenAreTheFileMethodsFailures() throws Exception {
        Path file = Files.write(dir.resolve("file"), "content".getBytes());
        int writeOnly = open(file, Descriptors.WRITE);
        int readOnly = open(file, Descriptors.READ);
        int folder = open(dir, Descriptors.READ);
        String readFailed = "java.io.FileNotFoundException: Failed to read source file";
        String writeFailed = "java.io.FileNotFoundException: Failed to write target file";
        Object[][] cases = {
            {"a source open for writing only", writeOnly, writeOnly, readFailed},
            {"a closed source", 999, writeOnly, readFailed},
            {"a directory as the source", folder, writeOnly, readFailed},
            {"a target open for reading only", readOnly, readOnly, writeFailed},
            {"a closed target", readOnly, 998, writeFailed},
        };
        for (Object[] c : cases) {
            for (boolean decrypt : new boolean[] {false, true}) {
                int source = (Integer) c[1];
                int target = (Integer) c[2];
                FileContainerTest.Call call = decrypt ? () -> VelmaroJni.decryptFd(source, target, KEY, IV, null)
                        : () -> VelmaroJni.encryptFd(source, target, KEY, IV, null);
                assertEquals(c[3], outcome(call), c[0] + (decrypt ? ", decrypting" : ", encrypting"));
            }
        }
        assertEquals("java.io.IOException: reading 'descriptor 999' failed: Bad file descriptor",
                FileContainerTest.causeOf(() -> VelmaroJni.encryptFd(999, writeOnly, KEY, IV, null)));
        assertArrayEquals("content".getBytes(), Files.readAllBytes(file));
        assertEquals("java.lang.NullPointerException: key is null",
                outcome(() -> VelmaroJni.encryptFd(readOnly, writeOnly, null, IV, null)));
        assertEquals("java.lang.IllegalArgumentException: iv is shorter than 8 bytes",
                outcome(() -> VelmaroJni.decryptFd(readOnly, writeOnly, KEY, new byte[7], null)));
    }

    @Test
    void theSourcesOwnFileAsTheTargetIsRefusedWithNothingWritten() throws Exception {
        byte[] plaintext = FileContainerTest.randomBytes(3, BLOCK + 100);
        byte[] containerBytes = container(plaintext);
        for (boolean decrypt : new boolean[] {false, true}) {
            byte[] content = decrypt ? containerBytes : plaintext;
            Path file = Files.write(dir.resolve("file"), content);
            Path link = dir.resolve("link");
            Files.deleteIfExists(link);
            Files.createLink(link, file);
            int both = open(file, Descriptors.READ_WRITE);
            int reader = open(file, Descriptors.READ);
            int writer = open(link, Descriptors.WRITE);  // another name, another open file, the same file
            for (int[] fds : new int[][] {{both, both}, {reader, writer}}) {
                String name = (decrypt ? "decryptFd " : "encryptFd ") + fds[0] + " -> " + fds[1];
                FileContainerTest.Call call = decrypt ? () -> VelmaroJni.decryptFd(fds[0], fds[1], KEY, IV, null)
                        : () -> VelmaroJni.encryptFd(fds[0], fds[1], KEY, IV, null);
                assertEquals("java.io.FileNotFoundException: Failed to write target file", outcome(call), name);
                assertEquals("java.io.IOException: writing 'descriptor " + fds[1] + "' failed: Invalid argument",
                        FileContainerTest.causeOf(call), name);
                assertArrayEquals(content, Files.readAllBytes(file), name + ": the file changed");
                assertEquals(0, Descriptors.seek(fds[0], 0, Descriptors.SEEK_CUR), name + ": the source moved");
                assertTrue(Descriptors.isOpen(fds[0]) && Descriptors.isOpen(fds[1]), name);
            }
        }
    }

    @Test
    void refusedContainersFromARegularFileWriteNothing() throws Exception {
        byte[] good = container(FileContainerTest.randomBytes(8, 100));
        byte[][] refused = {new byte[0], new byte[3], new byte[4], Arrays.copyOf(good, 5),
            Arrays.copyOf(good, good.length - 1), Arrays.copyOf(good, good.length + 8)};
        for (byte[] bad : refused) {
            int source = open(Files.write(dir.resolve("bad"), bad), Descriptors.READ);
            Path out = Files.write(dir.resolve("out"), new byte[0]);
            int target = open(out, Descriptors.WRITE);
            assertEquals(IO, outcome(() -> VelmaroJni.decryptFd(source, target, KEY, IV, null)), bad.length + " bytes");
            assertEquals(0, Files.size(out), bad.length + " bytes");
            // The offsets stand past what was read (the header, or what there was of it) and written (nothing).
            assertEquals(Math.min(bad.length, 4), Descriptors.seek(source, 0, Descriptors.SEEK_CUR), bad.length + "");
            assertEquals(0, Descriptors.seek(target, 0, Descriptors.SEEK_CUR), bad.length + " bytes");
        }
    }

    /** Where a cancel comes: at the listener's first call, a middle one, or its last. */
    enum When { FIRST, MIDDLE, LAST }

    /** How: the listener returns false, or interrupts its own thread and returns true. */
    enum How { FALSE, INTERRUPT }

    /** A listener that cancels at call |at| (1-based) and records each call's done. */
    static final class Cancelling implements VelmaroJni.Progress {
        final int at;
        final How how;
        final List<Long> done = new ArrayList<>();

        Cancelling(int at, How how) {
            this.at = at;
            this.how = how;
        }

        @Override
        public boolean onProgress(long bytesDone, long total) {
            done.add(bytesDone);
            if (done.size() != at) return true;
            if (how == How.INTERRUPT) {
                Thread.currentThread().interrupt();
                return true;
            }
            return false;
        }
    }

    static Stream<Arguments> cancels() {
        List<Arguments> all = new ArrayList<>();
        for (String method : List.of("encryptFd", "decryptFd", "encryptFileAtomic", "decryptFileAtomic")) {
            for (When when : When.values()) {
                for (How how : How.values()) all.add(Arguments.of(method, when, how));
            }
        }
        return all.stream();
    }

    /** 3 blocks and 5 bytes: calls at the header, after each of the four blocks. */
    static final int CANCEL_SIZE = 3 * BLOCK + 5;
    static final int CALLS = 5;

    @ParameterizedTest(name = "{0} at the {1} call by {2}")
    @MethodSource("cancels")
    void aCancelThrowsCancelledAndLeavesTheTargetAsSaid(String method, When when, How how) throws Exception {
        byte[] plaintext = FileContainerTest.randomBytes(9, CANCEL_SIZE);
        byte[] containerBytes = container(plaintext);
        boolean decrypt = method.startsWith("decrypt");
        Path source = Files.write(dir.resolve("source"), decrypt ? containerBytes : plaintext);
        byte[] old = "the target's old content".getBytes();
        Path target = Files.write(dir.resolve("target"), old);
        int at = when == When.FIRST ? 1 : when == When.MIDDLE ? 3 : CALLS;
        Cancelling listener = new Cancelling(at, how);
        FileContainerTest.Call call;
        if (method.endsWith("Fd")) {
            int in = open(source, Descriptors.READ);
            int out = open(target, Descriptors.READ_WRITE);
            Descriptors.seek(out, 0, Descriptors.SEEK_SET);
            java.nio.channels.FileChannel.open(target, java.nio.file.StandardOpenOption.WRITE).truncate(0).close();
            call = decrypt ? () -> VelmaroJni.decryptFd(in, out, KEY, IV, listener)
                    : () -> VelmaroJni.encryptFd(in, out, KEY, IV, listener);
        } else {
            call = decrypt ? () -> VelmaroJni.decryptFileAtomic(source.toString(), target.toString(), KEY, IV, listener)
                    : () -> VelmaroJni.encryptFileAtomic(source.toString(), target.toString(), KEY, IV, listener);
        }
        InterruptedIOException thrown = assertThrows(InterruptedIOException.class, call::run);
        boolean interrupted = Thread.interrupted();  // clears it for the next test
        assertEquals("cancelled", thrown.getMessage());
        assertEquals(how == How.INTERRUPT, interrupted, "the interrupt flag is left as the caller set it");
        assertEquals(at, listener.done.size(), "the listener was called after the cancel");

        byte[] now = Files.readAllBytes(target);
        if (method.endsWith("Atomic")) {
            assertArrayEquals(old, now, "the old target changed");
            try (Stream<Path> left = Files.list(dir)) {
                assertEquals(List.of("source", "target"), left.map(p -> p.getFileName().toString()).sorted().toList());
            }
            return;
        }
        long done = listener.done.get(at - 1);
        byte[] expected = decrypt ? Arrays.copyOf(plaintext, (int) Math.min(done - 4, plaintext.length))
                : Arrays.copyOf(containerBytes, (int) Math.min(4 + (done + 7) / 8 * 8, containerBytes.length));
        assertArrayEquals(expected, now, "the target after a cancel at done " + done);
    }

    @Test
    void anAlreadyInterruptedThreadIsCancelledBeforeAnythingIsWritten() throws Exception {
        Path source = Files.write(dir.resolve("source"), new byte[100]);
        Path target = Files.write(dir.resolve("target"), new byte[0]);
        int in = open(source, Descriptors.READ);
        int out = open(target, Descriptors.WRITE);
        Thread.currentThread().interrupt();
        InterruptedIOException thrown =
                assertThrows(InterruptedIOException.class, () -> VelmaroJni.encryptFd(in, out, KEY, IV, null));
        assertTrue(Thread.interrupted());
        assertEquals("cancelled", thrown.getMessage());
        assertEquals(0, Files.size(target));
    }

    @Test
    void aListenersRuntimeExceptionReachesTheCallerAsItIs() throws Exception {
        Path source = Files.write(dir.resolve("source"), FileContainerTest.randomBytes(10, 2 * BLOCK));
        Path target = dir.resolve("target");
        int in = open(source, Descriptors.READ);
        int out = open(Files.write(target, new byte[0]), Descriptors.WRITE);
        IllegalStateException thrown = new IllegalStateException("the app's own");
        int[] calls = {0};
        VelmaroJni.Progress throwing = (done, total) -> {
            if (++calls[0] == 2) throw thrown;
            return true;
        };
        assertSame(thrown, assertThrows(IllegalStateException.class,
                () -> VelmaroJni.encryptFd(in, out, KEY, IV, throwing)));
        assertEquals(2, calls[0]);
        assertEquals(4 + BLOCK, Files.size(target), "the work went on after the throw");
        assertTrue(Descriptors.isOpen(in) && Descriptors.isOpen(out));
        calls[0] = 0;
        Files.write(target, "old".getBytes());
        assertSame(thrown, assertThrows(IllegalStateException.class,
                () -> VelmaroJni.encryptFileAtomic(source.toString(), target.toString(), KEY, IV, throwing)));
        assertArrayEquals("old".getBytes(), Files.readAllBytes(target));
    }

    @Test
    void progressRisesToTheTotalOncePerBlock() throws Exception {
        byte[] plaintext = FileContainerTest.randomBytes(11, 3 * BLOCK + 5);
        Path source = Files.write(dir.resolve("source"), concat(new byte[9], plaintext));
        Path containerFile = Files.write(dir.resolve("container"), new byte[0]);
        int in = open(source, Descriptors.READ);
        Descriptors.seek(in, 9, Descriptors.SEEK_SET);
        int out = open(containerFile, Descriptors.READ_WRITE);
        List<long[]> calls = new ArrayList<>();
        VelmaroJni.encryptFd(in, out, KEY, IV, (done, total) -> calls.add(new long[] {done, total}));
        assertEquals(List.of(0L, (long) BLOCK, 2L * BLOCK, 3L * BLOCK, (long) plaintext.length),
                calls.stream().map(c -> c[0]).toList());
        assertTrue(calls.stream().allMatch(c -> c[1] == plaintext.length), "total is the size less the offset");

        calls.clear();
        int containerIn = open(containerFile, Descriptors.READ);
        int back = open(Files.write(dir.resolve("back"), new byte[0]), Descriptors.WRITE);
        VelmaroJni.decryptFd(containerIn, back, KEY, IV, (done, total) -> calls.add(new long[] {done, total}));
        long total = Files.size(containerFile);
        List<Long> done = calls.stream().map(c -> c[0]).toList();
        assertEquals(total, (long) done.get(done.size() - 1));
        assertTrue(calls.stream().allMatch(c -> c[1] == total));
        assertTrue(done.size() <= 3 + 3, done.toString());
        for (int i = 1; i < done.size(); i++) assertTrue(done.get(i) >= done.get(i - 1), done.toString());
        assertArrayEquals(plaintext, Files.readAllBytes(dir.resolve("back")));
    }

    @Test
    void thirtyTwoThreadsWithTheirOwnDescriptors() throws Exception {
        ExecutorService pool = Executors.newFixedThreadPool(32);
        try {
            List<Future<String>> results = new ArrayList<>();
            for (int t = 0; t < 32; t++) {
                int seed = t;
                results.add(pool.submit(() -> {
                    byte[] plaintext = FileContainerTest.randomBytes(100 + seed, 100_000 + seed * 997);
                    Path plain = Files.write(dir.resolve("plain" + seed), plaintext);
                    Path containerFile = dir.resolve("container" + seed);
                    int in = Descriptors.open(plain.toString(), Descriptors.READ);
                    int out = Descriptors.open(containerFile.toString(), Descriptors.READ_WRITE | Descriptors.CREATE);
                    try {
                        VelmaroJni.encryptFd(in, out, KEY, IV, (done, total) -> true);
                        Descriptors.seek(out, 0, Descriptors.SEEK_SET);
                        int[] pipe = Descriptors.pipe();
                        FutureTask<byte[]> drained = drain(pipe[0]);
                        VelmaroJni.decryptFd(out, pipe[1], KEY, IV, null);
                        Descriptors.close(pipe[1]);
                        byte[] back = drained.get();
                        Descriptors.close(pipe[0]);
                        if (!Arrays.equals(container(plaintext), Files.readAllBytes(containerFile))) return "container";
                        return Arrays.equals(plaintext, back) ? "ok" : "plaintext";
                    } finally {
                        Descriptors.close(in);
                        Descriptors.close(out);
                    }
                }));
            }
            for (int t = 0; t < 32; t++) assertEquals("ok", results.get(t).get(), "thread " + t);
        } finally {
            pool.shutdownNow();
        }
    }
}
