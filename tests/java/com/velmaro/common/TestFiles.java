package com.velmaro.common;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;

/** Where tests put their files, and how a child JVM finds the test classes. */
final class TestFiles {
    private TestFiles() {}

    private static Path runRoot;

    /**
     * A directory for this run's scratch files: a new short folder of the system's temp directory ($TMPDIR, else
     * java.io.tmpdir), never under the checkout or the build tree, whose path may be too long for a socket's
     * address (107 bytes). It is removed, whatever the tests left in it, when the JVM exits.
     */
    static synchronized Path scratchRoot() throws IOException {
        if (runRoot != null) return runRoot;
        String configured = System.getProperty("velmaro.test.scratch");
        if (configured != null) {
            runRoot = Files.createDirectories(Path.of(configured));
            return runRoot;
        }
        Path root = Files.createTempDirectory(temporaryDirectory(), "velmaro-java-");
        Runtime.getRuntime().addShutdownHook(new Thread(() -> removeTree(root), "scratch-removal"));
        runRoot = root;
        return runRoot;
    }

    /** $TMPDIR where it is set, as for the native and shell tests; else the JVM's own java.io.tmpdir. */
    static Path temporaryDirectory() {
        String configured = System.getenv("TMPDIR");
        return Path.of(configured != null && !configured.isEmpty() ? configured : System.getProperty("java.io.tmpdir"));
    }

    /** Removes |root| however deep and whatever its modes (trees 2,000 levels deep, folders without rights). */
    private static void removeTree(Path root) {
        try {
            for (List<String> command : List.of(List.of("chmod", "-R", "u+rwx", "--", root.toString()),
                    List.of("rm", "-rf", "--", root.toString()))) {
                new ProcessBuilder(command).redirectErrorStream(true).redirectOutput(ProcessBuilder.Redirect.DISCARD)
                        .start().waitFor();
            }
        } catch (IOException | InterruptedException e) {
            System.err.println("the scratch folder " + root + " could not be removed: " + e);
        }
    }

    /** A new empty directory for one test. */
    static Path newDirectory(String prefix) throws IOException {
        return Files.createTempDirectory(scratchRoot(), prefix);
    }

    private static Path preloadDirectory;

    /**
     * |library| under a path that LD_PRELOAD can carry: the dynamic loader splits that list at spaces and colons,
     * so a library whose path holds one (a checkout in "My Projects") is reached through a link in a folder of the
     * system's temp directory, made once per JVM and removed when it exits.
     */
    static synchronized String preloadable(String library) {
        if (library == null) throw new IllegalStateException("the library to preload is not set");
        if (!needsLink(library)) return library;
        try {
            return linkForPreload(library);
        } catch (IOException e) {
            throw new UncheckedIOException("cannot link " + library + " for LD_PRELOAD", e);
        }
    }

    private static String linkForPreload(String library) throws IOException {
        if (preloadDirectory == null) {
            Path directory = Files.createTempDirectory(temporaryDirectory(), "velmaro-preload");
            if (needsLink(directory.toString())) {
                throw new IllegalStateException("no folder without spaces or colons for LD_PRELOAD: " + directory);
            }
            directory.toFile().deleteOnExit();
            preloadDirectory = directory;
        }
        Path link = preloadDirectory.resolve(Path.of(library).getFileName().toString().replaceAll("[\\s:]", "_"));
        if (!Files.isSymbolicLink(link)) {
            Files.createSymbolicLink(link, Path.of(library).toAbsolutePath());
            link.toFile().deleteOnExit();  // removed before its folder, which was registered first
        }
        return link.toString();
    }

    private static boolean needsLink(String path) {
        return path.chars().anyMatch(c -> c == ':' || Character.isWhitespace(c));
    }

    static String testClassPath() {
        String classPath = System.getProperty("velmaro.test.classpath");
        if (classPath == null) throw new IllegalStateException("velmaro.test.classpath is not set");
        return classPath;
    }
}
