package com.velmaro.common;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;

/**
 * Run in a child JVM (under a file-size limit or an injected failure): performs each "encrypt|decrypt source
 * target" triple of its arguments and prints two lines per call, "ok" or the exception's class and message, and
 * "cause: " with its cause's class and message ("no cause", "no exception"), then
 * a last line "descriptors BEFORE AFTER": how many descriptors the process held open on files in the folders of
 * the calls' files before the first call and after the last one. (Counting every descriptor would also count what
 * the JVM or a preloaded sanitizer opens lazily.)
 */
final class FileContainerProgram {
    static final byte[] KEY = "file container key".getBytes(StandardCharsets.US_ASCII);
    static final byte[] IV = {9, 8, 7, 6, 5, 4, 3, 2};

    private FileContainerProgram() {}

    /** The descriptors this process holds open on files directly or indirectly in one of |folders|. */
    static long openDescriptors(List<String> folders) throws IOException {
        long count = 0;
        try (Stream<Path> descriptors = Files.list(Path.of("/proc/self/fd"))) {
            for (Path descriptor : (Iterable<Path>) descriptors::iterator) {
                String target;
                try {
                    target = Files.readSymbolicLink(descriptor).toString();
                } catch (IOException e) {
                    continue;  // the descriptor of the listing itself, closed by now
                }
                target = target.replaceFirst(" \\(deleted\\)$", "");  // a replaced target keeps its old name
                for (String folder : folders) {
                    if (target.startsWith(folder + "/")) {
                        count++;
                        break;
                    }
                }
            }
        }
        return count;
    }

    /** The folders of the files named in the calls, as the kernel names them. */
    static List<String> foldersOf(String[] args) throws IOException {
        List<String> folders = new ArrayList<>();
        for (int i = 0; i + 2 < args.length; i += 3) {
            for (String file : new String[] {args[i + 1], args[i + 2]}) {
                Path parent = Path.of(file).toAbsolutePath().getParent();
                if (parent != null && Files.isDirectory(parent)) folders.add(parent.toRealPath().toString());
            }
        }
        return folders;
    }

    public static void main(String[] args) throws Exception {
        // The library is loaded and the exception classes are resolved first, so that the count before the calls
        // already holds what the JVM opens for them.
        Class.forName(VelmaroJni.class.getName(), true, FileContainerProgram.class.getClassLoader());
        Class.forName("java.io.FileNotFoundException");
        List<String> folders = foldersOf(args);
        long before = openDescriptors(folders);
        for (int i = 0; i + 2 < args.length; i += 3) {
            String outcome;
            String cause = "no exception";
            try {
                if (args[i].equals("encrypt")) {
                    VelmaroJni.encryptFile(args[i + 1], args[i + 2], KEY, IV);
                } else {
                    VelmaroJni.decryptFile(args[i + 1], args[i + 2], KEY, IV);
                }
                outcome = "ok";
            } catch (Throwable e) {
                outcome = e.getClass().getName() + ": " + e.getMessage();
                cause = e.getCause() == null ? "no cause"
                        : e.getCause().getClass().getName() + ": " + e.getCause().getMessage();
            }
            System.out.println(args[i] + " " + args[i + 2] + " -> " + outcome);
            System.out.println("cause: " + cause);
        }
        System.out.println("descriptors " + before + " " + openDescriptors(folders));
    }
}
