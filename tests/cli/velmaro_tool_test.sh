#!/usr/bin/env bash
# Drives the real velmaro binary: OpenSSL's Blowfish-CBC as an oracle, round trips, every input and output form,
# and each refusal with its exit code and its one line on standard error.
#   velmaro_tool_test.sh PATH/TO/velmaro [RUNNER...]    (RUNNER: e.g. qemu-arm -L /usr/arm-linux-gnueabihf)
set -uo pipefail
tool=${1:?usage: velmaro_tool_test.sh PATH/TO/velmaro [RUNNER...]}
shift
runner=("$@")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

velmaro() { "${runner[@]}" "$tool" "$@"; }
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
openssl_bf() {  # openssl_bf -e|-d KEYHEX IVHEX < in > out
  "${OPENSSL:-openssl}" enc -provider legacy -provider default -bf-cbc -nopad "$1" -K "$2" -iv "$3"
}
hex_to_file() { printf '%b' "$(printf '%s' "$1" | sed 's/../\\x&/g')" >"$2"; }
same_file() { cmp -s "$1" "$2" || fail "$3: $(basename "$1") and $(basename "$2") differ"; }

# expect_failure NAME CODE [velmaro arguments...] (standard input from $stdin_file)
stdin_file=/dev/null
expect_failure() {
  local name=$1 code=$2
  shift 2
  velmaro "$@" <"$stdin_file" >"$scratch/out" 2>"$scratch/err"
  local status=$?
  [[ $status -eq $code ]] || fail "$name: exit $status, expected $code ($(head -c 200 "$scratch/err"))"
  [[ ! -s "$scratch/out" ]] || fail "$name: wrote to standard output"
  grep -Eq '^velmaro( [a-z-]+)?: ' "$scratch/err" || fail "$name: no 'velmaro COMMAND: ' message"
  if [[ $code -ne 2 && $(wc -l <"$scratch/err") -ne 1 ]]; then fail "$name: not one line: $(cat "$scratch/err")"; fi
}

key16=00112233445566778899aabbccddeeff
iv=0001020304050607

# --- OpenSSL as the oracle: 16-byte keys (what `openssl enc -K` takes for bf-cbc), several sizes.
for size in 8 16 1024 1032 $((1024 * 1024 + 8)) $((3 * 1024 * 1024 + 40)); do
  for key in $key16 ffeeddccbbaa99887766554433221100 8000000000000000000000000000007f; do
    head -c "$size" /dev/urandom >"$scratch/plain"
    openssl_bf -e "$key" "$iv" <"$scratch/plain" >"$scratch/oracle"
    velmaro encrypt-message --key-hex "$key" --iv-hex "$iv" --in "$scratch/plain" >"$scratch/cipher" ||
      fail "encrypt $size bytes: exit $?"
    same_file "$scratch/cipher" "$scratch/oracle" "encrypt $size bytes, key $key"
    velmaro decrypt-message --key-hex "$key" --iv-hex "$iv" <"$scratch/oracle" >"$scratch/back" ||
      fail "decrypt $size bytes: exit $?"
    same_file "$scratch/back" "$scratch/plain" "decrypt $size bytes, key $key"
  done
done

# --- Round trips under keys OpenSSL's command line does not take: 1, 56, 72 and 100 bytes.
head -c 4096 /dev/urandom >"$scratch/plain"
for length in 1 56 72 100; do
  key=$(head -c "$length" /dev/urandom | od -An -v -tx1 | tr -d ' \n')
  velmaro encrypt-message --key-hex "$key" --iv-hex "$iv" --in "$scratch/plain" >"$scratch/cipher"
  velmaro decrypt-message --key-hex "$key" --iv-hex "$iv" --in "$scratch/cipher" >"$scratch/back"
  same_file "$scratch/back" "$scratch/plain" "round trip under a $length-byte key"
  cmp -s "$scratch/cipher" "$scratch/plain" && fail "encryption under a $length-byte key changed nothing"
done
# Bytes after the 72nd do not count; a 1-byte key equals that byte repeated; an IV's bytes after the 8th are unused.
key72=$(head -c 72 /dev/urandom | od -An -v -tx1 | tr -d ' \n')
velmaro encrypt-message --key-hex "$key72" --iv-hex "$iv" --in "$scratch/plain" >"$scratch/a"
velmaro encrypt-message --key-hex "${key72}0102" --iv-hex "${iv}ffff" --in "$scratch/plain" >"$scratch/b"
same_file "$scratch/a" "$scratch/b" "a key's bytes after the 72nd and an IV's after the 8th"
velmaro encrypt-message --key-hex 5a --iv-hex "$iv" --in "$scratch/plain" >"$scratch/a"
velmaro encrypt-message --key-hex 5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a --iv-hex "$iv" --in "$scratch/plain" >"$scratch/b"
same_file "$scratch/a" "$scratch/b" "a 1-byte key and the same byte repeated"

# --- Key and IV sources agree: hex argument, raw file, hex file (white space and upper case allowed).
hex_to_file "$key16" "$scratch/key.bin"
hex_to_file "$iv" "$scratch/iv.bin"
printf ' 00112233 44556677\n8899AABBCCDDEEFF\n' >"$scratch/key.hex"
printf '%s\n' "$iv" >"$scratch/iv.hex"
velmaro encrypt-message --key-hex "$key16" --iv-hex "$iv" --in "$scratch/plain" >"$scratch/reference"
for sources in "--key-file $scratch/key.bin --iv-file $scratch/iv.bin" \
  "--key-hex-file $scratch/key.hex --iv-hex-file $scratch/iv.hex" \
  "--key-file=$scratch/key.bin --iv-hex=$iv"; do
  # shellcheck disable=SC2086
  velmaro encrypt-message $sources <"$scratch/plain" >"$scratch/out" || fail "key from $sources: exit $?"
  same_file "$scratch/out" "$scratch/reference" "key from $sources"
done
velmaro encrypt-message --key-file "$scratch/key.bin" --iv-file - --in "$scratch/plain" <"$scratch/iv.bin" \
  >"$scratch/out" || fail "IV from standard input: exit $?"
same_file "$scratch/out" "$scratch/reference" "IV from standard input, data from --in"

# --- Output and input formats: hex and base64 are the raw bytes' text forms, on one line.
velmaro encrypt-message --key-hex "$key16" --iv-hex "$iv" --in "$scratch/plain" --format hex >"$scratch/hex"
[[ "$(cat "$scratch/hex")" == "$(od -An -v -tx1 "$scratch/reference" | tr -d ' \n')" ]] || fail "--format hex"
[[ $(wc -l <"$scratch/hex") -eq 1 ]] || fail "--format hex is not one line"
velmaro encrypt-message --key-hex "$key16" --iv-hex "$iv" --in "$scratch/plain" --format base64 >"$scratch/b64"
[[ "$(cat "$scratch/b64")" == "$(base64 -w0 "$scratch/reference")" ]] || fail "--format base64"
base64 "$scratch/reference" >"$scratch/b64-wrapped"  # wrapped at 76 columns: the line breaks are skipped
for form in "hex $scratch/hex" "base64 $scratch/b64-wrapped" "raw $scratch/reference"; do
  set -- $form
  velmaro decrypt-message --key-hex "$key16" --iv-hex "$iv" --input-format "$1" --in "$2" >"$scratch/out" ||
    fail "--input-format $1: exit $?"
  same_file "$scratch/out" "$scratch/plain" "--input-format $1"
done
velmaro encrypt-message --key-hex "$key16" --iv-hex "$iv" </dev/null >"$scratch/out" || fail "empty data: exit $?"
[[ ! -s "$scratch/out" ]] || fail "empty data gave output"
[[ "$(velmaro encrypt-message --key-hex "$key16" --iv-hex "$iv" --format hex </dev/null)" == "" ]] ||
  fail "empty data in hex"

# --- Refusals: exit code per kind, one line on standard error, nothing on standard output.
printf '13 bytes long' >"$scratch/13"
: >"$scratch/empty"
head -c 100000 /dev/zero >"$scratch/huge-key"
expect_failure "empty key (hex)" 3 encrypt-message --key-hex "" --iv-hex "$iv"
expect_failure "empty key (file)" 3 encrypt-message --key-file "$scratch/empty" --iv-hex "$iv"
expect_failure "IV of 7 bytes" 3 decrypt-message --key-hex 00 --iv-hex 00010203040506
expect_failure "key not hex" 3 encrypt-message --key-hex 0g --iv-hex "$iv"
expect_failure "key of odd length" 3 encrypt-message --key-hex abc --iv-hex "$iv"
expect_failure "key file too large" 3 encrypt-message --key-file "$scratch/huge-key" --iv-hex "$iv"
expect_failure "13 bytes of data" 4 encrypt-message --key-hex 00 --iv-hex "$iv" --in "$scratch/13"
expect_failure "13 bytes to decrypt" 4 decrypt-message --key-hex 00 --iv-hex "$iv" --in "$scratch/13"
expect_failure "data not base64" 4 decrypt-message --key-hex 00 --iv-hex "$iv" --input-format base64 --in "$scratch/13"
expect_failure "missing input file" 5 encrypt-message --key-hex 00 --iv-hex "$iv" --in "$scratch/none"
expect_failure "missing key file" 5 encrypt-message --key-file "$scratch/none" --iv-hex "$iv"
expect_failure "a directory as input" 5 encrypt-message --key-hex 00 --iv-hex "$iv" --in "$scratch"
if [[ -w /dev/full ]]; then
  velmaro encrypt-message --key-hex 00 --iv-hex "$iv" --in "$scratch/plain" >/dev/full 2>"$scratch/err"
  status=$?
  [[ $status -eq 6 ]] || fail "standard output full: exit $status, expected 6"
  [[ $(wc -l <"$scratch/err") -eq 1 ]] || fail "standard output full: $(cat "$scratch/err")"
fi
for usage in "encrypt-message --iv-hex $iv" "encrypt-message --key-hex 00" \
  "encrypt-message --key-hex 00 --key-file $scratch/key.bin --iv-hex $iv" \
  "encrypt-message --key-hex 00 --iv-hex $iv --format octal" \
  "encrypt-message --key-hex 00 --iv-hex $iv --input-format text" \
  "encrypt-message --key-hex 00 --iv-hex $iv stray" "encrypt-message --key-hex 00 --iv-hex $iv --in" \
  "encrypt-message --key-hex 00 --iv-file - --iv-hex $iv" "encrypt-message --key-hex 00 --iv-file -" \
  "encrypt-message --key-hex 00 --key-hex 01 --iv-hex $iv" "encrypt-messages" ""; do
  # shellcheck disable=SC2086
  expect_failure "usage: velmaro $usage" 2 $usage
done

# --- Help: the tool's and each command's, with an example and the warning about the command line.
velmaro --help >"$scratch/help" || fail "--help: exit $?"
for command in encrypt-message decrypt-message; do
  grep -q "^  $command " "$scratch/help" || fail "velmaro --help does not list $command"
  velmaro "$command" --help >"$scratch/help-$command" || fail "$command --help: exit $?"
  grep -q '^Example' "$scratch/help-$command" || fail "$command --help has no example"
  grep -q 'Other users can see a command line' "$scratch/help-$command" || fail "$command --help: no warning"
  velmaro help "$command" | cmp -s - "$scratch/help-$command" || fail "velmaro help $command differs"
done
velmaro --version | grep -q '^velmaro [0-9]' || fail "--version"

# --- A key given in hex leaves the visible command line once read (not checkable through an emulator).
if [[ ${#runner[@]} -eq 0 && -r /proc/self/cmdline ]]; then
  mkfifo "$scratch/fifo"
  "$tool" encrypt-message --key-hex "$key16" --iv-hex "$iv" <"$scratch/fifo" >/dev/null &
  pid=$!
  exec 3>"$scratch/fifo"  # the tool now waits for its data, with its key already read
  hidden=no
  for _ in $(seq 100); do
    if ! tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q "$key16"; then hidden=yes && break; fi
    sleep 0.05
  done
  exec 3>&-
  wait "$pid"
  [[ $hidden == yes ]] || fail "the hex key stays in /proc/PID/cmdline"
fi

if [[ $failures -ne 0 ]]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "velmaro tool: all checks passed"
