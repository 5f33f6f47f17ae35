#!/usr/bin/env bash
# Standard output into a pipe whose reader went away ("| head -n 1") must not
# end the program by a signal: it ends with its own status (1 for the headless
# refusal used here) and every record still reaches patcher.log.
source "$(dirname "$0")/common.bash" "$@"
[[ "$(uname -s)" == Linux ]] || { echo "skipped: the headless refusal applies on Linux only"; exit 0; }

check_log() {  # check_log HOME
  local log="$1/.dodedevoriziv/patcher.log"
  [[ -f "$log" ]] || fail "no log file at $log"
  all_lines_are_records "$log" || fail "the log holds a line that is not a record"
  has_record "$log" DEBUG "Headless environment: True" >/dev/null || fail "records are missing: $(cat "$log")"
  has_record "$log" ERROR "Headless mode is not supported for this application." >/dev/null ||
    fail "the last record is missing: $(cat "$log")"
  grep -qxF "Headless mode is not supported for this application." "$work/err" ||
    fail "standard error: $(cat "$work/err")"
}

# The reader is gone before the first record is written: every write into the
# pipe fails, whatever the timing.
mkdir -p "$work/gone"
exec {pipe_out}> >(exit 0)
reader=$!
wait "$reader" 2>/dev/null || true
status=0
env -u DISPLAY HOME="$work/gone" "$patcher" --logging-level debug >&"$pipe_out" 2>"$work/err" || status=$?
exec {pipe_out}>&-
[[ $status -eq 1 ]] || fail "exit status $status with the reader gone, expected 1 (141 is SIGPIPE)"
check_log "$work/gone"

# As a player would type it: the reader takes one line and leaves.
mkdir -p "$work/head"
set +e +o pipefail
env -u DISPLAY HOME="$work/head" "$patcher" --logging-level debug 2>"$work/err" | head -n 1 >"$work/first"
statuses=("${PIPESTATUS[@]}")
set -e -o pipefail
[[ ${statuses[0]} -eq 1 ]] || fail "exit status ${statuses[0]} into head, expected 1"
[[ "$(cat "$work/first")" == *" - INFO - Logging initialized at debug level." ]] ||
  fail "first line: $(cat "$work/first")"
check_log "$work/head"
echo "ok"
