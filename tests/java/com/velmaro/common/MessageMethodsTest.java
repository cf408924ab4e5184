package com.velmaro.common;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.stream.Stream;
import javax.crypto.Cipher;
import javax.crypto.spec.IvParameterSpec;
import javax.crypto.spec.SecretKeySpec;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

class MessageMethodsTest {
    private static final byte[] KEY = "sixteen byte key".getBytes();
    private static final byte[] IV = {1, 2, 3, 4, 5, 6, 7, 8};

    /** The JDK's own Blowfish as the oracle. It takes keys of 4 to 56 bytes. */
    static byte[] jdkCbc(int mode, byte[] data, byte[] key, byte[] iv) throws Exception {
        Cipher cipher = Cipher.getInstance("Blowfish/CBC/NoPadding");
        cipher.init(mode, new SecretKeySpec(key, "Blowfish"), new IvParameterSpec(iv, 0, 8));
        return cipher.doFinal(data);
    }

    static byte[] randomBytes(Random random, int size) {
        byte[] bytes = new byte[size];
        random.nextBytes(bytes);
        return bytes;
    }

    @Test
    void agreesWithTheJdkCipherForRandomKeysIvsAndLengths() throws Exception {
        Random random = new Random(42);
        for (int trial = 0; trial < 200; trial++) {
            byte[] key = randomBytes(random, 4 + random.nextInt(53));
            byte[] iv = randomBytes(random, 8);
            byte[] data = randomBytes(random, 8 * random.nextInt(300));
            byte[] expected = jdkCbc(Cipher.ENCRYPT_MODE, data, key, iv);
            byte[] encrypted = VelmaroJni.encryptMessage(data, key, iv);
            assertArrayEquals(expected, encrypted, "encryption, trial " + trial);
            assertArrayEquals(data, VelmaroJni.decryptPushMessage(encrypted, key, iv), "round trip, trial " + trial);
            assertArrayEquals(jdkCbc(Cipher.DECRYPT_MODE, data, key, iv), VelmaroJni.decryptPushMessage(data, key, iv),
                    "decryption of arbitrary blocks, trial " + trial);
        }
    }

    @Test
    void aMebibyteMessageAgreesWithTheJdk() throws Exception {
        byte[] data = randomBytes(new Random(1), 1 << 20);
        byte[] encrypted = VelmaroJni.encryptMessage(data, KEY, IV);
        assertArrayEquals(jdkCbc(Cipher.ENCRYPT_MODE, data, KEY, IV), encrypted);
        assertArrayEquals(data, VelmaroJni.decryptPushMessage(encrypted, KEY, IV));
    }

    @Test
    void emptyDataGivesANewEmptyArray() {
        byte[] empty = new byte[0];
        for (byte[] result : List.of(VelmaroJni.encryptMessage(empty, KEY, IV), VelmaroJni.decryptPushMessage(empty, KEY, IV))) {
            assertNotNull(result);
            assertEquals(0, result.length);
            assertNotSame(empty, result);
        }
    }

    @Test
    void onlyTheFirstEightIvBytesCount() {
        byte[] data = randomBytes(new Random(2), 64);
        byte[] longIv = Arrays.copyOf(IV, 20);
        Arrays.fill(longIv, 8, 20, (byte) 0x7F);
        assertArrayEquals(VelmaroJni.encryptMessage(data, KEY, IV), VelmaroJni.encryptMessage(data, KEY, longIv));
        assertArrayEquals(VelmaroJni.decryptPushMessage(data, KEY, IV), VelmaroJni.decryptPushMessage(data, KEY, longIv));
    }

    @Test
    void keysLongerThanTheJdkTakesWorkAndBytesPastThe72ndAreIgnored() {
        // Outside the JDK's 56-byte limit the round trip and the 72-byte cut are the properties to hold.
        Random random = new Random(3);
        byte[] data = randomBytes(random, 40);
        byte[] key72 = randomBytes(random, 72);
        byte[] key90 = Arrays.copyOf(key72, 90);
        Arrays.fill(key90, 72, 90, (byte) 0x55);
        byte[] oneByteKey = {(byte) 0xC3};
        byte[] encrypted = VelmaroJni.encryptMessage(data, key72, IV);
        assertArrayEquals(encrypted, VelmaroJni.encryptMessage(data, key90, IV));
        assertArrayEquals(data, VelmaroJni.decryptPushMessage(encrypted, key90, IV));
        assertArrayEquals(data, VelmaroJni.decryptPushMessage(VelmaroJni.encryptMessage(data, oneByteKey, IV), oneByteKey, IV));
    }

    @Test
    void argumentArraysAreLeftAsTheyWere() {
        byte[] data = randomBytes(new Random(4), 48);
        byte[] key = KEY.clone();
        byte[] iv = IV.clone();
        byte[][] arguments = {data.clone(), key.clone(), iv.clone()};
        for (int round = 0; round < 2; round++) {
            byte[] result = round == 0 ? VelmaroJni.encryptMessage(data, key, iv) : VelmaroJni.decryptPushMessage(data, key, iv);
            assertNotSame(data, result);
            assertArrayEquals(arguments[0], data);
            assertArrayEquals(arguments[1], key);
            assertArrayEquals(arguments[2], iv);
        }
    }

    static Stream<Arguments> refusals() {
        byte[] block = new byte[8];
        return Stream.of(
                Arguments.of("null data", null, KEY, IV),
                Arguments.of("null key", block, null, IV),
                Arguments.of("null iv", block, KEY, null),
                Arguments.of("empty key", block, new byte[0], IV),
                Arguments.of("empty iv", block, KEY, new byte[0]),
                Arguments.of("7-byte iv", block, KEY, new byte[7]),
                Arguments.of("1 byte of data", new byte[1], KEY, IV),
                Arguments.of("7 bytes of data", new byte[7], KEY, IV),
                Arguments.of("9 bytes of data", new byte[9], KEY, IV),
                Arguments.of("1 byte of data and a bad key", new byte[1], new byte[0], IV));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("refusals")
    void refusedArgumentsGiveNullWithoutAnException(String name, byte[] data, byte[] key, byte[] iv) {
        assertNull(VelmaroJni.encryptMessage(data, key, iv), name);
        assertNull(VelmaroJni.decryptPushMessage(data, key, iv), name);
    }

    @Test
    void manyThreadsAtOnceEachGetTheirOwnStream() throws Exception {
        int threads = 16;
        ExecutorService pool = Executors.newFixedThreadPool(threads);
        try {
            List<Future<Integer>> futures = new ArrayList<>();
            for (int t = 0; t < threads; t++) {
                final int seed = t;
                futures.add(pool.submit(() -> {
                    Random random = new Random(seed);
                    int checked = 0;
                    for (int i = 0; i < 300; i++) {
                        byte[] key = randomBytes(random, 4 + random.nextInt(53));
                        byte[] iv = randomBytes(random, 8);
                        byte[] data = randomBytes(random, 8 * random.nextInt(200));
                        byte[] encrypted = VelmaroJni.encryptMessage(data, key, iv);
                        assertArrayEquals(jdkCbc(Cipher.ENCRYPT_MODE, data, key, iv), encrypted);
                        assertArrayEquals(data, VelmaroJni.decryptPushMessage(encrypted, key, iv));
                        checked++;
                    }
                    return checked;
                }));
            }
            int total = 0;
            for (Future<Integer> future : futures) total += future.get();
            assertEquals(threads * 300, total);
        } finally {
            pool.shutdownNow();
        }
    }

    /** A child JVM whose heap cannot hold the result array: the VM's own error reaches the caller. */
    @Test
    void aResultTheVmCannotAllocateLeavesItsOutOfMemoryErrorPending() throws Exception {
        ChildJvm.Result result = new ChildJvm().jvmOption("-Xmx160m").run(MessageOutOfMemoryProgram.class);
        assertEquals(0, result.exitCode(), result.stderr());
        assertTrue(result.stdoutText().contains("encrypt: OutOfMemoryError"), result.stdoutText());
        assertTrue(result.stdoutText().contains("decrypt: OutOfMemoryError"), result.stdoutText());
        assertTrue(result.stdoutText().contains("afterwards: ok"), result.stdoutText());
    }

    /** A child JVM in which the library's allocation of its cipher context fails: null, and nothing thrown. */
    @Test
    void aContextThatCannotBeAllocatedGivesNullWithoutAnException() throws Exception {
        assumeFalse(ChildJvm.underSanitizer(), "the sanitizer's malloc comes first and cannot be made to fail");
        ChildJvm.Result result = new ChildJvm()
                .preload(System.getProperty("velmaro.test.faultInjection"))
                .env("VELMARO_FAIL_CONTEXT_ALLOCATION", "1")
                .run(MessageOutOfMemoryProgram.class, "native");
        assertEquals(0, result.exitCode(), result.stderr());
        assertEquals("encrypt: returned null\ndecrypt: returned null\n", result.stdoutText());
    }
}
