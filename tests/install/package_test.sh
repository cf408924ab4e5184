#!/usr/bin/env bash
# scripts/package, run as the README says, into a scratch build folder: the .deb's files in their Debian places,
# Depends computed by dpkg-shlibdeps, the loader's trigger, lintian's errors none and each of its warnings listed
# with its reason in docs/building.md, and the package unpacked into a scratch root, where the tool runs and its
# man page renders.
#   package_test.sh SOURCE_DIR
set -uo pipefail
source_dir=${1:?usage: package_test.sh SOURCE_DIR}
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
for program in dpkg-deb dpkg-shlibdeps lintian cpack man; do
  command -v "$program" >/dev/null || { echo "FAIL: $program is missing (scripts/install-deps installs it)" >&2; exit 1; }
done
scratch=$(mktemp -d "${TMPDIR:-/tmp}/velmaro-deb.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT

# With a TMPDIR of its own, which it must leave empty (lintian's cache included).
mkdir "$scratch/tmp"
TMPDIR=$scratch/tmp VELMARO_BUILD_DIR=$scratch/build "$source_dir/scripts/package" >"$scratch/package.log" 2>&1 ||
  { cat "$scratch/package.log" >&2; echo "FAIL: scripts/package: exit $?" >&2; exit 1; }
[[ -z $(ls -A "$scratch/tmp") ]] || { echo "FAIL: scripts/package left in TMPDIR: $(ls -A "$scratch/tmp")" >&2; exit 1; }
debs=("$scratch"/build/packages/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || { echo "FAIL: not one .deb in build/packages: ${debs[*]}" >&2; exit 1; }
deb=${debs[0]}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)

# --- The layout: each file where Debian wants it, and nothing anywhere else.
# The names alone (a listing's last field would be a link's target).
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|' >"$scratch/contents"
for file in /usr/bin/velmaro "/usr/lib/$multiarch/libVelmaroJni.so" "/usr/lib/$multiarch/pkgconfig/velmaro-jni.pc" \
  "/usr/lib/$multiarch/cmake/VelmaroJni/VelmaroJniConfig.cmake" /usr/include/velmaro/blowfish.h \
  /usr/share/man/man1/velmaro.1.gz /usr/share/bash-completion/completions/velmaro \
  /usr/share/doc/velmaro/copyright /usr/share/doc/velmaro/changelog.Debian.gz \
  /usr/share/doc/velmaro/tool.md /usr/share/doc/velmaro/container.md; do  # the pages velmaro(1) names
  grep -qxF "$file" "$scratch/contents" || fail "the package lacks $file"
done
for kind in sources javadoc; do
  grep -qE "^/usr/share/java/velmaro-jni-[0-9.]+-$kind\.jar$" "$scratch/contents" || fail "the package lacks the $kind jar"
done
grep -qE '^/usr/share/java/velmaro-jni(-[0-9.]+)?\.jar$' "$scratch/contents" || fail "the package lacks the jar"
allowed="^/usr/(bin/velmaro|include/velmaro/|lib/$multiarch/|share/(java|maven-repo|man/man1|bash-completion/completions|doc/velmaro)/)"
grep -v '/$' "$scratch/contents" | grep -Ev "$allowed" >"$scratch/elsewhere"
[[ ! -s $scratch/elsewhere ]] || fail "files outside the Debian places: $(cat "$scratch/elsewhere")"

# --- Control: Depends from dpkg-shlibdeps (libc6 and libstdc++6 with versions), the ldconfig trigger.
depends=$(dpkg-deb --field "$deb" Depends)
[[ $depends =~ libc6\ \(\>=\ [0-9.]+\) && $depends =~ libstdc\+\+6\ \(\>=\ [0-9.]+\) ]] ||
  fail "Depends was not computed from the binaries: '$depends'"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./triggers 2>/dev/null | grep -qx 'activate-noawait ldconfig' ||
  fail "no ldconfig trigger for the library in /usr/lib/$multiarch"
zcat <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/velmaro/changelog.Debian.gz) | head -n 1 |
  grep -qE "^velmaro \($(dpkg-deb --field "$deb" Version | sed 's/[.+]/\\&/g')\) " ||
  fail "the changelog does not start with the package's version"

# --- lintian: no error (scripts/package fails on one), each warning listed in docs/building.md.
sed -n 's/^[WE]: velmaro: \([a-z0-9-]*\).*/\1/p' "$scratch/build/package-tree/lintian.log" | sort -u >"$scratch/tags"
while read -r tag; do
  grep -q "| \`$tag\` |" "$source_dir/docs/building.md" ||
    fail "lintian warns '$tag', which docs/building.md does not list with its reason"
done <"$scratch/tags"

# --- Unpacked into a scratch root: the tool runs from there, and its man page renders without a warning.
dpkg-deb -x "$deb" "$scratch/root"
"$scratch/root/usr/bin/velmaro" --version | grep -qx "velmaro $(dpkg-deb --field "$deb" Version | cut -d- -f1)" ||
  fail "the packaged tool: $("$scratch/root/usr/bin/velmaro" --version 2>&1)"
printf '%s' key >"$scratch/key" && printf 'sixteen bytes!!!' >"$scratch/plain"
"$scratch/root/usr/bin/velmaro" encrypt-file --key-file "$scratch/key" --iv-hex 0001020304050607 \
  "$scratch/plain" "$scratch/plain.vc" && "$scratch/root/usr/bin/velmaro" inspect "$scratch/plain.vc" >/dev/null ||
  fail "the packaged tool does not encrypt a file"
LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$scratch/root/usr/share/man/man1/velmaro.1.gz" 2>"$scratch/man-err" |
  grep -q '^EXIT STATUS' || fail "the packaged man page does not render"
[[ ! -s $scratch/man-err ]] || fail "the packaged man page warns: $(cat "$scratch/man-err")"

[[ $failures -eq 0 ]] && echo "the package $(basename "$deb") is as Debian wants it"
exit $((failures > 0))
