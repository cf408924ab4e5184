package com.velmaro.common;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.RandomAccessFile;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.VarHandle;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicBoolean;
import org.junit.jupiter.api.Test;

/**
 * Another thread writes into the argument arrays while the methods run: its writes must stay. HotSpot lends every
 * array as a copy, so a method that gave its copy back with a copy-back would put the old bytes over the writes.
 * The writer uses volatile access for its own writes and read-backs, so that the JIT cannot keep them in
 * registers or fold the read-back into the write.
 */
class ArgumentArraysTest {
    private static final VarHandle BYTES = MethodHandles.arrayElementVarHandle(byte[].class);
    private static final byte[] IV = {1, 2, 3, 4, 5, 6, 7, 8};

    @Test
    void writesIntoTheDataDuringMessageCallsStay() throws Exception {
        byte[] data = new byte[1 << 20];
        byte[] key = "message key".getBytes();
        int writes = 400;
        int[] positions = new int[writes];
        AtomicBoolean writerDone = new AtomicBoolean();
        List<String> readBackFailures = new ArrayList<>();
        Thread writer = new Thread(() -> {
            for (int i = 0; i < writes; i++) {
                positions[i] = (int) ((i * 2_654_435_761L) & (data.length - 1));  // distinct positions
                byte value = (byte) (i % 255 + 1);
                BYTES.setVolatile(data, positions[i], value);
                if ((byte) BYTES.getVolatile(data, positions[i]) != value) readBackFailures.add("write " + i);
                for (long spin = 0; spin < 20_000; spin++) Thread.onSpinWait();  // spread the writes over many calls
            }
            writerDone.set(true);
        });
        int calls = 0;
        writer.start();
        while (!writerDone.get() || calls < 2) {
            byte[] result = calls % 2 == 0 ? VelmaroJni.encryptMessage(data, key, IV)
                                            : VelmaroJni.decryptPushMessage(data, key, IV);
            assertEquals(data.length, result.length);
            calls++;
        }
        writer.join();
        int lost = 0;
        for (int i = 0; i < writes; i++) {
            if (data[positions[i]] != (byte) (i % 255 + 1)) lost++;
        }
        assertEquals(0, lost, lost + " of " + writes + " writes made during " + calls + " calls were undone");
        assertTrue(readBackFailures.isEmpty(), "the writer's own read-back differed: " + readBackFailures);
    }

    @Test
    void aWriteIntoTheKeyDuringALongEncryptFileStays() throws Exception {
        Path dir = TestFiles.newDirectory("arrays");
        Path source = dir.resolve("source");
        Path target = dir.resolve("target");
        // Sizes grow until the write lands inside the call; the first is ample on any machine seen so far.
        for (long size = 32L << 20; size <= 1L << 30; size *= 4) {
            try (RandomAccessFile file = new RandomAccessFile(source.toFile(), "rw")) {
                file.setLength(size);  // sparse: reads cost no disk
            }
            Files.deleteIfExists(target);
            byte[] key = "file key, sixteen".getBytes();
            byte original = key[5];
            byte written = (byte) (original ^ 0x5A);
            AtomicBoolean callDone = new AtomicBoolean();
            AtomicBoolean wroteDuringCall = new AtomicBoolean();
            Thread writer = new Thread(() -> {
                // The target exists only once the key is borrowed and the container is being written.
                while (!Files.exists(target) && !callDone.get()) Thread.onSpinWait();
                BYTES.setVolatile(key, 5, written);
                wroteDuringCall.set(!callDone.get() && (byte) BYTES.getVolatile(key, 5) == written);
            });
            writer.start();
            try {
                VelmaroJni.encryptFile(source.toString(), target.toString(), key, IV);
            } finally {
                callDone.set(true);
                writer.join();
            }
            if (!wroteDuringCall.get()) continue;  // the call was over before the write: try a longer one
            assertEquals(written, key[5], "the key's byte written during encryptFile was undone");
            Files.delete(source);
            Files.delete(target);
            return;
        }
        throw new AssertionError("no encryptFile lasted long enough for a write inside the call");
    }
}
