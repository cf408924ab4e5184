#!/usr/bin/env bash
# Behaviour of the tool that no other test held until a fault slipped past: each section names what it guards.
#   fault_gaps_test.sh PATH/TO/velmaro COMPLETION-SCRIPT PATH/TO/file_calls_preload.so PATH/TO/folder_flip_preload.so
set -uo pipefail
tool=${1:?usage: fault_gaps_test.sh PATH/TO/velmaro COMPLETION PRELOAD}
completion=${2:?usage: fault_gaps_test.sh PATH/TO/velmaro COMPLETION PRELOAD}
preload=${3:?usage: fault_gaps_test.sh PATH/TO/velmaro COMPLETION PRELOAD FLIP-PRELOAD}
flip_preload=${4:?usage: fault_gaps_test.sh PATH/TO/velmaro COMPLETION PRELOAD FLIP-PRELOAD}
tool=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")  # the test changes folders
completion=$(cd "$(dirname "$completion")" && pwd)/$(basename "$completion")
preload=$(cd "$(dirname "$preload")" && pwd)/$(basename "$preload")
flip_preload=$(cd "$(dirname "$flip_preload")" && pwd)/$(basename "$flip_preload")
scratch=$(mktemp -d "${TMPDIR:-/tmp}/velmaro-gaps.XXXXXX") || exit 1
# The loader splits LD_PRELOAD at spaces: the library is preloaded through a link in a folder of /tmp's own.
preload_folder=$(mktemp -d /tmp/velmaro-preload.XXXXXX) || exit 1
trap 'rm -rf "$scratch" "$preload_folder"' EXIT
ln -s "$preload" "$preload_folder/file_calls_preload.so" && preload=$preload_folder/file_calls_preload.so
ln -s "$flip_preload" "$preload_folder/folder_flip_preload.so" && flip_preload=$preload_folder/folder_flip_preload.so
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
preload_ok=yes
[[ ${VELMARO_TOOL_SANITIZED:-0} == 1 ]] && preload_ok=no
leftovers() { find "$@" -name '.velmaro-*' 2>/dev/null | head -3; }

head -c 5000 /dev/urandom >plain
velmaro encrypt-file "${keys[@]}" plain plain.ref || fail "encrypt-file: exit $?"
# An old DST that encrypt-file replaces is itself a container: replacing one container by another is the plain
# case of the two operands, so that no refusal of a plaintext DST stands in the way of what is tested here.
printf 'the old content' >old-plain
velmaro encrypt-file "${keys[@]}" old-plain old.vc || fail "encrypt-file: exit $?"
head -c 20000 /dev/urandom >long-plain
velmaro encrypt-file "${keys[@]}" long-plain long.vc || fail "encrypt-file: exit $?"

# --- --overwrite writes in place: a DST longer than the new output keeps none of its old tail.
for direction in encrypt decrypt; do
  src=plain expected=plain.ref
  [[ $direction == decrypt ]] && src=plain.ref expected=plain
  cp long.vc long-dst  # longer than either output: a container for encrypt-file, a plaintext for decrypt-file
  [[ $direction == decrypt ]] && cp long-plain long-dst
  velmaro "$direction-file" --overwrite "${keys[@]}" "$src" long-dst || fail "--overwrite ($direction): exit $?"
  cmp -s long-dst "$expected" ||
    fail "--overwrite ($direction) onto a longer DST: $(stat -c %s long-dst) bytes, not $(stat -c %s "$expected")"
done

# --- A stream SRC into a FIFO DST: the header cannot be written last into a FIFO, and still it must work.
for direction in encrypt decrypt; do
  src=plain expected=plain.ref
  [[ $direction == decrypt ]] && src=plain.ref expected=plain
  rm -f fifo-dst && mkfifo fifo-dst
  timeout 60 cat fifo-dst >from-fifo &  # a tool that never opens the FIFO must not hang the test
  reader=$!
  cat "$src" | velmaro "$direction-file" "${keys[@]}" - fifo-dst || fail "a pipe into a FIFO ($direction): exit $?"
  wait "$reader"
  cmp -s from-fifo "$expected" || fail "a pipe into a FIFO ($direction): other bytes came out"
done

# --- SRC '-' alone writes to standard output; no DST named '-.vc' (or '-' without its suffix) is made.
mkdir -p alone && (
  cd alone || exit 1
  velmaro encrypt-file "${keys[@]}" - <../plain >../alone.vc || fail "encrypt-file -: exit $?"
  velmaro decrypt-file "${keys[@]}" - <../plain.ref >../alone.plain || fail "decrypt-file -: exit $?"
  [[ -z $(ls -A) ]] || fail "SRC '-' alone made a file: $(ls -A)"
)
cmp -s alone.vc plain.ref || fail "encrypt-file - did not write the container to standard output"
cmp -s alone.plain plain || fail "decrypt-file - did not write the plaintext to standard output"

# --- SRC and DST the same device: the same-file refusal is for regular files only.
velmaro encrypt-file "${keys[@]}" - - </dev/null >/dev/null 2>err || fail "encrypt-file - - on /dev/null: exit $? ($(cat err))"
velmaro encrypt-file "${keys[@]}" /dev/stdin /dev/stdout </dev/null >/dev/null 2>err ||
  fail "encrypt-file /dev/stdin /dev/stdout on /dev/null: exit $? ($(cat err))"

# --- SRC '-' redirected from a regular file gives a new DST that file's permission bits, as its name would.
printf 'some bytes' >mode-src && chmod 0640 mode-src
rm -f by-name.vc by-stdin.vc
(umask 022 && velmaro encrypt-file "${keys[@]}" mode-src by-name.vc && velmaro encrypt-file "${keys[@]}" - by-stdin.vc <mode-src) ||
  fail "the permission bits' runs: exit $?"
[[ $(stat -c %a by-stdin.vc) == "$(stat -c %a by-name.vc)" && $(stat -c %a by-name.vc) == 640 ]] ||
  fail "SRC '-' from a 0640 file: DST $(stat -c %a by-stdin.vc), by name $(stat -c %a by-name.vc)"

# --- A stream refused before anything was written says so: "0 bytes of plaintext were written".
printf '\0\0\0\0\1\2\3\4\5\6\7\10' | velmaro decrypt-file "${keys[@]}" - - 2>err | cat >/dev/null
grep -qF '; 0 bytes of plaintext were written to standard output' err || fail "a stream refused at once: '$(cat err)'"
printf '\1\0\0\0\1\2\3\4\5\6\7\10\11' | velmaro decrypt-file "${keys[@]}" - - 2>err | cat >/dev/null
grep -qF '; 1 byte of plaintext was written to standard output' err || fail "a stream refused after 1 byte: '$(cat err)'"

# --- A DST that cannot be opened is status 6, "Failed to write target file" with its cause, before any work.
expect_unopenable() {  # NAME DST CAUSE [options...]
  local name=$1 dst=$2 cause=$3
  shift 3
  velmaro encrypt-file "$@" "${keys[@]}" plain "$dst" >/dev/null 2>err
  local status=$?
  [[ $status -eq 6 ]] || fail "$name: exit $status, expected 6 ($(cat err))"
  grep -q 'Failed to write target file' err && grep -qF "$cause" err || fail "$name: the line is '$(cat err)'"
}
if perl -MIO::Socket::UNIX -e 'IO::Socket::UNIX->new(Type => SOCK_STREAM(), Local => $ARGV[0], Listen => 1) or exit 1' \
  "$scratch/sock" 2>/dev/null; then
  expect_unopenable "a socket at DST" sock "No such device or address" --force
  expect_unopenable "a socket at DST, --overwrite" sock "No such device or address" --overwrite --force
else
  skip "no socket could be bound with perl: a socket as DST is not checked"
fi
cp "$(command -v sleep)" running && chmod 0755 running
./running 30 &
runner=$!
expect_unopenable "--overwrite onto a running program" running "Text file busy" --overwrite --force
kill "$runner" 2>/dev/null
wait "$runner" 2>/dev/null
if [[ $(id -u) -eq 0 ]] && mknod nodriver c 240 77 2>/dev/null; then  # 240: a major for local use, no driver here
  expect_unopenable "a device with no driver" nodriver "No such device or address" --force
else
  skip "no mknod (root with CAP_MKNOD): a device with no driver as DST is not checked"
fi

# --- DST's folder stops being a directory between two looks (the name 'folder/new' said it was one, a look at
# 'folder' says it is not; a preloaded stat answers so from its Nth look on): refused with status 6 and its reason,
# no file made. A tool that does not look again after the flip makes the file.
if [[ $preload_ok == yes ]]; then
  mkdir -p folder
  for from in 0 1 2; do
    rm -f folder/new flips
    env LD_PRELOAD="$flip_preload" VELMARO_PRELOAD_NOT_DIRECTORY=folder VELMARO_PRELOAD_FLIP_FROM=$from \
      VELMARO_PRELOAD_LOG="$scratch/flips" "$tool" encrypt-file "${keys[@]}" plain folder/new 2>err
    status=$?
    if [[ -s flips ]]; then
      [[ $status -eq 6 ]] || fail "the folder not a directory from look $from: exit $status ($(cat err))"
      grep -q "Failed to write target file 'folder/new'" err && grep -qi 'not a directory' err ||
        fail "the folder not a directory from look $from: the line is '$(cat err)'"
      [[ -z $(ls -A folder) ]] || fail "the folder not a directory from look $from: $(ls -A folder) made"
    else
      # The tool looks at the folder once, through a descriptor it opens with O_DIRECTORY, and never by its
      # name again: a look by name that could be lied to is never asked, and the kernel's answer holds.
      [[ $status -eq 0 ]] && cmp -s folder/new plain.ref || fail "no flip seen (from look $from): exit $status"
    fi
  done
else
  skip "under a sanitizer no library can be preloaded: a folder that stops being one is not checked"
fi

# --- As root a file is write-protected only when it has no write bit at all: 0464 is replaced without --force.
if [[ $(id -u) -eq 0 ]]; then
  for mode in 0464 0446 0644; do
    cp old.vc "protected-$mode" && chmod "$mode" "protected-$mode"
    velmaro encrypt-file "${keys[@]}" plain "protected-$mode" 2>err || fail "root, a $mode DST: exit $? ($(cat err))"
    cmp -s "protected-$mode" plain.ref || fail "root, a $mode DST: not replaced"
  done
  cp old.vc protected-0444 && chmod 0444 protected-0444
  velmaro encrypt-file "${keys[@]}" plain protected-0444 2>err
  [[ $? -eq 6 ]] && grep -q 'write-protected' err || fail "root, a 0444 DST: not refused as write-protected"
else
  skip "not root: the write bits of group and others as root are not checked"
fi

# --- ACLs: a file without one, replaced in a folder with a default ACL, comes back without one; an ACL kept
# beside other attributes, whichever the file system lists first.
if command -v setfacl >/dev/null && command -v getfattr >/dev/null && mkdir -p acl &&
  setfacl -d -m u::rwx,g::rx,o::rx,u:"$(id -u)":rwx acl 2>/dev/null; then
  (umask 022 && cp old.vc acl/plain-dst) && setfacl -b acl/plain-dst
  velmaro encrypt-file "${keys[@]}" plain acl/plain-dst || fail "a DST without an ACL: exit $?"
  getfattr -m - -d acl/plain-dst 2>/dev/null | grep -q posix_acl_access &&
    fail "a DST without an ACL in a folder with a default ACL came back with one: $(getfacl -c acl/plain-dst | tr '\n' ' ')"
  for order in acl-first attribute-first; do
    rm -f "acl/$order" && cp old.vc "acl/$order" && setfacl -b "acl/$order"
    if [[ $order == acl-first ]]; then
      setfacl -m u:"$(id -u)":rw "acl/$order" && setfattr -n user.note -v kept "acl/$order"
    else
      setfattr -n user.note -v kept "acl/$order" && setfacl -m u:"$(id -u)":rw "acl/$order"
    fi || { skip "the file system takes no user.* attribute: the ACL beside one is not checked"; break; }
    before=$(getfacl -c "acl/$order" 2>/dev/null)
    listed=$(getfattr -m - "acl/$order" 2>/dev/null | grep -v '^#' | tr '\n' ' ')
    velmaro encrypt-file "${keys[@]}" plain "acl/$order" || fail "an ACL ($order): exit $?"
    [[ $(getfacl -c "acl/$order" 2>/dev/null) == "$before" ]] || fail "an ACL ($order, listed: $listed) was not kept"
    [[ $(getfattr --only-values -n user.note "acl/$order" 2>/dev/null) == kept ]] ||
      fail "user.note ($order, listed: $listed) was not kept"
  done
else
  skip "no default ACL can be set here: the ACL cases are not checked"
fi

# --- Every signal the tool cleans up after, with and without O_TMPFILE: DST as it was, no file left.
sigwork=$scratch/sig
mkdir -p "$sigwork"
run_signalled() {  # SIGNAL MODE: starts the tool, waits until it writes, sends SIGNAL; sets status
  local signal=$1 mode=$2 pid
  rm -f "$sigwork/slow" && mkfifo "$sigwork/slow"
  cp old.vc "$sigwork/target"
  local extra=()
  [[ $mode == named ]] && extra=(LD_PRELOAD="$preload" VELMARO_PRELOAD_NO_TMPFILE=1)
  (ulimit -c 0 && exec env --default-signal "${extra[@]}" "$tool" encrypt-file "${keys[@]}" "$sigwork/slow" \
    "$sigwork/target" 2>/dev/null) &
  pid=$!
  exec 3>"$sigwork/slow"
  head -c 300000 /dev/zero >&3
  for _ in $(seq 200); do
    ls -l "/proc/$pid/fd" 2>/dev/null | grep -qE "$sigwork/(#|\.velmaro-)" && break
    sleep 0.02
  done
  kill -"$signal" "$pid" 2>/dev/null
  for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.02; done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" && fail "SIG$signal ($mode) did not end the tool"
  { wait "$pid"; } 2>/dev/null
  status=$?
  exec 3>&-
}
modes=(tmpfile)
[[ $preload_ok == yes ]] && modes+=(named)
[[ -d /proc/self/fd ]] || { skip "no /proc: signals mid-write are not checked"; modes=(); }
for mode in "${modes[@]}"; do
  for signal in INT TERM HUP PIPE QUIT XCPU XFSZ ALRM USR1 USR2; do
    run_signalled "$signal" "$mode" 2>/dev/null
    [[ $status -eq $((128 + $(kill -l "$signal"))) ]] || fail "SIG$signal ($mode): exit $status"
    cmp -s "$sigwork/target" old.vc && [[ -z $(leftovers "$sigwork") ]] ||
      fail "SIG$signal ($mode): DST changed or $(leftovers "$sigwork") left"
  done
done

# --- The did-you-mean list holds only the nearest commands; Tab after a whole option word gives that word.
velmaro dcrypt-file 2>err
grep -qx "velmaro: unknown command 'dcrypt-file'; did you mean 'decrypt-file'?" err ||
  fail "the suggestion for 'dcrypt-file' is '$(head -1 err)'"
mkdir -p bin && ln -sf "$tool" bin/velmaro
unset -f velmaro  # the completion runs the velmaro it finds, and a function would see its locals
# shellcheck source=/dev/null
PATH="$scratch/bin:$PATH" source "$completion"
for words in "encrypt-file --force" "decrypt-file --overwrite" "encrypt-message --quiet" "find-apks --trace"; do
  read -ra split <<<"velmaro $words"
  COMP_WORDS=("${split[@]}") COMP_CWORD=$((${#split[@]} - 1)) COMP_LINE="velmaro $words" COMPREPLY=()
  COMP_POINT=${#COMP_LINE}
  PATH="$scratch/bin:$PATH" _velmaro velmaro "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  [[ " ${COMPREPLY[*]} " == *" ${split[-1]} "* ]] || fail "Tab after 'velmaro $words' gives [${COMPREPLY[*]}]"
done

velmaro() { "$tool" "$@"; }

# --- find-apks: once the listing cannot be written, no later DIR is walked (its trace would show it).
mkdir -p first second
for i in $(seq 400); do : >"first/a-package-with-a-rather-long-name-to-fill-the-buffer-$i.apk"; done
: >second/second-dir-package.apk
velmaro find-apks --trace first second >/dev/full 2>err
status=$?
[[ $status -eq 6 ]] || fail "find-apks into /dev/full: exit $status"
grep -q second-dir-package err && fail "find-apks walked a DIR after its listing failed"

# --- find-apks under a hard limit on open files below what the deepest walk wants: the soft limit is raised as
# far as the hard one goes, and a tree of 1,400 levels is walked to its bottom.
deep=$scratch/deep
mkdir -p "$deep"
(cd "$deep" && for _ in $(seq 1400); do mkdir d && cd d || exit 1; done && : >bottom.apk) || fail "cannot make the deep tree"
if (ulimit -Sn 1024 && ulimit -Hn 1500) 2>/dev/null; then
  (ulimit -Sn 1024 && ulimit -Hn 1500 && exec "$tool" find-apks "$deep") >deep-list 2>err
  status=$?
  [[ $status -eq 0 ]] || fail "find-apks under a hard limit of 1500: exit $status ($(head -c 200 err))"
  grep -q 'bottom.apk$' deep-list || fail "find-apks under a hard limit of 1500 did not reach level 1,400"
else
  skip "the hard limit on open files cannot be set to 1500 here"
fi
# Removing 1,400 levels with rm -r needs no more descriptors than rm keeps.
rm -rf "$deep"

if [[ $failures -gt 0 ]]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all cases passed"
