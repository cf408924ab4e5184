#!/usr/bin/env bash
# Many files in one run and a wrong key told before any work: the two-operand refusal and its two ways out,
# --each and -j (byte-identical to -j 1 around every chunk and block edge, lines in operand order, the first
# failure's status), SIGINT with files in flight, times to the nanosecond, --rm with everything it meets, the
# fill check at every fill size (OpenSSL as the oracle of what a wrong key gives), test, key-check against
# OpenSSL's Blowfish-ECB, and rekey against decrypt-then-encrypt.
#   batch_test.sh PATH/TO/velmaro PATH/TO/file_calls_preload.so
set -uo pipefail
tool=${1:?usage: batch_test.sh PATH/TO/velmaro PATH/TO/preload.so}
preload=${2:?usage: batch_test.sh PATH/TO/velmaro PATH/TO/preload.so}
tool=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")  # the test changes folders
preload=$(cd "$(dirname "$preload")" && pwd)/$(basename "$preload")
scratch=$(mktemp -d "${TMPDIR:-/tmp}/velmaro-batch.XXXXXX") || exit 1
# The loader splits LD_PRELOAD at spaces: the library goes through a link in a folder of /tmp's own.
preload_folder=$(mktemp -d /tmp/velmaro-preload.XXXXXX) || exit 1
trap 'rm -rf "$scratch" "$preload_folder"' EXIT
ln -s "$preload" "$preload_folder/file_calls_preload.so" && preload=$preload_folder/file_calls_preload.so
cd "$scratch" || exit 1
failures=0
exec 4>&2
fail() {
  echo "FAIL: $*" >&4
  failures=$((failures + 1))
}
skip() { echo "SKIP: $*" >&2; }
velmaro() { "$tool" "$@"; }
preload_ok=yes
[[ ${VELMARO_TOOL_SANITIZED:-0} == 1 ]] && preload_ok=no
OPENSSL=${OPENSSL:-openssl}
key=00112233445566778899aabbccddeeff
wrong=ffeeddccbbaa99887766554433221100
iv=0001020304050607
keys=(--key-hex "$key" --iv-hex "$iv")
leftovers() { find "$@" -name '.velmaro-*' 2>/dev/null | head -3; }
# run NAME STATUS [velmaro arguments...]: the status; standard output in out, standard error in err.
run() {
  local name=$1 code=$2
  shift 2
  velmaro "$@" </dev/null >out 2>err
  local status=$?
  [[ $status -eq $code ]] || fail "$name: exit $status, expected $code ($(head -c 300 err))"
}

# --- The two-operand trap: xargs handing over exactly two names must not encrypt the first into the second.
mkdir trap && cd trap || exit 1
printf 'first file' >p && printf 'second file' >q && cp q q.orig
printf 'p\0q\0' | xargs -0 "$tool" encrypt-file "${keys[@]}" 2>err
[[ $? -ne 0 ]] || fail "xargs with two names: exit 0"
grep -q "Failed to write target file 'q': it exists and is not a container.*--each.*--force" err ||
  fail "the refusal's line: $(cat err)"
cmp -s q q.orig || fail "the refused DST was changed"
run "encrypt-file p q, refused" 6 encrypt-file "${keys[@]}" p q
run "--each p q" 0 encrypt-file "${keys[@]}" --each p q
cmp -s q q.orig && [[ -s p.vc && -s q.vc ]] || fail "--each: q changed, or p.vc or q.vc missing"
run "encrypt-file --force p q" 0 encrypt-file "${keys[@]}" --force p q
cmp -s q p.vc || fail "--force: q is not p's container"
cp q.orig q
# decrypt-file SRC DST where DST is a container: refused; replacing an old plaintext, or work in place, is not.
cp q.vc keep.vc
run "decrypt-file p.vc keep.vc, refused" 6 decrypt-file "${keys[@]}" p.vc keep.vc
grep -q "it exists and is a container" err || fail "decrypt-file over a container: $(cat err)"
cmp -s keep.vc q.vc || fail "the refused container DST was changed"
run "decrypt-file over an old plaintext" 0 decrypt-file "${keys[@]}" p.vc q
printf 'first file' | cmp -s - q || fail "decrypt-file over an old plaintext: wrong bytes"
run "encrypt-file over an old container" 0 encrypt-file "${keys[@]}" q.orig keep.vc
run "decrypt-file in place" 0 decrypt-file "${keys[@]}" keep.vc keep.vc
cmp -s keep.vc q.orig || fail "in place: wrong bytes"
run "encrypt-file in place" 0 encrypt-file "${keys[@]}" keep.vc keep.vc
run "three operands without --each" 2 encrypt-file "${keys[@]}" p q keep.vc
grep -q -- "--each" err || fail "three operands: the line names no --each: $(cat err)"
cd "$scratch" || exit 1

# --- -j N gives what -j 1 gives, byte for byte, around every block, chunk and I/O block edge; lines in operand
# order, the status the first failure's, every other file done.
sizes="1 2 7 8 9 15 16 17 1023 1024 1025 1031 1032 1033 262143 262144 262145 262152 524289"
mkdir edges && for size in $sizes; do head -c "$size" /dev/urandom >"edges/f$size"; done
mkdir edges/dir  # a directory among them: "Failed to read source file", status 5, the others go on
names=(f1 missing f2 dir)
for size in $sizes; do [[ $size == [12] ]] || names+=("f$size"); done
cp -a edges j1 && cp -a edges j4
(cd j1 && "$tool" encrypt-file "${keys[@]}" -v -j 1 --each "${names[@]}" >../j1.out 2>../j1.err)
s1=$?
(cd j4 && "$tool" encrypt-file "${keys[@]}" -v --jobs 4 --each "${names[@]}" >../j4.out 2>../j4.err)
s4=$?
[[ $s1 -eq 5 && $s4 -eq 5 ]] || fail "a batch with a missing file: exit $s1 (-j 1) and $s4 (-j 4), expected 5"
cmp -s j1.err j4.err || fail "-j 4's lines differ from -j 1's: $(diff j1.err j4.err | head -5)"
[[ ! -s j1.out && ! -s j4.out ]] || fail "a batch wrote to standard output"
for size in $sizes; do
  cmp -s "j1/f$size.vc" "j4/f$size.vc" || fail "-j 4 and -j 1 differ for $size bytes"
  [[ $(stat -c %s "j1/f$size.vc") -eq $((4 + (size + 7) / 8 * 8)) ]] || fail "f$size.vc: wrong size"
done
expected_lines="velmaro encrypt-file: 'f1' -> 'f1.vc'
velmaro encrypt-file: Failed to read source file 'missing': No such file or directory
velmaro encrypt-file: 'f2' -> 'f2.vc'
velmaro encrypt-file: Failed to read source file 'dir': Is a directory"
[[ $(head -4 j1.err) == "$expected_lines" && $(wc -l <j1.err) -eq $((2 + $(wc -w <<<"$sizes"))) ]] ||
  fail "the lines, in operand order: $(head -6 j1.err)"
# Back again: the decryption of every one is the original, with -j 4 as with -j 1, and the status 0.
(cd j4 && for size in $sizes; do rm -f "f$size"; done && "$tool" decrypt-file "${keys[@]}" -j 4 --each f*.vc 2>../back.err)
[[ $? -eq 0 && ! -s back.err ]] || fail "decrypt-file -j 4 --each: $(head -3 back.err)"
for size in $sizes; do cmp -s "edges/f$size" "j4/f$size" || fail "decrypt-file -j 4: $size bytes differ"; done
# Operands that are one file, or one's DST another's SRC, come out as -j 1 gives them.
for j in 1 4; do
  rm -rf "dup$j" && mkdir "dup$j" && printf one >"dup$j/f" && printf two >"dup$j/g" && ln "dup$j/g" "dup$j/h"
  # (--force: f.vc, a SRC with the .vc suffix, is encrypted again only so)
  (cd "dup$j" && "$tool" encrypt-file "${keys[@]}" --force -v -j $j --each f ./f f.vc g h >../dup$j.out 2>&1)
  echo "status $?" >>"dup$j.out"
done
cmp -s dup1.out dup4.out || fail "overlapping operands, -j 4 against -j 1: $(diff dup1.out dup4.out | head -4)"
[[ -s dup4/f.vc.vc ]] || fail "overlapping operands: f.vc was not encrypted after f"
# The same when a DST that does not exist yet is another operand spelled through "..": a large f makes f.vc late.
for j in 1 4; do
  rm -rf "up$j" && mkdir -p "up$j/sub" && head -c 4000000 /dev/zero >"up$j/f"
  # (--force: a SRC with the .vc suffix is encrypted again only so)
  (cd "up$j" && "$tool" encrypt-file "${keys[@]}" --force -v -j $j --each f sub/../f.vc >../up$j.out 2>&1)
  echo "status $?" >>"up$j.out"
done
cmp -s up1.out up4.out && [[ -s up4/f.vc.vc ]] ||
  fail "an operand spelled with .., -j 4 against -j 1: $(diff up1.out up4.out | head -4)"
# The first failure in operand order sets the status, not the first to happen: a wrong fill (7) before a
# missing file (5), one far bigger than the other.
head -c 8000001 /dev/urandom >big && velmaro encrypt-file --key-hex "$wrong" --iv-hex "$iv" big wrongfill.vc
velmaro decrypt-file "${keys[@]}" -j 4 --each wrongfill.vc gone.vc 2>err
[[ $? -eq 7 ]] || fail "first failure's status: $(cat err)"
[[ $(sed -n 1p err) == *"'wrongfill.vc': file io error: wrong key or IV"* && $(sed -n 2p err) == *"'gone.vc'"* ]] ||
  fail "the lines of two failures: $(cat err)"
# --files0-from, from find -print0 and from a file; an empty name is usage.
mkdir list && printf a >list/a && printf bb >list/b
find list -type f -print0 | velmaro encrypt-file "${keys[@]}" --files0-from - 2>err
[[ $? -eq 0 && -s list/a.vc && -s list/b.vc ]] || fail "--files0-from -: $(cat err)"
printf 'list/a\0\0list/b\0' >names0
run "--files0-from with an empty name" 2 encrypt-file "${keys[@]}" --force --files0-from names0
run "--files0-from and operands" 2 encrypt-file "${keys[@]}" --files0-from names0 list/a
printf 'list/a.vc' >names0
run "--files0-from, no last NUL" 0 test "${keys[@]}" --files0-from names0
[[ $(cat out) == "list/a.vc: ok" ]] || fail "test --files0-from: $(cat out)"
run "-j not a number" 2 encrypt-file "${keys[@]}" -j many --each list/a
# -j's value in every spelling that make, xz and zstd users write; a number past the most threads means the most.
for form in "-j4" "-j 4" "--jobs 4" "--jobs=4" "-j0" "-j 99999999999999999999"; do
  read -ra jobs <<<"$form"
  run "encrypt-file $form" 0 encrypt-file "${keys[@]}" --force "${jobs[@]}" --each list/a list/b
done
for form in "-j-1" "-j -1" "-jx" "-j4 -j 4"; do
  read -ra jobs <<<"$form"
  run "encrypt-file $form" 2 encrypt-file "${keys[@]}" --force "${jobs[@]}" --each list/a list/b
done
velmaro encrypt-file --help >help  # (grep -q on a pipe could end the tool by SIGPIPE first)
grep -q -- "0, the default: one per online processor" help || fail "--help: no -j default"

# --- SIGINT with 4 files in flight: every temporary file goes, no DST is made, the tool ends by the signal.
# Each SRC is a FIFO fed part of its bytes, so all 4 are being written at the moment of the signal.
in_flight() {  # in_flight MODE: runs the batch, sends SIGINT once 4 copies are open; sets status
  local mode=$1 pid i extra=()
  rm -rf sig && mkdir sig
  for i in 1 2 3 4; do mkfifo "sig/s$i"; done
  [[ $mode == named ]] && extra=(LD_PRELOAD="$preload" VELMARO_PRELOAD_NO_TMPFILE=1)
  (cd sig && exec env --default-signal=INT "${extra[@]}" "$tool" encrypt-file "${keys[@]}" -j 4 --each s1 s2 s3 s4 \
    2>/dev/null) &
  pid=$!
  exec 5>sig/s1 6>sig/s2 7>sig/s3 8>sig/s4
  for i in 5 6 7 8; do head -c 300000 /dev/zero >&$i; done
  local open=0
  for _ in $(seq 300); do
    open=$(ls -l "/proc/$pid/fd" 2>/dev/null | grep -cE "$scratch/sig/(#|\.velmaro-)")
    [[ $open -ge 4 ]] && break
    sleep 0.02
  done
  [[ $open -ge 4 ]] || fail "SIGINT ($mode): $open copies seen open, not 4"
  [[ $mode == named && $(find sig -name '.velmaro-*' | wc -l) -ne 4 ]] && fail "SIGINT (named): not 4 names"
  kill -INT "$pid"
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.02; done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" && fail "SIGINT ($mode) did not end the tool"
  { wait "$pid"; } 2>/dev/null
  status=$?
  exec 5>&- 6>&- 7>&- 8>&-
}
if [[ -d /proc/self/fd ]]; then
  modes=(tmpfile)
  [[ $preload_ok == yes ]] && modes+=(named)
  [[ $preload_ok == yes ]] || skip "under a sanitizer no library can be preloaded: named copies under SIGINT not checked"
  for mode in "${modes[@]}"; do
    for run in 1 2 3; do
      in_flight "$mode" 2>/dev/null
      [[ $status -eq 130 ]] || fail "SIGINT ($mode, run $run): exit $status"
      [[ -z $(leftovers sig) && -z $(find sig -name '*.vc') ]] ||
        fail "SIGINT ($mode, run $run): left $(ls -A sig | tr '\n' ' ')"
    done
  done
else
  skip "no /proc: files in flight cannot be seen, so SIGINT with 4 in flight is not checked"
fi

# --- Times to the nanosecond: a new DST and a replaced one get SRC's access and modification times.
# (Reading SRC may update its access time, relatime: it is set again before each run.)
settimes() { touch -a -d '2001-02-03 04:05:06.123456789' "$1" && touch -m -d '2002-03-04 05:06:07.987654321' "$1"; }
printf 'timed' >timed && settimes timed
times() { stat -c '%x|%y' "$1"; }
want=$(times timed)
velmaro encrypt-file "${keys[@]}" timed timed.vc
[[ $(times timed.vc) == "$want" ]] || fail "a new DST's times: $(times timed.vc), expected $want"
settimes timed && printf 'old' >replaced.vc && velmaro encrypt-file "${keys[@]}" --force timed replaced.vc
[[ $(times replaced.vc) == "$want" ]] || fail "a replaced DST's times: $(times replaced.vc)"
touch -d '2003-01-01 00:00:00.000000001' timed.vc && want=$(times timed.vc) && rm timed
velmaro decrypt-file "${keys[@]}" timed.vc
[[ $(times timed) == "$want" ]] || fail "decrypt-file's times: $(times timed), expected $want"
velmaro encrypt-file "${keys[@]}" - streamed.vc <timed
[[ $(stat -c %Y streamed.vc) -gt 1100000000 ]] || fail "a DST from standard input took times from somewhere"

# --- --rm: SRC goes only after a complete DST; never after a failure, for DST '-', for in-place work, in test.
mkdir rm && cd rm || exit 1
printf one >a && printf two >b
run "--rm before the operand" 0 encrypt-file --rm "${keys[@]}" a
run "--rm after the operand" 0 encrypt-file "${keys[@]}" b --rm
[[ ! -e a && ! -e b && -s a.vc && -s b.vc ]] || fail "--rm: $(ls | tr '\n' ' ')"
run "--rm with DST -" 0 decrypt-file "${keys[@]}" --rm a.vc -
[[ -e a.vc && $(cat out) == one ]] || fail "--rm with DST -: SRC removed or wrong output"
run "--rm after a failure" 7 decrypt-file --key-hex "$wrong" --iv-hex "$iv" --rm a.vc
[[ -e a.vc && ! -e a ]] || fail "--rm after a failure: $(ls | tr '\n' ' ')"
run "--rm in place" 0 decrypt-file "${keys[@]}" --rm b.vc b.vc
[[ $(cat b.vc) == two ]] || fail "--rm in place removed the result"
run "--rm from a stream" 0 encrypt-file "${keys[@]}" --rm - piped.vc
run "test takes no --rm" 2 test "${keys[@]}" --rm a.vc
[[ -e a.vc ]] || fail "test --rm removed its FILE"
run "--rm with --keep" 2 encrypt-file "${keys[@]}" --rm --keep a.vc
run "-k alone" 0 encrypt-file "${keys[@]}" -k --force a.vc
[[ -e a.vc ]] || fail "-k removed SRC"
printf x >c && velmaro encrypt-file --key-hex "$wrong" --iv-hex "$iv" c wrong.vc
run "--each --rm with a failure" 7 decrypt-file "${keys[@]}" --each --force --rm a.vc.vc wrong.vc
[[ ! -e a.vc.vc && -e a.vc && -e wrong.vc && ! -e wrong ]] || fail "--each --rm: $(ls | tr '\n' ' ')"
if [[ $preload_ok == yes ]]; then
  # --no-sync leaves out the flushes, except where --rm needs them.
  for options in "--no-sync" "--no-sync --rm" ""; do
    printf z >e && rm -f e.vc calls
    # shellcheck disable=SC2086
    env LD_PRELOAD="$preload" VELMARO_PRELOAD_LOG="$scratch/rm/calls" "$tool" encrypt-file "${keys[@]}" $options e
    flushes=$(grep -c '^fsync' calls 2>/dev/null)
    if [[ $options == "--no-sync" ]]; then
      [[ $flushes -eq 0 ]] || fail "--no-sync: $flushes flushes"
    else
      [[ $flushes -ge 2 ]] || fail "'$options': $flushes flushes, expected the file's and the folder's"
    fi
  done
else
  skip "under a sanitizer no library can be preloaded: --no-sync's flushes are not counted"
fi
cd "$scratch" || exit 1

# --- The fill check at every length from 1 to 64 and around 1024: the right key is never refused; the wrong
# one is refused exactly when OpenSSL's decryption of the last block shows a non-zero fill byte.
openssl_bf() { "$OPENSSL" enc -provider legacy -provider default "$@" -nopad -K "$wrong" 2>/dev/null; }
mkdir fill && cd fill || exit 1
for length in $(seq 1 64) 1016 1017 1023 1024 1025 1031 1033; do
  head -c "$length" /dev/urandom >plain
  velmaro encrypt-file "${keys[@]}" plain c.vc --force
  run "right key, $length bytes" 0 decrypt-file "${keys[@]}" c.vc out.plain --force
  cmp -s plain out.plain || fail "right key, $length bytes: wrong plaintext"
  fill=$(((8 - length % 8) % 8))
  tail -c +5 c.vc | openssl_bf -d -bf-cbc -iv "$iv" | tail -c "$fill" | od -An -v -tx1 | tr -d ' \n' >fillhex
  if [[ $fill -eq 0 ]]; then
    expected=0 verdict="cannot tell (no fill)"
  elif [[ $(cat fillhex) =~ ^(00)+$ ]]; then
    expected=0 verdict=ok
  else
    expected=7 verdict="wrong key or IV"
  fi
  run "wrong key, $length bytes" "$expected" decrypt-file --key-hex "$wrong" --iv-hex "$iv" c.vc out.plain --force
  if [[ $expected -eq 7 ]]; then
    noun="bytes are"
    [[ $fill -eq 1 ]] && noun="byte is"
    grep -q "wrong key or IV: the $fill fill $noun not zero" err || fail "wrong key, $length bytes: $(cat err)"
    cmp -s plain out.plain || fail "wrong key, $length bytes: DST touched"
  fi
  velmaro test --key-hex "$wrong" --iv-hex "$iv" c.vc >out
  [[ $(cat out) == "c.vc: $verdict" ]] || fail "test, wrong key, $length bytes: $(cat out), expected $verdict"
  velmaro test "${keys[@]}" - <c.vc >out
  [[ $(cat out) == "-: $([[ $fill -eq 0 ]] && echo 'cannot tell (no fill)' || echo ok)" ]] ||
    fail "test of a stream, $length bytes: $(cat out)"
done
# A wrong IV on a one-block body shows too; the stream case: a replaced DST is left as it was; into a pipe the
# plaintext went and the line says so; --ignore-fill decrypts all the same.
printf 'five!' >plain && velmaro encrypt-file "${keys[@]}" plain c.vc --force
run "wrong IV, one block" 7 decrypt-file --key-hex "$key" --iv-hex ffffffffffffffff c.vc x
printf keep >kept
cat c.vc | velmaro decrypt-file --key-hex "$wrong" --iv-hex "$iv" --force - kept 2>err
[[ $? -eq 7 && $(cat kept) == keep ]] && grep -q "'kept' is left as it was" err || fail "a stream, replaced DST: $(cat err)"
cat c.vc | velmaro decrypt-file --key-hex "$wrong" --iv-hex "$iv" - - 2>err | wc -c >count
[[ $(cat count) -eq 5 ]] && grep -q "5 bytes of plaintext were written to standard output" err ||
  fail "a stream into a pipe: $(cat err)"
run "--ignore-fill" 0 decrypt-file --key-hex "$wrong" --iv-hex "$iv" --ignore-fill --force c.vc x
# test's statuses: 7 for a wrong or refused file, lines in operand order.
head -c 10 c.vc >cut.vc
velmaro test "${keys[@]}" c.vc cut.vc c.vc >out 2>err
[[ $? -eq 7 && $(sed -n 2p out) == "cut.vc: refused ("* && $(wc -l <out) -eq 3 ]] || fail "test with a cut file: $(cat out err)"
cd "$scratch" || exit 1

# --- key-check: the first 3 bytes of the key's Blowfish-ECB encryption of a zero block, as OpenSSL gives them.
for _ in 1 2 3 4 5 6; do
  k=$(head -c 16 /dev/urandom | od -An -v -tx1 | tr -d ' \n')
  expected=$(head -c 8 /dev/zero | "$OPENSSL" enc -provider legacy -provider default -bf-ecb -nopad -K "$k" |
    od -An -v -tx1 | tr -d ' \n' | head -c 6)
  [[ $(velmaro key-check --key-hex "$k") == "$expected" ]] || fail "key-check $k: $(velmaro key-check --key-hex "$k"), OpenSSL $expected"
done
long=$(head -c 72 /dev/urandom | od -An -v -tx1 | tr -d ' \n')
[[ $(velmaro key-check --key-hex "$long") == "$(velmaro key-check --key-hex "${long}abcd")" ]] ||
  fail "key-check: bytes after the 72nd count"
velmaro key-check --key-hex "$key" --iv-hex "$iv" >/dev/null 2>&1 && fail "key-check took an IV"

# --- rekey: byte for byte what decrypt-file then encrypt-file under the new key gives; refusals before any work.
mkdir rekey && cd rekey || exit 1
new=(--new-key-hex 0f1e2d3c4b5a69788796a5b4c3d2e1f0 --new-iv-hex 7766554433221100)
newkeys=(--key-hex 0f1e2d3c4b5a69788796a5b4c3d2e1f0 --iv-hex 7766554433221100)
files=()
for size in 1 7 8 9 1024 1025 262145; do
  head -c "$size" /dev/urandom >"p$size"
  velmaro encrypt-file "${keys[@]}" "p$size"
  velmaro encrypt-file "${newkeys[@]}" "p$size" "want$size.vc"
  files+=("p$size.vc")
done
setfattr -n user.kept -v yes p9.vc 2>/dev/null && kept=yes || kept=no
chmod 0640 p9.vc
run "rekey" 0 rekey "${keys[@]}" "${new[@]}" -j 3 "${files[@]}"
for size in 1 7 8 9 1024 1025 262145; do
  cmp -s "p$size.vc" "want$size.vc" || fail "rekey, $size bytes: not decrypt-then-encrypt"
done
[[ $(stat -c %a p9.vc) == 640 ]] || fail "rekey: the mode was not kept"
[[ $kept == no || $(getfattr --only-values -n user.kept p9.vc 2>/dev/null) == yes ]] || fail "rekey: attribute lost"
cp p1.vc p1.orig
run "rekey under a wrong old key" 7 rekey "${keys[@]}" "${new[@]}" p1.vc
grep -q "wrong key or IV" err && cmp -s p1.vc p1.orig || fail "rekey, wrong old key: $(cat err)"
run "rekey to the same key" 2 rekey "${newkeys[@]}" --new-key-hex 0f1e2d3c4b5a69788796a5b4c3d2e1f0 \
  --new-iv-hex 7766554433221100 p1.vc
# The key schedule repeats a short key to 72 bytes: the key written twice, or with bytes past the 72nd, is the old
# key, and the old key would still open the file. Refused; one byte more is a new key. (p1.vc is under newkeys.)
now=0f1e2d3c4b5a69788796a5b4c3d2e1f0
cp p1.vc p1.orig
for same in "$now$now" "$now$now$now$now${now:0:16}ff"; do
  run "rekey to the old key as ${#same} digits" 2 rekey "${newkeys[@]}" --new-key-hex "$same" \
    --new-iv-hex 7766554433221100 p1.vc
  cmp -s p1.vc p1.orig || fail "rekey to the old key as ${#same} digits changed the file"
done
run "rekey to a key one byte longer" 0 rekey "${newkeys[@]}" --new-key-hex "${now}00" --new-iv-hex 7766554433221100 p1.vc
cmp -s p1.vc p1.orig && fail "rekey to a key one byte longer left the file as it was"
cp p1.orig p1.vc
# A FILE that is not a regular file is refused, and the line offers no stream: rekey replaces files.
mkfifo fifo.vc 2>/dev/null && {
  run "rekey of a FIFO" 5 rekey "${keys[@]}" "${new[@]}" fifo.vc
  grep -q "'fifo.vc': it is not a regular file" err && ! grep -q "use -" err || fail "rekey of a FIFO: $(cat err)"
}
# Signals mid-rekey leave the container as it was and no file behind.
if [[ -d /proc/self/fd ]]; then
  truncate -s 192M sparse && velmaro encrypt-file "${keys[@]}" sparse big.vc && rm sparse && cp big.vc big.orig
  for signal in INT TERM; do
    (exec env --default-signal=INT,TERM "$tool" rekey "${keys[@]}" "${new[@]}" big.vc 2>/dev/null) &
    pid=$!
    for _ in $(seq 300); do
      ls -l "/proc/$pid/fd" 2>/dev/null | grep -qE "$scratch/rekey/(#|\.velmaro-)" && break
      sleep 0.01
    done
    kill "-$signal" "$pid" 2>/dev/null
    { wait "$pid"; } 2>/dev/null
    status=$?
    [[ $status -eq $((128 + $(kill -l $signal))) ]] || fail "rekey under SIG$signal: exit $status"
    cmp -s big.vc big.orig && [[ -z $(leftovers .) ]] || fail "rekey under SIG$signal: the container changed"
  done
else
  skip "no /proc: rekey under a signal is not checked"
fi
cd "$scratch" || exit 1

[[ $failures -eq 0 ]] && echo "batches, the fill check, test, key-check and rekey: all as documented"
exit $((failures > 0))
