#!/usr/bin/env bash
# A malformed command line ends at once with usage on standard error, a
# non-zero status and no log record anywhere.
source "$(dirname "$0")/common.bash" "$@"
export HOME="$work/home"
mkdir -p "$HOME"

for arguments in "--nope" "--logging-level" "positional"; do
  status=0
  # shellcheck disable=SC2086  # one or two words on purpose
  "$patcher" $arguments >"$work/out" 2>"$work/err" || status=$?
  [[ $status -ne 0 ]] || fail "'$arguments' exited with 0"
  grep -qi "usage" "$work/err" || fail "'$arguments': no usage on standard error: $(cat "$work/err")"
  ! grep -qE "$record_pattern" "$work/out" "$work/err" || fail "'$arguments' logged a record"
  [[ ! -e "$HOME/.dodedevoriziv/patcher.log" ]] || fail "'$arguments' wrote a log"
done
echo "ok"
