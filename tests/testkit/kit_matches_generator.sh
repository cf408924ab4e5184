#!/usr/bin/env bash
# The committed kit is what its generator writes: the same case names, byte for byte. A case edited by hand, one
# left over from an older generator or one missing fails here; scripts/make-testkit writes the kit afresh.
# Usage: kit_matches_generator.sh MAKE_TESTKIT CASES_DIR
set -euo pipefail
generator=$1
cases=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/velmaro-testkit.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

"$generator" "$scratch"
made=$(find "$scratch" -type f | wc -l)
[[ $made -gt 40 ]] || { echo "FAIL: the generator wrote only $made cases" >&2; exit 1; }
if ! diff -r "$scratch" "$cases" >&2; then
  echo "FAIL: testkit/cases differs from what the generator writes (run scripts/make-testkit)" >&2
  exit 1
fi
echo "testkit/cases: $made cases, each what the generator writes"
