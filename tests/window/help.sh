#!/usr/bin/env bash
# --help prints the description and the option with its help text, exits 0 and logs nothing.
source "$(dirname "$0")/common.bash" "$@"
export HOME="$work/home"
mkdir -p "$HOME"

output="$("$patcher" --help)" || fail "--help exited with $?"
grep -qF "Run Dorazo Patcher" <<<"$output" || fail "no description in: $output"
grep -qF -- "--logging-level" <<<"$output" || fail "no option in: $output"
grep -qF "Set the logging level (e.g., DEBUG, INFO, WARNING, ERROR, CRITICAL)" <<<"$output" ||
  fail "no help text in: $output"
grep -qF -- "-h,--help" <<<"$output" || fail "no help option in: $output"
[[ ! -e "$HOME/.dodedevoriziv/patcher.log" ]] || fail "--help wrote a log"
echo "ok"
