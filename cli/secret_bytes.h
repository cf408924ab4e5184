// Growable byte buffers for keys, IVs, plaintext and their text forms: every block the buffer ever held, the
// ones left behind when it grew included, is wiped before it goes back to the heap.
#ifndef VELMARO_CLI_SECRET_BYTES_H
#define VELMARO_CLI_SECRET_BYTES_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "../core/secure_memory.h"

namespace velmaro::cli {

template <typename T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>& /*other*/) noexcept {}

    T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
    void deallocate(T* data, std::size_t count) noexcept {
        secureWipe(data, count * sizeof(T));
        std::allocator<T>().deallocate(data, count);
    }
};

template <typename T, typename U>
bool operator==(const WipingAllocator<T>& /*a*/, const WipingAllocator<U>& /*b*/) {
    return true;
}
template <typename T, typename U>
bool operator!=(const WipingAllocator<T>& /*a*/, const WipingAllocator<U>& /*b*/) {
    return false;
}

using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

}  // namespace velmaro::cli

#endif  // VELMARO_CLI_SECRET_BYTES_H
