# Cross build for IBM Z, a big-endian 64-bit machine: it proves the byte-order rules. See cross-linux-gnu.cmake.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(VELMARO_CROSS_TRIPLET s390x-linux-gnu)
set(VELMARO_CROSS_DEBIAN_ARCH s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
