package com.velmaro.common;

import java.nio.charset.StandardCharsets;

/**
 * Run in a child JVM (under a file-size limit or an injected failure): performs each "encrypt|decrypt source
 * target" triple of its arguments and prints one line per call, "ok" or the exception's class and message.
 */
final class FileContainerProgram {
    static final byte[] KEY = "file container key".getBytes(StandardCharsets.US_ASCII);
    static final byte[] IV = {9, 8, 7, 6, 5, 4, 3, 2};

    private FileContainerProgram() {}

    public static void main(String[] args) {
        for (int i = 0; i + 2 < args.length; i += 3) {
            String outcome;
            try {
                if (args[i].equals("encrypt")) {
                    VelmaroJni.encryptFile(args[i + 1], args[i + 2], KEY, IV);
                } else {
                    VelmaroJni.decryptFile(args[i + 1], args[i + 2], KEY, IV);
                }
                outcome = "ok";
            } catch (Throwable e) {
                outcome = e.getClass().getName() + ": " + e.getMessage();
            }
            System.out.println(args[i] + " " + args[i + 2] + " -> " + outcome);
        }
    }
}
