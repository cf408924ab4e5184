package com.velmaro.common;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;

import java.util.Random;
import javax.crypto.Cipher;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * The message methods cipher the data in 16 KiB slices of one CBC stream: sizes just around a slice and a last
 * slice that is not whole agree with the JDK, both ways.
 */
class MessageSlicesTest {
    private static final int SLICE = 16 * 1024;
    private static final byte[] KEY = "slices key".getBytes(java.nio.charset.StandardCharsets.US_ASCII);
    private static final byte[] IV = {7, 6, 5, 4, 3, 2, 1, 0};

    @ParameterizedTest(name = "{0} bytes")
    @ValueSource(ints = {SLICE - 8, SLICE, SLICE + 8, 3 * SLICE + 24})
    void sizesAroundASliceAgreeWithTheJdk(int size) throws Exception {
        byte[] data = MessageMethodsTest.randomBytes(new Random(size), size);
        assertArrayEquals(MessageMethodsTest.jdkCbc(Cipher.ENCRYPT_MODE, data, KEY, IV),
                VelmaroJni.encryptMessage(data, KEY, IV), "encryption");
        assertArrayEquals(MessageMethodsTest.jdkCbc(Cipher.DECRYPT_MODE, data, KEY, IV),
                VelmaroJni.decryptPushMessage(data, KEY, IV), "decryption");
    }
}
