package com.velmaro.demo;

import com.velmaro.common.VelmaroJni;
import java.nio.charset.StandardCharsets;
import java.util.HexFormat;

/** Shows each native method at work on a built-in sample and prints what it did. */
public final class VelmaroDemo {
    private VelmaroDemo() {}

    public static void main(String[] args) throws Exception {
        demoMessages();
        demoToolBesideJava();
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
}
