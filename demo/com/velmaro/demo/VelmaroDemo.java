package com.velmaro.demo;

import com.velmaro.common.VelmaroJni;
import java.nio.charset.StandardCharsets;
import java.util.HexFormat;

/** Shows each native method at work on a built-in sample and prints what it did. */
public final class VelmaroDemo {
    private VelmaroDemo() {}

    public static void main(String[] args) throws Exception {
        demoMessages();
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
}
