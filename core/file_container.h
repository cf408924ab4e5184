// The encrypted file container: writing a file into it, reading it back, and looking at one without the key.
//
// Layout (all that a container holds; there is no signature, version, IV or checksum):
//   offset 0, 4 bytes   stored length L: the plaintext's length, unsigned 32-bit, little-endian
//   offset 4, P bytes   body: one Blowfish-CBC stream (caller's key, from the caller's IV) over the plaintext
//                       followed by P - L zero bytes, where P, the padded length, is L rounded up to a multiple of 8
// The reader accepts a container only when its header can be read, its measured size is above 4, L is not 0, and
// the body is exactly P bytes long. An empty plaintext gives a 4-byte container that the reader refuses.
//
// No JNI here: the Java methods and the command-line tool share this code. Nothing is kept between calls; calls
// on different files may run on different threads at once.
#ifndef VELMARO_CORE_FILE_CONTAINER_H
#define VELMARO_CORE_FILE_CONTAINER_H

#include <cstddef>
#include <cstdint>
#include <functional>

namespace velmaro {

constexpr std::size_t kChunkSize = 1024;               // the unit of the body's rules: the last chunk may be ragged
constexpr std::size_t kIoBlockSize = 256 * 1024;       // bytes read, ciphered in place and written at a time
constexpr std::size_t kBlockSize = 8;                  // the cipher's block; the body is a whole number of them
constexpr std::size_t kLengthHeaderSize = 4;           // the stored length in front of the body
constexpr std::size_t kContainerIvSize = 8;            // IV bytes read from |iv|
constexpr uint64_t kMaxPlaintextLength = 0xFFFFFFFFu;  // the largest length the 32-bit header can hold

// How a container operation failed. Each value stands for one answer of the Java methods (see the JNI edge).
enum class ContainerError {
    kNone,              // done
    kOutOfMemory,       // the cipher context or the call's I/O block could not be allocated; no file was touched
    kSourceUnreadable,  // the source could not be opened, is a directory, or its path names no file; the target
                        // is untouched
    kTargetUnwritable,  // the target's name holds something other than a regular file, or a link that leads to
                        // such a thing (both untouched), or the target could not be created (its old name removed
                        // where that was possible)
    kFileIo,            // any later failure: a read, write, close, size or format check. Refusals known before the
                        // target is touched (a source that is not a regular file, one too large to store, a
                        // container whose size or header the reader refuses) leave it untouched; later ones
                        // leave what was written to it
};

// Which file a failure concerns.
enum class ContainerSide { kNone, kSource, kTarget, kSpool };  // kSpool: the descriptor entry points' spool

// Why a container operation failed, beyond the Java answer it maps to: for messages that name the file and cause.
enum class FailureCause {
    kNone,
    kSystemError,       // a system call failed; errorNumber holds its errno
    kOutOfMemory,       // an allocation of the call failed
    kNotRegularFile,    // the source is not a regular file (a pipe, a device, a socket), or the target's name holds
                        // something other than a regular file (a device, a FIFO, a socket, a directory) or a link
                        // that leads to one
    kDirectory,         // the source is a directory
    kTooLarge,          // the source's length does not fit the 32-bit header
    kSourceEnded,       // the source ended before its measured size (it shrank while it was read)
    kRefusedContainer,  // the container's size or header breaks the reader's rules (known before the target is
                        // touched), or its body's length differs from the padded length (known at its end)
    kCancelled,         // the progress listener asked to stop (side kNone)
};

// The whole story of a failure. error is what the function returned; side and cause say which file and why.
struct ContainerFailure {
    ContainerError error = ContainerError::kNone;
    ContainerSide side = ContainerSide::kNone;
    FailureCause cause = FailureCause::kNone;
    int errorNumber = 0;  // the errno of the failed system call when cause is kSystemError, else 0
    // For kRefusedContainer and kSourceEnded from the path-level functions, else -1: the source's measured size,
    // and (decryption) the length header's value once it was read.
    int64_t sourceSize = -1;
    int64_t storedLength = -1;
};

// Called after the header and after every I/O block with the source bytes consumed so far and the source's
// measured size (for decryption both count the header); bytesDone never decreases. On success the last call has
// bytesDone == bytesTotal. A stream of unknown length reports bytesTotal kProgressTotalUnknown.
using ContainerProgress = std::function<void(uint64_t bytesDone, uint64_t bytesTotal)>;
inline constexpr uint64_t kProgressTotalUnknown = UINT64_MAX;

// A listener that may stop the work: called where a ContainerProgress is, with the same values. Returning false
// stops the call before its next read or write, with kFileIo and the cause kCancelled; what was written stays.
using ContainerProgressControl = std::function<bool(uint64_t bytesDone, uint64_t bytesTotal)>;

// paddedLength returns |storedLength| rounded up to a multiple of kBlockSize, in 64 bits so that lengths near
// 2^32 do not wrap.
constexpr uint64_t paddedLength(uint64_t storedLength) {
    return (storedLength + kBlockSize - 1) / kBlockSize * kBlockSize;
}

// encryptFileToContainer writes the container for the file at |sourcePath| to |targetPath|.
//
// The source is opened and measured first: a directory counts as unreadable (kSourceUnreadable); anything else
// that is not a regular file (links are followed: a pipe, a FIFO, a socket, a device) and a source of more than
// kMaxPlaintextLength bytes give kFileIo. A FIFO or device is looked at, never opened for reading. Then the
// target's name is checked: one that holds something other than a regular file (a device, a FIFO, a socket, a
// directory), or a symbolic link that leads to such a thing (/dev/stdout), gives kTargetUnwritable. All of these
// leave the target untouched. Only then is the name removed and a new file created there exclusively, so a link
// to a regular file, or a dangling one, is replaced, never followed for writing. Both
// descriptors are close-on-exec. A read that delivers less than the measured size promised
// gives kFileIo after the whole chunks it did deliver have been written: the target then holds the container up
// to the last whole chunk read. A write that fails leaves what reached the file, a prefix of the container.
// Returns kNone, or the failure; the target then keeps what was written to it.
//
// The work is done in one heap block of kIoBlockSize bytes owned by the call (read into it, ciphered in place,
// written from it) and wiped before the call returns, on every path; no other buffer holds plaintext.
//
// Paths are NUL-terminated bytes as the file system takes them; a null path stands for one that names no file
// (the call then fails at that file's step and removes no name). |key| holds |keyLength| bytes, at least 1 (only
// the first 72 count); |iv| holds kContainerIvSize bytes. |progress| may be empty. |failure|, when not null,
// receives the side and cause of a failure (all kNone on success).
ContainerError encryptFileToContainer(const char* sourcePath, const char* targetPath, const uint8_t* key,
                                      std::size_t keyLength, const uint8_t* iv, const ContainerProgress& progress = {},
                                      ContainerFailure* failure = nullptr);

// decryptContainerToFile writes the plaintext of the container at |sourcePath| to |targetPath|, which then holds
// exactly the stored length's bytes. The opening is as for encryptFileToContainer (without the size limit).
//
// A container the reader refuses gives kFileIo. When its size and header show it (fewer than 4 bytes readable, a
// size of at most 4 bytes, a stored length of 0), the refusal comes before the target is touched: an existing
// target keeps its content. When only the end shows it (the body's length differs from the padded length), it
// comes after the whole body has been decrypted into the target, uncut, so a cut download still yields its prefix. The
// body is taken in kChunkSize-byte chunks: a last chunk that is not whole blocks is written as that many zero bytes. A
// short read leaves the plaintext up to the last whole chunk read. A wrong key or IV cannot be told and gives wrong
// bytes. Arguments, buffer and result as for encryptFileToContainer.
ContainerError decryptContainerToFile(const char* sourcePath, const char* targetPath, const uint8_t* key,
                                      std::size_t keyLength, const uint8_t* iv, const ContainerProgress& progress = {},
                                      ContainerFailure* failure = nullptr);

// encryptFileToContainerWhole and decryptContainerToFileWhole do what encryptFileToContainer and
// decryptContainerToFile do, with the same checks in the same order, but replace the target whole or not at all:
// the new content goes to a copy made in the target's folder (nameless with O_TMPFILE where the file system and
// /proc allow it, else a hidden name beside the target), which is flushed (fsync) and renamed over the target's
// name once complete; the folder is flushed after. Any failure, a stop asked by |progress|, or the process being
// killed leaves the target exactly as it was (a killed process may leave the hidden name of the fallback). An
// existing regular file's permission bits (0777) are given to the new copy; a link at the name is replaced, not
// followed, as by the in-place functions. A copy that cannot be created is kTargetUnwritable; a failing flush
// or rename is kFileIo on the target's side.
ContainerError encryptFileToContainerWhole(const char* sourcePath, const char* targetPath, const uint8_t* key,
                                           std::size_t keyLength, const uint8_t* iv,
                                           const ContainerProgressControl& progress, ContainerFailure* failure);
ContainerError decryptContainerToFileWhole(const char* sourcePath, const char* targetPath, const uint8_t* key,
                                           std::size_t keyLength, const uint8_t* iv,
                                           const ContainerProgressControl& progress, ContainerFailure* failure);

// What a container's size and header say, read without the key.
struct ContainerInfo {
    int64_t measuredSize = -1;  // the file's size in bytes; -1 when it cannot be measured (not seekable)
    bool headerRead = false;    // the first kLengthHeaderSize bytes could be read
    uint32_t storedLength = 0;  // the header's value; 0 when it could not be read
    uint64_t bodyLength = 0;    // measuredSize - kLengthHeaderSize, or 0 when the file is not larger than that
    uint64_t paddedLength = 0;  // paddedLength(storedLength): the body length the reader expects
    bool acceptable = false;    // decryptContainerToFile would accept it (judged from size and header alone)
};

// inspectContainer fills |info| for the file at |path| (null: names no file). Returns kNone; kSourceUnreadable
// when the file cannot be opened or is a directory, kFileIo when it is not a regular file (|info| then holds the
// defaults). |failure| as for encryptFileToContainer.
ContainerError inspectContainer(const char* path, ContainerInfo& info, ContainerFailure* failure = nullptr);

// openContainerSource opens |path| for reading the way the functions above open their source: the path is
// looked at first, so a FIFO or a device is never opened, and only a regular file (links followed) is taken.
// Returns a close-on-exec descriptor the caller closes, or -1 with |failure| saying why: kSourceUnreadable with
// kDirectory, or with kSystemError and the errno (a null path: ENOENT); kFileIo with kNotRegularFile.
int openContainerSource(const char* path, ContainerFailure& failure);

// The largest container the reader can accept: the header and the padded body of the longest plaintext.
constexpr uint64_t kMaxContainerSize = kLengthHeaderSize + paddedLength(kMaxPlaintextLength);

// Descriptor-level entry points, for a caller that opens, replaces and names the files itself (the command-line
// tool: standard streams, devices and FIFOs written into, temporary files renamed over the target). The caller
// keeps both descriptors and closes them; reading and writing start at their current offsets.

// The failure, if any, and how far the call got.
struct ContainerStreamResult {
    ContainerFailure failure;     // failure.error is kNone on success
    uint64_t plaintextBytes = 0;  // encryption: plaintext bytes read; decryption: plaintext bytes written
    uint64_t sourceBytes = 0;     // bytes read from the source, the header included
    uint32_t storedLength = 0;    // decryption: the header's value, once read
    bool fillNotZero = false;     // decryption: the body's last block was decrypted and a fill byte is not zero
                                  // (a wrong key or IV; see fill_check.h)
};

// encryptDescriptorToContainer writes the container for the bytes of |source| to |target|.
//
// |sourceSize| is the number of bytes |source| holds (a regular file measured by the caller), or -1 for a stream
// that is read to its end. With a known size the header goes first; a size above kMaxPlaintextLength is refused
// (kFileIo, kTooLarge) before anything is written, and a source that delivers less than its size fails as
// encryptFileToContainer does. A stream's length is known only at its end: when |spool| >= 0 the body goes to
// |spool| (a file the caller provides, empty, at offset 0) and, once the stream has ended and its length fits,
// the header and then the spooled body are copied to |target|, so nothing reaches |target| on a refusal or a read
// failure; with |spool| < 0 |target| must be able to seek: the body follows four bytes left for the header,
// which is written last at the offset where |target| stood. A stream longer than kMaxPlaintextLength gives
// kFileIo (kTooLarge) once that many bytes have been read. |spool| sees only ciphertext. Key, IV, buffer (one
// wiped kIoBlockSize block) and |progress| (for a stream: bytesTotal kProgressTotalUnknown) as for
// encryptFileToContainer.
ContainerStreamResult encryptDescriptorToContainer(int source, int64_t sourceSize, int target, int spool,
                                                   const uint8_t* key, std::size_t keyLength, const uint8_t* iv,
                                                   const ContainerProgress& progress = {});

// decryptContainerDescriptor writes the plaintext of the container read from |source| to |target|: exactly the
// stored length's bytes, fill bytes never written (so |target| may be a pipe or a device).
//
// |sourceSize| as for encryptDescriptorToContainer. With a known size, every refusal that the size and header
// show (under 4 bytes, at most 4, a stored length of 0, a body whose length is not the padded length) comes
// before anything is written. From a stream, a stored length of 0 is refused after the header; the plaintext is
// written as it is decrypted, and a body that ends short of the padded length, or runs past it, is refused when
// that is seen (kRefusedContainer), with plaintextBytes telling how many bytes went out. A wrong key or IV is not
// refused here: fillNotZero reports a fill that shows one (fill_check.h), the plaintext having been written all
// the same. Arguments otherwise as for encryptDescriptorToContainer.
ContainerStreamResult decryptContainerDescriptor(int source, int64_t sourceSize, int target, const uint8_t* key,
                                                 std::size_t keyLength, const uint8_t* iv,
                                                 const ContainerProgress& progress = {});

// The same two with a listener that may stop the work (ContainerProgressControl).
ContainerStreamResult encryptDescriptorToContainerCancellable(int source, int64_t sourceSize, int target, int spool,
                                                              const uint8_t* key, std::size_t keyLength,
                                                              const uint8_t* iv,
                                                              const ContainerProgressControl& progress);
ContainerStreamResult decryptContainerDescriptorCancellable(int source, int64_t sourceSize, int target,
                                                            const uint8_t* key, std::size_t keyLength,
                                                            const uint8_t* iv,
                                                            const ContainerProgressControl& progress);

// encryptBetweenDescriptors and decryptBetweenDescriptors serve a caller that lends two descriptors and knows
// nothing else about them (an app's descriptors from a content provider). Neither is ever closed. Before anything
// is read or written, they are judged: a source not open for reading (or not open at all) or a directory is
// kSourceUnreadable; a target not open for writing or a directory, kTargetUnwritable. A regular-file source is
// measured from its current offset (its size less the offset); anything else is a stream read to its end. To
// encrypt a stream the target must seek and not append (the header is written last, where the target stood): a
// target that cannot gives kFileIo (target side, ESPIPE) with nothing written. Decryption writes the plaintext as
// the descriptor functions above do, into any target. Reading and writing start at the current offsets; the
// target is never truncated. Key, IV, buffer and |progress| as for the functions above.
ContainerStreamResult encryptBetweenDescriptors(int source, int target, const uint8_t* key, std::size_t keyLength,
                                                const uint8_t* iv, const ContainerProgressControl& progress);
ContainerStreamResult decryptBetweenDescriptors(int source, int target, const uint8_t* key, std::size_t keyLength,
                                                const uint8_t* iv, const ContainerProgressControl& progress);

// rekeyContainerDescriptor writes to |target| the container that encrypting, under |newKey| and |newIv|, the
// plaintext of the container read from |source| under |oldKey| and |oldIv| gives, in one pass: each I/O block is
// decrypted and encrypted again in the one wiped block, so no other buffer and no file holds plaintext. The fill
// is zeroed before it is encrypted again; fillNotZero says whether it was not zero under the old key. |sourceSize|
// must be known (a regular file); a container the reader refuses is refused before anything is written.
ContainerStreamResult rekeyContainerDescriptor(int source, int64_t sourceSize, int target, const uint8_t* oldKey,
                                               std::size_t oldKeyLength, const uint8_t* oldIv, const uint8_t* newKey,
                                               std::size_t newKeyLength, const uint8_t* newIv,
                                               const ContainerProgress& progress = {});

// inspectContainerDescriptor fills |info| for the container read from |source|. |sourceSize| as above: known, the
// header is read at the current offset and the size taken as given; -1, the stream is read to its end to
// measure it, but no further than kMaxContainerSize + 1 bytes (a longer one is refused all the same, and
// measuredSize then says kMaxContainerSize + 1). Returns kNone, or kFileIo when a read fails (|failure| says the
// errno).
ContainerError inspectContainerDescriptor(int source, int64_t sourceSize, ContainerInfo& info,
                                          ContainerFailure* failure = nullptr);

}  // namespace velmaro

#endif  // VELMARO_CORE_FILE_CONTAINER_H
