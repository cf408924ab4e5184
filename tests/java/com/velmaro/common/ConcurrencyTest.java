package com.velmaro.common;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.Random;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLongArray;
import javax.crypto.Cipher;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/**
 * Many threads call the native methods at once for a bounded time, each call checked against an oracle: the
 * library holds no shared mutable state, so no call may see another's key, chain or buffers.
 */
class ConcurrencyTest {
    private static final int THREADS = 32;
    private static final long RUN_MILLIS = 1000 * Long.getLong("velmaro.test.concurrencySeconds", 10);

    /** One kind of call with its check: returns how many native calls it made, throws on a wrong result. */
    @FunctionalInterface
    interface Workload {
        int runOnce(Random random) throws Exception;
    }

    /** Arguments that every thread passes at the same time: borrowing them must leave them as they are. */
    private static final byte[] SHARED_DATA = MessageMethodsTest.randomBytes(new Random(5), 4096);
    private static final byte[] SHARED_KEY = MessageMethodsTest.randomBytes(new Random(6), 56);
    private static final byte[] SHARED_IV = MessageMethodsTest.randomBytes(new Random(7), 8);
    private static final byte[] SHARED_EXPECTED;

    static {
        try {
            SHARED_EXPECTED = MessageMethodsTest.jdkCbc(Cipher.ENCRYPT_MODE, SHARED_DATA, SHARED_KEY, SHARED_IV);
        } catch (Exception e) {
            throw new ExceptionInInitializerError(e);
        }
    }

    /** Each workload with its name; the file and APK methods join this list. */
    private static final List<String> NAMES = List.of("encryptMessage", "decryptPushMessage", "shared arguments", "refusals");
    private static final List<Workload> WORKLOADS = List.of(
            random -> {
                byte[][] args = randomMessage(random);
                assertArrayEquals(MessageMethodsTest.jdkCbc(Cipher.ENCRYPT_MODE, args[0], args[1], args[2]),
                        VelmaroJni.encryptMessage(args[0], args[1], args[2]));
                return 1;
            },
            random -> {
                byte[][] args = randomMessage(random);
                assertArrayEquals(MessageMethodsTest.jdkCbc(Cipher.DECRYPT_MODE, args[0], args[1], args[2]),
                        VelmaroJni.decryptPushMessage(args[0], args[1], args[2]));
                return 1;
            },
            random -> {
                assertArrayEquals(SHARED_EXPECTED, VelmaroJni.encryptMessage(SHARED_DATA, SHARED_KEY, SHARED_IV));
                assertArrayEquals(SHARED_DATA, VelmaroJni.decryptPushMessage(SHARED_EXPECTED, SHARED_KEY, SHARED_IV));
                return 2;
            },
            random -> {
                byte[] ragged = MessageMethodsTest.randomBytes(random, 8 * random.nextInt(16) + 1 + random.nextInt(7));
                assertNull(VelmaroJni.encryptMessage(ragged, SHARED_KEY, SHARED_IV));
                assertNull(VelmaroJni.decryptPushMessage(SHARED_DATA, new byte[0], SHARED_IV));
                assertNull(VelmaroJni.decryptPushMessage(SHARED_DATA, SHARED_KEY, new byte[7]));
                return 3;
            });

    /** Data of 0 to 255 blocks under a key of 4 to 56 bytes (what the JDK's Blowfish takes) and an IV. */
    private static byte[][] randomMessage(Random random) {
        return new byte[][] {
            MessageMethodsTest.randomBytes(random, 8 * random.nextInt(256)),
            MessageMethodsTest.randomBytes(random, 4 + random.nextInt(53)),
            MessageMethodsTest.randomBytes(random, 8),
        };
    }

    @Test
    @Timeout(value = 5, unit = TimeUnit.MINUTES)
    void manyThreadsCallingAtOnceAllGetTheOraclesAnswer() throws Exception {
        AtomicLongArray calls = new AtomicLongArray(WORKLOADS.size());
        AtomicBoolean failed = new AtomicBoolean();
        CountDownLatch start = new CountDownLatch(1);
        ExecutorService pool = Executors.newFixedThreadPool(THREADS);
        long began = System.nanoTime();
        try {
            List<Future<?>> threads = new ArrayList<>();
            for (int t = 0; t < THREADS; t++) {
                final long seed = 1000 + t;
                threads.add(pool.submit(() -> {
                    Random random = new Random(seed);
                    start.await();
                    long deadline = began + TimeUnit.MILLISECONDS.toNanos(RUN_MILLIS);
                    while (!failed.get() && System.nanoTime() < deadline) {
                        int which = random.nextInt(WORKLOADS.size());
                        try {
                            calls.addAndGet(which, WORKLOADS.get(which).runOnce(random));
                        } catch (Throwable e) {
                            failed.set(true);
                            throw new AssertionError(NAMES.get(which) + " on thread seed " + seed, e);
                        }
                    }
                    return null;
                }));
            }
            start.countDown();
            for (Future<?> thread : threads) thread.get();
        } finally {
            pool.shutdownNow();
        }
        double seconds = (System.nanoTime() - began) / 1e9;
        long total = 0;
        StringBuilder perWorkload = new StringBuilder();
        for (int i = 0; i < WORKLOADS.size(); i++) {
            total += calls.get(i);
            perWorkload.append(i == 0 ? "" : ", ").append(NAMES.get(i)).append(' ').append(calls.get(i));
            assertTrue(calls.get(i) > 0, NAMES.get(i) + " never ran");
        }
        System.out.printf("concurrency: %d threads, %d native calls checked in %.1f s (%s)%n", THREADS, total, seconds, perWorkload);
    }
}
