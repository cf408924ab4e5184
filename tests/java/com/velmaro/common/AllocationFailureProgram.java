package com.velmaro.common;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;

/**
 * Run in a child JVM with tests/java/fault_injection.c preloaded: one call of a method while a native
 * allocation of the library fails, and one line on standard output telling what the call answered.
 *   message SIZE            encryptMessage and decryptPushMessage of SIZE zero bytes
 *   file SOURCE TARGET      encryptFile, then decryptFile, and whether TARGET still holds what it held
 *   walk ROOT               getSdcardApkPath, and the descriptors held on ROOT's tree before and after
 */
final class AllocationFailureProgram {
    private AllocationFailureProgram() {}

    interface Call {
        Object run() throws Exception;
    }

    static String outcome(Call call) {
        try {
            Object result = call.run();
            if (result instanceof byte[] bytes) return "returned " + bytes.length + " bytes";
            if (result instanceof List<?> list) return "returned " + list.size() + " paths";
            if (result instanceof String text) return text;
            return result == null ? "returned null" : "returned";
        } catch (Throwable e) {
            return e.getClass().getName() + ": " + e.getMessage();
        }
    }

    public static void main(String[] args) throws Exception {
        byte[] key = "allocation key".getBytes();
        byte[] iv = new byte[8];
        switch (args[0]) {
            case "message" -> {
                byte[] data = new byte[Integer.parseInt(args[1])];
                System.out.println("encrypt: " + outcome(() -> VelmaroJni.encryptMessage(data, key, iv)));
                System.out.println("decrypt: " + outcome(() -> VelmaroJni.decryptPushMessage(data, key, iv)));
            }
            case "file" -> {
                Path target = Path.of(args[2]);
                byte[] before = Files.readAllBytes(target);
                System.out.println("encrypt: " + outcome(() -> {
                    VelmaroJni.encryptFile(args[1], args[2], key, iv);
                    return "ok";
                }));
                System.out.println("decrypt: " + outcome(() -> {
                    VelmaroJni.decryptFile(args[1], args[2], key, iv);
                    return "ok";
                }));
                System.out.println("target: " + (Arrays.equals(before, Files.readAllBytes(target)) ? "untouched" : "changed"));
            }
            case "walk" -> {
                List<String> tree = List.of(Path.of(args[1]).toRealPath().toString());
                long before = FileContainerProgram.openDescriptors(tree);
                System.out.println("walk: " + outcome(() -> VelmaroJni.getSdcardApkPath(args[1])));
                System.out.println("descriptors: " + before + " " + FileContainerProgram.openDescriptors(tree));
            }
            default -> throw new IllegalArgumentException(args[0]);
        }
    }
}
