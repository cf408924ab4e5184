#!/usr/bin/env bash
# velmaro(1) against the tool's own --help, so that the two cannot drift apart: every command of 'velmaro --help'
# has its subsection under COMMANDS and the reverse; every option and exit status that 'velmaro CMD --help' names
# is named in that subsection and the reverse; each subsection has an example of its command; every exit status
# is explained under EXIT STATUS. The page renders with no warning from groff or man.
#   manpage_test.sh PATH/TO/velmaro PATH/TO/velmaro.1
set -uo pipefail
tool=${1:?usage: manpage_test.sh PATH/TO/velmaro PATH/TO/velmaro.1}
page=${2:?usage: manpage_test.sh PATH/TO/velmaro PATH/TO/velmaro.1}
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/velmaro-man.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT

for program in groff man; do
  command -v "$program" >/dev/null || { echo "FAIL: $program is not installed (scripts/install-deps adds it)" >&2; exit 1; }
done
export LC_ALL=C.UTF-8 MANWIDTH=80
warnings=$(groff -ww -z -man -Tutf8 "$page" 2>&1)  # -Tutf8: groff-base alone has no PostScript device
[[ -z $warnings ]] || fail "groff -ww -z -man -Tutf8 warns: $warnings"
man -l "$page" >"$scratch/page" 2>"$scratch/man-err" || fail "man -l $page: exit $?"
[[ ! -s $scratch/man-err ]] || fail "man -l warns: $(cat "$scratch/man-err")"

for section in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES "SEE ALSO"; do
  grep -qx "$section" "$scratch/page" || fail "the page has no section $section"
done

# section NAME: the lines of a top-level section, up to the next one.
section() { awk -v name="$1" '/^[A-Z]/ { inside = ($0 == name); next } inside' "$scratch/page"; }
# subsection NAME: the lines of a subsection of COMMANDS (three spaces, the command's name, alone).
subsection() {
  section COMMANDS | awk -v name="   $1" '/^   [^ ]/ { inside = ($0 == name); next } inside'
}
# The option names in a text: --word or -0, less --help and --version, which every command takes.
options_in() { grep -oE -- '(^|[^[:alnum:]-])(--[a-z][a-z0-9-]*[a-z0-9]|-0)' | sed 's/^[^-]*//' |
  grep -vx -- '--help\|--version' | sort -u; }
# The statuses an "Exit status" text names: a number opening a clause, after "status:", "why):" or "; ".
statuses_in() { tr '\n' ' ' | tr -s ' ' | sed -n 's/.*Exit status[^:]*: //p' | sed 's/^/: /' |
  grep -oP '(?<=[;:,] )[0-9]{1,3}(?=[ ,.;]|$)' | sort -nu; }
listed() { tr '\n' ' ' | tr -s ' '; }

version=$("$tool" --version | awk '{ print $2 }')
grep -q "^\.TH VELMARO 1 .* \"velmaro $version\"" "$page" || fail "the page's .TH line does not name velmaro $version"
"$tool" --help >"$scratch/help" || fail "velmaro --help: exit $?"
commands=$(sed -n '/^Commands:/,/^$/p' "$scratch/help" | awk 'NF > 1 && /^  [a-z]/ { print $1 }')
[[ -n $commands ]] || fail "velmaro --help lists no command"
page_commands=$(section COMMANDS | grep -E '^   [a-z][a-z-]*$' | sed 's/^ *//' | grep -vx help)
[[ "$(sort <<<"$commands")" == "$(sort <<<"$page_commands")" ]] ||
  fail "commands: velmaro --help has [$(listed <<<"$commands")], the page's COMMANDS [$(listed <<<"$page_commands")]"
subsection help | grep -q 'velmaro help COMMAND' || fail "the page's COMMANDS has no subsection 'help'"

# Read once into a file: grep -q leaving a pipe early would fail the pipeline (pipefail) on a long section.
section OPTIONS >"$scratch/options"
section "EXIT STATUS" >"$scratch/statuses"
for command in $commands; do
  "$tool" "$command" --help >"$scratch/help-$command" || fail "velmaro $command --help: exit $?"
  subsection "$command" >"$scratch/page-$command"
  in_help=$(options_in <"$scratch/help-$command")
  in_page=$(options_in <"$scratch/page-$command")
  for option in $(comm -23 <(echo "$in_help") <(echo "$in_page")); do
    fail "$option is in 'velmaro $command --help' but not in the page's COMMANDS, subsection $command"
  done
  for option in $(comm -13 <(echo "$in_help") <(echo "$in_page")); do
    fail "$option is in the page's COMMANDS, subsection $command, but not in 'velmaro $command --help'"
  done
  help_statuses=$(statuses_in <"$scratch/help-$command")
  page_statuses=$(statuses_in <"$scratch/page-$command")
  [[ -n $help_statuses ]] || fail "'velmaro $command --help' names no exit status"
  [[ "$help_statuses" == "$page_statuses" ]] ||
    fail "exit statuses of $command: --help names [$(listed <<<"$help_statuses")], the page's subsection [$(listed <<<"$page_statuses")]"
  grep -q "velmaro $command " "$scratch/page-$command" || fail "the page's subsection $command has no example"
  for status in $help_statuses; do
    grep -qE "^ +$status( |$)" "$scratch/statuses" || fail "status $status of $command is not explained under EXIT STATUS"
  done
  for option in $in_help; do
    grep -qE -- "(^|[ ,])$option( |,|$)" "$scratch/options" || fail "$option of $command is not described under OPTIONS"
  done
done

[[ $failures -eq 0 ]] && echo "the man page matches every --help"
exit $((failures > 0))
