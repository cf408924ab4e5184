# Cross build for 32-bit x86 (Android's x86 ABI) with Debian's g++-i686-linux-gnu. An x86-64 machine runs i686
# programs itself (libc6-i386, lib32stdc++6), so this build runs the whole suite: native tests, the tool, and the
# Java suite in the 32-bit JVM that scripts/install-cross-deps unpacks into the sysroot, with its jni.h.
# See cross-linux-gnu.cmake.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VELMARO_CROSS_TRIPLET i686-linux-gnu)
set(VELMARO_CROSS_MULTIARCH i386-linux-gnu)
set(VELMARO_CROSS_DEBIAN_ARCH i386)
set(VELMARO_TARGET_RUNS_HERE ON)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)

set(velmaro_target_jdk ${velmaro_target_root}/usr/lib/jvm/java-17-openjdk-i386)
set(JAVA_INCLUDE_PATH ${velmaro_target_jdk}/include CACHE PATH "" FORCE)
set(JAVA_INCLUDE_PATH2 ${velmaro_target_jdk}/include/linux CACHE PATH "" FORCE)
# The JVM that runs the Java suite; child JVMs the tests start come from its java.home.
set(VELMARO_TEST_JAVA ${velmaro_target_jdk}/bin/java CACHE FILEPATH "" FORCE)
