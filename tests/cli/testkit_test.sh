#!/usr/bin/env bash
# The container test kit (testkit/cases/, made with OpenSSL as the oracle) through the tool: decrypt-file from a
# regular file and from a stream, inspect, and encrypt-file of each accepted plaintext back to the same bytes.
#   testkit_test.sh PATH/TO/velmaro KIT_CASES_DIR
set -uo pipefail
tool=${1:?usage: testkit_test.sh PATH/TO/velmaro KIT_CASES_DIR}
cases=${2:?usage: testkit_test.sh PATH/TO/velmaro KIT_CASES_DIR}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/velmaro-kit.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The words of the reader's line for each rule a case can break.
declare -A reason_words=(
  [short-header]="too short for the 4-byte length header"
  [no-body]="a length header and no body"
  [zero-length]="the stored length is 0"
  [body-length]="; a stored length of"
)
# The tool checks the fill: a fill that is not zero is refused (status 7) unless --ignore-fill is given. Another
# implementation that does not check it sets VELMARO_KIT_NO_FILL_CHECK=1 and must accept those cases.
fill_checked=1
[[ ${VELMARO_KIT_NO_FILL_CHECK:-0} == 1 ]] && fill_checked=0

count=0 accepted=0 re_encrypted=0
for case_file in "$cases"/*; do
  name=$(basename "$case_file")
  count=$((count + 1))
  header_bytes=$(sed '/^$/q' "$case_file" | wc -c)
  tail -c +"$((header_bytes + 1))" "$case_file" >"$scratch/container"
  field() { sed -n "/^\$/q; s/^$1: //p" "$case_file"; }
  key=$(field key) iv=$(field iv) expect=$(field expect)
  keys=(--quiet --key-hex "$key" --iv-hex "$iv")
  rm -f "$scratch/plain"

  "$tool" decrypt-file "${keys[@]}" "$scratch/container" "$scratch/plain" 2>"$scratch/err"
  status=$?
  "$tool" inspect "$scratch/container" >"$scratch/report" 2>/dev/null
  inspected=$?
  "$tool" decrypt-file "${keys[@]}" - - <"$scratch/container" >"$scratch/streamed" 2>/dev/null
  streamed=$?

  if [[ $expect == refused ]]; then
    reason=$(field reason)
    words=${reason_words[$reason]:-}
    [[ -n $words ]] || { fail "$name: unknown reason '$reason'"; continue; }
    [[ $status -eq 7 ]] || fail "$name: decrypt-file exit $status, expected 7"
    grep -qF -- "$words" "$scratch/err" || fail "$name: the line does not say '$words': $(cat "$scratch/err")"
    [[ ! -e $scratch/plain ]] || fail "$name: a refused container made a DST"
    [[ $inspected -eq 7 ]] || fail "$name: inspect exit $inspected, expected 7"
    grep -q '^accepted: no (' "$scratch/report" || fail "$name: inspect does not say 'accepted: no'"
    [[ $streamed -eq 7 ]] || fail "$name: decrypt-file - - exit $streamed, expected 7"
    continue
  fi

  payload=$(field payload) fill=$(field fill)
  if [[ $fill == not-zero && $fill_checked -eq 1 ]]; then
    [[ $status -eq 7 ]] || fail "$name: a fill that is not zero: exit $status, expected 7"
    grep -q 'wrong key or IV' "$scratch/err" || fail "$name: the line does not say 'wrong key or IV'"
    "$tool" decrypt-file "${keys[@]}" --ignore-fill "$scratch/container" "$scratch/plain" 2>"$scratch/err"
    status=$?
    "$tool" decrypt-file "${keys[@]}" --ignore-fill - - <"$scratch/container" >"$scratch/streamed" 2>/dev/null
    streamed=$?
  fi
  accepted=$((accepted + 1))
  [[ $status -eq 0 ]] || { fail "$name: decrypt-file exit $status: $(cat "$scratch/err")"; continue; }
  [[ $(sha256sum <"$scratch/plain" | cut -d' ' -f1) == "$payload" ]] || fail "$name: the plaintext's SHA-256 differs"
  [[ $streamed -eq 0 ]] || fail "$name: decrypt-file - - exit $streamed"
  cmp -s "$scratch/streamed" "$scratch/plain" || fail "$name: the stream gave other bytes than the file"
  [[ $inspected -eq 0 ]] || fail "$name: inspect exit $inspected, expected 0"
  grep -qx 'accepted: yes' "$scratch/report" || fail "$name: inspect does not say 'accepted: yes'"
  [[ $fill == not-zero ]] && continue  # a writer's zeros cannot give those fill bytes back
  re_encrypted=$((re_encrypted + 1))
  rm -f "$scratch/again.vc"
  "$tool" encrypt-file "${keys[@]}" "$scratch/plain" "$scratch/again.vc" || fail "$name: encrypt-file exit $?"
  cmp -s "$scratch/again.vc" "$scratch/container" || fail "$name: encrypt-file gave other bytes than the kit's"
  "$tool" encrypt-file "${keys[@]}" - - <"$scratch/plain" >"$scratch/again-streamed.vc" ||
    fail "$name: encrypt-file - - exit $?"
  cmp -s "$scratch/again-streamed.vc" "$scratch/container" || fail "$name: encrypt-file - - gave other bytes"
done

[[ $count -gt 40 ]] || fail "only $count cases in $cases"
echo "kit: $count cases, $accepted accepted, $re_encrypted encrypted back, the fill checked: $fill_checked"
if [[ $failures -gt 0 ]]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
