#!/usr/bin/env bash
# The R8/ProGuard rules inside the jar, checked against the jar's class files: every class a -keep rule names exists,
# and every member it names is declared there with that exact signature, so a renamed method or a typo in a rule
# cannot leave an app's shrinker free to rename what the library calls by name (Progress.onProgress) or binds by
# name (the native methods).
#   keep_rules_test.sh JAR JAVAP
set -euo pipefail
jar=$(cd "$(dirname "$1")" && pwd)/$(basename "$1") javap=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && unzip -q "$jar" META-INF/proguard/velmaro-jni.pro)
rules=$work/META-INF/proguard/velmaro-jni.pro

checked=0
class="" members=""
while IFS= read -r line; do
  line=${line%%#*}
  [[ $line =~ ^-keep[a-z]*\ +(class|interface)\ +(.*)\ +\{ ]] && {
    rule_class=${BASH_REMATCH[2]}
    # "class * implements NAME": the rule's members must be those of NAME.
    [[ $rule_class =~ ^\*\ +implements\ +(.+)$ ]] && rule_class=${BASH_REMATCH[1]}
    class=$rule_class
    members=$("$javap" -p -cp "$jar" "$class" 2>&1) || { echo "a rule names $class, which the jar lacks" >&2; exit 1; }
    continue
  }
  [[ $line =~ ^\ *\} ]] && { class=""; continue; }
  [[ -n $class && $line =~ ^\ +(.+)\;\ *$ ]] || continue
  member=${BASH_REMATCH[1]}
  if [[ $member == "native <methods>" ]]; then
    count=$(grep -c ' native ' <<<"$members" || true)
    ((count > 0)) || { echo "$class has no native method to keep" >&2; exit 1; }
  else
    grep -qF " $member;" <<<"$members" ||
      { echo "$class declares no '$member' (the rule names it):" >&2; echo "$members" >&2; exit 1; }
  fi
  checked=$((checked + 1))
done <"$rules"
((checked >= 3)) || { echo "only $checked members checked: the rules were not read" >&2; exit 1; }
grep -qF 'VelmaroJni$Progress' "$rules" || { echo "no rule keeps VelmaroJni.Progress" >&2; exit 1; }
echo "keep rules: $checked members, each declared in the jar's classes"
