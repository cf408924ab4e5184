package com.velmaro.common;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.FilterInputStream;
import java.io.FilterOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.Arrays;
import java.util.List;
import java.util.stream.IntStream;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * ContainerInputStream and ContainerOutputStream against the containers of the file methods and of the tool,
 * around every block edge, and the refused containers, each ending with an exception, never a hang.
 */
class ContainerStreamTest {
    static final byte[] KEY = FileContainerProgram.KEY;
    static final byte[] IV = FileContainerProgram.IV;
    static final int BLOCK = 256 * 1024;          // the file methods' block
    static final int STREAM_BLOCK = 1024 * 1024;  // the streams' own

    private Path dir;

    @BeforeEach
    void newDirectory() throws IOException {
        dir = TestFiles.newDirectory("streams");
    }

    static Stream<Arguments> sizes() {
        return IntStream.of(1, 7, 8, 9, 1023, 1024, 1025, BLOCK - 8, BLOCK - 1, BLOCK, BLOCK + 1, BLOCK + 8,
                2 * BLOCK - 1, 2 * BLOCK, 2 * BLOCK + 3, STREAM_BLOCK - 1, STREAM_BLOCK, STREAM_BLOCK + 1,
                2 * STREAM_BLOCK + 9).mapToObj(Arguments::of);
    }

    /** The container the file method writes, and the tool's too where the tool is built: both must agree. */
    byte[] fileMethodContainer(byte[] plaintext) throws Exception {
        Path plain = Files.write(dir.resolve("plain"), plaintext);
        Path container = dir.resolve("container");
        VelmaroJni.encryptFile(plain.toString(), container.toString(), KEY, IV);
        byte[] bytes = Files.readAllBytes(container);
        String tool = System.getProperty("velmaro.test.tool");
        if (tool != null) {
            Path key = Files.write(dir.resolve("key"), KEY);
            Path byTool = dir.resolve("by-tool");
            Process process = new ProcessBuilder(tool, "encrypt-file", "--key-file", key.toString(), "--iv-hex",
                    java.util.HexFormat.of().formatHex(IV), plain.toString(), byTool.toString())
                    .redirectErrorStream(true).start();
            String output = new String(process.getInputStream().readAllBytes());
            assertEquals(0, process.waitFor(), output);
            assertArrayEquals(bytes, Files.readAllBytes(byTool), "the tool and the file method differ");
        }
        return bytes;
    }

    /** A stream that gives at most |most| bytes per read, as a socket may. */
    static InputStream trickling(byte[] bytes, int most) {
        return new FilterInputStream(new ByteArrayInputStream(bytes)) {
            @Override
            public int read(byte[] b, int off, int len) throws IOException {
                return super.read(b, off, Math.min(len, most));
            }
        };
    }

    @ParameterizedTest(name = "{0} bytes")
    @MethodSource("sizes")
    void bothStreamsAreByteIdenticalToTheFileMethods(int size) throws Exception {
        byte[] plaintext = FileContainerTest.randomBytes(size, size);
        byte[] expected = fileMethodContainer(plaintext);

        ByteArrayOutputStream written = new ByteArrayOutputStream();
        try (ContainerOutputStream out = new ContainerOutputStream(written, size, KEY, IV)) {
            // Uneven pieces, a flush among them: the container does not depend on how the bytes arrive.
            int at = 0;
            for (int piece = 1; at < size; piece = piece * 3 + 1) {
                int n = Math.min(piece, size - at);
                out.write(plaintext, at, n);
                at += n;
                if (piece == 13) out.flush();
            }
        }
        assertArrayEquals(expected, written.toByteArray());

        for (int most : new int[] {Integer.MAX_VALUE, 1000}) {
            try (ContainerInputStream in = new ContainerInputStream(trickling(expected, most), KEY, IV)) {
                assertArrayEquals(plaintext, in.readAllBytes(), "reads of at most " + most);
                assertEquals(-1, in.read());
            }
        }
    }

    static Stream<Arguments> refusedContainers() throws Exception {
        byte[] good = FileContainerTest.oracleContainer(FileContainerTest.randomBytes(7, BLOCK + 5), KEY, IV);
        return Stream.of(
                Arguments.of("empty", new byte[0], "it is 0 bytes, too short for the 4-byte length header"),
                Arguments.of("3 bytes", new byte[3], "it is 3 bytes, too short for the 4-byte length header"),
                Arguments.of("4 bytes, stored length 0", new byte[4], "the stored length is 0"),
                Arguments.of("4 bytes, stored length 5", new byte[] {5, 0, 0, 0},
                        "it is 4 bytes: a length header and no body"),
                Arguments.of("5 bytes", new byte[] {5, 0, 0, 0, 1}, "the body is 1 byte, not whole 8-byte blocks; a stored length of 5 needs 8"),
                Arguments.of("cut by one byte", Arrays.copyOf(good, good.length - 1),
                        "the body is " + (BLOCK + 7) + " bytes, not whole 8-byte blocks; a stored length of " + (BLOCK + 5)
                                + " needs " + (BLOCK + 8)),
                Arguments.of("cut at a block edge", Arrays.copyOf(good, 4 + BLOCK),
                        "the body is " + BLOCK + " bytes; a stored length of " + (BLOCK + 5) + " needs " + (BLOCK + 8)),
                Arguments.of("one byte too long", Arrays.copyOf(good, good.length + 1),
                        "the body runs past the " + (BLOCK + 8) + " bytes that a stored length of " + (BLOCK + 5)
                                + " needs"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("refusedContainers")
    void aRefusedContainerEndsWithAnExceptionNeverAHang(String name, byte[] container, String reason) {
        assertTimeoutPreemptively(Duration.ofSeconds(30), () -> {
            IOException thrown = assertThrows(IOException.class, () -> {
                try (ContainerInputStream in = new ContainerInputStream(trickling(container, 4096), KEY, IV)) {
                    in.readAllBytes();
                }
            });
            assertEquals(reason, thrown.getMessage());
        });
    }

    @Test
    void aBodyThatNeverEndsIsRefusedOncePastItsLength() {
        InputStream endless = new InputStream() {
            int served;

            @Override
            public int read() {
                return served++ == 0 ? 5 : 0;  // a stored length of 5, then zeros for ever
            }
        };
        assertTimeoutPreemptively(Duration.ofSeconds(30), () -> {
            IOException thrown = assertThrows(IOException.class,
                    () -> new ContainerInputStream(endless, KEY, IV).readAllBytes());
            assertEquals("the body runs past the 8 bytes that a stored length of 5 needs", thrown.getMessage());
        });
    }

    @Test
    void theOutputStreamRefusesAnyOtherNumberOfBytesThanItsLength() throws Exception {
        ByteArrayOutputStream written = new ByteArrayOutputStream();
        ContainerOutputStream shortOne = new ContainerOutputStream(written, 10, KEY, IV);
        shortOne.write(new byte[9]);
        IOException thrown = assertThrows(IOException.class, shortOne::close);
        assertEquals("9 bytes were written, not the 10 the header states", thrown.getMessage());
        assertArrayEquals(new byte[] {10, 0, 0, 0, }, Arrays.copyOf(written.toByteArray(), 4));
        assertEquals(4, written.size(), "bytes after the header of a refused stream");

        ContainerOutputStream longOne = new ContainerOutputStream(new ByteArrayOutputStream(), 3, KEY, IV);
        longOne.write(new byte[2]);
        assertEquals("more than the 3 bytes the header states",
                assertThrows(IOException.class, () -> longOne.write(new byte[2])).getMessage());

        ByteArrayOutputStream empty = new ByteArrayOutputStream();
        new ContainerOutputStream(empty, 0, KEY, IV).close();
        assertArrayEquals(new byte[4], empty.toByteArray(), "an empty plaintext's container, as encryptFile's");

        List<Class<?>> refusals = List.of(
                assertThrows(IllegalArgumentException.class,
                        () -> new ContainerOutputStream(empty, 1L << 32, KEY, IV)).getClass(),
                assertThrows(IllegalArgumentException.class,
                        () -> new ContainerOutputStream(empty, -1, KEY, IV)).getClass(),
                assertThrows(NullPointerException.class, () -> new ContainerInputStream(null, KEY, IV)).getClass(),
                assertThrows(IllegalArgumentException.class,
                        () -> new ContainerInputStream(new ByteArrayInputStream(new byte[0]), new byte[0], IV)).getClass());
        assertEquals(4, refusals.size());
    }
    /**
     * An underlying stream that fails once (as a socket's read timeout does) and then goes on: the stream fails
     * again on every later call, never giving or sending bytes out of step with the chain.
     */
    @Test
    void aFailureOfTheUnderlyingStreamIsKeptForEveryLaterCall() throws Exception {
        byte[] plaintext = FileContainerTest.randomBytes(29, 3 * STREAM_BLOCK / 2);
        byte[] container = fileMethodContainer(plaintext);
        InputStream failingOnce = new FilterInputStream(new ByteArrayInputStream(container)) {
            long served;
            boolean failed;

            @Override
            public int read(byte[] b, int off, int len) throws IOException {
                if (!failed && served + len > STREAM_BLOCK) {
                    int n = super.read(b, off, (int) (STREAM_BLOCK - served));  // part of the block, then a timeout
                    failed = true;
                    throw new java.net.SocketTimeoutException("timed out after " + n);
                }
                int n = super.read(b, off, len);
                if (n > 0) served += n;
                return n;
            }
        };
        ContainerInputStream in = new ContainerInputStream(failingOnce, KEY, IV);
        assertThrows(java.net.SocketTimeoutException.class, in::readAllBytes);
        for (int i = 0; i < 2; i++) {
            IOException again = assertThrows(IOException.class, () -> in.read(new byte[100]), "read " + i);
            assertTrue(again.getCause() instanceof java.net.SocketTimeoutException, "read " + i + ": " + again);
        }
        assertThrows(IOException.class, in::read);
        in.close();

        // A body one byte too long: read again after the refusal, the stream has ended and the refusal stands.
        byte[] overLong = Arrays.copyOf(container, container.length + 1);
        ContainerInputStream tooLong = new ContainerInputStream(new ByteArrayInputStream(overLong), KEY, IV);
        assertThrows(IOException.class, tooLong::readAllBytes);
        long stored = java.nio.ByteBuffer.wrap(container, 0, 4).order(java.nio.ByteOrder.LITTLE_ENDIAN).getInt()
                & 0xFFFFFFFFL;
        assertEquals("the body runs past the " + (container.length - 4) + " bytes that a stored length of " + stored
                + " needs", assertThrows(IOException.class, tooLong::read).getMessage());

        ByteArrayOutputStream sent = new ByteArrayOutputStream();
        OutputStream refusingOnce = new FilterOutputStream(sent) {
            boolean failed;

            @Override
            public void write(byte[] b, int off, int len) throws IOException {
                if (!failed && sent.size() > 0) {
                    failed = true;
                    throw new IOException("the peer went away once");
                }
                sent.write(b, off, len);
            }
        };
        ContainerOutputStream out = new ContainerOutputStream(refusingOnce, plaintext.length, KEY, IV);
        IOException first = assertThrows(IOException.class,
                () -> out.write(plaintext, 0, STREAM_BLOCK));
        assertEquals("the peer went away once", first.getMessage());
        assertThrows(IOException.class, () -> out.write(plaintext, STREAM_BLOCK, 8), "a later write");
        assertThrows(IOException.class, out::flush, "a later flush");
        IOException atClose = assertThrows(IOException.class, out::close, "close");
        assertEquals("the peer went away once", atClose.getMessage());
        assertEquals(4, sent.size(), "bytes sent after the failed block");
    }
}
