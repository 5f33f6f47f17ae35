#!/usr/bin/env bash
# Without DISPLAY on Linux the program refuses to start: status 1, the message
# on standard error, and a log that holds the start-up records and the error.
source "$(dirname "$0")/common.bash" "$@"
[[ "$(uname -s)" == Linux ]] || { echo "skipped: the headless rule applies on Linux only"; exit 0; }

check_run() {  # check_run HOME LEVEL-ARGUMENTS...
  local home="$1"; shift
  mkdir -p "$home"
  local status=0
  env -u DISPLAY HOME="$home" "$patcher" "$@" >"$work/out" 2>"$work/err" || status=$?
  [[ $status -eq 1 ]] || fail "exit status $status, expected 1"
  grep -qxF "Headless mode is not supported for this application." "$work/err" ||
    fail "standard error: $(cat "$work/err")"
  log="$home/.dodedevoriziv/patcher.log"
  [[ -f "$log" ]] || fail "no log file at $log"
  all_lines_are_records "$log" || fail "the log holds a line that is not a record"
}

check_run "$work/plain"
log="$work/plain/.dodedevoriziv/patcher.log"
previous=0
for expected in \
  "INFO|Logging initialized at INFO level." \
  "INFO|To change logging level, use --logging-level (e.g., --logging-level DEBUG)." \
  "INFO|Starting Dorazo Patcher." \
  "INFO|Patcher initialized with EverQuest dir: /path/to/your/EverQuest, update URL: http://127.0.0.1:1/viruro_rorovovu.csv, CSV filepath: http://127.0.0.1:1/viruro_rorovovu.csv" \
  "INFO|Patcher initialized with version 1.0.7" \
  "ERROR|Headless mode is not supported for this application."; do
  line="$(has_record "$log" "${expected%%|*}" "${expected#*|}")" || fail "no record '$expected' in: $(cat "$log")"
  [[ $line -gt $previous ]] || fail "'$expected' out of order"
  previous=$line
done
[[ "$(head -n1 "$log")" == *" - INFO - Logging initialized at INFO level." ]] || fail "first line: $(head -n1 "$log")"
# Standard output carries the same records.
diff <(cat "$work/out") "$log" >/dev/null || fail "standard output and the log differ"

# The level as typed, and the debug records around the rule.
check_run "$work/debug" --logging-level debug
log="$work/debug/.dodedevoriziv/patcher.log"
has_record "$log" INFO "Logging initialized at debug level." >/dev/null || fail "no debug set-up record"
has_record "$log" DEBUG "Headless environment: True" >/dev/null || fail "no headless flag record"

# A second run appends below the first.
check_run "$work/plain"
[[ $(grep -c " - INFO - Starting Dorazo Patcher.$" "$work/plain/.dodedevoriziv/patcher.log") -eq 2 ]] ||
  fail "the second run did not append"
echo "ok"
