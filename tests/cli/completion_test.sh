#!/usr/bin/env bash
# The bash completion of velmaro, driven as bash drives it (COMP_WORDS, COMP_CWORD, then COMPREPLY), once on its
# own and once with the bash-completion package's helpers loaded, where it uses their _filedir.
#   completion_test.sh PATH/TO/velmaro PATH/TO/completion-script
set -uo pipefail
tool=${1:?usage: completion_test.sh PATH/TO/velmaro PATH/TO/completion}
script=${2:?usage: completion_test.sh PATH/TO/velmaro PATH/TO/completion}
tool=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")  # the test changes folders
script=$(cd "$(dirname "$script")" && pwd)/$(basename "$script")
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/velmaro-complete.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/bin" "$scratch/files/notes" && ln -s "$tool" "$scratch/bin/velmaro"
: >"$scratch/files/key.bin"
: >"$scratch/files/report.vc"
: >"$scratch/files/-dash.vc"
: >"$scratch/files/two"$'\n'"lines"
export PATH="$scratch/bin:$PATH"
cd "$scratch/files" || exit 1

# complete WORDS...: what Tab offers for the last word (an empty last word: after a space), sorted, on one line.
complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _velmaro velmaro "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]:-}"
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//'
}
expect() {  # expect "WANTED" WORDS...
  local wanted=$1 got
  shift
  got=$(complete_words "$@")
  [[ $got == "$wanted" ]] || fail "${with:-} [$*]: Tab gives [$got], expected [$wanted]"
}
# The options of 'velmaro CMD --help', as the man page test reads them.
help_options() { "$tool" "$1" --help | grep -oE -- '(^|[^[:alnum:]-])(--[a-z][a-z0-9-]*[a-z0-9]|-0)' |
  sed 's/^[^-]*//' | grep -vx -- '--version' | { cat; echo --help; } | sort -u | tr '\n' ' ' | sed 's/ $//'; }

run_cases() {
  expect "encrypt-file encrypt-message" velmaro enc
  expect "help" velmaro hel
  expect "--help --version" velmaro --
  expect "inspect" velmaro help ins
  expect "encrypt-file encrypt-message" velmaro help enc
  for command in encrypt-message decrypt-message encrypt-file decrypt-file inspect find-apks; do
    expect "$(help_options "$command")" velmaro "$command" -
  done
  expect "--progress" velmaro encrypt-file --pro
  expect "base64 hex raw" velmaro encrypt-message --format ""
  expect "hex" velmaro decrypt-message --input-format h
  expect "base64 hex raw" velmaro decrypt-message --input-format = ""
  expect "base64" velmaro decrypt-message --input-format = b
  expect "key.bin" velmaro encrypt-file --key-file k
  expect "-dash.vc key.bin lines notes report.vc two" velmaro decrypt-message --in ""  # (two\nlines, split by the listing)
  expect "" velmaro encrypt-file --key-hex ""
  expect "report.vc" velmaro decrypt-file --key-file key.bin --iv-hex 00 r
  expect "-dash.vc key.bin lines notes report.vc two" velmaro inspect ""
  expect "notes" velmaro find-apks ""
  expect "--help -0" velmaro find-apks --trace -
  expect "--quiet" velmaro encrypt-file --progress --key-file=key.bin --q
  expect "" velmaro frobnicate ""
  # After "--" every word is a file name, one that starts with "-" too; a name holding a newline is one word.
  expect "-dash.vc" velmaro decrypt-file -- -
  expect "-dash.vc" velmaro decrypt-file --key-file key.bin -- -
  COMP_WORDS=(velmaro inspect two) COMP_CWORD=2 COMPREPLY=()
  _velmaro velmaro two inspect
  [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == $'two\nlines' ]] ||
    fail "${with:-} a name with a newline: ${#COMPREPLY[@]} words ($(printf '[%s]' "${COMPREPLY[@]}"))"
}

# shellcheck source=/dev/null
source "$script"
with="on its own:" run_cases
loader=/usr/share/bash-completion/bash_completion
if [[ -r $loader ]]; then
  # shellcheck source=/dev/null
  source "$loader"
  # shellcheck source=/dev/null
  source "$script"
  declare -F _filedir >/dev/null || fail "the bash-completion helpers gave no _filedir"
  with="with bash-completion:" run_cases
else
  echo "SKIP: $loader is missing (the bash-completion package), so _filedir was not tried"
fi
[[ $failures -eq 0 ]] && echo "the completion offers what --help lists"
exit $((failures > 0))
