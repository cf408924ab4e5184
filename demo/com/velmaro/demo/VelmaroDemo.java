package com.velmaro.demo;

import com.velmaro.common.VelmaroJni;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Comparator;
import java.util.HexFormat;
import java.util.List;
import java.util.stream.Stream;

/** Shows each native method at work on a built-in sample and prints what it did. */
public final class VelmaroDemo {
    private VelmaroDemo() {}

    public static void main(String[] args) throws Exception {
        demoMessages();
        demoApkFinder(args.length > 0 ? args[0] : null);
    }

    private static void demoMessages() {
        HexFormat hex = HexFormat.of();
        // A demo key and IV; real callers bring their own.
        byte[] key = "demo key, not a secret".getBytes(StandardCharsets.US_ASCII);
        byte[] iv = hex.parseHex("0001020304050607");
        byte[] message = "Push message: your download is ready!!!!".getBytes(StandardCharsets.UTF_8);

        System.out.println("== Messages (Blowfish-CBC, whole 8-byte blocks)");
        System.out.println("key        : " + new String(key, StandardCharsets.US_ASCII) + " (" + key.length + " bytes)");
        System.out.println("iv         : " + hex.formatHex(iv));
        System.out.println("plaintext  : \"" + new String(message, StandardCharsets.UTF_8) + "\" (" + message.length + " bytes)");
        byte[] encrypted = VelmaroJni.encryptMessage(message, key, iv);
        System.out.println("encrypted  : " + hex.formatHex(encrypted));
        byte[] decrypted = VelmaroJni.decryptPushMessage(encrypted, key, iv);
        System.out.println("decrypted  : \"" + new String(decrypted, StandardCharsets.UTF_8) + "\"");
        System.out.println("round trip : " + (java.util.Arrays.equals(message, decrypted) ? "identical" : "DIFFERENT"));
        byte[] refused = VelmaroJni.encryptMessage("not whole blocks".getBytes(StandardCharsets.UTF_8), key, iv);
        System.out.println("15+1 bytes : " + (refused == null ? "null" : refused.length + " bytes"));
        byte[] partial = VelmaroJni.encryptMessage("seven b".getBytes(StandardCharsets.UTF_8), key, iv);
        System.out.println("7 bytes    : " + (partial == null ? "null (not a whole block)" : hex.formatHex(partial)));
        if (!java.util.Arrays.equals(message, decrypted)) throw new IllegalStateException("message round trip failed");
    }

    /**
     * Lists the packages of a small sample tree built in a temporary directory, then those under |directory| when
     * one is given.
     */
    private static void demoApkFinder(String directory) throws IOException {
        System.out.println();
        System.out.println("== APK finder (depth first, in each directory's listing order)");
        Path sample = Files.createTempDirectory("velmaro-demo-apks");
        try {
            for (String name : List.of("app.apk", "readme.txt", "Downloads/game.apk", "Downloads/GAME.APK",
                    "Downloads/old/tool.apk.bak", ".hidden/secret.apk", "y.apk/inside.apk")) {
                Path file = sample.resolve(name);
                Files.createDirectories(file.getParent());
                Files.createFile(file);
            }
            Files.createSymbolicLink(sample.resolve("link-to-app.apk"), sample.resolve("app.apk"));
            printPackages("sample tree " + sample, sample.toString());
        } finally {
            try (Stream<Path> paths = Files.walk(sample)) {
                for (Path path : paths.sorted(Comparator.reverseOrder()).toList()) Files.delete(path);
            }
        }
        if (directory != null) printPackages(directory, directory);
        System.out.println("The library also traces each regular file's name, followed by \"/n\", on the C library's");
        System.out.println("standard output, which it never flushes: that trace appears when the program exits.");
    }

    private static void printPackages(String label, String directory) {
        List<String> packages = VelmaroJni.getSdcardApkPath(directory);
        System.out.println(label + ": " + packages.size() + (packages.size() == 1 ? " package" : " packages"));
        for (String path : packages) System.out.println("  " + path);
    }
}
