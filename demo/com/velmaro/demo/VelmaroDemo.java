package com.velmaro.demo;

import com.velmaro.common.VelmaroJni;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.Comparator;
import java.util.HexFormat;
import java.util.List;
import java.util.stream.Stream;

/** Shows each native method at work on a built-in sample and prints what it did. */
public final class VelmaroDemo {
    private VelmaroDemo() {}

    public static void main(String[] args) throws Exception {
        demoMessages();
        demoFiles();
        demoToolBesideJava();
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
        byte[] refused = VelmaroJni.encryptMessage("fifteen bytes!!".getBytes(StandardCharsets.UTF_8), key, iv);
        System.out.println("15 bytes   : " + (refused == null ? "null (not whole 8-byte blocks)" : hex.formatHex(refused)));
        if (!java.util.Arrays.equals(message, decrypted)) throw new IllegalStateException("message round trip failed");
    }

    private static void demoFiles() throws java.io.IOException {
        byte[] key = "demo key, not a secret".getBytes(StandardCharsets.US_ASCII);
        byte[] iv = HexFormat.of().parseHex("0706050403020100");
        Path dir = Files.createTempDirectory("velmaro-demo");
        Path plain = dir.resolve("sample.txt");
        Path container = dir.resolve("sample.txt.enc");
        Path back = dir.resolve("sample.decrypted.txt");
        StringBuilder text = new StringBuilder();
        for (int line = 1; line <= 100; line++) text.append("line ").append(line).append(" of the sample file\n");
        Files.writeString(plain, text, StandardCharsets.UTF_8);

        System.out.println();
        System.out.println("== Files (4-byte length header, Blowfish-CBC body with 0 to 7 fill bytes)");
        VelmaroJni.encryptFile(plain.toString(), container.toString(), key, iv);
        VelmaroJni.decryptFile(container.toString(), back.toString(), key, iv);
        byte[] header = Arrays.copyOf(Files.readAllBytes(container), 4);
        System.out.println("sample     : " + plain + " (" + Files.size(plain) + " bytes)");
        System.out.println("container  : " + Files.size(container) + " bytes, header " + HexFormat.of().formatHex(header)
                + " (little-endian " + Files.size(plain) + ")");
        System.out.println("decrypted  : " + Files.size(back) + " bytes");
        boolean same = Arrays.equals(Files.readAllBytes(plain), Files.readAllBytes(back));
        System.out.println("round trip : " + (same ? "identical" : "DIFFERENT"));
        for (Path file : new Path[] {plain, container, back, dir}) Files.delete(file);
        if (!same) throw new IllegalStateException("file round trip failed");
    }

    /** Decrypts what the velmaro tool encrypted (scripts/demo passes it in) and compares it with encryptMessage. */
    private static void demoToolBesideJava() {
        String toolHex = System.getenv("VELMARO_DEMO_TOOL_CIPHERTEXT");
        System.out.println();
        System.out.println("== The velmaro tool beside the Java methods");
        if (toolHex == null) {
            System.out.println("(run through scripts/demo to see the tool's output here)");
            return;
        }
        HexFormat hex = HexFormat.of();
        byte[] key = "demo key, not a secret".getBytes(StandardCharsets.US_ASCII);
        byte[] iv = hex.parseHex("0001020304050607");
        byte[] message = "Push message: your download is ready!!!!".getBytes(StandardCharsets.UTF_8);
        byte[] fromTool = hex.parseHex(toolHex.trim());
        byte[] fromJava = VelmaroJni.encryptMessage(message, key, iv);
        System.out.println("velmaro encrypt-message : " + hex.formatHex(fromTool));
        System.out.println("encryptMessage          : " + hex.formatHex(fromJava));
        boolean identical = java.util.Arrays.equals(fromTool, fromJava);
        System.out.println("identical bytes         : " + (identical ? "yes" : "NO"));
        byte[] decrypted = VelmaroJni.decryptPushMessage(fromTool, key, iv);
        System.out.println("decryptPushMessage      : \"" + new String(decrypted, StandardCharsets.UTF_8) + "\"");
        if (!identical) throw new IllegalStateException("the tool and the Java method disagree");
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
