package com.velmaro.common;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.stream.Stream;

/**
 * Run in a child JVM. "full-disk DIR SOURCE": in DIR (a small tmpfs of the child's own), writes an old target,
 * then encrypts and decrypts SOURCE over it with the atomic methods, printing each outcome and cause, then the
 * target's content and the folder's names. "stall SOURCE TARGET": encrypts SOURCE over TARGET with
 * encryptFileAtomic, printing "copying" at the listener's second call and then waiting there to be killed.
 */
final class AtomicReplacementProgram {
    static final String OLD = "the old target, whole";

    private AtomicReplacementProgram() {}

    public static void main(String[] args) throws Exception {
        if (args[0].equals("stall")) {
            int[] calls = {0};
            VelmaroJni.encryptFileAtomic(args[1], args[2], FileContainerProgram.KEY, FileContainerProgram.IV,
                    (done, total) -> {
                        if (++calls[0] == 2) {
                            System.out.println("copying");
                            System.out.flush();
                            try {
                                Thread.sleep(600_000);
                            } catch (InterruptedException e) {
                                Thread.currentThread().interrupt();
                            }
                        }
                        return true;
                    });
            System.out.println("finished");
            return;
        }
        if (args[0].equals("hidden-name")) {
            hiddenName(Path.of(args[1]), args[2]);
            return;
        }
        Path dir = Path.of(args[1]);
        Path target = Files.writeString(dir.resolve("target"), OLD);
        byte[] plaintext = Files.readAllBytes(Path.of(args[2]));
        Path container = Files.createTempFile("velmaro-container", "");
        try {
            VelmaroJni.encryptFile(args[2], container.toString(), FileContainerProgram.KEY, FileContainerProgram.IV);
            report("encryptFileAtomic", () -> VelmaroJni.encryptFileAtomic(args[2], target.toString(),
                    FileContainerProgram.KEY, FileContainerProgram.IV, null));
            report("decryptFileAtomic", () -> VelmaroJni.decryptFileAtomic(container.toString(), target.toString(),
                    FileContainerProgram.KEY, FileContainerProgram.IV, null));
        } finally {
            Files.delete(container);
        }
        System.out.println("target: " + Files.readString(target));
        try (Stream<Path> names = Files.list(dir)) {
            System.out.println("names: " + names.map(p -> p.getFileName().toString()).sorted().toList());
        }
        System.out.println("plaintext " + plaintext.length);
    }

    /**
     * "hidden-name DIR SOURCE", with O_TMPFILE made to fail: a round trip through the copy's hidden name, then a
     * refused container, and the folder's names after each.
     */
    static void hiddenName(Path dir, String source) throws Exception {
        Path target = Files.writeString(dir.resolve("target"), OLD);
        report("encryptFileAtomic", () -> VelmaroJni.encryptFileAtomic(source, target.toString(),
                FileContainerProgram.KEY, FileContainerProgram.IV, null));
        printNames(dir);
        byte[] container = Files.readAllBytes(target);
        Path cut = Files.write(dir.resolve("cut"), java.util.Arrays.copyOf(container, container.length - 1));
        report("decryptFileAtomic of a cut body", () -> VelmaroJni.decryptFileAtomic(cut.toString(),
                target.toString(), FileContainerProgram.KEY, FileContainerProgram.IV, null));
        System.out.println("target kept: " + java.util.Arrays.equals(Files.readAllBytes(target), container));
        printNames(dir);
    }

    static void printNames(Path dir) throws Exception {
        try (Stream<Path> names = Files.list(dir)) {
            System.out.println("names: " + names.map(p -> p.getFileName().toString()).sorted().toList());
        }
    }

    static void report(String name, FileContainerTest.Call call) {
        System.out.println(name + " -> " + FileContainerTest.outcome(call));
        System.out.println("cause: " + FileContainerTest.causeOf(call));
    }
}
