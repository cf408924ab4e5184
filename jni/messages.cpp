// encryptMessage and decryptPushMessage: Blowfish-CBC over a whole in-memory message.
//
// Each call keys its own context from the key and IV it is given, so every message starts its chain at its IV
// and nothing outlives the call. The data must be whole 8-byte blocks; nothing is padded or stripped.

#include <jni.h>

#include <cstdint>

#include "../cipher/blowfish.h"
#include "../core/secure_memory.h"
#include "jni_boundary.h"
#include "scoped_jni.h"

namespace {

constexpr jsize kBlockSize = 8;
constexpr jsize kIvSize = 8;
// The data goes through one wiped buffer of the call in slices of this size: copied out of the Java array,
// ciphered in place, copied into the result. The VM lends no copy of the data (HotSpot would malloc one and free
// it unwiped), no buffer grows with the message, and the copies stay in the cache.
constexpr jsize kSliceSize = 16 * 1024;
static_assert(kSliceSize % kBlockSize == 0, "every slice but the last is whole blocks, so the chain runs on");

using CbcOperation = int32_t (*)(Blowfish_Ctx*, const uint8_t*, uint8_t*, int32_t);

// One CBC stream over |length| bytes of |from| in slices, written to |into| (which may be |from|): the context
// carries the chaining value from each slice to the next. False with the VM's exception pending when a copy fails.
bool cipherSlices(JNIEnv* env, jbyteArray from, jbyteArray into, jsize length, const velmaro::CopiedKeyAndIv& keyAndIv,
                  const velmaro::WipedHeapBlock& context, const velmaro::WipedHeapBlock& slice, jsize sliceSize,
                  CbcOperation operation) {
    Blowfish_Ctx* ctx = context.as<Blowfish_Ctx>();
    Blowfish_Init(ctx, keyAndIv.key(), static_cast<int32_t>(keyAndIv.keyLength()), keyAndIv.iv());
    // offset + part never passes length, so the sum cannot overflow even for arrays near 2 GiB.
    for (jsize offset = 0; offset < length;) {
        const jsize part = length - offset < sliceSize ? length - offset : sliceSize;
        env->GetByteArrayRegion(from, offset, part, slice.as<jbyte>());
        if (env->ExceptionCheck()) return false;  // the VM's exception stays pending
        operation(ctx, slice.as<uint8_t>(), slice.as<uint8_t>(), part);
        env->SetByteArrayRegion(into, offset, part, slice.as<const jbyte>());
        if (env->ExceptionCheck()) return false;
        offset += part;
    }
    return true;
}

// Null answers every refusal: a missing argument, an empty key, an IV under 8 bytes, data that is not whole
// blocks, or memory that runs out. None of those raises anything; a failure inside the VM (copying the key or
// IV, making the result) leaves the VM's own exception pending.
jbyteArray runMessageCipher(JNIEnv* env, jbyteArray data, jbyteArray key, jbyteArray iv, CbcOperation operation) {
    if (data == nullptr || key == nullptr || iv == nullptr) return nullptr;
    const jsize dataLength = env->GetArrayLength(data);
    const jsize keyLength = env->GetArrayLength(key);
    if (keyLength == 0 || env->GetArrayLength(iv) < kIvSize || dataLength % kBlockSize != 0) return nullptr;

    // Allocated before any cipher work; destroyed in reverse order, each block wiped before it is freed.
    const velmaro::CopiedKeyAndIv keyAndIv(env, key, iv);
    if (keyAndIv.status() != velmaro::CopiedKeyAndIv::Status::kOk) return nullptr;  // a VM failure stays pending
    velmaro::WipedHeapBlock context = velmaro::WipedHeapBlock::allocate(sizeof(Blowfish_Ctx));
    if (!context) return nullptr;
    const jsize sliceSize = dataLength < kSliceSize ? dataLength : kSliceSize;
    velmaro::WipedHeapBlock slice = velmaro::WipedHeapBlock::allocate(static_cast<std::size_t>(sliceSize));
    if (!slice) return nullptr;

    jbyteArray result = env->NewByteArray(dataLength);
    if (result == nullptr) return nullptr;  // OutOfMemoryError pending
    if (!cipherSlices(env, data, result, dataLength, keyAndIv, context, slice, sliceSize, operation)) return nullptr;
    return result;
}

// The streams' helper: the first |length| bytes of |data| (whole blocks) ciphered in place, through the same
// wiped slice, so that a stream's block needs no new array. False for the same refusals as the message methods.
bool cipherInPlace(JNIEnv* env, jbyteArray data, jint length, jbyteArray key, jbyteArray iv, CbcOperation operation) {
    if (data == nullptr || key == nullptr || iv == nullptr) return false;
    if (length < 0 || length > env->GetArrayLength(data) || length % kBlockSize != 0) return false;
    if (env->GetArrayLength(key) == 0 || env->GetArrayLength(iv) < kIvSize) return false;
    const velmaro::CopiedKeyAndIv keyAndIv(env, key, iv);
    if (keyAndIv.status() != velmaro::CopiedKeyAndIv::Status::kOk) return false;
    velmaro::WipedHeapBlock context = velmaro::WipedHeapBlock::allocate(sizeof(Blowfish_Ctx));
    if (!context) return false;
    const jsize sliceSize = length < kSliceSize ? length : kSliceSize;
    velmaro::WipedHeapBlock slice = velmaro::WipedHeapBlock::allocate(static_cast<std::size_t>(sliceSize));
    if (!slice) return false;
    return cipherSlices(env, data, data, length, keyAndIv, context, slice, sliceSize, operation);
}

}  // namespace

extern "C" {

JNIEXPORT jbyteArray JNICALL Java_com_velmaro_common_VelmaroJni_encryptMessage(JNIEnv* env, jclass /*unused*/,
                                                                               jbyteArray data, jbyteArray key,
                                                                               jbyteArray iv) {
    jbyteArray result = nullptr;
    velmaro::runAtJniBoundary(
        env, [&] { result = runMessageCipher(env, data, key, iv, Blowfish_CBC_Encrypt); }, velmaro::kNoJavaException,
        velmaro::kNoJavaException);
    return result;
}

JNIEXPORT jbyteArray JNICALL Java_com_velmaro_common_VelmaroJni_decryptPushMessage(JNIEnv* env, jclass /*unused*/,
                                                                                   jbyteArray data, jbyteArray key,
                                                                                   jbyteArray iv) {
    jbyteArray result = nullptr;
    velmaro::runAtJniBoundary(
        env, [&] { result = runMessageCipher(env, data, key, iv, Blowfish_CBC_Decrypt); }, velmaro::kNoJavaException,
        velmaro::kNoJavaException);
    return result;
}

JNIEXPORT jboolean JNICALL Java_com_velmaro_common_VelmaroJni_cipherInPlace(JNIEnv* env, jclass /*unused*/,
                                                                            jboolean encrypt, jbyteArray data,
                                                                            jint length, jbyteArray key,
                                                                            jbyteArray iv) {
    bool done = false;
    velmaro::runAtJniBoundary(
        env,
        [&] {
            done = cipherInPlace(env, data, length, key, iv,
                                 encrypt == JNI_TRUE ? Blowfish_CBC_Encrypt : Blowfish_CBC_Decrypt);
        },
        velmaro::kNoJavaException, velmaro::kNoJavaException);
    return done ? JNI_TRUE : JNI_FALSE;
}

}  // extern "C"
