package com.velmaro.common;

import java.nio.channels.FileChannel;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.LockSupport;

/**
 * Run in a child JVM: encrypts a large source while a second thread truncates it to about half after a random
 * delay, again and again until a truncation has landed in the first half of a call, so that a read meets the new
 * end of the file (or the attempts or the time run out). Prints one
 * line per attempt, "attempt K: OUTCOME; VERDICT", where the verdict says what the target holds compared with
 * the containers of the original and of the shrunk source, then "descriptors BEFORE AFTER".
 * Arguments: a scratch directory, the source's size, the most attempts, the most seconds.
 */
final class ShrinkingSourceProgram {
    static final String CUT_AT_THE_NEW_END = "a prefix of the original's container, cut where the source now ends";
    static final String CUT_LATER = "a prefix of the original's container, cut past where the source now ends";
    static final int CHUNK = 1024;

    private ShrinkingSourceProgram() {}

    public static void main(String[] args) throws Exception {
        Path dir = Path.of(args[0]);
        int size = Integer.parseInt(args[1]);
        int maxAttempts = Integer.parseInt(args[2]);
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(Long.parseLong(args[3]));
        byte[] original = MessageMethodsTest.randomBytes(new Random(31), size);
        // Neither whole blocks nor whole chunks, and some chunks into an I/O block: a fill there would show, and
        // so would the whole chunks read before the short read going missing.
        int shrunkSize = size / 2 + 5 * CHUNK + 3;
        byte[] originalContainer = FileContainerTest.oracleContainer(original, FileContainerProgram.KEY, FileContainerProgram.IV);
        byte[] shrunkContainer = FileContainerTest.oracleContainer(Arrays.copyOf(original, shrunkSize),
                FileContainerProgram.KEY, FileContainerProgram.IV);
        Path source = dir.resolve("source");
        Path target = dir.resolve("target");
        Random random = new Random(32);

        Class.forName(VelmaroJni.class.getName(), true, ShrinkingSourceProgram.class.getClassLoader());
        List<String> folders = List.of(dir.toRealPath().toString());
        long before = FileContainerProgram.openDescriptors(folders);
        long callNanos = 0;
        boolean metTheNewEnd = false;
        for (int attempt = 0; attempt < maxAttempts && !metTheNewEnd && System.nanoTime() < deadline; attempt++) {
            Files.write(source, original);
            // The first attempt runs undisturbed and times the call; later ones truncate in its first half, before
            // the reads pass the new end.
            long delay = attempt == 0 ? -1 : (long) (random.nextDouble() * callNanos / 2);
            Thread truncater = new Thread(() -> {
                if (delay < 0) return;
                LockSupport.parkNanos(delay);
                try (FileChannel channel = FileChannel.open(source, StandardOpenOption.WRITE)) {
                    channel.truncate(shrunkSize);
                } catch (Exception e) {
                    throw new IllegalStateException(e);
                }
            });
            long started = System.nanoTime();
            truncater.start();
            String outcome = FileContainerTest.outcome(() -> VelmaroJni.encryptFile(source.toString(), target.toString(),
                    FileContainerProgram.KEY, FileContainerProgram.IV));
            long took = System.nanoTime() - started;
            truncater.join();
            if (attempt == 0) callNanos = took;
            String verdict = verdict(Files.readAllBytes(target), originalContainer, shrunkContainer, shrunkSize);
            metTheNewEnd = verdict.equals(CUT_AT_THE_NEW_END);
            System.out.printf("attempt %d: %s; %s%n", attempt, outcome, verdict);
        }
        Files.delete(source);
        Files.delete(target);
        System.out.println("descriptors " + before + " " + FileContainerProgram.openDescriptors(folders));
    }

    static String verdict(byte[] written, byte[] originalContainer, byte[] shrunkContainer, int shrunkSize) {
        if (Arrays.equals(written, originalContainer)) return "the original's container";
        if (Arrays.equals(written, shrunkContainer)) return "the shrunk source's container";
        if (written.length < originalContainer.length
                && Arrays.equals(written, Arrays.copyOf(originalContainer, written.length))) {
            // The chunks read whole before the short one, and nothing of the short one.
            if (written.length == 4 + shrunkSize / CHUNK * CHUNK) return CUT_AT_THE_NEW_END;
            return written.length > 4 + shrunkSize ? CUT_LATER : "a prefix of the original's container, "
                    + written.length + " bytes";
        }
        return "neither container nor a prefix of the original's (" + written.length + " bytes)";
    }
}
