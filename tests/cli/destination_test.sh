#!/usr/bin/env bash
# What the velmaro file commands do with SRC and DST: a path is read from its first byte, a name of a descriptor is
# written through it, a link is written through, a replaced file keeps its owner, group, mode, ACL and extended
# attributes or the command is refused before any work, and no signal leaves a temporary file behind.
#   destination_test.sh PATH/TO/velmaro PATH/TO/file_calls_preload.so
# Checks that need root, other users, a mount namespace or a terminal skip with their reason when they cannot
# have them.
set -uo pipefail
tool=${1:?usage: destination_test.sh PATH/TO/velmaro PATH/TO/preload.so}
preload=${2:?usage: destination_test.sh PATH/TO/velmaro PATH/TO/preload.so}
tool=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")  # the tests change folders
preload=$(cd "$(dirname "$preload")" && pwd)/$(basename "$preload")
scratch=$(mktemp -d)
# The loader splits LD_PRELOAD at spaces: the library is preloaded through a link in a folder of /tmp's own, so a
# checkout or TMPDIR whose path holds a space still can.
preload_folder=$(mktemp -d /tmp/velmaro-preload.XXXXXX) || exit 1
trap 'rm -rf "$scratch" "$preload_folder"' EXIT
ln -s "$preload" "$preload_folder/file_calls_preload.so" && preload=$preload_folder/file_calls_preload.so
cd "$scratch" || exit 1
failures=0
exec 4>&2  # failures reach the log also from where standard error is silenced
fail() {
  echo "FAIL: $*" >&4
  failures=$((failures + 1))
}
skip() { echo "SKIP: $*" >&2; }
velmaro() { "$tool" "$@"; }
keys=(--key-hex 00112233445566778899aabbccddeeff --iv-hex 0001020304050607)
# expect NAME STATUS PATTERN [velmaro arguments...]: the status, and one line on standard error matching PATTERN
expect() {
  local name=$1 code=$2 pattern=$3
  shift 3
  timeout 60 "$tool" "$@" </dev/null >"$scratch/out" 2>"$scratch/err"  # a FIFO written by mistake would wait
  local status=$?
  [[ $status -eq $code ]] || fail "$name: exit $status, expected $code ($(head -c 300 "$scratch/err"))"
  grep -Eq -- "$pattern" "$scratch/err" || fail "$name: the line is '$(head -c 300 "$scratch/err")'"
}
inode() { stat -c %i "$1"; }
leftovers() { find "$@" -name '.velmaro-*' 2>/dev/null | head -3; }
# Whether the preloaded library can be used (not under a sanitizer's runtime, which must come first).
preload_ok=yes
[[ ${VELMARO_TOOL_SANITIZED:-0} == 1 ]] && preload_ok=no

head -c 100000 /dev/urandom >plain
velmaro encrypt-file "${keys[@]}" plain plain.ref || fail "encrypt-file: exit $?"

# --- SRC by path is read from its first byte, whatever standard input is: the while-read loop whose list is
# among the files it names.
printf 'list\na\nb\n' >list
printf 'file a' >a
printf 'file b' >b
while read -r f; do velmaro encrypt-file "${keys[@]}" "$f" "$f.vc" || fail "the loop: $f: exit $?"; done <list
for f in list a b; do
  velmaro decrypt-file "${keys[@]}" "$f.vc" - 2>/dev/null | cmp -s - "$f" || fail "the while-read loop: $f.vc"
done
# "-" redirected from a regular file is read from where standard input stands, and measured from there.
{ dd bs=1000 count=1 status=none >/dev/null && velmaro encrypt-file "${keys[@]}" - from-offset.vc; } <plain
velmaro decrypt-file "${keys[@]}" from-offset.vc - | cmp -s - <(tail -c +1001 plain) ||
  fail "standard input from an offset: not the bytes after it"
# A FIFO given by path (a process substitution, /dev/fd/N) is read as a stream, as '-' is.
velmaro encrypt-file "${keys[@]}" <(cat plain) from-pipe.vc || fail "SRC <(cat plain): exit $?"
cmp -s from-pipe.vc plain.ref || fail "SRC <(cat plain): not the container"
mkfifo src.fifo
timeout 20 sh -c "cat plain.ref >src.fifo" &  # never left waiting for a reader
velmaro decrypt-file "${keys[@]}" src.fifo from-fifo || fail "SRC a named FIFO: exit $?"
cmp -s from-fifo plain || fail "SRC a named FIFO: not the plaintext"
# A regular SRC that standard output appends to is refused before anything is written.
cp plain.ref self.vc
velmaro decrypt-file "${keys[@]}" self.vc - >>self.vc 2>err
[[ $? -eq 6 ]] || fail ">> SRC: exit not 6 ($(cat err))"
grep -q "^velmaro decrypt-file: Failed to write target file '-': it is the same file as SRC 'self.vc'" err ||
  fail ">> SRC: $(cat err)"
cmp -s self.vc plain.ref || fail ">> SRC: SRC changed"
# A terminal as standard input is refused: a container or a file is never typed.
if script -qec true /dev/null >/dev/null 2>&1; then
  for words in "encrypt-file ${keys[*]} - out.vc" "decrypt-file ${keys[*]}" "inspect -"; do
    # shellcheck disable=SC2086
    timeout 20 script -qec "$(printf '%q ' "$tool" $words)" /dev/null >terminal 2>&1 </dev/null
    status=$?
    [[ $status -eq 2 ]] || fail "a terminal as standard input ($words): exit $status"
    grep -q 'standard input is a terminal' terminal || fail "a terminal as standard input: $(head -c 200 terminal)"
  done
  [[ ! -e out.vc ]] || fail "a terminal as standard input: DST was made"
else
  skip "no pseudo-terminal for script(1): a terminal as standard input is not checked"
fi

# --- Names of descriptors are written through them, never replaced; a link into them too.
velmaro decrypt-file "${keys[@]}" plain.ref /proc/self/fd/2 2>through-2 || fail "DST /proc/self/fd/2: exit $?"
cmp -s through-2 plain || fail "DST /proc/self/fd/2: not the plaintext on descriptor 2"
velmaro decrypt-file "${keys[@]}" plain.ref /dev/fd/3 3>through-3 || fail "DST /dev/fd/3: exit $?"
cmp -s through-3 plain || fail "DST /dev/fd/3: not the plaintext on descriptor 3"
ln -s /proc/self/fd/2 to-stderr
velmaro decrypt-file "${keys[@]}" plain.ref to-stderr 2>through-link || fail "DST a link to /proc/self/fd/2: exit $?"
cmp -s through-link plain && [[ -L to-stderr ]] || fail "DST a link to descriptor 2: not written through"
: >through-thread && before=$(inode through-thread) && ln -s /proc/thread-self/fd/3 to-thread-3
velmaro decrypt-file "${keys[@]}" plain.ref to-thread-3 3>>through-thread || fail "DST a link to /proc/thread-self/fd/3: exit $?"
cmp -s through-thread plain && [[ $(inode through-thread) == "$before" ]] ||
  fail "DST a link to /proc/thread-self/fd/3: not written through descriptor 3"
expect "DST /dev/fd/7, not open" 6 "^velmaro decrypt-file: Failed to write target file '/dev/fd/7': Bad file descriptor$" \
  decrypt-file "${keys[@]}" plain.ref /dev/fd/7

# --- A link to a regular file is written through (the link stays, the new copy is made in the target's folder);
# a dangling link is refused.
mkdir -p real
printf old >real/file
ln -s real/file link
velmaro decrypt-file "${keys[@]}" plain.ref link || fail "DST a link: exit $?"
[[ -L link && $(readlink link) == real/file ]] || fail "DST a link: the link is gone"
cmp -s real/file plain || fail "DST a link: the target does not hold the plaintext"
ln -s real/none dangling
expect "DST a dangling link" 6 "^velmaro decrypt-file: Failed to write target file 'dangling': it is a symbolic link to 'real/none', which does not exist$" \
  decrypt-file "${keys[@]}" plain.ref dangling
[[ -L dangling && ! -e real/none ]] || fail "a dangling link: something was made"

# --- Write protection, hard links, --overwrite.
printf old >protected && chmod 0444 protected
expect "a 0444 DST" 6 "^velmaro decrypt-file: Failed to write target file 'protected': it is write-protected \(mode 0444, .*--force" \
  decrypt-file "${keys[@]}" plain.ref protected
[[ $(cat protected) == old ]] || fail "a 0444 DST was changed"
velmaro decrypt-file --force "${keys[@]}" plain.ref protected || fail "--force on a 0444 DST: exit $?"
cmp -s protected plain && [[ $(stat -c %a protected) == 444 ]] || fail "--force on a 0444 DST: content or mode"
cp plain twice && ln twice twice-other
expect "in place with another hard link" 6 "^velmaro encrypt-file: Failed to write target file 'twice': it is SRC and has 1 other link, .*--force" \
  encrypt-file "${keys[@]}" twice twice
cmp -s twice plain && cmp -s twice-other plain || fail "a refused in-place file with a hard link changed"
velmaro encrypt-file --force "${keys[@]}" twice twice || fail "--force in place with a hard link: exit $?"
cmp -s twice plain.ref || fail "--force in place: not the container"
printf old >kept && chmod 0640 kept && ln kept kept-other
before=$(inode kept)
velmaro decrypt-file --overwrite "${keys[@]}" plain.ref kept || fail "--overwrite: exit $?"
[[ $(inode kept) == "$before" && $(stat -c %a kept) == 640 ]] || fail "--overwrite: another file or mode"
cmp -s kept-other plain || fail "--overwrite: the other hard link does not see the new content"
expect "--overwrite of SRC itself" 6 "it is SRC itself" encrypt-file --overwrite "${keys[@]}" kept kept
cmp -s kept plain || fail "--overwrite of SRC itself changed it"

# --- Permission bits: a new DST never gets set-user-ID, set-group-ID or sticky from SRC; a replaced one keeps
# all of its bits.
cp plain setid-src && chmod 6755 setid-src
(umask 022 && velmaro encrypt-file "${keys[@]}" setid-src setid-new.vc) || fail "a set-ID SRC: exit $?"
[[ $(stat -c %a setid-new.vc) == 755 ]] || fail "a new DST from a 6755 SRC: mode $(stat -c %a setid-new.vc)"
printf old >setid-dst && chmod 2750 setid-dst
velmaro decrypt-file "${keys[@]}" plain.ref setid-dst || fail "replacing a 2750 file: exit $?"
[[ $(stat -c %a setid-dst) == 2750 ]] || fail "a replaced 2750 file: mode $(stat -c %a setid-dst)"

# --- Name problems and refusals come before any work: SRC is a FIFO nobody writes, which the work would wait
# for.
mkfifo idle.fifo
long=$(printf 'n%.0s' $(seq 300))
while IFS='|' read -r name target pattern; do
  timeout 20 "$tool" encrypt-file "${keys[@]}" idle.fifo "$target" </dev/null 2>err
  status=$?
  [[ $status -eq 6 ]] || fail "$name: exit $status, expected 6 before SRC is read ($(cat err))"
  grep -Eq "^velmaro encrypt-file: Failed to write target file '.*': $pattern" err || fail "$name: $(cat err)"
done <<ROWS
an empty name||No such file or directory$
a name too long|$long|File name too long$
a missing folder|none/x|No such file or directory$
a directory|real|Is a directory$
a write-protected file|protected|it is write-protected
ROWS
truncate -s 256M big
expect "an empty DST for a 256 MiB SRC" 6 "^velmaro encrypt-file: Failed to write target file '': No such file or directory$" \
  encrypt-file "${keys[@]}" big ""
rm -f big

# --- gzip's habits: no operand is a filter; one operand implies DST; an existing implied DST needs --force.
velmaro encrypt-file "${keys[@]}" <plain >filtered.vc || fail "encrypt-file as a filter: exit $?"
cmp -s filtered.vc plain.ref || fail "encrypt-file as a filter: not the container"
velmaro decrypt-file "${keys[@]}" <plain.ref | cmp -s - plain || fail "decrypt-file as a filter"
mkdir -p implied && cp plain implied/report
velmaro encrypt-file "${keys[@]}" implied/report || fail "encrypt-file SRC: exit $?"
cmp -s implied/report.vc plain.ref || fail "encrypt-file SRC: no SRC.vc"
rm implied/report
velmaro decrypt-file "${keys[@]}" implied/report.vc || fail "decrypt-file SRC.vc: exit $?"
cmp -s implied/report plain || fail "decrypt-file SRC.vc: no SRC"
expect "an implied DST that exists" 6 "^velmaro decrypt-file: Failed to write target file 'implied/report': it exists; use --force" \
  decrypt-file "${keys[@]}" implied/report.vc
velmaro decrypt-file --force "${keys[@]}" implied/report.vc || fail "--force on an implied DST: exit $?"
expect "decrypt-file SRC without .vc" 2 "does not end in \.vc" decrypt-file "${keys[@]}" implied/report
expect "decrypt-file .vc alone" 2 "^velmaro decrypt-file: SRC 'implied/\.vc' is only the \.vc suffix: nothing is left of the name for DST; give DST$" \
  decrypt-file "${keys[@]}" implied/.vc
expect "encrypt-file of a .vc SRC" 2 "^velmaro encrypt-file: SRC 'implied/report\.vc' already has the \.vc suffix; unchanged" \
  encrypt-file "${keys[@]}" implied/report.vc
[[ ! -e implied/report.vc.vc ]] || fail "encrypt-file of a .vc SRC wrote SRC.vc.vc"
velmaro encrypt-file --force "${keys[@]}" implied/report.vc || fail "encrypt-file --force of a .vc SRC: exit $?"
cmp -s implied/report.vc <(velmaro decrypt-file "${keys[@]}" implied/report.vc.vc -) || fail "--force of a .vc SRC"
cp plain.ref ./-.vc
velmaro decrypt-file "${keys[@]}" -- -.vc >stdout-got || fail "decrypt-file -- -.vc: exit $?"
cmp -s ./- plain && [[ ! -s stdout-got ]] || fail "decrypt-file -- -.vc: not the file ./-"
rm -f ./- ./-.vc
# A container is not written to a terminal without --force, as gzip's "compressed data not written to a terminal".
if script -qec true /dev/null >/dev/null 2>&1; then
  timeout 20 script -qec "$(printf '%q ' "$tool" encrypt-file "${keys[@]}" plain -)" /dev/null >terminal 2>&1 </dev/null
  grep -q "Failed to write target file '-': it is a terminal; a container is not written to a terminal without --force" terminal ||
    fail "a container onto a terminal: $(head -c 200 terminal)"
  timeout 20 script -qec "$(printf '%q ' "$tool" encrypt-file --force "${keys[@]}" implied/report -)" /dev/null >terminal 2>&1 </dev/null ||
    fail "a container onto a terminal with --force: exit $?"
else
  skip "no pseudo-terminal for script(1): a container onto a terminal is not checked"
fi

# --- Messages: one byte is "1 byte"; help fits 80 columns and shows the optional operands.
printf x >one
expect "inspect of a 1-byte file" 7 "it is 1 byte, too short for the 4-byte length header$" inspect one
velmaro encrypt-file "${keys[@]}" one one.vc
{ cat one.vc && printf 'abc'; } | velmaro decrypt-file "${keys[@]}" >/dev/null 2>err
grep -q "; 1 byte of plaintext was written to standard output$" err || fail "1 byte of plaintext: $(cat err)"
for command in encrypt-file decrypt-file inspect; do
  velmaro "$command" --help >help || fail "$command --help: exit $?"
  wide=$(awk 'length > 80' help | head -1)
  [[ -z $wide ]] || fail "$command --help: a line over 80 columns: $wide"
done
# Read from a file: through `| head -1` the help's second write can meet a closed pipe, and pipefail fails it.
velmaro encrypt-file --help >help || fail "encrypt-file --help: exit $?"
head -n 1 help | grep -qx 'usage: velmaro encrypt-file \[OPTIONS\] \[SRC \[DST\]\]' ||
  fail "usage line: $(head -n 1 help)"

# --- One look, then only descriptors. SRC is a FIFO, so the tool waits on it after judging DST: the folder on
# the way to DST is swapped for a link meanwhile, and then the file itself. The tool keeps to the folder it
# judged, as cp keeps to the inode it opened, and never renames onto a file it did not look at.
# run_waiting ARGS...: the tool in the background (its pid in $pid), returned once it waits for SRC's writer.
run_waiting() {
  rm -f swap.fifo && mkfifo swap.fifo
  "$tool" "$@" </dev/null >/dev/null 2>"$scratch/err" &
  pid=$!
  for _ in $(seq 250); do
    [[ $(cat "/proc/$pid/wchan" 2>/dev/null) == wait_for_partner ]] && return 0
    sleep 0.02
  done
  return 1
}
# finish_waiting: SRC's bytes, then the tool's status in $status.
finish_waiting() {
  timeout 20 sh -c 'cat plain.ref >swap.fifo'
  wait "$pid"
  status=$?
}
if ! run_waiting decrypt-file "${keys[@]}" swap.fifo /dev/null || [[ ! -r /proc/self/wchan ]]; then
  finish_waiting
  skip "the tool cannot be seen waiting on its FIFO (no /proc/PID/wchan): the swaps during the work are not checked"
else
  finish_waiting
  for existing in yes no; do
    rm -rf att rootdir && mkdir -p att/sub rootdir
    printf secret >rootdir/out.txt && chmod 0600 rootdir/out.txt
    [[ $existing == yes ]] && printf old >att/sub/out.txt
    run_waiting decrypt-file "${keys[@]}" swap.fifo att/sub/out.txt || fail "folder swap ($existing): not waiting"
    mv att/sub att/sub.judged && ln -s ../rootdir att/sub
    finish_waiting
    [[ $status -eq 0 ]] || fail "folder swap (DST exists: $existing): exit $status ($(cat err))"
    [[ $(cat rootdir/out.txt) == secret && ! -e rootdir/.velmaro-* ]] ||
      fail "folder swap (DST exists: $existing): the link put in the folder's place was followed"
    cmp -s att/sub.judged/out.txt plain || fail "folder swap (DST exists: $existing): not written in the judged folder"
  done
  rm -rf att && mkdir -p att
  printf old >att/out.txt && printf other >att/other
  run_waiting decrypt-file "${keys[@]}" swap.fifo att/out.txt || fail "file swap: not waiting"
  mv att/other att/out.txt
  finish_waiting
  [[ $status -eq 6 ]] || fail "file swap: exit $status, expected 6 ($(cat err))"
  grep -q "^velmaro decrypt-file: Failed to write target file 'att/out.txt': it was replaced by another file while the command worked; nothing was changed$" err ||
    fail "file swap: $(cat err)"
  [[ $(cat att/out.txt) == other && -z $(leftovers att) ]] || fail "file swap: the new file was replaced or a copy left"
  # The same swap once the new copy is being written: the check just before the rename sees it.
  printf old >att/out.vc && printf other >att/other
  run_waiting encrypt-file "${keys[@]}" swap.fifo att/out.vc || fail "file swap mid-work: not waiting"
  exec 3>swap.fifo
  head -c 100000 plain >&3
  for _ in $(seq 250); do
    ls -l "/proc/$pid/fd" 2>/dev/null | grep -qE "att/(#|\.velmaro-)" && break
    sleep 0.02
  done
  mv att/other att/out.vc
  head -c 1000 plain >&3
  exec 3>&-
  wait "$pid"
  status=$?
  [[ $status -eq 6 && $(cat att/out.vc) == other && -z $(leftovers att) ]] ||
    fail "file swap mid-work: exit $status ($(cat err)), or the new file replaced, or a copy left"
  rm -f att/out.txt
  run_waiting decrypt-file "${keys[@]}" swap.fifo att/out.txt || fail "a name taken: not waiting"
  printf other >att/out.txt
  finish_waiting
  [[ $status -eq 6 && $(cat att/out.txt) == other ]] || fail "a name taken during the work: exit $status, DST replaced"
  # --overwrite writes through the descriptor opened at the decision, into the inode that was judged.
  printf old >att/in-place && printf other >att/other
  run_waiting decrypt-file --overwrite "${keys[@]}" swap.fifo att/in-place || fail "--overwrite swap: not waiting"
  mv att/in-place att/judged && mv att/other att/in-place
  finish_waiting
  [[ $status -eq 0 && $(cat att/in-place) == other ]] || fail "--overwrite swap: exit $status or the new file written"
  cmp -s att/judged plain || fail "--overwrite swap: the judged inode does not hold the plaintext"
fi

# --- Refusals of what the work could not keep or should not touch, made before any work (SRC a FIFO nobody
# writes, which the work would wait for).
printf old >linked && ln linked linked-other
mkfifo implied-fifo.vc-target 2>/dev/null
for made in fifo link-to-null dangling; do
  rm -f "implied-$made" && cp plain.ref "implied-$made.vc"
  case $made in
  fifo) mkfifo "implied-$made" ;;
  link-to-null) ln -s /dev/null "implied-$made" ;;
  dangling) ln -s nowhere "implied-$made" ;;
  esac
  expect "an implied DST that is a $made" 6 "^velmaro decrypt-file: Failed to write target file 'implied-$made': it exists; use --force" \
    decrypt-file "${keys[@]}" "implied-$made.vc"
done
[[ -p implied-fifo && -L implied-dangling && ! -e nowhere ]] || fail "an implied DST of another type was changed"
rm -f implied-fifo.vc-target
while IFS='|' read -r name options target pattern; do
  # shellcheck disable=SC2086
  timeout 20 "$tool" decrypt-file $options "${keys[@]}" idle.fifo "$target" </dev/null 2>err
  status=$?
  [[ $status -eq 6 ]] || fail "$name: exit $status, expected 6 before SRC is read ($(cat err))"
  grep -Eq "^velmaro decrypt-file: Failed to write target file '.*': $pattern" err || fail "$name: $(cat err)"
done <<ROWS
a DST with another hard link||linked|it has 1 other hard link, .*use --overwrite .* or --force to break the links$
ROWS
velmaro decrypt-file --overwrite "${keys[@]}" plain.ref linked || fail "--overwrite of a linked DST: exit $?"
cmp -s linked-other plain || fail "--overwrite of a linked DST: the other link does not see the new content"
printf old >linked-other.2 && rm linked && printf old >linked && ln -f linked linked-other
velmaro decrypt-file --force "${keys[@]}" plain.ref linked || fail "--force on a linked DST: exit $?"
cmp -s linked plain && [[ $(cat linked-other) == old ]] || fail "--force on a linked DST: the link was not broken"

# --- A descriptor's name: a regular file behind it is cut where the writing ended, as '>' would have left it;
# one opened to append is not; standard error as DST gets no progress line and no warning.
head -c 300000 /dev/urandom >longer
velmaro decrypt-file "${keys[@]}" plain.ref /dev/fd/4 4<>longer || fail "DST /dev/fd/4 4<>longer: exit $?"
cmp -s longer plain || fail "DST /dev/fd/4 4<>longer: the old tail stays ($(stat -c %s longer) bytes)"
printf head >appended
velmaro decrypt-file "${keys[@]}" plain.ref /dev/fd/4 4>>appended || fail "DST /dev/fd/4 4>>appended: exit $?"
cmp -s appended <(printf head && cat plain) || fail "DST /dev/fd/4 4>>appended: not appended"
velmaro decrypt-file --progress "${keys[@]}" plain.ref /dev/stderr 2>stderr-data || fail "DST /dev/stderr: exit $?"
cmp -s stderr-data plain || fail "DST /dev/stderr with --progress: more than the data ($(stat -c %s stderr-data) bytes)"
: >empty
velmaro encrypt-file "${keys[@]}" empty /dev/stderr 2>stderr-data || fail "an empty SRC to /dev/stderr: exit $?"
[[ $(od -An -tx1 stderr-data | tr -d ' \n') == 00000000 ]] || fail "the warning went into the data on /dev/stderr"

# --- The /dev and /proc rule is judged on the folder reached, not on the name's letters.
if [[ -d /dev/shm && -w /dev/shm ]]; then
  shm=/dev/shm/velmaro-test-$$
  for dst in "$shm" "/tmp/../dev/shm/velmaro-test-$$"; do
    rm -f "$shm"
    velmaro decrypt-file "${keys[@]}" plain.ref "$dst" 2>err || fail "DST $dst: exit $? ($(cat err))"
    cmp -s "$shm" plain || fail "DST $dst: not the plaintext"
  done
  printf old >"$shm"
  velmaro decrypt-file "${keys[@]}" plain.ref "$shm" || fail "replacing a file in /dev/shm: exit $?"
  cmp -s "$shm" plain || fail "replacing a file in /dev/shm: not the plaintext"
  rm -f "$shm"
else
  skip "no writable /dev/shm: a tmpfs under /dev as DST is not checked"
fi
if [[ -w /dev ]]; then
  expect "a new name in /dev through .." 6 "no file is created inside /dev or /proc$" \
    decrypt-file "${keys[@]}" plain.ref "/tmp/../dev/velmaro-test-$$"
  [[ ! -e /dev/velmaro-test-$$ ]] || { rm -f "/dev/velmaro-test-$$"; fail "a new file was made in /dev"; }
fi
velmaro decrypt-file "${keys[@]}" plain.ref /proc/self/cwd/through-proc || fail "DST /proc/self/cwd/x: exit $?"
cmp -s through-proc plain || fail "DST /proc/self/cwd/x: not the plaintext in the working folder"

# --- A new DST's mode is handed to the kernel: the umask and a folder's default ACL give what cp gives.
if command -v setfacl >/dev/null && mkdir -p acl-folder && setfacl -d -m u::rw,g::---,o::--- acl-folder 2>/dev/null &&
  mkdir -p team-folder && setfacl -d -m u::rwx,g::r-x,g:4243:rw-,o::--- team-folder 2>/dev/null; then
  chmod 0644 plain.ref
  for mask in 022 077; do
    for folder in acl-folder team-folder; do
      rm -f "$folder"/*
      (umask "$mask" && cp plain.ref "$folder/by-cp" && "$tool" decrypt-file "${keys[@]}" plain.ref "$folder/by-velmaro") ||
        fail "a default ACL (umask $mask, $folder): exit $?"
      expected="$(stat -c %a "$folder/by-cp") $(getfacl -cp "$folder/by-cp" 2>/dev/null | tr '\n' ' ')"
      got="$(stat -c %a "$folder/by-velmaro") $(getfacl -cp "$folder/by-velmaro" 2>/dev/null | tr '\n' ' ')"
      [[ $got == "$expected" ]] || fail "a default ACL (umask $mask, $folder): velmaro gives '$got', cp gives '$expected'"
    done
  done
  (umask 077 && "$tool" decrypt-file "${keys[@]}" plain.ref umask-077) && [[ $(stat -c %a umask-077) == 600 ]] ||
    fail "umask 077: mode $(stat -c %a umask-077)"
else
  skip "no default ACLs here (setfacl -d): a new DST's mode is not compared with cp's"
fi

# --- The progress line on a terminal of 60 columns fits it, redraw after redraw; in a background job (a process
# group that is not the terminal's foreground) it is not drawn, as pv stays quiet there.
if script -qec true /dev/null >/dev/null 2>&1 && command -v stty >/dev/null; then
  work=$(printf '%q ' "$tool" encrypt-file --force --progress "${keys[@]}" plain narrow.vc)
  timeout 20 script -qfec "stty cols 60 rows 20; $work" narrow-capture >/dev/null 2>&1 </dev/null
  # (script(1) adds its own first and last lines to the capture)
  widest=$(tr '\r' '\n' <narrow-capture | grep -v '^Script ' | LC_ALL=C awk '{ if (length > m) m = length } END { print m + 0 }')
  grep -q '100%' narrow-capture && [[ $widest -le 59 ]] ||
    fail "the progress line on 60 columns: $widest columns wide ($(tr '\r' '\n' <narrow-capture | head -c 300))"
  timeout 20 script -qfec "stty cols 60 rows 20; bash -c 'set -m; $work & wait'" background-capture >/dev/null 2>&1 </dev/null
  [[ -s narrow.vc ]] || fail "the progress line in a background job: the work did not run"
  ! grep -v '^Script ' background-capture | grep -q '%' || fail "a background job drew the progress line: $(tr '\r' '\n' <background-capture | head -c 200)"
else
  skip "no pseudo-terminal for script(1): the progress line's width and foreground rule are not checked"
fi

# --- Names in messages are quoted as coreutils quotes them: a newline cannot split a failure line, an escape
# cannot reach the terminal.
velmaro decrypt-file "${keys[@]}" plain.ref $'no\ndir/x' 2>err
[[ $(wc -l <err) -eq 1 ]] && grep -qxF "velmaro decrypt-file: Failed to write target file 'no'\$'\\n''dir/x': No such file or directory" err ||
  fail "a name with a newline: $(od -c err | head -5)"
velmaro encrypt-file "${keys[@]}" $'\e[2Jgone' x.vc 2>err
grep -qF "source file \$'\\033''[2Jgone'" err && ! grep -q $'\e' err || fail "a name with an escape: $(od -c err | head -5)"

# --- Standard descriptors closed at start: no file the tool opens takes their place. A stream encrypted to a
# closed standard output would otherwise go into its own spool file.
cat plain | timeout 20 "$tool" encrypt-file "${keys[@]}" - - >&- 2>err
status=$?
[[ $status -eq 6 ]] || fail "encrypt-file - - with standard output closed: exit $status, expected 6 ($(cat err))"

# --- ACL and extended attributes are kept (copied to the new copy before the work).
printf old >attributed && chmod 0640 attributed
if ! command -v setfacl >/dev/null || ! command -v setfattr >/dev/null; then
  skip "setfacl or setfattr is missing (packages acl, attr): the keeping of an ACL and attributes is not checked"
elif setfattr -n user.velmaro -v kept attributed 2>/dev/null && setfacl -m u:4242:rw,g::r,m::r attributed 2>/dev/null; then
  getfacl -cn attributed >acl-before 2>/dev/null
  velmaro decrypt-file "${keys[@]}" plain.ref attributed || fail "replacing a file with an ACL: exit $?"
  getfacl -cn attributed >acl-after 2>/dev/null
  cmp -s acl-before acl-after || fail "the ACL changed: $(tr '\n' ' ' <acl-after)"
  [[ $(getfattr --only-values -n user.velmaro attributed 2>/dev/null) == kept ]] || fail "user.velmaro is lost"
  cmp -s attributed plain || fail "a file with an ACL: not the plaintext"
else
  skip "the file system under $scratch takes no ACL or user.* attribute: their keeping is not checked"
fi

# --- The new copy is flushed, named, renamed and its folder flushed, in that order; a bare name's folder is '.'.
# A failed rename says so. Without O_TMPFILE the named temporary file goes the same way.
if [[ $preload_ok == yes ]]; then
  mkdir -p synced
  for mode in tmpfile named; do
    rm -f calls
    extra=()
    [[ $mode == named ]] && extra=(VELMARO_PRELOAD_NO_TMPFILE=1)
    (cd synced && env LD_PRELOAD="$preload" VELMARO_PRELOAD_LOG="$scratch/calls" "${extra[@]}" \
      "$tool" decrypt-file "${keys[@]}" ../plain.ref out) || fail "the recorded replacement ($mode): exit $?"
    order=$(awk -v folder="$scratch/synced" '
      $1 == "fsync" && $0 ~ /\/(#[0-9]+ \(deleted\)|\.velmaro-)/ { print "file"; next }
      $1 == "linkat" { print "name"; next }
      $1 == "create" { next }
      $1 == "rename" && $3 == "out" { print "rename"; next }
      $1 == "fsync" && substr($0, 7) == folder { print "folder"; next }
      { print "other:" $0 }' calls | tr '\n' ' ')
    expected="file name rename folder "
    [[ $mode == named ]] && expected="file rename folder "
    [[ $order == "$expected" ]] || fail "the calls ($mode): '$order', expected '$expected' ($(tr '\n' ';' <calls))"
    cmp -s synced/out plain || fail "the recorded replacement ($mode): not the plaintext"
    rm -f synced/out
  done
  # Without O_TMPFILE the named copy of a new DST is open to its owner alone from its creation on, while the final
  # file gets the kernel's bits for the mode asked (umask, default ACL); also without RENAME_NOREPLACE.
  for extra in "" VELMARO_PRELOAD_NO_NOREPLACE=1; do
    rm -f calls synced/out
    # shellcheck disable=SC2086
    (cd synced && umask 022 && env LD_PRELOAD="$preload" VELMARO_PRELOAD_LOG="$scratch/calls" \
      VELMARO_PRELOAD_NO_TMPFILE=1 $extra "$tool" decrypt-file "${keys[@]}" ../plain.ref out) ||
      fail "a new DST without O_TMPFILE ($extra): exit $?"
    copy=$(awk '$1 == "rename" && $3 == "out" { print $2 }' calls)
    [[ -n $copy ]] && awk -v copy="$copy" '$1 == "create" && $2 == copy { found = 1; if ($3 != "0600") bad = 1 }
      END { exit !(found && !bad) }' calls || fail "a new DST's named copy ($extra): $(tr '\n' ';' <calls)"
    [[ $(stat -c %a synced/out) == 644 ]] && cmp -s synced/out plain ||
      fail "a new DST without O_TMPFILE ($extra): mode $(stat -c %a synced/out) or not the plaintext"
  done
  # A folder that cannot be flushed after the rename: told, and --rm keeps SRC.
  cp plain.ref unflushed.vc
  rm -f unflushed
  env LD_PRELOAD="$preload" VELMARO_PRELOAD_FAIL_FOLDER_FSYNC=1 "$tool" decrypt-file --rm "${keys[@]}" \
    unflushed.vc 2>err
  status=$?
  [[ $status -eq 7 && -e unflushed.vc ]] || fail "an unflushed folder with --rm: exit $status, SRC $(ls unflushed.vc 2>&1)"
  [[ "$(cat err)" == "velmaro decrypt-file: file io error: 'unflushed' is written, but flushing its folder failed: Input/output error" ]] ||
    fail "an unflushed folder: $(cat err)"
  printf old >renamed
  env LD_PRELOAD="$preload" VELMARO_PRELOAD_FAIL_RENAME=1 "$tool" decrypt-file "${keys[@]}" plain.ref renamed 2>err
  [[ $? -eq 7 ]] || fail "a failed rename: exit not 7"
  [[ "$(cat err)" == "velmaro decrypt-file: file io error: replacing 'renamed' failed: Input/output error" ]] ||
    fail "a failed rename: $(cat err)"
  [[ $(cat renamed) == old && -z $(leftovers .) ]] || fail "a failed rename: DST changed or a name was left"
else
  skip "under a sanitizer no library can be preloaded: the order of fsync and rename is not checked"
fi

# --- Signals mid-write leave DST as it was and no file behind, the tool ending by the signal. SRC is a FIFO
# fed part of its bytes, so the signal lands while the new copy is written. With O_TMPFILE the copy has no name;
# without it (preloaded), the named temporary file must be removed by the handler.
sigwork=$scratch/sig
mkdir -p "$sigwork"
# run_signalled SIGNALS MODE: starts the tool, waits until it writes, sends SIGNALS at once; sets status.
run_signalled() {
  local signals=$1 mode=$2 pid signal
  rm -f "$sigwork/slow" && mkfifo "$sigwork/slow"
  printf old >"$sigwork/target"
  local extra=()
  [[ $mode == named ]] && extra=(LD_PRELOAD="$preload" VELMARO_PRELOAD_NO_TMPFILE=1)
  (ulimit -c 0 && exec env --default-signal "${extra[@]}" "$tool" encrypt-file --force "${keys[@]}" "$sigwork/slow" \
    "$sigwork/target" 2>/dev/null) &
  pid=$!
  exec 3>"$sigwork/slow"
  head -c 300000 /dev/zero >&3
  for _ in $(seq 200); do
    ls -l "/proc/$pid/fd" 2>/dev/null | grep -qE "$sigwork/(#|\.velmaro-)" && break
    sleep 0.02
  done
  ls -l "/proc/$pid/fd" 2>/dev/null | grep -qE "$sigwork/(#|\.velmaro-)" || fail "SIG$signals ($mode): the tool was not seen writing"
  for signal in $signals; do kill -"$signal" "$pid" 2>/dev/null; done
  for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.02; done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" && fail "SIG$signals ($mode) did not end the tool"
  { wait "$pid"; } 2>/dev/null  # no job report of the signal in the log
  status=$?
  exec 3>&-
}
modes=(tmpfile)
[[ $preload_ok == yes ]] && modes+=(named)
if [[ ! -d /proc/self/fd ]]; then
  skip "no /proc: the tool cannot be seen writing, so signals mid-write are not checked"
  modes=()
fi
for mode in "${modes[@]}"; do
  for signal in QUIT XCPU XFSZ USR1 ALRM KILL; do
    [[ $signal == KILL && $mode == named ]] && continue  # nothing can remove a named file after SIGKILL
    run_signalled "$signal" "$mode" 2>/dev/null  # (bash's report of the job's signal)
    [[ $status -eq $((128 + $(kill -l "$signal"))) ]] || fail "SIG$signal ($mode): exit $status"
    [[ $(cat "$sigwork/target") == old && -z $(leftovers "$sigwork") ]] ||
      fail "SIG$signal ($mode): DST changed or $(leftovers "$sigwork") left"
  done
  for run in $(seq 40); do
    run_signalled "TERM TERM" "$mode" 2>/dev/null
    [[ $status -eq 143 && $(cat "$sigwork/target") == old && -z $(leftovers "$sigwork") ]] || {
      fail "two SIGTERMs at once ($mode), run $run: exit $status, left $(leftovers "$sigwork")"
      break
    }
  done
done
# A signal while the progress bar is on a terminal ends its line first (script(1) gives the pseudo-terminal).
if [[ ${#modes[@]} -gt 0 ]] && script -qec true /dev/null >/dev/null 2>&1 && truncate -s 2G "$sigwork/big" 2>/dev/null; then
  script -qfec "$(printf '%q ' "$tool" encrypt-file "${keys[@]}" "$sigwork/big" "$sigwork/big.vc")" \
    "$sigwork/capture" >/dev/null 2>&1 </dev/null &
  runner=$!
  for _ in $(seq 500); do grep -q '%' "$sigwork/capture" 2>/dev/null && break; sleep 0.01; done
  bar_pid=$(pgrep -f -- "^$tool encrypt-file .*$sigwork/big.vc" | head -1)  # the tool, not script(1) or its shell
  if [[ -n $bar_pid ]] && grep -q '%' "$sigwork/capture"; then
    kill -TERM "$bar_pid"
    { wait "$runner"; } 2>/dev/null
    # The terminal shows the tool's line end as "\r\n"; script(1)'s own closing line has none of its own.
    LC_ALL=C grep -q $'%.*\r$' "$sigwork/capture" ||
      fail "SIGTERM with the progress bar shown: its line is not ended ($(tail -c 40 "$sigwork/capture" | od -An -c | tr -s ' '))"
  else
    { wait "$runner"; } 2>/dev/null
    skip "the progress bar was not seen before the work ended: a signal during it is not checked"
  fi
  rm -f "$sigwork/big" "$sigwork/big.vc" "$sigwork/capture"
else
  skip "no pseudo-terminal, /proc or sparse file: a signal while the progress bar is shown is not checked"
fi

# A signal ignored at start stays ignored (nohup): the tool goes on to the end.
rm -f "$sigwork/slow" && mkfifo "$sigwork/slow"
(trap '' USR1 && exec "$tool" encrypt-file "${keys[@]}" "$sigwork/slow" "$sigwork/ignored") &
pid=$!
exec 3>"$sigwork/slow"
head -c 300000 /dev/zero >&3
sleep 0.2
kill -USR1 "$pid" 2>/dev/null
head -c 1000 /dev/zero >&3
exec 3>&-
wait "$pid" || fail "SIGUSR1 ignored at start: exit $?"
[[ $(stat -c %s "$sigwork/ignored" 2>/dev/null) == 301004 ]] || fail "SIGUSR1 ignored at start: DST not complete"

# --- Other users (root only, uids of no account): owner and group kept or the command refused; --overwrite
# writes in place keeping both; protected_regular in a sticky folder; fchown refused.
owner=64101 other=64102 group=64103
as_user() { local uid=$1 groups=$2; shift 2; setpriv --reuid="$uid" --regid="$uid" --groups="$groups" "$@"; }
if [[ $(id -u) -ne 0 ]]; then
  skip "not root: other users' files (owner, group, protected_regular, fchown) are not checked"
elif ! as_user "$other" "$group" true 2>/dev/null; then
  skip "setpriv cannot change users here: other users' files are not checked"
else
  shared=$scratch/shared
  mkdir -p "$shared" && chmod 0755 "$scratch" && chgrp "$group" "$shared" && chmod 2770 "$shared"
  cp "$tool" "$shared/velmaro" && cp plain.ref "$shared/x.vc" && chmod 0755 "$shared/velmaro" && chmod 0644 "$shared/x.vc"
  printf old >"$shared/doc" && chown "$owner:$group" "$shared/doc" && chmod 0660 "$shared/doc"
  if ! as_user "$other" "$group" test -x "$shared/velmaro"; then
    skip "the folders above $scratch are closed to other users: other users' files are not checked"
  else
    as_user "$other" "$group" "$shared/velmaro" decrypt-file "${keys[@]}" "$shared/x.vc" "$shared/doc" 2>err
    [[ $? -eq 6 ]] || fail "another user's group file: exit not 6 ($(cat err))"
    grep -q "its owner (uid $owner) cannot be kept; use --overwrite" err || fail "another user's group file: $(cat err)"
    [[ $(cat "$shared/doc") == old ]] || fail "another user's refused group file changed"
    before=$(inode "$shared/doc")
    as_user "$other" "$group" "$shared/velmaro" decrypt-file --overwrite "${keys[@]}" "$shared/x.vc" "$shared/doc" ||
      fail "--overwrite of another user's group file: exit $?"
    [[ $(stat -c %u:%g "$shared/doc") == "$owner:$group" && $(inode "$shared/doc") == "$before" ]] ||
      fail "--overwrite: owner, group or inode changed: $(stat -c %u:%g:%i "$shared/doc")"
    cmp -s "$shared/doc" plain || fail "--overwrite of another user's file: not the plaintext"
    printf old >"$shared/mine" && chown "$other:$owner" "$shared/mine" && chmod 0600 "$shared/mine"
    as_user "$other" "$group" "$shared/velmaro" decrypt-file "${keys[@]}" "$shared/x.vc" "$shared/mine" 2>err
    grep -q "its group (gid $owner) cannot be kept; use --overwrite" err || fail "a group the user is not in: $(cat err)"
    printf old >"$shared/private" && chown "$owner:$owner" "$shared/private" && chmod 0600 "$shared/private"
    as_user "$other" "$group" "$shared/velmaro" decrypt-file "${keys[@]}" "$shared/x.vc" "$shared/private" 2>err
    grep -q "it is write-protected (mode 0600, owner uid $owner)" err || fail "another user's 0600 file: $(cat err)"
    [[ $(cat "$shared/private") == old ]] || fail "another user's 0600 file changed"
  fi
  # Root replacing another user's file keeps its owner and group.
  printf old >owned && chown "$owner:$group" owned && chmod 0640 owned
  velmaro decrypt-file "${keys[@]}" plain.ref owned || fail "root replacing another user's file: exit $?"
  [[ $(stat -c %u:%g:%a owned) == "$owner:$group:640" ]] || fail "root replacing: $(stat -c %u:%g:%a owned)"
  # File capabilities are never given to new content: the kernel drops them at the first write, as cp does.
  printf old >capable && chmod 0755 capable
  capability=0x0100000200200000000000000000000000000000
  if setfattr -n security.capability -v "$capability" capable 2>/dev/null; then
    velmaro decrypt-file "${keys[@]}" plain.ref capable || fail "replacing a file with capabilities: exit $?"
    getfattr -n security.capability capable >/dev/null 2>&1 && fail "a replaced file's capabilities were carried"
    [[ $(stat -c %a capable) == 755 ]] || fail "a replaced file with capabilities: mode $(stat -c %a capable)"
  else
    skip "the file system takes no security.capability: that file capabilities are dropped is not checked"
  fi
  # protected_regular: another user's file in a sticky folder open to all is never written, options or not.
  mkdir -p sticky && chmod 1777 sticky
  printf old >sticky/planted && chown "$owner" sticky/planted && chmod 0666 sticky/planted
  for options in "" "--overwrite" "--force" "--overwrite --force"; do
    # shellcheck disable=SC2086
    expect "a planted file in a sticky folder ($options)" 6 "belongs to another user \(uid $owner\) in a sticky folder" \
      decrypt-file $options "${keys[@]}" plain.ref sticky/planted
  done
  [[ $(cat sticky/planted) == old ]] || fail "a planted file in a sticky folder changed"
  # protected_symlinks: another user's link there is not followed, though the tool follows links itself.
  printf old >victim && ln -s ../victim sticky/planted-link && chown -h "$owner" sticky/planted-link
  expect "another user's link in a sticky folder" 6 "it is a symbolic link in a sticky folder open to all, owned by another user$" \
    decrypt-file "${keys[@]}" plain.ref sticky/planted-link
  [[ $(cat victim) == old ]] || fail "another user's link in a sticky folder was followed"
  # protected_fifos and more: a FIFO of another user there is refused as a regular file is, whatever the options;
  # a link there to a folder is judged as a link to a file is.
  mkfifo sticky/planted-fifo && chown "$owner" sticky/planted-fifo
  mkdir -p elsewhere && ln -s ../elsewhere sticky/planted-dir && chown -h "$owner" sticky/planted-dir
  while IFS='|' read -r name options target pattern; do
    # shellcheck disable=SC2086
    timeout 20 "$tool" decrypt-file $options "${keys[@]}" plain.ref "$target" </dev/null 2>err
    status=$?
    [[ $status -eq 6 ]] || fail "$name: exit $status, expected 6 ($(cat err))"
    grep -Eq "^velmaro decrypt-file: Failed to write target file '$target': $pattern" err || fail "$name: $(cat err)"
  done <<ROWS
another user's FIFO in a sticky folder||sticky/planted-fifo|it belongs to another user \(uid $owner\) in a sticky folder
another user's FIFO in a sticky folder (--force)|--force|sticky/planted-fifo|it belongs to another user
another user's link to a folder there||sticky/planted-dir/new|its path goes through 'planted-dir', a symbolic link in a sticky folder open to all, owned by another user$
ROWS
  [[ ! -e elsewhere/new ]] || fail "another user's link to a folder in a sticky folder was followed"
  # A set-group-ID folder gives its group to every new file: a user outside that group replaces their own file.
  mkdir -p sgid && chgrp "$group" sgid && chmod 2777 sgid && cp "$tool" velmaro-copy && chmod 0755 velmaro-copy
  as_other() { setpriv --reuid="$other" --regid="$other" --clear-groups "$@"; }
  as_other ./velmaro-copy decrypt-file "${keys[@]}" plain.ref sgid/mine 2>err || fail "a new file in a set-group-ID folder: $(cat err)"
  as_other ./velmaro-copy decrypt-file "${keys[@]}" plain.ref sgid/mine 2>err ||
    fail "replacing one's own file in a set-group-ID folder: $(cat err)"
  [[ $(stat -c %u:%g sgid/mine 2>/dev/null) == "$other:$group" ]] || fail "a set-group-ID folder: $(stat -c %u:%g sgid/mine)"
  # A file that can be written neither in place nor by a rename: no option is offered, none could help.
  mkdir -p closed && printf old >closed/file && chmod 0444 closed/file && chown -R "$other" closed && chmod 0555 closed
  for options in "" "--force" "--overwrite" "--overwrite --force"; do
    # shellcheck disable=SC2086
    as_other timeout 20 ./velmaro-copy decrypt-file $options "${keys[@]}" idle.fifo closed/file </dev/null 2>err
    status=$?
    [[ $status -eq 6 ]] && grep -q "it is write-protected (mode 0444, owner uid $other) and its folder '.*/closed' cannot take a rename; no option can write it$" err &&
      ! grep -q -- 'use --' err || fail "a protected file in a closed folder ($options): exit $status, $(cat err)"
  done
  # Immutable and append-only files: refused before any work, with no option offered, whatever the options.
  printf old >unchangeable
  for attribute in i a; do
    if ! chattr +"$attribute" unchangeable 2>/dev/null; then
      skip "chattr +$attribute does not work on $scratch: its refusal is not checked"
      continue
    fi
    for options in "" "--force" "--overwrite" "--overwrite --force"; do
      # shellcheck disable=SC2086
      timeout 20 "$tool" decrypt-file $options "${keys[@]}" idle.fifo unchangeable </dev/null 2>err
      status=$?
      [[ $status -eq 6 ]] || fail "chattr +$attribute ($options): exit $status, expected 6 before SRC is read ($(cat err))"
      grep -Eq "^velmaro decrypt-file: Failed to write target file 'unchangeable': it is (immutable|append-only) \(chattr \+$attribute\); no option can write it" err &&
        ! grep -q -- 'use --' err || fail "chattr +$attribute ($options): $(cat err)"
    done
    # Where statx does not report the attribute, it is read with FS_IOC_GETFLAGS.
    if [[ $preload_ok == yes ]]; then
      timeout 20 env LD_PRELOAD="$preload" VELMARO_PRELOAD_NO_STATX_ATTRIBUTES=1 "$tool" decrypt-file --force \
        "${keys[@]}" idle.fifo unchangeable </dev/null 2>err
      status=$?
      [[ $status -eq 6 ]] && grep -q "unchangeable': it is .* (chattr +$attribute); no option can write it" err ||
        fail "chattr +$attribute, not reported by statx: exit $status ($(cat err))"
    fi
    chattr -"$attribute" unchangeable
  done
  [[ $(cat unchangeable) == old ]] || fail "an immutable or append-only file changed"
  # Without the right to give files away, keeping the owner fails: refused before any work.
  if setpriv --bounding-set=-chown true 2>/dev/null; then
    printf old >unchownable && chown "$owner:$group" unchownable
    setpriv --bounding-set=-chown "$tool" decrypt-file "${keys[@]}" plain.ref unchownable 2>err
    [[ $? -eq 6 ]] || fail "fchown refused: exit not 6"
    grep -q "Failed to write target file 'unchownable': its owner and group (uid $owner, gid $group) cannot be kept (Operation not permitted); use --overwrite" err ||
      fail "fchown refused: $(cat err)"
    [[ $(cat unchownable) == old && -z $(leftovers .) ]] || fail "fchown refused: DST changed or a file left"
  else
    skip "setpriv cannot drop CAP_CHOWN here: the fchown refusal is not checked"
  fi
fi

# --- In a private mount namespace with a private /dev: /dev/stderr as DST is written through descriptor 2 and
# stays a link; a bind-mounted file is a mount point, refused unless --overwrite; a full disk says so.
namespace=(unshare -m --propagation private)
[[ $(id -u) -eq 0 ]] || namespace=(unshare -r -m --propagation private)
if ! "${namespace[@]}" true 2>probe; then
  skip "no private mount namespace (${namespace[*]}: $(head -c 200 probe)): /dev/stderr and bind mounts are not checked"
else
  cat >private.sh <<'SCRIPT'
mount -t tmpfs -o mode=0755 tmpfs "$DEV" 2>/dev/null || exit 97
ln -s /proc/self/fd "$DEV/fd" && ln -s fd/2 "$DEV/stderr" && : >"$DEV/null" && mount --bind /dev/null "$DEV/null" || exit 97
[ -c /dev/fuse ] && : >"$DEV/fuse" && mount --bind /dev/fuse "$DEV/fuse"
mount --rbind "$DEV" /dev || exit 97
failed=0
"$TOOL" decrypt-file $KEYS plain.ref /dev/stderr 2>stderr-log || { echo "FAIL: DST /dev/stderr: exit $?"; failed=1; }
cmp -s stderr-log plain || { echo "FAIL: DST /dev/stderr: not the plaintext on descriptor 2"; failed=1; }
[ -L /dev/stderr ] || { echo "FAIL: /dev/stderr is no longer a link"; failed=1; }
printf old >bound && printf other >bind-source && mount --bind bind-source bound || exit 97
"$TOOL" decrypt-file $KEYS plain.ref bound 2>err
[ $? -eq 6 ] && grep -q "it is a mount point" err || { echo "FAIL: a bind-mounted DST: $(cat err)"; failed=1; }
"$TOOL" decrypt-file --overwrite $KEYS plain.ref bound || { echo "FAIL: --overwrite of a bind-mounted DST"; failed=1; }
cmp -s bind-source plain || { echo "FAIL: --overwrite of a bind-mounted DST: not written through"; failed=1; }
cp plain.ref bound-src.vc && printf old >bound-dst && mount --bind bound-src.vc bound-dst || exit 97
for options in "" --force --overwrite; do
  timeout 20 "$TOOL" decrypt-file $options $KEYS bound-src.vc bound-dst 2>err
  [ $? -eq 6 ] && grep -Eq "'bound-dst': it is SRC itself" err ||
    { echo "FAIL: SRC bind-mounted onto DST ($options): $(cat err)"; failed=1; }
done
umount bound-dst
mkdir -p small && mount -t tmpfs -o size=64k tmpfs small || exit 97
printf old >small/target
"$TOOL" decrypt-file $KEYS plain.ref small/target 2>err
[ $? -eq 7 ] && grep -qx "velmaro decrypt-file: file io error: writing 'small/target' failed: No space left on device" err ||
  { echo "FAIL: a full disk: $(cat err)"; failed=1; }
[ "$(cat small/target)" = old ] && [ -z "$(ls -A small | grep -v '^target$')" ] ||
  { echo "FAIL: a full disk: DST changed or a file left"; failed=1; }
mkdir -p ro && printf old >ro/file && mount --bind ro ro && mount -o remount,ro,bind ro || exit 97
for options in "" --force --overwrite "--overwrite --force"; do
  for target in ro/file ro/new; do
    timeout 20 "$TOOL" decrypt-file $options $KEYS idle.fifo "$target" 2>err
    [ $? -eq 6 ] && grep -qx "velmaro decrypt-file: Failed to write target file '$target': it is on a read-only file system; no option can write it" err ||
      { echo "FAIL: a read-only mount ($target, $options): $(cat err)"; failed=1; }
  done
done
# FUSE views (bindfs): one that accepts chown and ignores it, one without extended attributes; neither has
# O_TMPFILE, so the copy is a named .velmaro-XXXXXX file.
if ! command -v bindfs >/dev/null || [ ! -c /dev/fuse ]; then
  echo "SKIP: bindfs or /dev/fuse is missing (packages bindfs, fuse3; a user namespace cannot pass the device on): the FUSE views are not checked"
else
  mkdir -p fuse-under fuse-chown fuse-noxattr
  if ! bindfs --chown-ignore fuse-under fuse-chown 2>fuse-err || ! bindfs --xattr-none fuse-under fuse-noxattr 2>>fuse-err; then
    echo "SKIP: bindfs cannot mount here ($(head -c 200 fuse-err)): the FUSE views are not checked"
  else
    if [ "$REAL_ROOT" = yes ]; then
      printf old >fuse-under/theirs && chown 64101:64103 fuse-under/theirs && chmod 0600 fuse-under/theirs
      "$TOOL" decrypt-file $KEYS plain.ref fuse-chown/theirs 2>err
      [ $? -eq 6 ] && grep -q "^velmaro decrypt-file: Failed to write target file 'fuse-chown/theirs': its owner and group (uid 64101, gid 64103) cannot be kept: the file system accepted and ignored it (the copy has uid 0, gid [0-9]*); use --overwrite to write into it in place$" err ||
        { echo "FAIL: a view that ignores chown: $(cat err)"; failed=1; }
      [ "$(stat -c %u:%a fuse-under/theirs)" = 64101:600 ] && [ "$(cat fuse-under/theirs)" = old ] &&
        [ -z "$(ls -A fuse-under | grep velmaro)" ] || { echo "FAIL: a view that ignores chown: DST changed"; failed=1; }
    else
      echo "SKIP: not root: a FUSE view that ignores chown is not checked"
    fi
    printf old >fuse-under/plain-file
    "$TOOL" decrypt-file $KEYS plain.ref fuse-noxattr/plain-file 2>err
    [ $? -eq 6 ] && grep -qx "velmaro decrypt-file: Failed to write target file 'fuse-noxattr/plain-file': the file system cannot list its extended attributes, so a replacement could not keep them; use --overwrite to write into it in place" err ||
      { echo "FAIL: a view without extended attributes: $(cat err)"; failed=1; }
    "$TOOL" decrypt-file --overwrite $KEYS plain.ref fuse-noxattr/plain-file && cmp -s fuse-under/plain-file plain ||
      { echo "FAIL: --overwrite in a view without extended attributes"; failed=1; }
    # Without O_TMPFILE, SIGKILL leaves the named copy, mode 0600, as velmaro(1) says; a new file still gets
    # the kernel's bits for its mode.
    (umask 022 && "$TOOL" decrypt-file $KEYS plain.ref fuse-chown/new) && [ "$(stat -c %a fuse-under/new)" = 644 ] ||
      { echo "FAIL: a new file in a view without O_TMPFILE: mode $(stat -c %a fuse-under/new)"; failed=1; }
    rm -f slow.fifo && mkfifo slow.fifo
    "$TOOL" encrypt-file $KEYS slow.fifo fuse-chown/killed 2>/dev/null &
    pid=$!
    exec 3>slow.fifo
    head -c 100000 plain >&3
    for _ in $(seq 200); do [ -n "$(ls -A fuse-under | grep '^\.velmaro-')" ] && break; sleep 0.02; done
    kill -KILL $pid
    wait $pid 2>/dev/null
    exec 3>&-
    left=$(ls -A fuse-under | grep '^\.velmaro-......$')
    [ -n "$left" ] && [ "$(stat -c %a "fuse-under/$left")" = 600 ] ||
      { echo "FAIL: SIGKILL without O_TMPFILE: left '$left' ($(ls -lA fuse-under | tr '\n' ';'))"; failed=1; }
  fi
fi
exit $failed
SCRIPT
  mkdir -p private-dev
  real_root=no
  [[ $(id -u) -eq 0 ]] && real_root=yes
  REAL_ROOT=$real_root DEV=$scratch/private-dev TOOL=$tool KEYS="${keys[*]}" "${namespace[@]}" sh private.sh >ns-out 2>&1
  status=$?
  if [[ $status -eq 97 ]]; then
    skip "the private namespace cannot mount here: /dev/stderr and bind mounts are not checked"
  else
    grep '^SKIP' ns-out >&2
    [[ $status -eq 0 ]] || fail "in the private namespace: $(grep -v '^SKIP' ns-out)"
  fi
fi

if [[ $failures -ne 0 ]]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "velmaro destinations: all checks passed"
