package com.velmaro.common;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;

/** Where tests put their files, and how a child JVM finds the test classes. */
final class TestFiles {
    private TestFiles() {}

    /** A directory for this run's scratch files, under the build tree (or the system's temp directory). */
    static Path scratchRoot() throws IOException {
        String configured = System.getProperty("velmaro.test.scratch");
        Path root = configured != null ? Path.of(configured) : Path.of(System.getProperty("java.io.tmpdir"), "velmaro-tests");
        Files.createDirectories(root);
        return root;
    }

    /** A new empty directory for one test. */
    static Path newDirectory(String prefix) throws IOException {
        return Files.createTempDirectory(scratchRoot(), prefix);
    }

    static String testClassPath() {
        String classPath = System.getProperty("velmaro.test.classpath");
        if (classPath == null) throw new IllegalStateException("velmaro.test.classpath is not set");
        return classPath;
    }
}
