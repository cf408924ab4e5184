package com.velmaro.common;

import java.io.IOException;
import java.io.OutputStream;
import java.util.Arrays;

/**
 * Writes a container to any stream, byte for byte what {@link VelmaroJni#encryptFile} writes for the same
 * plaintext, key and IV: the 4-byte length header at once, then the body as the bytes arrive, and the fill at
 * {@link #close()}.
 *
 * <p>The length must be known first, as the header comes first. Writing more bytes than it says fails at once,
 * with nothing of that write sent; {@link #close()} fails when fewer were written (the header then stays as it
 * was written, and the last part block is not sent). Either way the underlying stream is closed by
 * {@link #close()}, and the stream's buffers are zeroed.
 *
 * <p>The plaintext is encrypted 1 MiB at a time, in place, by the message methods' cipher, the chain carried from
 * block to block; {@link #flush()} sends every whole 8-byte block written so far. Once the underlying stream
 * fails, every later write, flush and close fails too, with an {@link IOException} of the same message whose cause
 * is the first failure, and nothing more is sent. Not thread-safe.
 */
public final class ContainerOutputStream extends OutputStream {
    private static final int HEADER_BYTES = 4;
    private static final int CIPHER_BLOCK_BYTES = 8;
    private static final int BLOCK_BYTES = 1024 * 1024;
    private static final long MAX_LENGTH = 0xFFFFFFFFL;

    private final OutputStream out;
    private final long length;
    private final byte[] key;
    private final byte[] chain = new byte[CIPHER_BLOCK_BYTES];
    private final byte[] pending = new byte[BLOCK_BYTES];
    private int pendingBytes;
    private long written;
    private boolean closed;
    private IOException failure;  // the first failure to send; every later write, flush and close fails with it

    /**
     * Writes the header for {@code length} bytes of plaintext to {@code out}.
     *
     * @param out where the container goes
     * @param length the plaintext's length, 0 to 4294967295 bytes
     * @param key the key, 1 to 72 bytes used (copied)
     * @param iv the initialisation vector; its first 8 bytes are used (copied)
     * @throws NullPointerException if {@code out}, the key or the IV is null
     * @throws IllegalArgumentException if the length is out of range, the key is empty or the IV is shorter than 8
     *     bytes
     * @throws IOException when the header cannot be written
     */
    public ContainerOutputStream(OutputStream out, long length, byte[] key, byte[] iv) throws IOException {
        if (out == null) throw new NullPointerException("out is null");
        checkKeyAndIv(key, iv);
        if (length < 0 || length > MAX_LENGTH) {
            throw new IllegalArgumentException("length " + length + " is not 0 to " + MAX_LENGTH + " bytes");
        }
        this.out = out;
        this.length = length;
        this.key = key.clone();
        System.arraycopy(iv, 0, chain, 0, CIPHER_BLOCK_BYTES);
        out.write(new byte[] {(byte) length, (byte) (length >>> 8), (byte) (length >>> 16), (byte) (length >>> 24)},
                0, HEADER_BYTES);
    }

    static void checkKeyAndIv(byte[] key, byte[] iv) {
        if (key == null) throw new NullPointerException("key is null");
        if (key.length == 0) throw new IllegalArgumentException("key is empty");
        if (iv == null) throw new NullPointerException("iv is null");
        if (iv.length < CIPHER_BLOCK_BYTES) throw new IllegalArgumentException("iv is shorter than 8 bytes");
    }

    @Override
    public void write(int b) throws IOException {
        write(new byte[] {(byte) b}, 0, 1);
    }

    @Override
    public void write(byte[] b, int off, int len) throws IOException {
        if (b == null) throw new NullPointerException();
        if (off < 0 || len < 0 || len > b.length - off) throw new IndexOutOfBoundsException();
        if (closed) throw new IOException("the stream is closed");
        checkNotFailed();
        if (len > length - written) {
            throw new IOException("more than the " + length + " bytes the header states");
        }
        written += len;
        while (len > 0) {
            int n = Math.min(len, BLOCK_BYTES - pendingBytes);
            System.arraycopy(b, off, pending, pendingBytes, n);
            pendingBytes += n;
            off += n;
            len -= n;
            if (pendingBytes == BLOCK_BYTES) send(BLOCK_BYTES);
        }
    }

    /** Sends every whole 8-byte block written so far, then flushes the underlying stream. */
    @Override
    public void flush() throws IOException {
        if (closed) throw new IOException("the stream is closed");
        checkNotFailed();
        send(pendingBytes / CIPHER_BLOCK_BYTES * CIPHER_BLOCK_BYTES);
        out.flush();
    }

    /**
     * Sends the last block with its 0 to 7 zero bytes of fill and closes the underlying stream; refuses, with an
     * {@link IOException} after closing it, when the bytes written differ from the length given.
     */
    @Override
    public void close() throws IOException {
        if (closed) return;
        closed = true;
        try {
            checkNotFailed();
            if (written != length) {
                throw new IOException(written + " bytes were written, not the " + length + " the header states");
            }
            int padded = (pendingBytes + CIPHER_BLOCK_BYTES - 1) / CIPHER_BLOCK_BYTES * CIPHER_BLOCK_BYTES;
            Arrays.fill(pending, pendingBytes, padded, (byte) 0);
            pendingBytes = padded;
            send(padded);
            out.flush();
        } finally {
            Arrays.fill(pending, (byte) 0);
            Arrays.fill(key, (byte) 0);
            out.close();
        }
    }

    private void checkNotFailed() throws IOException {
        if (failure != null) throw new IOException(failure.getMessage(), failure);
    }

    /**
     * Encrypts and sends the first {@code bytes} pending bytes (whole blocks), keeping the rest. A failure is kept:
     * the pending bytes may already be ciphertext, and the chain moved on, so nothing more may be sent.
     */
    private void send(int bytes) throws IOException {
        try {
            sendBlocks(bytes);
        } catch (IOException e) {
            failure = e;
            throw e;
        }
    }

    private void sendBlocks(int bytes) throws IOException {
        if (bytes == 0) return;
        int rest = pendingBytes - bytes;  // under 8 bytes, kept in front for the next block
        byte[] kept = Arrays.copyOfRange(pending, bytes, pendingBytes);
        if (!VelmaroJni.cipherInPlace(true, pending, bytes, key, chain)) {
            throw new IOException("the block could not be encrypted: native memory ran out");
        }
        System.arraycopy(pending, bytes - CIPHER_BLOCK_BYTES, chain, 0, CIPHER_BLOCK_BYTES);
        out.write(pending, 0, bytes);
        System.arraycopy(kept, 0, pending, 0, rest);
        Arrays.fill(kept, (byte) 0);
        pendingBytes = rest;
    }
}
