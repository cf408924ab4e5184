package com.velmaro.common;

import java.util.Arrays;

/**
 * Run in a child JVM. With no argument (and a small heap): a message whose result array does not fit next to the
 * data. With "native" (and the library's context allocation made to fail): what the methods answer then.
 */
final class MessageOutOfMemoryProgram {
    private MessageOutOfMemoryProgram() {}

    public static void main(String[] args) {
        byte[] key = "key".getBytes();
        byte[] iv = new byte[8];
        if (args.length > 0 && args[0].equals("native")) {
            byte[] block = new byte[16];
            report("encrypt", () -> VelmaroJni.encryptMessage(block, key, iv));
            report("decrypt", () -> VelmaroJni.decryptPushMessage(block, key, iv));
            return;
        }
        byte[] data = new byte[96 << 20];
        report("encrypt", () -> VelmaroJni.encryptMessage(data, key, iv));
        report("decrypt", () -> VelmaroJni.decryptPushMessage(data, key, iv));
        byte[] small = new byte[16];
        byte[] back = VelmaroJni.decryptPushMessage(VelmaroJni.encryptMessage(small, key, iv), key, iv);
        System.out.println("afterwards: " + (Arrays.equals(small, back) ? "ok" : "wrong"));
    }

    private static void report(String name, java.util.function.Supplier<byte[]> call) {
        try {
            byte[] result = call.get();
            System.out.println(name + ": returned " + (result == null ? "null" : result.length + " bytes"));
        } catch (OutOfMemoryError e) {
            System.out.println(name + ": OutOfMemoryError");
        } catch (Throwable e) {
            System.out.println(name + ": " + e);
        }
    }
}
