# Cross build for 64-bit RISC-V (Android's coming riscv64 ABI), little-endian; qemu-riscv64 runs the tests. Debian
# 12 has no riscv64 packages: scripts/install-cross-deps builds GoogleTest for it, and there is no OpenSSL (the
# native tests then leave out the OpenSSL differential). See cross-linux-gnu.cmake.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(VELMARO_CROSS_TRIPLET riscv64-linux-gnu)
set(VELMARO_CROSS_DEBIAN_ARCH riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
set(VELMARO_NO_OPENSSL_ORACLE ON)
