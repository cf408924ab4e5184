package com.velmaro.common;

import java.util.ArrayList;

/**
 * The native side of the application: Blowfish-CBC for messages and files, and a search for package files.
 *
 * <p>Every method is backed by {@code libVelmaroJni.so}, loaded when this class is initialised. The methods keep no
 * state between calls and may be called from any number of threads at once. Keys are 1 to 72 bytes long (bytes
 * after the 72nd are ignored); an IV is 8 bytes (bytes after the 8th are ignored).
 *
 * <p>Argument arrays are only read, never written, and nothing is copied back into them when a call ends: what
 * another thread writes into an argument array during a call stays in it (the call itself may see the bytes from
 * before or after such a write).
 *
 * <p>No native failure escapes as anything but the answers documented on each method: a failure inside the
 * library that its code did not foresee gives the method's general failure ({@code null} for the message
 * methods, {@link java.io.IOException} "file io error" for the file methods, {@link OutOfMemoryError} "Failed to
 * allocate memory for the directory walk" for {@link #getSdcardApkPath}).
 */
public final class VelmaroJni {
    static {
        System.loadLibrary("VelmaroJni");
    }

    private VelmaroJni() {}

    /**
     * Encrypts {@code data} with Blowfish in CBC mode under {@code key}, the chain starting at {@code iv}.
     *
     * <p>Nothing is padded or prepended: the result is a new array of exactly {@code data.length} bytes.
     *
     * @param data the plaintext, a whole number of 8-byte blocks (an empty array gives an empty result)
     * @param key the key, 1 to 72 bytes used
     * @param iv the initialisation vector; its first 8 bytes are used
     * @return the ciphertext, or {@code null} when an argument is null, the key is empty, the IV is shorter than 8
     *     bytes, the data is not a whole number of blocks, or native memory runs out (the cipher context or the
     *     call's working buffer of at most 16 KiB, through which the data passes and which is wiped before the call
     *     returns). No exception is thrown for these; only a failure of the VM itself to copy out the key, the IV
     *     or the data or to allocate the result raises its own exception, with {@code null} returned. The first
     *     72 key bytes and the first 8 IV bytes are copied into native memory that is wiped before the call
     *     returns; the VM is never asked to lend them (a lent copy would be freed unwiped).
     */
    public static native byte[] encryptMessage(byte[] data, byte[] key, byte[] iv);

    /**
     * Decrypts {@code data} (Blowfish-CBC, as made by {@link #encryptMessage}) under {@code key} and {@code iv}.
     *
     * @param data the ciphertext, a whole number of 8-byte blocks
     * @param key the key, 1 to 72 bytes used
     * @param iv the initialisation vector; its first 8 bytes are used
     * @return the plaintext, a new array of exactly {@code data.length} bytes, or {@code null} for the same
     *     refusals as {@link #encryptMessage}
     */
    public static native byte[] decryptPushMessage(byte[] data, byte[] key, byte[] iv);

    /**
     * Encrypts the file at {@code sourcePath} into an encrypted container at {@code targetPath}: a 4-byte
     * little-endian length header, then the Blowfish-CBC encryption of the contents with 0 to 7 zero bytes of fill.
     *
     * <p>The source must be a regular file (a link to one is followed). Once it is open and measured, the target's
     * name is checked: one that holds a device, a FIFO, a socket or a directory, or a link that leads to one, is
     * refused and left as it is. Otherwise the name is removed and a new file is created in its place (a link to a
     * regular file, or a dangling one, is replaced, not followed). A failure after that leaves the target with whatever was written to it. The file passes through
     * one 256 KiB block of the call, wiped before the call returns; memory does not grow with the file.
     *
     * <p>The exception's message is one of the fixed texts below, for callers that match on it. An exception
     * thrown for a reason of the file system's also has a cause ({@link Throwable#getCause()}): a
     * {@link java.io.IOException} whose message names the side, the path as given and the reason, such as
     * {@code reading '/sdcard/a.txt' failed: No such file or directory}, {@code writing '/sdcard/a.vc' failed: No
     * space left on device} or {@code '/dev/zero' is not a regular file}. The exceptions for bad arguments and
     * for memory that runs out have no cause. The cause is meant for logs and reports; its wording may grow.
     *
     * @param sourcePath the file to encrypt
     * @param targetPath where the container is written
     * @param key the key, 1 to 72 bytes used
     * @param iv the initialisation vector; its first 8 bytes are used
     * @throws NullPointerException if a path, the key or the IV is null
     * @throws IllegalArgumentException if the key is empty or the IV is shorter than 8 bytes
     * @throws java.io.FileNotFoundException "Failed to read source file" when the source cannot be opened or is a
     *     directory (the target is then untouched), or "Failed to write target file" when the target's name holds
     *     something other than a regular file or a link to one (left as it is) or the target cannot be created
     * @throws java.io.IOException "file io error" when the source is not a regular file (a pipe, FIFO, socket or
     *     device) or is 4 GiB or larger (both found before the target is touched), or reading, writing or the
     *     target's final close fails
     * @throws OutOfMemoryError "Failed to allocate memory for blowfish ctx" when the key's copy, the cipher context
     *     or the call's I/O block cannot be allocated; "Failed to allocate memory for the paths" when native memory
     *     for converting the paths runs out; the VM's own when it cannot lend a path's contents or copy out the key
     *     or the IV. The target is untouched in all three cases.
     */
    public static native void encryptFile(String sourcePath, String targetPath, byte[] key, byte[] iv)
            throws java.io.IOException;

    /**
     * Decrypts the container at {@code sourcePath} (as written by {@link #encryptFile}) into {@code targetPath},
     * which then holds exactly the stored length's bytes of plaintext.
     *
     * <p>A container cannot tell a wrong key or IV: decrypting with them succeeds with wrong bytes. Source and
     * target are checked as for {@link #encryptFile}. What the container's size and header show is refused before
     * the target is touched; a body that does not match the stored length is found only at its end, after the
     * whole body has been decrypted into the target (uncut), so a cut download still yields its prefix.
     *
     * <p>Messages and causes are as for {@link #encryptFile}; a refused container's cause gives the lengths that
     * broke the reader's rules, such as {@code reading '/sdcard/a.vc': the body is 16 bytes, not the 24 its length
     * header needs}.
     *
     * @param sourcePath the container to decrypt
     * @param targetPath where the plaintext is written
     * @param key the key, 1 to 72 bytes used
     * @param iv the initialisation vector; its first 8 bytes are used
     * @throws NullPointerException if a path, the key or the IV is null
     * @throws IllegalArgumentException if the key is empty or the IV is shorter than 8 bytes
     * @throws java.io.FileNotFoundException "Failed to read source file" or "Failed to write target file", as for
     *     {@link #encryptFile}
     * @throws java.io.IOException "file io error" when the source is not a regular file, the container is
     *     malformed (4 bytes or fewer, or a stored length of 0: the target is then untouched; a body that does not
     *     match the stored length: the target then holds the decrypted body), or reading or writing fails
     * @throws OutOfMemoryError as {@link #encryptFile}
     */
    public static native void decryptFile(String sourcePath, String targetPath, byte[] key, byte[] iv)
            throws java.io.IOException;

    /**
     * A listener for the long file calls ({@link #encryptFd}, {@link #decryptFd}, {@link #encryptFileAtomic},
     * {@link #decryptFileAtomic}), called on the calling thread.
     *
     * <p>Kept by name in the jar's R8/ProGuard rules: the library calls {@code onProgress} through JNI.
     */
    public interface Progress {
        /**
         * Called at most once per 256 KiB block of the source and once at the end, {@code done} rising to
         * {@code total}. For a decryption both count the container's 4-byte header.
         *
         * @param done the source bytes consumed so far
         * @param total the source's size from where it was read, or -1 for a stream of unknown length
         * @return {@code true} to go on; {@code false} cancels the call, which then throws
         *     {@link java.io.InterruptedIOException} "cancelled" before its next read or write. A
         *     {@link RuntimeException} (or {@link Error}) thrown here stops the work and reaches the caller as it is.
         */
        boolean onProgress(long done, long total);
    }

    /**
     * Encrypts the bytes of the open descriptor {@code source} into a container written to the open descriptor
     * {@code target}, as {@link #encryptFile} writes it (for the descriptor of a {@code ParcelFileDescriptor}:
     * {@code getFd()}).
     *
     * <p>The source is read from its current offset, the target written from its current offset, and neither is
     * ever closed or truncated: the caller closes both (a provider may commit a file only when its own descriptor is
     * closed). Afterwards, on success or failure alike, each offset stands just past the bytes read from or written
     * to its descriptor (a refusal of the descriptors themselves moves neither). A regular-file source is measured
     * (its size less its offset) and the header goes first. Any other source is a stream read to its end: the
     * target must then be able to seek (the header is written last, at the offset where the target stood), so a
     * stream into a pipe, socket or a target opened for appending is refused with nothing written
     * ({@link java.io.IOException} "file io error").
     *
     * <p>Before each block the call polls {@code progress} and the calling thread's interrupt flag (which it reads
     * and leaves set): a cancel either way throws {@link java.io.InterruptedIOException} "cancelled", the target
     * then holding what was written before it.
     *
     * @param source a descriptor open for reading
     * @param target a descriptor open for writing
     * @param key the key, 1 to 72 bytes used
     * @param iv the initialisation vector; its first 8 bytes are used
     * @param progress the listener, or {@code null}
     * @throws NullPointerException if the key or the IV is null
     * @throws IllegalArgumentException if the key is empty or the IV is shorter than 8 bytes
     * @throws java.io.FileNotFoundException "Failed to read source file" when {@code source} is not open for
     *     reading or is a directory; "Failed to write target file" when {@code target} is not open for writing,
     *     is a directory, or is the source's own regular file (through any descriptor: its bytes would be
     *     overwritten before they are read). Nothing is read or written then.
     * @throws java.io.InterruptedIOException "cancelled" on a cancel, as above
     * @throws java.io.IOException "file io error" when a read or write fails, a regular-file source ends early,
     *     the source is 4 GiB or larger, or a stream cannot go into the target; with a cause naming the descriptor
     *     ({@code descriptor 12}) and the reason
     * @throws OutOfMemoryError "Failed to allocate memory for blowfish ctx", as {@link #encryptFile}
     */
    public static native void encryptFd(int source, int target, byte[] key, byte[] iv, Progress progress)
            throws java.io.IOException;

    /**
     * Decrypts the container read from the open descriptor {@code source} into the open descriptor {@code target},
     * which receives exactly the stored length's bytes of plaintext; descriptors, offsets, polling and cancels as for
     * {@link #encryptFd}, and the target may be a pipe or socket.
     *
     * <p>From a regular-file source every refusal that the size and header show (4 bytes or fewer, a stored length
     * of 0, a body that is not the padded length) comes before anything is written. From a stream the plaintext is
     * written as it is decrypted, and a body that is cut or runs past its length is refused when that is seen.
     *
     * @param source a descriptor open for reading, at the container's first byte
     * @param target a descriptor open for writing
     * @param key the key, 1 to 72 bytes used
     * @param iv the initialisation vector; its first 8 bytes are used
     * @param progress the listener, or {@code null}
     * @throws NullPointerException if the key or the IV is null
     * @throws IllegalArgumentException if the key is empty or the IV is shorter than 8 bytes
     * @throws java.io.FileNotFoundException as {@link #encryptFd}
     * @throws java.io.InterruptedIOException "cancelled" on a cancel
     * @throws java.io.IOException "file io error" for a refused container or a failed read or write, with a cause
     * @throws OutOfMemoryError as {@link #encryptFd}
     */
    public static native void decryptFd(int source, int target, byte[] key, byte[] iv, Progress progress)
            throws java.io.IOException;

    /**
     * As {@link #encryptFile}, with the same checks, exceptions and messages, but the target is replaced whole or
     * not at all: the container is written to a new copy in the target's folder (with no name at all where the
     * file system has {@code O_TMPFILE}), flushed to the disk and renamed over the target once complete. Any failure,
     * a cancel, or the process being killed leaves the old target exactly as it was and no file behind (a killed
     * process on a file system without {@code O_TMPFILE} may leave a hidden {@code .NAME.XXXXXX} beside it).
     *
     * <p>A link at the target's name is judged as {@link #encryptFile} judges it: one that leads to something
     * other than a regular file is refused, any other is replaced, never followed. An existing target's permission
     * bits are kept; a new one gets 0666 less the umask. {@code progress} and the interrupt flag are polled as by
     * {@link #encryptFd}.
     *
     * @param sourcePath the file to encrypt
     * @param targetPath where the container is put
     * @param key the key, 1 to 72 bytes used
     * @param iv the initialisation vector; its first 8 bytes are used
     * @param progress the listener, or {@code null}
     * @throws NullPointerException as {@link #encryptFile}
     * @throws IllegalArgumentException as {@link #encryptFile}
     * @throws java.io.FileNotFoundException as {@link #encryptFile}; "Failed to write target file" also when the
     *     copy cannot be created in the target's folder
     * @throws java.io.InterruptedIOException "cancelled" on a cancel
     * @throws java.io.IOException as {@link #encryptFile}; also when the flush or the rename fails
     * @throws OutOfMemoryError as {@link #encryptFile}
     */
    public static native void encryptFileAtomic(String sourcePath, String targetPath, byte[] key, byte[] iv,
            Progress progress) throws java.io.IOException;

    /**
     * As {@link #decryptFile}, but the target is replaced whole or not at all, as by {@link #encryptFileAtomic}: a
     * container refused for any reason, its body's length included, leaves the old target as it was.
     *
     * @param sourcePath the container to decrypt
     * @param targetPath where the plaintext is put
     * @param key the key, 1 to 72 bytes used
     * @param iv the initialisation vector; its first 8 bytes are used
     * @param progress the listener, or {@code null}
     * @throws NullPointerException as {@link #decryptFile}
     * @throws IllegalArgumentException as {@link #decryptFile}
     * @throws java.io.FileNotFoundException as {@link #encryptFileAtomic}
     * @throws java.io.InterruptedIOException "cancelled" on a cancel
     * @throws java.io.IOException as {@link #decryptFile}; also when the flush or the rename fails
     * @throws OutOfMemoryError as {@link #decryptFile}
     */
    public static native void decryptFileAtomic(String sourcePath, String targetPath, byte[] key, byte[] iv,
            Progress progress) throws java.io.IOException;

    /**
     * The container streams' cipher: the first {@code length} bytes of {@code data} (whole 8-byte blocks) encrypted
     * or decrypted in place, the chain starting at {@code iv}, through the same wiped native buffer as the message
     * methods. Returns false for the message methods' refusals. Not for callers: the streams carry the chain.
     */
    static native boolean cipherInPlace(boolean encrypt, byte[] data, int length, byte[] key, byte[] iv);

    /**
     * Lists the full paths of the regular files whose names end in ".apk" (case matters) anywhere under
     * {@code directoryPath}, depth first in the order the directory listings return their entries.
     *
     * <p>Also writes the name of every regular file it meets to standard output, each followed by the two
     * characters "/n" and no line break.
     *
     * <p>Paths longer than 4095 bytes are skipped, never cut; a directory reached again through a link while it is
     * being walked is not walked again. Names that are not UTF-8 come back with U+FFFD in place of their bad bytes.
     *
     * @param directoryPath the top directory; a trailing slash is kept in the paths
     * @return a new list, empty when the directory cannot be opened (or is null); never null
     * @throws OutOfMemoryError the VM's own when it cannot lend the path's contents, make a path's string or grow
     *     the list; "Failed to allocate memory for the directory walk" when native memory for the walk's state or
     *     for converting a path runs out. The walk then stops at once and closes its directories.
     */
    public static native ArrayList<String> getSdcardApkPath(String directoryPath);
}
