package com.velmaro.common;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.Random;
import org.junit.jupiter.api.Test;

/**
 * The key schedule takes 72 key bytes, and the 72nd counts: a key that differs from another only there gives other
 * bytes through each of the four methods. (The JDK's Blowfish takes at most 56 key bytes, so it cannot be the
 * oracle here; the message and file methods are held to each other instead, and the cipher's own tests hold the
 * 72-byte schedule to OpenSSL's.)
 */
class KeyLengthTest {
    private static final byte[] IV = {8, 7, 6, 5, 4, 3, 2, 1};

    @Test
    void the72ndKeyByteChangesWhatEachMethodGives() throws Exception {
        Random random = new Random(72);
        byte[] key = MessageMethodsTest.randomBytes(random, 72);
        byte[] other = key.clone();
        other[71] ^= 0x01;
        byte[] plaintext = MessageMethodsTest.randomBytes(random, 3000);  // whole blocks: a message as well

        byte[] encrypted = VelmaroJni.encryptMessage(plaintext, key, IV);
        assertFalse(Arrays.equals(encrypted, VelmaroJni.encryptMessage(plaintext, other, IV)), "encryptMessage");
        assertArrayEquals(plaintext, VelmaroJni.decryptPushMessage(encrypted, key, IV), "decryptPushMessage");
        assertFalse(Arrays.equals(plaintext, VelmaroJni.decryptPushMessage(encrypted, other, IV)),
                "decryptPushMessage under the other key");

        Path dir = TestFiles.newDirectory("key-length");
        Path plain = Files.write(dir.resolve("plain"), plaintext);
        Path container = dir.resolve("container");
        Path otherContainer = dir.resolve("other-container");
        VelmaroJni.encryptFile(plain.toString(), container.toString(), key, IV);
        VelmaroJni.encryptFile(plain.toString(), otherContainer.toString(), other, IV);
        byte[] containerBytes = Files.readAllBytes(container);
        assertArrayEquals(encrypted, Arrays.copyOfRange(containerBytes, 4, containerBytes.length),
                "encryptFile's body is not encryptMessage's bytes");
        assertFalse(Arrays.equals(containerBytes, Files.readAllBytes(otherContainer)), "encryptFile");

        Path back = dir.resolve("back");
        VelmaroJni.decryptFile(container.toString(), back.toString(), key, IV);
        assertArrayEquals(plaintext, Files.readAllBytes(back), "decryptFile");
        VelmaroJni.decryptFile(container.toString(), back.toString(), other, IV);
        assertFalse(Arrays.equals(plaintext, Files.readAllBytes(back)), "decryptFile under the other key");
    }
}
