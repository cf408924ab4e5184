package com.velmaro.common;

import java.util.Arrays;

/** Run in a child JVM with a small heap: a message whose result array does not fit next to the data. */
final class MessageOutOfMemoryProgram {
    private MessageOutOfMemoryProgram() {}

    public static void main(String[] args) {
        byte[] key = "key".getBytes();
        byte[] iv = new byte[8];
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
        }
    }
}
