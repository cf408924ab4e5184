package com.velmaro.common;

import static org.junit.jupiter.api.Assertions.assertFalse;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.FutureTask;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;

/**
 * Runs a main class of the test jar in a fresh JVM under -Xcheck:jni, with the library on its path, for tests
 * that need a process of their own: a resource limit, an interposed library, or its exact standard output.
 */
final class ChildJvm {
    /** What the child printed and how it ended. */
    record Result(int exitCode, byte[] stdout, String stderr) {
        String stdoutText() {
            return new String(stdout, StandardCharsets.UTF_8);
        }
    }

    /** The longest a child may run: the slowest takes seconds. */
    private static final long WAIT_MINUTES = 5;

    private final List<String> jvmOptions = new ArrayList<>();
    private final List<String> environment = new ArrayList<>();
    private final List<String> shellPrefix = new ArrayList<>();
    private final List<String> launcher = new ArrayList<>();

    ChildJvm jvmOption(String option) {
        jvmOptions.add(option);
        return this;
    }

    /**
     * Preloads |library| into the child, after whatever this JVM was itself started with (a sanitizer runtime must
     * stay the first library loaded).
     */
    ChildJvm preload(String library) {
        String inherited = System.getenv("LD_PRELOAD");
        String path = TestFiles.preloadable(library);
        return env("LD_PRELOAD", inherited == null || inherited.isEmpty() ? path : inherited + ":" + path);
    }

    /** True when this JVM runs with a sanitizer runtime preloaded, which then owns malloc. */
    static boolean underSanitizer() {
        String inherited = System.getenv("LD_PRELOAD");
        return inherited != null && inherited.contains("san");
    }

    /** Sets a variable in the child's environment. */
    ChildJvm env(String name, String value) {
        environment.add(name);
        environment.add(value);
        return this;
    }

    /** Runs the child under {@code sh -c "PREFIX; exec java ..."}, e.g. to set a resource limit first. */
    ChildJvm shellPrefix(String commands) {
        shellPrefix.add(commands);
        return this;
    }

    /** Starts the child (with its shell prefix, if any) through |words|, e.g. unshare to give it namespaces. */
    ChildJvm launcher(String... words) {
        launcher.addAll(List.of(words));
        return this;
    }

    Result run(Class<?> mainClass, String... args) throws IOException, InterruptedException {
        List<String> command = new ArrayList<>();
        command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
        command.add("-Xcheck:jni");
        command.add("-Djava.library.path=" + System.getProperty("java.library.path"));
        command.addAll(jvmOptions);
        command.add("-cp");
        command.add(TestFiles.testClassPath());
        command.add(mainClass.getName());
        command.addAll(List.of(args));
        if (!shellPrefix.isEmpty()) {
            StringBuilder script = new StringBuilder(String.join("; ", shellPrefix)).append("; exec");
            for (String word : command) script.append(" '").append(word.replace("'", "'\\''")).append('\'');
            command = List.of("/bin/sh", "-c", script.toString());
        }
        if (!launcher.isEmpty()) {
            List<String> launched = new ArrayList<>(launcher);
            launched.addAll(command);
            command = launched;
        }
        ProcessBuilder builder = new ProcessBuilder(command);
        for (int i = 0; i < environment.size(); i += 2) builder.environment().put(environment.get(i), environment.get(i + 1));
        Path stderrFile = Files.createTempFile(TestFiles.scratchRoot(), "child-stderr", ".txt");
        builder.redirectError(stderrFile.toFile());
        Process process = builder.start();
        process.getOutputStream().close();
        // Read on a thread of its own, so that a child that never ends meets the deadline below.
        FutureTask<byte[]> output = new FutureTask<>(() -> process.getInputStream().readAllBytes());
        Thread reader = new Thread(output, "child-stdout");
        reader.setDaemon(true);
        reader.start();
        if (!process.waitFor(WAIT_MINUTES, TimeUnit.MINUTES)) {
            process.destroyForcibly();
            throw new AssertionError("child JVM did not finish within " + WAIT_MINUTES + " min: " + command);
        }
        byte[] stdout;
        try {
            stdout = output.get(WAIT_MINUTES, TimeUnit.MINUTES);
        } catch (ExecutionException | TimeoutException e) {
            throw new AssertionError("the child's standard output could not be read: " + command, e);
        }
        String stderr = Files.readString(stderrFile, StandardCharsets.ISO_8859_1);
        Files.delete(stderrFile);
        Result result = new Result(process.exitValue(), stdout, stderr);
        String all = result.stdoutText() + stderr;
        assertFalse(all.contains("WARNING in native method") || all.contains("FATAL ERROR in native method")
                        || all.contains("WARNING: JNI local refs"),
                "JNI checker complained in the child JVM:\n" + all);
        return result;
    }
}
