package com.velmaro.common;

import java.io.FileOutputStream;
import java.nio.file.StandardOpenOption;
import java.util.HexFormat;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Random;

/**
 * Run in a child JVM with preload/wipe_check.c: message calls and file round trips, done and failed, so that every
 * block the library allocates (cipher contexts, the message slice, the container's I/O block) is freed at least
 * once on a path that succeeded and on one that failed. Prints one line per call, "NAME -> ok" or the failure.
 * Then, after a line "control" appended to REPORT, a control that must be caught: a write through
 * FileOutputStream of an array larger than its 8 KiB stack buffer, holding the key, which the JDK copies into a
 * malloc'd block and frees unwiped.
 * Usage: WipeCheckProgram DIR REPORT KEY-HEX IV-HEX
 */
final class WipeCheckProgram {
    static final int MESSAGE_BYTES = 1 << 20;

    private WipeCheckProgram() {}

    public static void main(String[] args) throws Exception {
        Path dir = Path.of(args[0]);
        byte[] key = HexFormat.of().parseHex(args[2]);
        byte[] iv = HexFormat.of().parseHex(args[3]);
        byte[] message = new byte[MESSAGE_BYTES];
        new Random(1).nextBytes(message);
        byte[] encrypted = VelmaroJni.encryptMessage(message, key, iv);
        print("encryptMessage", encrypted != null);
        print("decryptPushMessage", java.util.Arrays.equals(VelmaroJni.decryptPushMessage(encrypted, key, iv), message));

        byte[] plaintext = new byte[600 * 1024 + 5];
        new Random(2).nextBytes(plaintext);
        Path plain = Files.write(dir.resolve("plain"), plaintext);
        Path container = dir.resolve("container");
        Path back = dir.resolve("back");
        run("encryptFile", () -> VelmaroJni.encryptFile(plain.toString(), container.toString(), key, iv));
        run("decryptFile", () -> VelmaroJni.decryptFile(container.toString(), back.toString(), key, iv));
        print("round trip", java.util.Arrays.equals(Files.readAllBytes(back), plaintext));
        // Failures after the blocks were allocated: a target that cannot be created, a body cut mid-block.
        Path nowhere = dir.resolve("missing").resolve("target");
        run("decryptFile into a missing folder", () -> VelmaroJni.decryptFile(container.toString(), nowhere.toString(), key, iv));
        byte[] containerBytes = Files.readAllBytes(container);
        Path cut = Files.write(dir.resolve("cut"), java.util.Arrays.copyOf(containerBytes, containerBytes.length - 3));
        run("decryptFile of a cut body", () -> VelmaroJni.decryptFile(cut.toString(), back.toString(), key, iv));
        // The methods that replace a target whole, or take descriptors, done and failed (a cancel, a cut body).
        Path whole = dir.resolve("whole");
        run("encryptFileAtomic", () -> VelmaroJni.encryptFileAtomic(plain.toString(), whole.toString(), key, iv,
                (done, total) -> true));
        run("decryptFileAtomic cancelled", () -> VelmaroJni.decryptFileAtomic(whole.toString(), back.toString(), key,
                iv, (done, total) -> done < 100_000));
        int plainFd = Descriptors.open(plain.toString(), Descriptors.READ);
        int containerFd = Descriptors.open(dir.resolve("by-fd").toString(), Descriptors.READ_WRITE | Descriptors.CREATE);
        int cutFd = Descriptors.open(cut.toString(), Descriptors.READ);
        int backFd = Descriptors.open(dir.resolve("back-by-fd").toString(), Descriptors.WRITE | Descriptors.CREATE);
        run("encryptFd", () -> VelmaroJni.encryptFd(plainFd, containerFd, key, iv, null));
        run("decryptFd of a cut body", () -> VelmaroJni.decryptFd(cutFd, backFd, key, iv, null));
        for (int fd : new int[] {plainFd, containerFd, cutFd, backFd}) Descriptors.close(fd);
        // The streams: one block each way, through the message methods' cipher.
        java.io.ByteArrayOutputStream streamed = new java.io.ByteArrayOutputStream();
        try (ContainerOutputStream out = new ContainerOutputStream(streamed, plaintext.length, key, iv)) {
            out.write(plaintext);
        }
        byte[] streamedBack;
        try (ContainerInputStream in = new ContainerInputStream(
                new java.io.ByteArrayInputStream(streamed.toByteArray()), key, iv)) {
            streamedBack = in.readAllBytes();
        }
        print("streams round trip", java.util.Arrays.equals(streamedBack, plaintext)
                && java.util.Arrays.equals(streamed.toByteArray(), containerBytes));

        Files.writeString(Path.of(args[1]), "control\n", StandardOpenOption.APPEND, StandardOpenOption.CREATE);
        byte[] holdingTheKey = new byte[9000];
        System.arraycopy(key, 0, holdingTheKey, 4000, key.length);
        try (FileOutputStream out = new FileOutputStream(dir.resolve("control").toFile())) {
            out.write(holdingTheKey);
        }
    }

    interface FileCall {
        void run() throws Exception;
    }

    static void run(String name, FileCall call) {
        try {
            call.run();
            System.out.println(name + " -> ok");
        } catch (Throwable e) {
            System.out.println(name + " -> " + e.getClass().getName() + ": " + e.getMessage());
        }
    }

    static void print(String name, boolean ok) {
        System.out.println(name + " -> " + (ok ? "ok" : "wrong bytes"));
    }
}
