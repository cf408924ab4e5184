// Small helpers shared by the native tests.
#ifndef VELMARO_TESTS_NATIVE_TEST_SUPPORT_H
#define VELMARO_TESTS_NATIVE_TEST_SUPPORT_H

#ifndef VELMARO_NO_OPENSSL_ORACLE
#include <openssl/blowfish.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmaro::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes fromHex(const std::string& hex) {
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length: " + hex);
    Bytes out;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string toHex(const uint8_t* data, std::size_t size) {
    std::string out;
    char digits[3];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(digits, sizeof digits, "%02X", data[i]);
        out += digits;
    }
    return out;
}

inline std::string toHex(const Bytes& bytes) { return toHex(bytes.data(), bytes.size()); }

inline Bytes randomBytes(std::mt19937& rng, std::size_t size) {
    Bytes out(size);
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto& b : out) b = static_cast<uint8_t>(byte(rng));
    return out;
}

#ifndef VELMARO_NO_OPENSSL_ORACLE
// The oracle: OpenSSL's Blowfish-CBC of |input| (whole blocks) under the first 72 bytes of |key|, from |iv|.
inline Bytes opensslCbc(const Bytes& key, const Bytes& iv, const Bytes& input, bool encrypt) {
    BF_KEY bf;
    BF_set_key(&bf, static_cast<int>(std::min<std::size_t>(key.size(), 72)), key.data());
    Bytes ivCopy = iv;
    Bytes out(input.size());
    BF_cbc_encrypt(input.data(), out.data(), static_cast<long>(input.size()), &bf, ivCopy.data(),
                   encrypt ? BF_ENCRYPT : BF_DECRYPT);
    return out;
}
#endif

}  // namespace velmaro::testing

#endif  // VELMARO_TESTS_NATIVE_TEST_SUPPORT_H
