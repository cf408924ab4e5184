#!/usr/bin/env bash
# Drives the real velmaro binary: OpenSSL's Blowfish-CBC as an oracle, round trips, every input and output form,
# and each refusal with its exit code and its one line on standard error.
#   velmaro_tool_test.sh PATH/TO/velmaro [RUNNER...]    (RUNNER: e.g. qemu-arm -L /usr/arm-linux-gnueabihf)
set -uo pipefail
tool=${1:?usage: velmaro_tool_test.sh PATH/TO/velmaro [RUNNER...]}
tool=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")  # the tests change folders
shift
runner=("$@")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1  # a relative name the tool might write lands here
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
# A key file of exactly 64 KiB is taken; one byte more is refused.
head -c 65536 /dev/urandom >"$scratch/key-64k"
velmaro encrypt-message --key-file "$scratch/key-64k" --iv-hex "$iv" --in "$scratch/plain" >/dev/null ||
  fail "a key file of exactly 64 KiB: exit $?"
{ cat "$scratch/key-64k" && printf x; } >"$scratch/key-64k+1"
expect_failure "key file of 64 KiB + 1" 3 encrypt-message --key-file "$scratch/key-64k+1" --iv-hex "$iv"
for usage in "encrypt-message --iv-hex $iv" "encrypt-message --key-hex 00" \
  "encrypt-message --key-hex 00 --key-file $scratch/key.bin --iv-hex $iv" \
  "encrypt-message --key-hex 00 --iv-hex $iv --format octal" \
  "encrypt-message --key-hex 00 --iv-hex $iv --input-format text" \
  "encrypt-message --key-hex 00 --iv-hex $iv stray" "encrypt-message --key-hex 00 --iv-hex $iv --in" \
  "encrypt-message --key-hex 00 --iv-file - --iv-hex $iv" "encrypt-message --key-hex 00 --iv-file -" \
  "encrypt-message --key-file - --iv-file - --in $scratch/plain" \
  "decrypt-message --key-hex-file - --iv-hex-file - --in $scratch/plain" \
  "encrypt-file --key-file - --iv-hex-file - $scratch/plain $scratch/x" \
  "encrypt-message --key-hex 00 --key-hex 01 --iv-hex $iv" "encrypt-messages" ""; do
  # shellcheck disable=SC2086
  expect_failure "usage: velmaro $usage" 2 $usage
done

# --- encrypt-file: the container is the stored length (4 bytes, little-endian) and OpenSSL's CBC over the
# plaintext filled with zero bytes to whole blocks; decrypt-file gives the plaintext back; inspect reports it.
le32_hex() { printf '%08x' "$1" | sed 's/\(..\)\(..\)\(..\)\(..\)/\4\3\2\1/'; }
key_args=(--key-hex "$key16" --iv-hex "$iv")
for size in 1 7 8 9 1024 1025 $((1024 * 1024 + 3)); do
  head -c "$size" /dev/urandom >"$scratch/plain"
  padded=$(((size + 7) / 8 * 8))
  hex_to_file "$(le32_hex "$size")" "$scratch/oracle"
  { cat "$scratch/plain" && head -c $((padded - size)) /dev/zero; } | openssl_bf -e "$key16" "$iv" >>"$scratch/oracle"
  velmaro encrypt-file "${key_args[@]}" "$scratch/plain" "$scratch/container" || fail "encrypt-file $size bytes: exit $?"
  same_file "$scratch/container" "$scratch/oracle" "encrypt-file $size bytes"
  velmaro decrypt-file "${key_args[@]}" "$scratch/oracle" "$scratch/back" || fail "decrypt-file $size bytes: exit $?"
  same_file "$scratch/back" "$scratch/plain" "decrypt-file $size bytes"
  velmaro inspect "$scratch/container" >"$scratch/report" || fail "inspect of a $size-byte file's container: exit $?"
  printf 'file: %s\nsize: %d\nstored length: %d\nbody length: %d\npadded length: %d\naccepted: yes\n' \
    "$scratch/container" $((padded + 4)) "$size" "$padded" "$padded" | cmp -s - "$scratch/report" ||
    fail "inspect of a $size-byte file's container: $(cat "$scratch/report")"
done
# Source and target may be one file; key and IV files work as for the messages ('-' too: the data is SRC).
head -c 5000 /dev/urandom >"$scratch/plain"
cp "$scratch/plain" "$scratch/inplace"
velmaro encrypt-file --key-file "$scratch/key.bin" --iv-file - "$scratch/inplace" "$scratch/inplace" \
  <"$scratch/iv.bin" || fail "encrypt-file in place: exit $?"
velmaro decrypt-file "${key_args[@]}" "$scratch/inplace" "$scratch/inplace" || fail "decrypt-file in place: exit $?"
same_file "$scratch/inplace" "$scratch/plain" "a file encrypted and decrypted in place"

# --- inspect on containers the reader refuses: the report on standard output, the reason on standard error, 7.
velmaro encrypt-file "${key_args[@]}" "$scratch/13" "$scratch/c13"  # 13 bytes: a 20-byte container
: >"$scratch/empty"
velmaro encrypt-file "${key_args[@]}" "$scratch/empty" "$scratch/c0"
head -c 3 "$scratch/c13" >"$scratch/c-3-bytes"
head -c 17 "$scratch/c13" >"$scratch/c-cut"
{ cat "$scratch/c13" && head -c 8 /dev/zero; } >"$scratch/c-appended"
{ head -c 4 /dev/zero && tail -c 16 "$scratch/c13"; } >"$scratch/c-stored-0"
while IFS='|' read -r file lengths verdict; do
  velmaro inspect "$scratch/$file" >"$scratch/report" 2>"$scratch/err"
  status=$?
  [[ $status -eq 7 ]] || fail "inspect $file: exit $status, expected 7"
  expected=$(printf 'file: %s\n%s\naccepted: no (%s)' "$scratch/$file" "$(tr ',' '\n' <<<"$lengths")" "$verdict")
  [[ "$(cat "$scratch/report")" == "$expected" ]] || fail "inspect $file: $(cat "$scratch/report")"
  [[ "$(cat "$scratch/err")" == "velmaro inspect: the reader refuses '$scratch/$file': $verdict" ]] ||
    fail "inspect $file: $(cat "$scratch/err")"
done <<'ROWS'
c0|size: 4,stored length: 0,body length: 0,padded length: 0|it is 4 bytes: a length header and no body, as an empty file's container
c-3-bytes|size: 3,stored length: none,body length: 0,padded length: none|it is 3 bytes, too short for the 4-byte length header
c-cut|size: 17,stored length: 13,body length: 13,padded length: 16|the body is 13 bytes, not whole 8-byte blocks; a stored length of 13 needs 16
c-appended|size: 28,stored length: 13,body length: 24,padded length: 16|the body is 24 bytes; a stored length of 13 needs 16
c-stored-0|size: 20,stored length: 0,body length: 16,padded length: 0|the stored length is 0
ROWS
expect_failure "inspect of a missing file" 5 inspect "$scratch/none"
expect_failure "inspect of a directory" 5 inspect "$scratch"

# --- The file commands' failures: the library's message, the exit status of its kind, the target afterwards.
printf 'old target' >"$scratch/old"
cp "$scratch/old" "$scratch/target"
expect_failure "encrypt-file of a missing source" 5 encrypt-file "${key_args[@]}" "$scratch/none" "$scratch/target"
grep -qx "velmaro encrypt-file: Failed to read source file '$scratch/none': No such file or directory" "$scratch/err" ||
  fail "$(cat "$scratch/err")"
same_file "$scratch/target" "$scratch/old" "a missing source leaves the target"
# A directory opens read-only but cannot be read: it is a source that cannot be read, and the target stays.
for command in encrypt-file decrypt-file; do
  expect_failure "$command of a directory" 5 "$command" "${key_args[@]}" "$scratch" "$scratch/target"
  grep -qx "velmaro $command: Failed to read source file '$scratch': Is a directory" "$scratch/err" || fail "$(cat "$scratch/err")"
  same_file "$scratch/target" "$scratch/old" "$command of a directory leaves the target"
done
expect_failure "decrypt-file into a missing directory" 6 decrypt-file "${key_args[@]}" "$scratch/c13" "$scratch/none/x"
grep -qx "velmaro decrypt-file: Failed to write target file '$scratch/none/x': No such file or directory" "$scratch/err" ||
  fail "$(cat "$scratch/err")"
expect_failure "decrypt-file of an empty file's container" 7 decrypt-file "${key_args[@]}" "$scratch/c0" "$scratch/target"
grep -q "^velmaro decrypt-file: file io error: the container is refused: it is 4 bytes" "$scratch/err" ||
  fail "$(cat "$scratch/err")"
same_file "$scratch/target" "$scratch/old" "a 4-byte container is refused before the target is touched"
expect_failure "decrypt-file of a cut container" 7 decrypt-file "${key_args[@]}" "$scratch/c-cut" "$scratch/target"
same_file "$scratch/target" "$scratch/old" "a cut container is refused by its size before the target is touched"
expect_failure "encrypt-file under an empty key" 3 encrypt-file --key-file "$scratch/empty" --iv-hex "$iv" \
  "$scratch/13" "$scratch/target"
# A sparse source of 4 GiB cannot have its length stored: refused before the target is touched (on 32-bit ABIs
# too, whose file offsets are 64-bit).
if truncate -s 4G "$scratch/4gib" 2>/dev/null; then
  cp "$scratch/old" "$scratch/target"
  expect_failure "encrypt-file of a 4 GiB source" 7 encrypt-file "${key_args[@]}" "$scratch/4gib" "$scratch/target"
  grep -qxF "velmaro encrypt-file: file io error: '$scratch/4gib' is more than 4294967295 bytes, the most a container holds" "$scratch/err" ||
    fail "$(cat "$scratch/err")"
  same_file "$scratch/target" "$scratch/old" "a 4 GiB source leaves the target"
  rm -f "$scratch/4gib"
fi

# --- The progress bar: on a terminal from 64 MiB on (script(1) gives the tool a pseudo-terminal), never on a pipe.
if [[ ${#runner[@]} -ne 0 ]]; then
  echo "SKIP: the progress bar on a terminal: not under ${runner[0]}"
elif ! command -v script >/dev/null; then
  echo "SKIP: the progress bar on a terminal: no script(1)"
elif ! script -qec true /dev/null </dev/null >/dev/null 2>"$scratch/err"; then
  echo "SKIP: the progress bar on a terminal: no pseudo-terminal here ($(head -c 200 "$scratch/err"))"
else
  truncate -s 64M "$scratch/64mib"
  truncate -s $((64 * 1024 * 1024 - 1)) "$scratch/64mib-1"
  on_terminal() { script -qec "$(printf '%q ' "$tool" "$@")" /dev/null; }
  on_terminal encrypt-file "${key_args[@]}" "$scratch/64mib" "$scratch/big" >"$scratch/terminal"
  grep -q $'\rencrypt-file 100% \[#' "$scratch/terminal" || fail "no progress bar for 64 MiB on a terminal"
  # Redrawn in place, at most five times a second, not once per 256 KiB block (257); the final state once, then
  # one line end. Every line as pv shows one: percentage, bytes of the total, rate, time left.
  line_ends=$(tr -cd '\n' <"$scratch/terminal" | wc -c)
  draws=$(grep -o $'\rencrypt-file' "$scratch/terminal" | wc -l)
  finals=$(grep -o $'\rencrypt-file 100%' "$scratch/terminal" | wc -l)
  [[ $line_ends -eq 1 && $draws -ge 2 && $draws -le 100 && $finals -eq 1 ]] ||
    fail "the progress bar: $line_ends line ends, $draws draws, $finals of 100 %; expected 1, 2 to 100, 1"
  bar_line='encrypt-file +[0-9]+% \[[#.]{20}\] [0-9.]+/64\.0 MiB  ([0-9.]+ [KMG]?i?B|-) ?B?/s  ETA ([0-9]+:[0-9]{2}|-:--)'
  tr '\r' '\n' <"$scratch/terminal" | sed 's/ *$//' | grep -v '^$' | grep -Evx "$bar_line" |
    grep -q . && fail "a progress line not as pv shows one: $(tr '\r' '\n' <"$scratch/terminal" | head -3)"
  tr '\r' '\n' <"$scratch/terminal" | grep -Eq '100% \[#{20}\] 64\.0/64\.0 MiB  [0-9.]+ [KMG]iB/s  ETA 0:00' ||
    fail "the final progress line has no rate: $(tr '\r' '\n' <"$scratch/terminal" | tail -2)"
  on_terminal decrypt-file "${key_args[@]}" "$scratch/big" "$scratch/big-back" >"$scratch/terminal"
  grep -q $'\rdecrypt-file 100% \[#' "$scratch/terminal" || fail "no progress bar for decrypting 64 MiB"
  same_file "$scratch/big-back" "$scratch/64mib" "64 MiB through the container and back"
  on_terminal encrypt-file "${key_args[@]}" "$scratch/64mib-1" "$scratch/big" >"$scratch/terminal"
  [[ ! -s "$scratch/terminal" ]] || fail "a progress bar under 64 MiB: $(od -c "$scratch/terminal" | head -3)"
  velmaro encrypt-file "${key_args[@]}" "$scratch/64mib" "$scratch/big" 2>"$scratch/err"
  [[ ! -s "$scratch/err" ]] || fail "a progress bar on a pipe"
  # --progress on a terminal, as script -f captures it: a small file too, with the rate and the time left.
  script -qfec "$(printf '%q ' "$tool" encrypt-file --progress "${key_args[@]}" "$scratch/64mib-1" "$scratch/big")" \
    /dev/null >"$scratch/terminal"
  tr '\r' '\n' <"$scratch/terminal" | grep -Eq '^encrypt-file 100% \[#{20}\] 64\.0/64\.0 MiB  [0-9.]+ [KMG]iB/s  ETA 0:00' ||
    fail "--progress on a terminal: $(od -c "$scratch/terminal" | tail -3)"
  on_terminal encrypt-file --quiet "${key_args[@]}" "$scratch/64mib" "$scratch/big" >"$scratch/terminal"
  [[ ! -s "$scratch/terminal" ]] || fail "a progress bar with --quiet: $(od -c "$scratch/terminal" | head -3)"
  # --progress: drawn into a log too, whatever the size; for a stream the bytes so far and the rate.
  velmaro encrypt-file --progress "${key_args[@]}" "$scratch/64mib-1" "$scratch/big" 2>"$scratch/err" ||
    fail "--progress: exit $?"
  grep -Eq $'^\rencrypt-file +0% .*\rencrypt-file 100% \\[#{20}\\] 64\\.0/64\\.0 MiB  [0-9.]+ [KMG]iB/s  ETA 0:00$' "$scratch/err" ||
    fail "--progress into a file: $(od -c "$scratch/err" | tail -3)"
  { head -c 3000000 /dev/zero; sleep 0.5; head -c 3000000 /dev/zero; } |
    velmaro encrypt-file --progress "${key_args[@]}" - "$scratch/big" 2>"$scratch/err" || fail "--progress, stream: exit $?"
  tr '\r' '\n' <"$scratch/err" | grep -Eqx 'encrypt-file 5\.7 MiB  [0-9.]+ [KM]iB/s' ||
    fail "--progress, stream: no line of its bytes and rate: $(tr '\r' '\n' <"$scratch/err" | tail -3)"
  [[ $(tr -cd '\n' <"$scratch/err" | wc -c) -eq 1 ]] || fail "--progress, stream: not one line end"
  rm -f "$scratch/64mib" "$scratch/64mib-1" "$scratch/big" "$scratch/big-back"
fi

# --- find-apks: a small tree (find(1) walks a small directory in the same listing order), -0, and the trace.
mkdir -p "$scratch/tree/a/b" "$scratch/tree/c" "$scratch/tree/.hidden" "$scratch/tree/d.apk"
for name in a/b/1.apk a/2.apk 3.apk c/4.apk .hidden/5.apk c/notes.txt apk x.APK d.apk/6.apk $'new\nline.apk'; do
  : >"$scratch/tree/$name"
done
ln -s 3.apk "$scratch/tree/link.apk"
velmaro find-apks "$scratch/tree" >"$scratch/out" 2>"$scratch/err" || fail "find-apks: exit $?"
find "$scratch/tree" -type f -name '*.apk' | cmp -s - "$scratch/out" || fail "find-apks order: $(cat "$scratch/out")"
[[ ! -s "$scratch/err" ]] || fail "find-apks traces without --trace"
velmaro find-apks -0 "$scratch/tree" >"$scratch/out0"
find "$scratch/tree" -type f -name '*.apk' -print0 | cmp -s - "$scratch/out0" || fail "find-apks -0"
velmaro find-apks --trace "$scratch/tree" 2>"$scratch/trace" | cmp -s - "$scratch/out" || fail "--trace changed the list"
find "$scratch/tree" -type f -printf '%f/n' | cmp -s - "$scratch/trace" || fail "--trace: $(od -c "$scratch/trace")"
velmaro find-apks "$scratch/tree/" | grep -qx "$scratch/tree//3.apk" || fail "a root's trailing slash stays"
expect_failure "find-apks of a missing directory" 5 find-apks "$scratch/none"
expect_failure "find-apks of a file" 5 find-apks "$scratch/13"

# A tree 2,000 levels deep needs 2,000 open directories: walked whole under a soft limit of 1024, which the tool
# raises, and cut short when the hard limit is 1024 too (the proof that the tree needs the raise).
if [[ $(ulimit -Hn) == unlimited || $(ulimit -Hn) -ge 2111 ]]; then
  deep=$(mktemp -d)
  bottom=$deep$(printf '/d%.0s' $(seq 2000))
  mkdir -p "$bottom" && : >"$bottom/x.apk"
  found=$(ulimit -Sn 1024 && velmaro find-apks "$deep")
  [[ $found == "$bottom/x.apk" ]] || fail "a 2,000-level tree under a soft limit of 1024: '${found:0:100}'"
  found=$(ulimit -n 1024 && velmaro find-apks "$deep")
  [[ -z $found ]] || fail "the deep tree was walked whole under a hard limit of 1024: the test proves nothing"
  rm -rf "$deep"
else
  echo "SKIP: the 2,000-level walk: the hard limit on open files is $(ulimit -Hn)"
fi

for usage in "decrypt-file --key-hex 00 --iv-hex $iv $scratch/13" "decrypt-file --key-hex 00 --iv-hex $iv a b c" \
  "encrypt-file --iv-hex $iv a b" "encrypt-file --key-hex 00 --iv-file - - $scratch/x" \
  "decrypt-file --key-file /dev/stdin --iv-hex $iv /proc/self/fd/0 $scratch/x" "inspect" "inspect a b" \
  "inspect --key-hex 00 a" "find-apks" "find-apks -x $scratch" "find-apks --trace=yes $scratch" \
  "help encrypt-file extra"; do
  # shellcheck disable=SC2086
  expect_failure "usage: velmaro $usage" 2 $usage
done

# --- A standard output that cannot be written (full, closed, over the file-size limit) is exit 6 with one
# line, for every command that writes to it; a command that writes nothing there does not mind.
# expect_unwritable NAME REDIRECTION [velmaro arguments...]
expect_unwritable() {
  local name=$1 redirection=$2
  shift 2
  case $redirection in
    full) velmaro "$@" </dev/null >/dev/full 2>"$scratch/err" ;;
    closed) velmaro "$@" </dev/null >&- 2>"$scratch/err" ;;
  esac
  local status=$? command=$1 cause="Bad file descriptor"
  [[ $redirection == full ]] && cause="No space left on device"
  case $1 in --help | --version) command="" ;; help) command=${2:-} ;; esac
  [[ $status -eq 6 ]] || fail "$name, standard output $redirection: exit $status, expected 6"
  [[ "$(cat "$scratch/err")" == "velmaro${command:+ $command}: cannot write standard output: $cause" ]] ||
    fail "$name, standard output $redirection: $(cat "$scratch/err")"
}
head -c 4096 /dev/urandom >"$scratch/plain"
redirections=(closed)
[[ -w /dev/full ]] && redirections+=(full)
for redirection in "${redirections[@]}"; do
  expect_unwritable "--help" "$redirection" --help
  expect_unwritable "--version" "$redirection" --version
  expect_unwritable "help" "$redirection" help
  for command in encrypt-message decrypt-message encrypt-file decrypt-file inspect find-apks; do
    expect_unwritable "$command --help" "$redirection" "$command" --help
    expect_unwritable "help $command" "$redirection" help "$command"
  done
  expect_unwritable "encrypt-message" "$redirection" encrypt-message --key-hex 00 --iv-hex "$iv" --in "$scratch/plain"
  expect_unwritable "inspect" "$redirection" inspect "$scratch/c13"
  expect_unwritable "find-apks" "$redirection" find-apks "$scratch/tree"
done
for redirection in "${redirections[@]}"; do
  cause="Bad file descriptor"
  [[ $redirection == full ]] && cause="No space left on device"
  for command in encrypt-file decrypt-file; do
    source=$scratch/plain
    [[ $command == decrypt-file ]] && source=$scratch/c13
    case $redirection in
      full) velmaro "$command" "${key_args[@]}" "$source" - >/dev/full 2>"$scratch/err" ;;
      closed) velmaro "$command" "${key_args[@]}" "$source" - >&- 2>"$scratch/err" ;;
    esac
    status=$?
    [[ $status -eq 6 && "$(cat "$scratch/err")" == "velmaro $command: file io error: writing standard output failed: $cause" ]] ||
      fail "$command to standard output $redirection: exit $status, $(cat "$scratch/err")"
  done
done
velmaro encrypt-file "${key_args[@]}" "$scratch/plain" "$scratch/container" >&- || fail "encrypt-file, stdout closed: exit $?"
velmaro decrypt-file "${key_args[@]}" "$scratch/container" "$scratch/back" >&- || fail "decrypt-file, stdout closed: exit $?"
same_file "$scratch/back" "$scratch/plain" "the file commands with standard output closed"

# Under a file-size limit the tool is not killed by SIGXFSZ: the file commands say "file io error" (7), and a
# standard output past the limit is exit 6.
head -c $((3 * 1024 * 1024)) /dev/urandom >"$scratch/3mib"
(ulimit -f 100 && velmaro encrypt-file "${key_args[@]}" "$scratch/3mib" "$scratch/limited") 2>"$scratch/err"
status=$?
[[ $status -eq 7 ]] || fail "encrypt-file under ulimit -f 100: exit $status, expected 7"
grep -qx "velmaro encrypt-file: file io error: writing '$scratch/limited' failed: File too large" \
  "$scratch/err" || fail "encrypt-file under ulimit -f 100: $(cat "$scratch/err")"
[[ ! -e $scratch/limited ]] || fail "encrypt-file under ulimit -f 100 left a DST behind"
(ulimit -f 100 && velmaro encrypt-message "${key_args[@]}" --in "$scratch/3mib" >"$scratch/limited") 2>"$scratch/err"
status=$?
[[ $status -eq 6 ]] || fail "encrypt-message to a file under ulimit -f 100: exit $status, expected 6"
grep -qx "velmaro encrypt-message: cannot write standard output: File too large" "$scratch/err" ||
  fail "encrypt-message under ulimit -f 100: $(cat "$scratch/err")"
rm -f "$scratch/3mib" "$scratch/limited"

# --- Help: the tool's and each command's, with an example and the warning about the command line.
velmaro --help >"$scratch/help" || fail "--help: exit $?"
grep -q 'Other users can see a command$' "$scratch/help" || fail "velmaro --help: no warning about hex keys"
for command in encrypt-message decrypt-message; do
  grep -q "^  $command " "$scratch/help" || fail "velmaro --help does not list $command"
  velmaro "$command" --help >"$scratch/help-$command" || fail "$command --help: exit $?"
  grep -q '^Example' "$scratch/help-$command" || fail "$command --help has no example"
  grep -q "see 'velmaro --help'\|'velmaro --help' says" "$scratch/help-$command" || fail "$command --help: no pointer to the key options"
  velmaro help "$command" | cmp -s - "$scratch/help-$command" || fail "velmaro help $command differs"
done
for command in encrypt-file decrypt-file inspect find-apks; do
  grep -q "^  $command " "$scratch/help" || fail "velmaro --help does not list $command"
  velmaro "$command" --help >"$scratch/help-$command" || fail "$command --help: exit $?"
  grep -q '^Example' "$scratch/help-$command" || fail "$command --help has no example"
  grep -q '^Exit status' "$scratch/help-$command" || fail "$command --help gives no exit status"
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

# --- Streams: '-' both ways through real pipes, each larger than a pipe buffer (64 KiB), against the oracle.
# A stream's length comes at its end: the header goes last into a new file, and through a spool under TMPDIR
# (ciphertext only, unlinked at once) into a pipe.
spool_dir=$scratch/spool
mkdir -p "$spool_dir"
head -c $((1024 * 1024 + 3)) /dev/urandom >"$scratch/plain"
velmaro encrypt-file "${key_args[@]}" "$scratch/plain" "$scratch/oracle"
cat "$scratch/plain" | TMPDIR=$spool_dir velmaro encrypt-file "${key_args[@]}" - - | cat >"$scratch/out"
same_file "$scratch/out" "$scratch/oracle" "encrypt-file - - through pipes"
cat "$scratch/plain" | velmaro encrypt-file "${key_args[@]}" - "$scratch/new.vc"
same_file "$scratch/new.vc" "$scratch/oracle" "encrypt-file from a pipe into a new file (header last)"
velmaro encrypt-file "${key_args[@]}" - "$scratch/redirected.vc" <"$scratch/plain"
same_file "$scratch/redirected.vc" "$scratch/oracle" "encrypt-file from standard input redirected from a file"
cat "$scratch/oracle" | velmaro decrypt-file "${key_args[@]}" - - | cat >"$scratch/out"
same_file "$scratch/out" "$scratch/plain" "decrypt-file - - through pipes"
velmaro decrypt-file "${key_args[@]}" "$scratch/oracle" - | cat >"$scratch/out"
same_file "$scratch/out" "$scratch/plain" "decrypt-file to standard output"
[[ -z $(ls -A "$spool_dir") ]] || fail "a spool file was left under TMPDIR: $(ls -A "$spool_dir")"
# A stream cut short or run long is refused at its end, 7, the plaintext written so far said in the line; from a
# regular file the same container is refused before any byte goes out.
head -c 100004 "$scratch/oracle" | velmaro decrypt-file "${key_args[@]}" - - 2>"$scratch/err" | cat >"$scratch/out"
[[ ${PIPESTATUS[1]} -eq 7 ]] || fail "a cut stream: exit ${PIPESTATUS[1]}, expected 7"
[[ "$(cat "$scratch/err")" == "velmaro decrypt-file: file io error: the container is refused: the body is 100000 bytes; a stored length of 1048579 needs 1048584; 100000 bytes of plaintext were written to standard output" ]] ||
  fail "a cut stream: $(cat "$scratch/err")"
cmp -s "$scratch/out" <(head -c 100000 "$scratch/plain") || fail "a cut stream: the plaintext so far differs"
{ cat "$scratch/oracle" && head -c 5 /dev/zero; } | velmaro decrypt-file "${key_args[@]}" - - 2>"$scratch/err" |
  cat >"$scratch/out"
same_file "$scratch/out" "$scratch/plain" "a stream run long: the plaintext before the extra bytes"
grep -qx "velmaro decrypt-file: file io error: the container is refused: the body runs past the 1048584 bytes that a stored length of 1048579 needs; 1048579 bytes of plaintext were written to standard output" \
  "$scratch/err" || fail "a stream run long: $(cat "$scratch/err")"
head -c 100004 "$scratch/oracle" >"$scratch/cut.vc"
velmaro decrypt-file "${key_args[@]}" "$scratch/cut.vc" - 2>"$scratch/err" >"$scratch/out"
[[ $? -eq 7 && ! -s "$scratch/out" ]] || fail "a cut regular file wrote to standard output"
velmaro inspect - <"$scratch/cut.vc" >"$scratch/report" 2>/dev/null
grep -qx 'size: 100004' "$scratch/report" || fail "inspect - of a redirected file: $(cat "$scratch/report")"
cat "$scratch/cut.vc" | velmaro inspect - >"$scratch/report" 2>/dev/null
[[ "$(sed -n 2,4p "$scratch/report" | tr '\n' ,)" == "size: 100004,stored length: 1048579,body length: 100000," ]] ||
  fail "inspect - of a pipe measures it: $(cat "$scratch/report")"
expect_failure "inspect of a character device" 5 inspect /dev/zero
[[ "$(cat "$scratch/err")" == "velmaro inspect: cannot read '/dev/zero': it is not a regular file, so its size cannot be measured (use - for a stream)" ]] ||
  fail "inspect /dev/zero: $(cat "$scratch/err")"
# A character device given by path is read as a stream: /dev/zero's header says a stored length of 0.
cp "$scratch/old" "$scratch/target"
expect_failure "decrypt-file of a character device" 7 decrypt-file "${key_args[@]}" /dev/zero "$scratch/target"
[[ "$(cat "$scratch/err")" == "velmaro decrypt-file: file io error: the container is refused: the stored length is 0" ]] ||
  fail "decrypt-file /dev/zero: $(cat "$scratch/err")"
same_file "$scratch/target" "$scratch/old" "decrypt-file of a character device leaves DST"

# --- The /dev/stdin rule: any path to the file on descriptor 0 counts as standard input.
printf 'message!' >"$scratch/8"
for path in /dev/stdin /dev/fd/0 /proc/self/fd/0; do
  stdin_file=$scratch/8 expect_failure "--key-file $path with the data on standard input" 2 \
    encrypt-message --key-file "$path" --iv-hex "$iv"
  stdin_file=$scratch/8 expect_failure "SRC $path with the IV from -" 2 \
    encrypt-file --key-hex 00 --iv-file - "$path" "$scratch/x"
done
velmaro encrypt-message --key-file /dev/stdin --iv-hex "$iv" --in "$scratch/8" <"$scratch/key.bin" >"$scratch/a"
velmaro encrypt-message --key-file "$scratch/key.bin" --iv-hex "$iv" --in "$scratch/8" >"$scratch/b"
same_file "$scratch/a" "$scratch/b" "--key-file /dev/stdin with the data from --in"

# --- An option's value is a value: --key-file -h reads the file '-h'.
(cd "$scratch" && cp key.bin ./-h && velmaro encrypt-message --key-file -h --iv-hex "$iv" --in 8 >"$scratch/a") ||
  fail "--key-file -h: exit $?"
same_file "$scratch/a" "$scratch/b" "--key-file -h"
velmaro help encrypt-file extra 2>"$scratch/err" >/dev/null
[[ $? -eq 2 && "$(head -1 "$scratch/err")" == "velmaro: unexpected argument 'extra' after 'help CMD'" ]] ||
  fail "help CMD extra: $(cat "$scratch/err")"

# --- Warnings on standard error, the exit status unchanged.
printf '%s\n' 'a key with its newline' >"$scratch/key-nl"
while IFS='|' read -r arguments warning; do
  # shellcheck disable=SC2086
  velmaro encrypt-message $arguments --in "$scratch/8" >/dev/null 2>"$scratch/err" || fail "warning '$warning': exit $?"
  [[ "$(cat "$scratch/err")" == "velmaro encrypt-message: warning: $warning" ]] || fail "warning: $(cat "$scratch/err")"
done <<ROWS
--key-hex ${key72}00 --iv-hex $iv|the key is 73 bytes; only the first 72 are used
--key-hex 00 --iv-hex ${iv}00|the IV is 9 bytes; only the first 8 are used
--key-file $scratch/key-nl --iv-hex $iv|the key file ends in a newline, which is part of the key (printf '%s' writes none)
ROWS
velmaro encrypt-message --key-hex "$key72" --iv-hex "$iv" --in "$scratch/8" 2>"$scratch/err" >/dev/null
[[ ! -s "$scratch/err" ]] || fail "a warning for a 72-byte key: $(cat "$scratch/err")"
velmaro encrypt-file "${key_args[@]}" "$scratch/empty" "$scratch/x" 2>"$scratch/err" || fail "empty plaintext: exit $?"
[[ "$(cat "$scratch/err")" == "velmaro encrypt-file: warning: the plaintext is empty: its 4-byte container is refused by every reader, the library's too" ]] ||
  fail "empty plaintext: $(cat "$scratch/err")"

# --- DST replaced whole or not at all: intact after a refusal, a failure and an in-place refusal, and no
# temporary file left in its folder.
work=$scratch/dst
mkdir -p "$work"
cp "$scratch/oracle" "$work/x.vc"
printf 'old target' >"$work/target"
check_folder() {  # check_folder NAME FILE...: the folder holds exactly these names
  local expected actual
  expected=$(printf '%s\n' "${@:2}" | sort)
  actual=$(ls -A "$work" | sort)
  [[ $actual == "$expected" ]] || fail "$1: the folder holds $(tr '\n' ' ' <<<"$actual")"
}
expect_failure "decrypt-file under a wrong-length key file" 3 decrypt-file --key-file "$scratch/empty" --iv-hex "$iv" \
  "$work/x.vc" "$work/target"
expect_failure "decrypt-file of a refused container" 7 decrypt-file "${key_args[@]}" "$scratch/cut.vc" "$work/target"
(ulimit -f 100 && velmaro decrypt-file "${key_args[@]}" "$work/x.vc" "$work/target") 2>"$scratch/err"
[[ $? -eq 7 ]] || fail "decrypt-file under ulimit -f 100: $(cat "$scratch/err")"
same_file "$work/target" "$scratch/old" "DST after a refusal and a failed write"
head -c 100004 "$work/x.vc" >"$work/cut.vc"
expect_failure "decrypt-file of a refused container in place" 7 decrypt-file "${key_args[@]}" "$work/cut.vc" "$work/cut.vc"
same_file "$work/cut.vc" "$scratch/cut.vc" "a refused container decrypted in place"
cat "$work/cut.vc" | velmaro decrypt-file "${key_args[@]}" - "$work/target" 2>/dev/null
same_file "$work/target" "$scratch/old" "DST after a stream refused at its end"
check_folder "after the failures" x.vc target cut.vc
velmaro decrypt-file "${key_args[@]}" "$work/x.vc" "$work/x.vc" || fail "decrypt-file in place: exit $?"
same_file "$work/x.vc" "$scratch/plain" "decrypt-file in place"
check_folder "after success" x.vc target cut.vc

# --- Permission bits, as cp gives them: the replaced file's; else SRC's less the umask; from a stream 0600
# (plaintext) or 0666 (container) less the umask.
while read -r name umask_value source_mode target_mode command from expected; do
  rm -f "$work/src" "$work/dst"
  cp "$scratch/oracle" "$work/src.vc" && cp "$scratch/plain" "$work/src.txt"
  src=$work/src.vc
  [[ $command == encrypt-file ]] && src=$work/src.txt
  chmod "$source_mode" "$src"
  if [[ $target_mode != none ]]; then printf old >"$work/dst" && chmod "$target_mode" "$work/dst"; fi
  if [[ $from == stream ]]; then
    (umask "$umask_value" && cat "$src" | velmaro "$command" "${key_args[@]}" - "$work/dst") 2>/dev/null
  else
    (umask "$umask_value" && velmaro "$command" "${key_args[@]}" "$src" "$work/dst") 2>/dev/null
  fi
  actual=$(stat -c %a "$work/dst" 2>/dev/null)
  [[ $actual == "$expected" ]] || fail "permission bits, $name: $actual, expected $expected"
done <<'ROWS'
new-plaintext-from-0600-container 022 600 none decrypt-file file 600
new-plaintext-from-0644-container 077 644 none decrypt-file file 600
new-container-from-0640-file 002 640 none encrypt-file file 640
replaced-file-keeps-its-bits 077 600 664 decrypt-file file 664
plaintext-from-a-stream 022 644 none decrypt-file stream 600
plaintext-from-a-stream-umask-077 077 644 none decrypt-file stream 600
container-from-a-stream 022 600 none encrypt-file stream 644
container-from-a-stream-umask-027 027 600 none encrypt-file stream 640
ROWS
rm -f "$work/src.vc" "$work/src.txt" "$work/dst"

# --- A FIFO as DST (with a reader) is written into and stays a FIFO; SIGPIPE ends the tool (141), as find.
mkfifo "$work/fifo"
cat "$work/fifo" >"$scratch/out" &
reader=$!
velmaro decrypt-file "${key_args[@]}" "$work/x.vc.again" "$work/fifo" 2>/dev/null  # no such SRC: FIFO untouched
velmaro encrypt-file "${key_args[@]}" "$work/x.vc" "$work/fifo" || fail "a FIFO as DST: exit $?"
if [[ -p $work/fifo ]]; then
  wait "$reader"
  same_file "$scratch/out" "$scratch/oracle" "a FIFO as DST"
else
  fail "a FIFO as DST is no longer a FIFO"
  kill "$reader" && wait "$reader" 2>/dev/null
fi
rm -f "$work/fifo"
velmaro decrypt-file "${key_args[@]}" "$scratch/oracle" - | head -c 10 >/dev/null
[[ ${PIPESTATUS[0]} -eq 141 ]] || fail "a closed pipe: exit ${PIPESTATUS[0]}, expected 141 (SIGPIPE)"
(trap '' PIPE && velmaro decrypt-file "${key_args[@]}" "$scratch/oracle" - | head -c 10 >/dev/null
  exit "${PIPESTATUS[0]}")
[[ $? -eq 141 ]] || fail "a closed pipe with SIGPIPE ignored at start: exit not 141"
# Root replacing another user's file keeps its owner, as writing into it would.
printf old >"$work/owned"
if [[ $(id -u) -ne 0 ]]; then
  echo "SKIP: replacing another user's file keeps its owner: needs root"
elif ! id nobody >/dev/null 2>&1; then
  echo "SKIP: replacing another user's file keeps its owner: no user nobody here"
elif ! chown nobody "$work/owned" 2>"$scratch/err"; then
  echo "SKIP: replacing another user's file keeps its owner: $(head -c 200 "$scratch/err")"
else
  velmaro decrypt-file "${key_args[@]}" "$scratch/oracle" "$work/owned" || fail "replacing nobody's file: exit $?"
  [[ $(stat -c %U "$work/owned") == nobody ]] || fail "a replaced file's owner: $(stat -c %U "$work/owned")"
fi
rm -f "$work/owned"

# --- SIGINT, SIGTERM and SIGHUP while DST's temporary file is written: it is removed, DST stays, and the tool
# ends by the signal. (A script's background job starts with SIGINT ignored, which the tool keeps, as nohup
# users expect: env restores the default first.)
for signal in INT TERM HUP; do
  mkfifo "$work/slow"
  printf 'old target' >"$work/target"
  env --default-signal=INT,TERM,HUP "${runner[@]}" "$tool" encrypt-file --force "${key_args[@]}" - "$work/target" \
    <"$work/slow" 2>/dev/null &
  pid=$!
  exec 3>"$work/slow"
  head -c 100000 /dev/zero >&3  # the tool is now writing its temporary file and waits for more
  # The new copy has no name (O_TMPFILE) where the file system allows it: then it shows among the open files.
  writing() { ls -A "$work" | grep -q '^\.velmaro-' || ls -l "/proc/$pid/fd" 2>/dev/null | grep -qF "$work/#"; }
  for _ in $(seq 100); do
    writing && break
    sleep 0.05
  done
  writing || fail "SIG$signal: no temporary file was seen"
  kill -"$signal" "$pid"
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" && fail "SIG$signal did not end the tool"
  wait "$pid" 2>/dev/null  # the status is checked below; the shell's own "Hangup" report is not wanted
  status=$?
  exec 3>&-
  expected=$((128 + $(kill -l "$signal")))
  [[ $status -eq $expected ]] || fail "SIG$signal: exit $status, expected $expected"
  same_file "$work/target" "$scratch/old" "DST after SIG$signal"
  rm -f "$work/slow"
  check_folder "after SIG$signal" x.vc target cut.vc
done

# --- find-apks DIR...: each DIR in the order given, like find; 5 when one could not be opened, after the others.
velmaro find-apks "$scratch/tree/c" "$scratch/none" "$scratch/tree/a" >"$scratch/out" 2>"$scratch/err"
[[ $? -eq 5 ]] || fail "find-apks with a missing DIR among others: exit not 5"
find "$scratch/tree/c" "$scratch/tree/a" -type f -name '*.apk' | cmp -s - "$scratch/out" ||
  fail "find-apks DIR...: $(cat "$scratch/out")"
[[ "$(cat "$scratch/err")" == "velmaro find-apks: cannot open '$scratch/none' as a directory: No such file or directory" ]] ||
  fail "find-apks DIR...: $(cat "$scratch/err")"
# Both streams into one pipe: each failure line, with its cause, stands between the DIRs' lists where it happened.
velmaro find-apks "$scratch/tree/c" "$scratch/13" "$scratch/tree/a" 2>&1 | cat >"$scratch/out"
{ find "$scratch/tree/c" -type f -name '*.apk'
  echo "velmaro find-apks: cannot open '$scratch/13' as a directory: Not a directory"
  find "$scratch/tree/a" -type f -name '*.apk'; } | cmp -s - "$scratch/out" ||
  fail "find-apks: the failure line out of place: $(cat "$scratch/out")"
velmaro find-apks "$scratch/none" "$scratch/13" "$scratch/tree/c" >"$scratch/out" 2>"$scratch/err"
[[ $? -eq 5 && $(wc -l <"$scratch/err") -eq 2 && -s "$scratch/out" ]] || fail "find-apks, two DIRs unopened: $(cat "$scratch/err")"

# --- Limits: a hex key file at its limit (128 KiB of text) is taken, one byte more refused; memory running
# out inside a command is 8.
head -c 65536 /dev/urandom | od -An -v -tx1 | tr -d ' \n' >"$scratch/key-hex-limit"
velmaro encrypt-message --key-hex-file "$scratch/key-hex-limit" --iv-hex "$iv" --in "$scratch/8" >/dev/null 2>&1 ||
  fail "a hex key file of exactly 131072 bytes: exit $?"
printf ' ' >>"$scratch/key-hex-limit"
expect_failure "a hex key file of 131073 bytes" 3 encrypt-message --key-hex-file "$scratch/key-hex-limit" --iv-hex "$iv"
if [[ ${VELMARO_TOOL_SANITIZED:-0} == 1 ]]; then
  echo "SKIP: out of memory under an address-space limit, which the sanitizer's runtime cannot start in"
elif [[ ${#runner[@]} -eq 0 ]]; then
  truncate -s 1G "$scratch/1gib"
  (ulimit -v 200000 && velmaro encrypt-message --key-hex 00 --iv-hex "$iv" --in "$scratch/1gib") >/dev/null 2>"$scratch/err"
  [[ $? -eq 8 && "$(cat "$scratch/err")" == "velmaro encrypt-message: out of memory" ]] ||
    fail "out of memory: $(cat "$scratch/err")"
  rm -f "$scratch/1gib"
fi

# --- /dev/null and /dev/stdout as DST (standard output redirected to a file), and the other names of
# descriptor 1: written into, never replaced. Only in a private mount namespace with a private /dev, so that no
# real device is at risk: as root the old behaviour would have replaced them with regular files.
cat >"$scratch/private-dev.sh" <<'SCRIPT'
# Exits 97 with the reason on standard error where this namespace cannot have a private /dev.
dev=$1
shift
cannot() { echo "$*" >&2; exit 97; }
[[ -e /proc/self/fd/1 ]] || cannot "no /proc: /dev/fd and /proc/self/fd cannot be checked"
# Mode 0755, as a real /dev has: a tmpfs is 1777 by default, a sticky folder open to all, where another user's
# device is refused (and in a user namespace the bound /dev/null belongs to the overflow user).
mount -t tmpfs -o mode=0755 tmpfs "$dev" 2>"$dev.err" || cannot "mount -t tmpfs: $(cat "$dev.err")"
if ! mknod -m 666 "$dev/null" c 1 3 2>/dev/null; then  # without the right to make nodes: the real one, bound
  : >"$dev/null" && mount --bind /dev/null "$dev/null" 2>"$dev.err" || cannot "mount --bind /dev/null: $(cat "$dev.err")"
fi
ln -s /proc/self/fd "$dev/fd" && ln -s fd/0 "$dev/stdin" && ln -s fd/1 "$dev/stdout" && ln -s fd/2 "$dev/stderr"
mount --rbind "$dev" /dev 2>"$dev.err" || cannot "mount --rbind over /dev: $(cat "$dev.err")"  # a bound /dev/null comes along
"$@"
SCRIPT
cat >"$scratch/private-dev-checks.sh" <<'SCRIPT'
failed=0
check() { "$@" || { echo "FAIL: $*" >&2; failed=$((failed + 1)); }; }
velmaro() { "${RUNNER[@]}" "$TOOL" "$@"; }
read -ra RUNNER <<<"$RUNNER_WORDS"
read -ra KEYS <<<"$KEY_WORDS"
velmaro decrypt-file "${KEYS[@]}" "$CONTAINER" /dev/null
check test $? -eq 0
check test -c /dev/null
for name in /dev/stdout /dev/fd/1 /proc/self/fd/1; do
  rm -f "$OUT"
  velmaro decrypt-file "${KEYS[@]}" "$CONTAINER" "$name" >"$OUT"
  check test $? -eq 0
  check cmp -s "$OUT" "$PLAIN"
  velmaro encrypt-file "${KEYS[@]}" "$PLAIN" "$name" >"$OUT"
  check cmp -s "$OUT" "$CONTAINER"
done
check test -L /dev/stdout
check test -c /dev/null
exit "$failed"
SCRIPT
mkdir -p "$scratch/private-dev"
namespace=(unshare -m --propagation private)
[[ $(id -u) -eq 0 ]] || namespace=(unshare -r -m --propagation private)
# The probe: the namespace itself (none in a chroot, whose root is no mount point, nor without CAP_SYS_ADMIN).
if ! "${namespace[@]}" true 2>"$scratch/err"; then
  echo "SKIP: /dev/null and /dev/stdout as DST: no private mount namespace here (${namespace[*]}: $(head -c 200 "$scratch/err"))"
else
  CONTAINER=$scratch/oracle PLAIN=$scratch/plain OUT=$scratch/out TOOL=$tool RUNNER_WORDS="${runner[*]}" \
    KEY_WORDS="${key_args[*]}" "${namespace[@]}" bash "$scratch/private-dev.sh" "$scratch/private-dev" \
    bash "$scratch/private-dev-checks.sh" 2>"$scratch/err"
  status=$?
  if [[ $status -eq 97 ]]; then
    echo "SKIP: /dev/null and /dev/stdout as DST: no private /dev in the namespace ($(head -c 200 "$scratch/err"))"
  elif [[ $status -ne 0 ]]; then
    fail "in the private /dev (exit $status): $(cat "$scratch/err")"
  fi
fi

if [[ $failures -ne 0 ]]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "velmaro tool: all checks passed"
