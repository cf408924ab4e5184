# Cross build for 32-bit ARM (hard float) with Debian's cross compilers (g++-arm-linux-gnueabihf). When qemu-arm
# is present, it runs the built programs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(VELMARO_QEMU_ARM qemu-arm)
if(VELMARO_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELMARO_QEMU_ARM} -L /usr/arm-linux-gnueabihf)
endif()
