# Cross build for 64-bit ARM (what Android phones run), little-endian. See cross-linux-gnu.cmake.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VELMARO_CROSS_TRIPLET aarch64-linux-gnu)
set(VELMARO_CROSS_DEBIAN_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
