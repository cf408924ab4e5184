package com.velmaro.common;

import java.io.IOException;
import java.io.InputStream;
import java.util.Arrays;

/**
 * The plaintext of a container read from any stream, as {@link VelmaroJni#decryptFile} gives it: the 4-byte
 * length header first, then the body block by block, the fill bytes cut.
 *
 * <p>The container is checked as it is read, and a container that breaks the reader's rules ends with an
 * {@link IOException} whose message gives the reason, never with a short stream or a hang: fewer than 4 bytes, a
 * stored length of 0, a body cut short of its padded length (found when the stream ends), or one that runs past
 * it (found before the last block's plaintext is given). A wrong key or IV cannot be told and gives wrong bytes.
 * Once a read fails, by the container's fault or the underlying stream's, every later read fails too, with an
 * {@link IOException} of the same message whose cause is the first failure: a retry would read the body out of step.
 *
 * <p>The body is decrypted 1 MiB at a time, in place, by the message methods' cipher, the chain carried from block
 * to block; {@link #close()} zeroes the stream's buffer and closes the underlying stream. Not thread-safe.
 */
public final class ContainerInputStream extends InputStream {
    private static final int HEADER_BYTES = 4;
    private static final int CIPHER_BLOCK_BYTES = 8;
    private static final int BLOCK_BYTES = 1024 * 1024;

    private final InputStream in;
    private final byte[] key;
    private final byte[] chain = new byte[CIPHER_BLOCK_BYTES];
    private final byte[] body = new byte[BLOCK_BYTES];  // a block of the body, then its plaintext
    private int position;
    private int limit;
    private boolean headerRead;
    private long storedLength;
    private long paddedLength;
    private long bodyRead;
    private long delivered;
    private boolean closed;
    private IOException failure;  // the first failure of a read; every later read fails with it

    /**
     * A stream over the container that {@code container} delivers, decrypted under {@code key} and {@code iv}
     * (both copied). Nothing is read until the first read.
     *
     * @param container the container's bytes, from its first byte
     * @param key the key, 1 to 72 bytes used
     * @param iv the initialisation vector; its first 8 bytes are used
     * @throws NullPointerException if an argument is null
     * @throws IllegalArgumentException if the key is empty or the IV is shorter than 8 bytes
     */
    public ContainerInputStream(InputStream container, byte[] key, byte[] iv) {
        if (container == null) throw new NullPointerException("container is null");
        ContainerOutputStream.checkKeyAndIv(key, iv);
        this.in = container;
        this.key = key.clone();
        System.arraycopy(iv, 0, chain, 0, CIPHER_BLOCK_BYTES);
    }

    @Override
    public int read() throws IOException {
        byte[] one = new byte[1];
        int got = read(one, 0, 1);
        return got < 0 ? -1 : one[0] & 0xFF;
    }

    @Override
    public int read(byte[] b, int off, int len) throws IOException {
        if (b == null) throw new NullPointerException();
        if (off < 0 || len < 0 || len > b.length - off) throw new IndexOutOfBoundsException();
        if (closed) throw new IOException("the stream is closed");
        if (failure != null) throw new IOException(failure.getMessage(), failure);
        if (len == 0) return 0;
        if (position == limit) {
            try {
                if (!fill()) return -1;
            } catch (IOException e) {
                failure = e;  // the block's bytes are spent: a retry would read the body out of step
                throw e;
            }
        }
        int n = Math.min(len, limit - position);
        System.arraycopy(body, position, b, off, n);
        position += n;
        return n;
    }

    @Override
    public int available() {
        return limit - position;
    }

    /** Zeroes the buffers and closes the underlying stream. */
    @Override
    public void close() throws IOException {
        if (closed) return;
        closed = true;
        Arrays.fill(body, (byte) 0);
        Arrays.fill(key, (byte) 0);
        position = limit = 0;
        in.close();
    }

    /** Reads and decrypts the next block in place; false at the end of the plaintext. */
    private boolean fill() throws IOException {
        if (!headerRead) readHeader();
        if (delivered == storedLength) return false;
        int asked = (int) Math.min(BLOCK_BYTES, paddedLength - bodyRead);
        int got = readFully(body, asked);
        bodyRead += got;
        // The reader's words, as the native causes and the velmaro tool give them.
        if (got < asked) {
            if (bodyRead == 0) throw new IOException("it is 4 bytes: a length header and no body");
            throw new IOException("the body is " + bodyRead + (bodyRead == 1 ? " byte" : " bytes")
                    + (bodyRead % CIPHER_BLOCK_BYTES != 0 ? ", not whole 8-byte blocks" : "") + "; a stored length of "
                    + storedLength + " needs " + paddedLength);
        }
        if (bodyRead == paddedLength && in.read() >= 0) {
            throw new IOException("the body runs past the " + paddedLength + " bytes that a stored length of "
                    + storedLength + " needs");
        }
        byte[] nextChain = Arrays.copyOfRange(body, got - CIPHER_BLOCK_BYTES, got);
        if (!VelmaroJni.cipherInPlace(false, body, got, key, chain)) {
            throw new IOException("the block could not be decrypted: native memory ran out");
        }
        System.arraycopy(nextChain, 0, chain, 0, CIPHER_BLOCK_BYTES);
        position = 0;
        limit = (int) Math.min(got, storedLength - delivered);
        delivered += limit;
        return true;
    }

    private void readHeader() throws IOException {
        byte[] header = new byte[HEADER_BYTES];
        int got = readFully(header, HEADER_BYTES);
        if (got < HEADER_BYTES) {
            throw new IOException("it is " + got + " bytes, too short for the 4-byte length header");
        }
        storedLength = (header[0] & 0xFFL) | (header[1] & 0xFFL) << 8 | (header[2] & 0xFFL) << 16
                | (header[3] & 0xFFL) << 24;
        if (storedLength == 0) throw new IOException("the stored length is 0");
        paddedLength = (storedLength + CIPHER_BLOCK_BYTES - 1) / CIPHER_BLOCK_BYTES * CIPHER_BLOCK_BYTES;
        headerRead = true;
    }

    /** Reads until {@code length} bytes are in, or the stream ends; returns how many came. */
    private int readFully(byte[] into, int length) throws IOException {
        int done = 0;
        while (done < length) {
            int n = in.read(into, done, length - done);
            if (n < 0) break;
            done += n;
        }
        return done;
    }
}
