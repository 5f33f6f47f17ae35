#!/usr/bin/env bash
# A malformed command line ends at once with status 2, the error and one line
# of usage on standard error, and no log record anywhere; --version answers.
source "$(dirname "$0")/common.bash" "$@"
export HOME="$work/home"
mkdir -p "$HOME"

for arguments in "--nope" "--logging-level" "positional" "--logging-level verbose"; do
  status=0
  # shellcheck disable=SC2086  # one or two words on purpose
  "$patcher" $arguments >"$work/out" 2>"$work/err" || status=$?
  [[ $status -eq 2 ]] || fail "'$arguments' exited with $status, expected 2"
  grep -qi "usage" "$work/err" || fail "'$arguments': no usage on standard error: $(cat "$work/err")"
  [[ $(wc -l <"$work/err") -le 2 ]] || fail "'$arguments': more than the error and a hint: $(cat "$work/err")"
  ! grep -qE "$record_pattern" "$work/out" "$work/err" || fail "'$arguments' logged a record"
  [[ ! -e "$HOME/.dodedevoriziv/patcher.log" ]] || fail "'$arguments' wrote a log"
done

[[ "$("$patcher" --version)" == "dorazo-patcher 1.0.7" ]] || fail "--version: $("$patcher" --version)"
[[ ! -e "$HOME/.dodedevoriziv/patcher.log" ]] || fail "--version wrote a log"
echo "ok"
