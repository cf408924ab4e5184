package com.velmaro.common;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;

/**
 * Run in a child JVM: lists the packages under args[0] and writes the list to the file args[1], one path after
 * another, each ended by a NUL. Standard output is left to the library's trace alone.
 */
final class ApkListProgram {
    private ApkListProgram() {}

    public static void main(String[] args) throws IOException {
        List<String> paths = VelmaroJni.getSdcardApkPath(args[0]);
        StringBuilder out = new StringBuilder();
        for (String path : paths) out.append(path).append('\0');
        Files.write(Path.of(args[1]), out.toString().getBytes(StandardCharsets.UTF_8));
    }

    /** Reads back what main wrote. */
    static List<String> readList(Path file) throws IOException {
        String text = Files.readString(file, StandardCharsets.UTF_8);
        if (text.isEmpty()) return List.of();
        return List.of(text.substring(0, text.length() - 1).split("\0", -1));
    }
}
