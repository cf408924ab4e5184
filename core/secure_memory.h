// Heap blocks that are wiped before they are freed: they hold key schedules, plaintext and chunk buffers.
#ifndef VELMARO_CORE_SECURE_MEMORY_H
#define VELMARO_CORE_SECURE_MEMORY_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace velmaro {

// Overwrites |size| bytes at |data| with zeros in a way the compiler may not drop, even when the memory is freed
// right after: a plain memset (fast, vectorised), then an empty asm statement that claims to read the memory,
// so the stores are observable. Compilers without GNU asm fall back to a volatile byte loop.
inline void secureWipe(void* data, std::size_t size) {
    if (size == 0) return;
#if defined(__GNUC__) || defined(__clang__)
    std::memset(data, 0, size);
    __asm__ __volatile__("" : : "r"(data) : "memory");
#else
    volatile uint8_t* bytes = static_cast<volatile uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
#endif
}

// One malloc'd block, wiped and freed when the owner goes away. Move-only. allocate() reports failure as an empty
// block rather than throwing: the JNI edge maps it to its own answer (null, or OutOfMemoryError).
class WipedHeapBlock {
public:
    static WipedHeapBlock allocate(std::size_t size) {
        // malloc(0) may return null; one byte keeps "null means out of memory" unambiguous.
        return WipedHeapBlock(std::malloc(size == 0 ? 1 : size), size);
    }

    WipedHeapBlock(WipedHeapBlock&& other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    WipedHeapBlock(const WipedHeapBlock&) = delete;
    WipedHeapBlock& operator=(const WipedHeapBlock&) = delete;
    WipedHeapBlock& operator=(WipedHeapBlock&&) = delete;
    ~WipedHeapBlock() {
        if (data_ == nullptr) return;
        secureWipe(data_, size_);
        std::free(data_);
    }

    explicit operator bool() const { return data_ != nullptr; }
    template <typename T>
    T* as() const {
        return static_cast<T*>(data_);
    }

private:
    WipedHeapBlock(void* data, std::size_t size) : data_(data), size_(data ? size : 0) {}

    void* data_;
    std::size_t size_;
};

}  // namespace velmaro

#endif  // VELMARO_CORE_SECURE_MEMORY_H
