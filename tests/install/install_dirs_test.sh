#!/usr/bin/env bash
# Configures the library alone (no tests, tool or Java) in a scratch build and installs it four ways, each time
# checking where the files land, what velmaro-jni.pc says, and that a C program builds and runs against it
# through pkg-config and through find_package(VelmaroJni):
#   1. configured for the prefix /usr, installed with DESTDIR: on a multiarch system the library and the .pc
#      file go to lib/<multiarch>/ (GNUInstallDirs decides this when configuring, from CMAKE_INSTALL_PREFIX);
#   2. the same build installed with --prefix elsewhere: the same relative layout under that prefix;
#   3. an absolute CMAKE_INSTALL_LIBDIR and a relative include dir;
#   4. both directories absolute.
#   install_dirs_test.sh SOURCE_DIR CONSUMER_SOURCE_DIR C_COMPILER [TOOLCHAIN_FILE|none]
set -euo pipefail
source_dir=$1 consumer=$2 cc=$3 toolchain=${4:-none}
toolchain_option=()
[[ $toolchain == none ]] || toolchain_option=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build=$work/build
expected_output=$'4ef997456198dd78\nround trip ok'

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# check_installed NAME LIBDIR INCLUDEDIR: the files in place, the .pc file's directories, and both consumers.
check_installed() {
  local name=$1 libdir=$2 includedir=$3
  [[ -f $libdir/libVelmaroJni.so ]] || fail "$name: no $libdir/libVelmaroJni.so"
  [[ -f $includedir/velmaro/blowfish.h ]] || fail "$name: no $includedir/velmaro/blowfish.h"
  [[ -f $libdir/cmake/VelmaroJni/VelmaroJniConfig.cmake ]] || fail "$name: no CMake package in $libdir/cmake"
  local pc_dir=$libdir/pkgconfig
  [[ -f $pc_dir/velmaro-jni.pc ]] || fail "$name: no $pc_dir/velmaro-jni.pc"
  local pc_libdir pc_includedir
  pc_libdir=$(PKG_CONFIG_PATH=$pc_dir pkg-config --variable=libdir velmaro-jni)
  pc_includedir=$(PKG_CONFIG_PATH=$pc_dir pkg-config --variable=includedir velmaro-jni)
  [[ $(realpath -m "$pc_libdir") == "$libdir" ]] || fail "$name: velmaro-jni.pc says libdir=$pc_libdir, not $libdir"
  [[ $(realpath -m "$pc_includedir") == "$includedir" ]] ||
    fail "$name: velmaro-jni.pc says includedir=$pc_includedir, not $includedir"
  # shellcheck disable=SC2046
  "$cc" -std=c99 -Wall -Werror -o "$work/with-pkg-config" "$consumer/main.c" \
    $(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs velmaro-jni) -Wl,-rpath,"$libdir"
  [[ $("$work/with-pkg-config") == "$expected_output" ]] || fail "$name: the pkg-config build printed wrong output"
  rm -rf "$work/consumer-build"
  cmake -S "$consumer" -B "$work/consumer-build" -DCMAKE_C_COMPILER="$cc" \
    -DVelmaroJni_DIR="$libdir/cmake/VelmaroJni" >"$work/consumer.log" 2>&1 &&
    cmake --build "$work/consumer-build" >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log" >&2; fail "$name: find_package build"; }
  [[ $("$work/consumer-build/velmaro_consumer") == "$expected_output" ]] || fail "$name: the CMake build printed wrong output"
  echo "$name: library in $libdir, header in $includedir; pkg-config and find_package work"
}

configure() {
  cmake -S "$source_dir" -B "$build" "${toolchain_option[@]}" -DCMAKE_BUILD_TYPE=Release -DVELMARO_BUILD_TESTS=OFF \
    -DVELMARO_BUILD_JAVA=OFF -DVELMARO_BUILD_TOOL=OFF "$@" >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; fail "configure $*"; }
}

echo "==> 1. configured for /usr, installed with DESTDIR"
configure -DCMAKE_INSTALL_PREFIX=/usr
cmake --build "$build" --parallel "$(nproc)" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; fail "build"; }
libdir_rel=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
multiarch=$(sed -n 's/^CMAKE_LIBRARY_ARCHITECTURE:INTERNAL=//p' "$build/CMakeCache.txt")
if [[ -n $multiarch && -d /usr/lib/$multiarch ]]; then
  [[ $libdir_rel == "lib/$multiarch" ]] || fail "prefix /usr on a multiarch system: libdir is $libdir_rel"
fi
DESTDIR=$work/root cmake --install "$build" >"$work/install.log"
check_installed "prefix /usr, DESTDIR" "$work/root/usr/$libdir_rel" "$work/root/usr/include"
grep -qx 'prefix=${pcfiledir}/../../..' "$work/root/usr/$libdir_rel/pkgconfig/velmaro-jni.pc" ||
  [[ $libdir_rel == lib ]] || fail "the .pc file under DESTDIR is not relative to its own place"

echo "==> 2. the same build installed with --prefix elsewhere"
cmake --install "$build" --prefix "$work/given" >"$work/install.log"
check_installed "configured for /usr, --prefix at install time" "$work/given/$libdir_rel" "$work/given/include"

echo "==> 3. an absolute libdir, a relative include dir"
configure -DCMAKE_INSTALL_PREFIX="$work/prefix3" -DCMAKE_INSTALL_LIBDIR="$work/opt/lib64" -DCMAKE_INSTALL_INCLUDEDIR=include
cmake --build "$build" >/dev/null
cmake --install "$build" >"$work/install.log"
check_installed "absolute libdir" "$work/opt/lib64" "$work/prefix3/include"

echo "==> 4. both directories absolute"
configure -DCMAKE_INSTALL_PREFIX="$work/prefix4" -DCMAKE_INSTALL_LIBDIR="$work/abs/lib" \
  -DCMAKE_INSTALL_INCLUDEDIR="$work/abs/include"
cmake --build "$build" >/dev/null
cmake --install "$build" >"$work/install.log"
check_installed "absolute libdir and include dir" "$work/abs/lib" "$work/abs/include"
if grep -q '//' "$work/abs/lib/pkgconfig/velmaro-jni.pc"; then fail "a doubled slash: $(cat "$work/abs/lib/pkgconfig/velmaro-jni.pc")"; fi
echo "install directories: all four layouts work"
