#!/usr/bin/env bash
# The README's first screen (its first 24 lines) sends app developers to docs/android-app.md and operators to
# docs/tool.md, and its by-hand build leaves the test suites out.
#   readme_front_test.sh README.md
set -euo pipefail
readme=$1
first_screen=$(head -n 24 "$readme")
status=0
for page in docs/android-app.md docs/tool.md; do
  grep -qF "]($page)" <<<"$first_screen" || { echo "the README's first screen does not link $page" >&2; status=1; }
done
grep -qF "App developers" <<<"$first_screen" || { echo "no line for app developers on the first screen" >&2; status=1; }
grep -qF "Operators" <<<"$first_screen" || { echo "no line for operators on the first screen" >&2; status=1; }
configure=$(grep -E '^cmake -S \. -B build( |$)' "$readme" || true)
[[ -n $configure ]] || { echo "the README has no by-hand 'cmake -S . -B build' line" >&2; status=1; }
while IFS= read -r line; do
  [[ -z $line || $line == *"-DVELMARO_BUILD_TESTS=OFF"* ]] ||
    { echo "the by-hand build compiles the test suites: $line" >&2; status=1; }
done <<<"$configure"
exit $status
