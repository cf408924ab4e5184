#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks the layout (with the jars' names, links, manifest and class
# version, and the Maven repository with its POM), then builds and runs a tiny C program against it twice: through
# pkg-config, and as a CMake project through find_package(VelmaroJni).
#   install_test.sh BUILD_DIR CONSUMER_SOURCE_DIR C_COMPILER JAR_TOOL|none JAVAC|none JAVA|none VERSION
set -euo pipefail
build_dir=$1 consumer=$2 cc=$3 jar_tool=$4 javac=${5:-none} java=${6:-none} project_version=${7:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
expected_output=$'4ef997456198dd78\nround trip ok'

cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log"
library=$(find "$prefix" -name libVelmaroJni.so -type f)
libdir=$(dirname "$library")
for file in "$libdir/libVelmaroJni.so" "$prefix/include/velmaro/blowfish.h" "$prefix/bin/velmaro" \
  "$libdir/pkgconfig/velmaro-jni.pc" "$libdir/cmake/VelmaroJni/VelmaroJniConfig.cmake" \
  "$libdir/cmake/VelmaroJni/VelmaroJniConfigVersion.cmake" \
  "$prefix/share/man/man1/velmaro.1.gz" "$prefix/share/bash-completion/completions/velmaro"; do
  [[ -f $file ]] || { echo "not installed: ${file#"$prefix"/}" >&2; exit 1; }
done
if [[ $jar_tool != none ]]; then
  # Each jar with the one entry that makes it what it is.
  version=$(sed -n 's/^Version: //p' "$libdir/pkgconfig/velmaro-jni.pc")
  [[ $version == "$project_version" ]] || { echo "velmaro-jni.pc says version $version, not $project_version" >&2; exit 1; }
  for jar_and_entry in \
    "velmaro-jni-$version.jar com/velmaro/common/VelmaroJni.class" \
    "velmaro-jni-$version.jar META-INF/proguard/velmaro-jni.pro" \
    "velmaro-jni-$version-sources.jar com/velmaro/common/VelmaroJni.java" \
    "velmaro-jni-$version-javadoc.jar com/velmaro/common/VelmaroJni.html"; do
    read -r jar entry <<<"$jar_and_entry"
    [[ -f $prefix/share/java/$jar && ! -L $prefix/share/java/$jar ]] || { echo "not installed: share/java/$jar" >&2; exit 1; }
    "$jar_tool" tf "$prefix/share/java/$jar" | grep -qxF "$entry" ||
      { echo "the installed $jar lacks $entry" >&2; exit 1; }
  done
  # The Javadoc's index has a title: the library's name and version, not javadoc's "(Untitled)".
  mkdir "$work/javadoc"
  (cd "$work/javadoc" && "$jar_tool" xf "$prefix/share/java/velmaro-jni-$version-javadoc.jar" index.html)
  grep -qF "<title>VelmaroJni $version API" "$work/javadoc/index.html" && ! grep -q 'Untitled' "$work/javadoc/index.html" ||
    { echo "the Javadoc's index is not titled: $(grep -o '<title>[^<]*' "$work/javadoc/index.html")" >&2; exit 1; }
  # Debian's layout: the unversioned name is a link beside the versioned jar.
  link=$(readlink "$prefix/share/java/velmaro-jni.jar") || { echo "share/java/velmaro-jni.jar is not a link" >&2; exit 1; }
  [[ $link == "velmaro-jni-$version.jar" ]] || { echo "share/java/velmaro-jni.jar links to $link" >&2; exit 1; }

  echo "==> the jar's manifest and class version"
  mkdir "$work/unpacked"
  (cd "$work/unpacked" && "$jar_tool" xf "$prefix/share/java/velmaro-jni.jar")
  for line in "Implementation-Title: velmaro-jni" "Implementation-Version: $version" \
    "Automatic-Module-Name: com.velmaro.common"; do
    tr -d '\r' <"$work/unpacked/META-INF/MANIFEST.MF" | grep -qxF "$line" ||
      { echo "the jar's manifest lacks '$line'" >&2; exit 1; }
  done
  # A class file starts with the magic CAFEBABE, the minor and then the major version, big-endian: 52 is Java 8.
  read -r -a header < <(od -An -tu1 -N8 "$work/unpacked/com/velmaro/common/VelmaroJni.class")
  major=$((header[6] * 256 + header[7]))
  [[ $major == 52 ]] || { echo "VelmaroJni.class has class file version $major, not 52 (Java 8)" >&2; exit 1; }

  echo "==> the Maven repository"
  maven=$prefix/share/maven-repo/com/velmaro/velmaro-jni/$version
  for suffix in .jar -sources.jar -javadoc.jar; do
    [[ -L $maven/velmaro-jni-$version$suffix ]] || { echo "not a link: ${maven#"$prefix"/}/velmaro-jni-$version$suffix" >&2; exit 1; }
    cmp -s "$maven/velmaro-jni-$version$suffix" "$prefix/share/java/velmaro-jni-$version$suffix" ||
      { echo "${maven#"$prefix"/}/velmaro-jni-$version$suffix is not share/java's jar" >&2; exit 1; }
  done
  [[ -f $maven/velmaro-jni-$version.pom ]] || { echo "not installed: ${maven#"$prefix"/}/velmaro-jni-$version.pom" >&2; exit 1; }
  # Beside the POM and each jar, the digest of what is installed, alone on its line, as Maven and Gradle read it.
  for artifact in velmaro-jni-$version.pom velmaro-jni-$version{,-sources,-javadoc}.jar; do
    for algorithm in sha1 md5; do
      [[ -f $maven/$artifact.$algorithm ]] || { echo "not installed: ${maven#"$prefix"/}/$artifact.$algorithm" >&2; exit 1; }
      digest=$("${algorithm}sum" <"$maven/$artifact" | cut -d' ' -f1)
      [[ $(cat "$maven/$artifact.$algorithm") == "$digest" ]] ||
        { echo "${maven#"$prefix"/}/$artifact.$algorithm is not the $algorithm of $artifact" >&2; exit 1; }
    done
  done
  # Maven offline from the installed layout, the checksums enforced; then the same with one checksum wrong, which
  # must fail (so the check is in force). Only where Maven and Debian's compiler plugin are installed.
  if command -v mvn >/dev/null && [[ -d /usr/share/maven-repo/org/apache/maven/plugins/maven-compiler-plugin ]]; then
    echo "==> a Maven build, offline, from the installed repository"
    cp -r "$here/maven_app" "$work/maven_app"
    maven_build() {
      mvn -B -q -o -Daether.offline.protocols=file -Dmaven.repo.local="$work/m2-$1" -f "$work/maven_app/pom.xml" \
        -Dvelmaro.repository="file://$prefix/share/maven-repo" compile >"$work/maven-$1.log" 2>&1
    }
    maven_build good || { cat "$work/maven-good.log" >&2; echo "the Maven build failed" >&2; exit 1; }
    ! grep -q "Could not validate integrity" "$work/maven-good.log" ||
      { cat "$work/maven-good.log" >&2; echo "Maven could not validate the repository's checksums" >&2; exit 1; }
    [[ -f $work/maven_app/target/classes/example/App.class ]] || { echo "Maven compiled nothing" >&2; exit 1; }
    cp "$maven/velmaro-jni-$version.jar.sha1" "$work/sha1.kept"
    echo 0000000000000000000000000000000000000000 >"$maven/velmaro-jni-$version.jar.sha1"
    if maven_build tampered; then echo "Maven took a jar whose checksum is wrong" >&2; exit 1; fi
    grep -q "Checksum validation failed" "$work/maven-tampered.log" ||
      { cat "$work/maven-tampered.log" >&2; echo "the tampered build failed for another reason" >&2; exit 1; }
    cp "$work/sha1.kept" "$maven/velmaro-jni-$version.jar.sha1"
  else
    echo "SKIP: Maven offline build: needs mvn and Debian's libmaven-compiler-plugin-java"
  fi
  if [[ $java != none ]]; then
    "$java" "$here/pom_check/PomCheck.java" "$maven/velmaro-jni-$version.pom" com.velmaro velmaro-jni "$version"
  fi
fi
if [[ $javac != none ]]; then
  echo "==> a Java caller that catches FileNotFoundException, compiled against the installed jar"
  mkdir "$work/java-classes"
  "$javac" -Xlint:all -Werror -d "$work/java-classes" -cp "$prefix/share/java/velmaro-jni.jar" \
    "$here/java_caller/Caller.java" || { echo "the caller does not compile against the installed jar" >&2; exit 1; }
fi
"$prefix/bin/velmaro" --version >/dev/null

echo "==> pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Werror -o "$work/with-pkg-config" "$consumer/main.c" $(pkg-config --cflags --libs velmaro-jni) \
  -Wl,-rpath,"$(pkg-config --variable=libdir velmaro-jni)"
output=$("$work/with-pkg-config")
[[ $output == "$expected_output" ]] || { echo "pkg-config build printed: $output" >&2; exit 1; }

echo "==> find_package(VelmaroJni)"
cmake -S "$consumer" -B "$work/consumer-build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" \
  >"$work/configure.log" || { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/consumer-build" >"$work/build.log" || { cat "$work/build.log" >&2; exit 1; }
output=$("$work/consumer-build/velmaro_consumer")
[[ $output == "$expected_output" ]] || { echo "CMake build printed: $output" >&2; exit 1; }
echo "installed package: layout, pkg-config and find_package all work"
