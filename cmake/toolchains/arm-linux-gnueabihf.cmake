# Cross build for 32-bit ARM (hard float, Android's armeabi-v7a class of machine) with Debian's
# g++-arm-linux-gnueabihf; qemu-arm runs what is built. See cross-linux-gnu.cmake.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VELMARO_CROSS_TRIPLET arm-linux-gnueabihf)
set(VELMARO_CROSS_DEBIAN_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
