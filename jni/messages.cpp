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

using CbcOperation = int32_t (*)(Blowfish_Ctx*, const uint8_t*, uint8_t*, int32_t);

// Null answers every refusal: a missing argument, an empty key, an IV under 8 bytes, data that is not whole
// blocks, or memory that runs out. None of those raises anything; a failure inside the VM (lending contents,
// making the result) leaves the VM's own exception pending.
jbyteArray runMessageCipher(JNIEnv* env, jbyteArray data, jbyteArray key, jbyteArray iv, CbcOperation operation) {
    if (data == nullptr || key == nullptr || iv == nullptr) return nullptr;
    const jsize dataLength = env->GetArrayLength(data);
    const jsize keyLength = env->GetArrayLength(key);
    if (keyLength == 0 || env->GetArrayLength(iv) < kIvSize || dataLength % kBlockSize != 0) return nullptr;

    // Declared first, destroyed last: the heap blocks below are wiped and freed before the arrays go back.
    velmaro::ByteArrayBorrows borrows(env);
    const uint8_t* dataBytes = borrows.borrow(data);
    if (dataBytes == nullptr) return nullptr;
    const uint8_t* keyBytes = borrows.borrow(key);
    if (keyBytes == nullptr) return nullptr;
    const uint8_t* ivBytes = borrows.borrow(iv);
    if (ivBytes == nullptr) return nullptr;

    // Both blocks are allocated before any cipher work; the output is freed before the context.
    velmaro::WipedHeapBlock context = velmaro::WipedHeapBlock::allocate(sizeof(Blowfish_Ctx));
    if (!context) return nullptr;
    velmaro::WipedHeapBlock output = velmaro::WipedHeapBlock::allocate(static_cast<std::size_t>(dataLength));
    if (!output) return nullptr;

    Blowfish_Ctx* ctx = context.as<Blowfish_Ctx>();
    Blowfish_Init(ctx, keyBytes, keyLength, ivBytes);
    if (dataLength > 0) operation(ctx, dataBytes, output.as<uint8_t>(), dataLength);

    jbyteArray result = env->NewByteArray(dataLength);
    if (result == nullptr) return nullptr;  // OutOfMemoryError pending
    env->SetByteArrayRegion(result, 0, dataLength, output.as<const jbyte>());
    return result;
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

}  // extern "C"
