#!/usr/bin/env bash
# What an operator meets at the command line: every --help within 80 columns, the nearest command for a mistyped
# one, a hint for text data read as raw, warnings only where they apply (and none under --quiet), and find-apks's
# list that cannot be written: status 6 with the write's own cause, however the write failed.
#   operator_test.sh PATH/TO/velmaro
set -uo pipefail
tool=${1:?usage: operator_test.sh PATH/TO/velmaro}
tool=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")  # the test changes folders
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/velmaro-ops.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
iv=0001020304050607

# --- Every help fits 80 columns.
commands=$("$tool" --help | sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p')
[[ -n $commands ]] || fail "velmaro --help lists no command"
check_width() {  # check_width ARGS...
  "$tool" "$@" >"$scratch/help" || fail "velmaro $*: exit $?"
  awk -v what="velmaro $*" 'length > 80 { printf "%s, line %d: %d columns: %s\n", what, NR, length, $0 }' \
    "$scratch/help" >"$scratch/wide"
  [[ ! -s $scratch/wide ]] || fail "over 80 columns: $(cat "$scratch/wide")"
}
check_width --help
for command in $commands; do check_width "$command" --help; done

# --- A mistyped command: the nearest ones, as git gives them.
while IFS='|' read -r typed line; do
  "$tool" "$typed" </dev/null >"$scratch/out" 2>"$scratch/err"
  status=$?
  [[ $status -eq 2 && ! -s $scratch/out ]] || fail "velmaro $typed: exit $status"
  [[ "$(cat "$scratch/err")" == "$line"$'\n'"Try 'velmaro --help'." ]] || fail "velmaro $typed: $(cat "$scratch/err")"
done <<'CASES'
encrypt|velmaro: unknown command 'encrypt'; did you mean 'encrypt-message' or 'encrypt-file'?
decrypt-flie|velmaro: unknown command 'decrypt-flie'; did you mean 'decrypt-file'?
find-apk|velmaro: unknown command 'find-apk'; did you mean 'find-apks'?
frobnicate|velmaro: unknown command 'frobnicate'
CASES

# --- Text data read as raw, refused for its length: a hint to --input-format when it reads as hex or base64.
head -c 16 /dev/urandom >"$scratch/16"
base64 "$scratch/16" >"$scratch/16.b64"  # 24 characters and a newline: 25 bytes
od -An -v -tx1 "$scratch/16" | tr -d ' \n' >"$scratch/16.hex" && echo >>"$scratch/16.hex"  # 33 bytes
printf '13 bytes long' >"$scratch/13"
head -c 12 /dev/urandom | base64 >"$scratch/12.b64"  # 17 bytes; as base64 12 bytes, no whole blocks either: no hint
while IFS='|' read -r file line; do
  "$tool" decrypt-message --key-hex 00 --iv-hex "$iv" --in "$scratch/$file" >/dev/null 2>"$scratch/err"
  status=$?
  [[ $status -eq 4 && "$(cat "$scratch/err")" == "velmaro decrypt-message: $line" ]] ||
    fail "raw $file: exit $status, $(cat "$scratch/err")"
done <<'CASES'
16.b64|the data is 25 bytes, not a whole number of 8-byte blocks (it reads as base64 text of 16 bytes: --input-format base64?)
16.hex|the data is 33 bytes, not a whole number of 8-byte blocks (it reads as hex text of 16 bytes: --input-format hex?)
13|the data is 13 bytes, not a whole number of 8-byte blocks
12.b64|the data is 17 bytes, not a whole number of 8-byte blocks
CASES
"$tool" decrypt-message --key-hex 00 --iv-hex "$iv" --input-format base64 --in "$scratch/16.b64" >/dev/null ||
  fail "the hinted --input-format base64 does not work"

# --- The newline warning is the key file's only; --quiet silences every warning; --quiet with --progress is usage.
printf '%s\n' 'a key with its newline' >"$scratch/key-nl"
printf '0123456\n' >"$scratch/iv-nl"  # 8 bytes, the last a newline: a whole IV, no warning
head -c 8 /dev/zero >"$scratch/8"
"$tool" encrypt-message --key-hex 00 --iv-file "$scratch/iv-nl" --in "$scratch/8" >/dev/null 2>"$scratch/err" ||
  fail "an IV file ending in a newline: exit $?"
[[ ! -s $scratch/err ]] || fail "an IV file ending in a newline warns: $(cat "$scratch/err")"
"$tool" encrypt-message --key-file "$scratch/key-nl" --iv-hex "$iv" --in "$scratch/8" >/dev/null 2>"$scratch/err"
grep -q 'warning: the key file ends in a newline' "$scratch/err" || fail "a key file's newline: no warning"
for command in encrypt-message decrypt-message; do
  "$tool" "$command" --quiet --key-file "$scratch/key-nl" --iv-hex "${iv}ff" --in "$scratch/8" >/dev/null \
    2>"$scratch/err" || fail "$command --quiet: exit $?"
  [[ ! -s $scratch/err ]] || fail "$command --quiet still warns: $(cat "$scratch/err")"
done
"$tool" encrypt-file --quiet --progress --key-hex 00 --iv-hex "$iv" - - </dev/null >/dev/null 2>"$scratch/err"
[[ $? -eq 2 ]] && grep -q 'contradict' "$scratch/err" || fail "--quiet with --progress: $(cat "$scratch/err")"

# --- find-apks: a list that cannot be written is status 6 with the failed write's cause, whether the write fails
# while the walk goes on (a list larger than stdio's buffer), only when the list is flushed at the end, or after a
# short write (the file-size limit cuts it). Status 6 wins over a DIR that could not be opened.
mkdir -p "$scratch/many" "$scratch/one"
for i in $(seq 1 300); do : >"$scratch/many/a-package-with-a-rather-long-name-number-$i.apk"; done
: >"$scratch/one/x.apk"
expect_list_failure() {  # expect_list_failure NAME CAUSE (the command's status and standard error are read)
  [[ $status -eq 6 ]] || fail "find-apks, $1: exit $status, expected 6 ($(cat "$scratch/err"))"
  [[ "$(tail -n 1 "$scratch/err")" == "velmaro find-apks: cannot write standard output: $2" ]] ||
    fail "find-apks, $1: $(cat "$scratch/err")"
}
if [[ -w /dev/full ]]; then
  "$tool" find-apks "$scratch/many" >/dev/full 2>"$scratch/err"
  status=$? expect_list_failure "a long list to /dev/full" "No space left on device"
  "$tool" find-apks "$scratch/one" >/dev/full 2>"$scratch/err"
  status=$? expect_list_failure "a short list to /dev/full, flushed at the end" "No space left on device"
  "$tool" find-apks "$scratch/one" "$scratch/none" >/dev/full 2>"$scratch/err"
  status=$? expect_list_failure "a list to /dev/full before a DIR that cannot be opened" "No space left on device"
  "$tool" find-apks "$scratch/none" "$scratch/one" >/dev/full 2>"$scratch/err"
  status=$? expect_list_failure "a list to /dev/full after a DIR that cannot be opened" "No space left on device"
else
  echo "SKIP: /dev/full cannot be written here"
fi
(ulimit -f 4 && "$tool" find-apks "$scratch/many" >"$scratch/limited") 2>"$scratch/err"
status=$? expect_list_failure "a list cut by ulimit -f 4" "File too large"
[[ $(stat -c %s "$scratch/limited") -eq 4096 ]] || fail "find-apks under ulimit -f 4: $(stat -c %s "$scratch/limited") bytes"
(ulimit -f 4 && "$tool" find-apks -0 "$scratch/many" "$scratch/none" >"$scratch/limited") 2>"$scratch/err"
status=$? expect_list_failure "a list cut by ulimit -f 4, a DIR missing" "File too large"

[[ $failures -eq 0 ]] && echo "the operator's rules hold"
exit $((failures > 0))
