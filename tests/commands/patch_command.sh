#!/usr/bin/env bash
# dorazo-patch: its command line, a run against the demo server, a dead
# server, a closed standard output, Ctrl+C during a download, and the lock it
# shares with the window.
source "$(dirname "$0")/common.bash" "$@"

# --- the command line: help, version, malformed (status 2) ----------------
"$patch" --help >"$work/help" || fail "--help exited $?"
for option in --game-dir --launch --no-launch --repatch-all --full-check --split-logs-mb --logging-level --quiet --version \
              --server --dry-run --launch-offline --wait; do
  grep -q -- "$option" "$work/help" || fail "--help does not mention $option"
done
# The exit statuses and the environment a launcher's author needs.
for word in "Exit status" " 0 " " 1 " " 2 " " 3 " " 10 " " 129 " " 130 " " 143 " DORAZO_PATCH_DOWNLOAD_URL WINE HOME; do
  grep -qF -- "$word" "$work/help" || fail "--help does not mention '$word': $(cat "$work/help")"
done
[[ "$("$patch" --version)" == "dorazo-patch 1.0.7" ]] || fail "--version: $("$patch" --version)"
for arguments in "--no-such-option" "--split-logs-mb" "--split-logs-mb zero" "--split-logs-mb 0" \
                 "--launch --no-launch" "stray-positional" "--logging-level FOO" "--logging-level verbose"; do
  status=0
  # shellcheck disable=SC2086  # one case, split into arguments on purpose
  "$patch" $arguments >"$work/out" 2>"$work/err" || status=$?
  [[ $status -eq 2 ]] || fail "'$arguments': exit status $status, expected 2"
  [[ -s "$work/err" ]] || fail "'$arguments': nothing on standard error"
  [[ ! -e "$config/patcher.lock" ]] || fail "'$arguments': the run started anyway"
done
# A size out of range is said plainly, without the range's limits in digits.
"$patch" --split-logs-mb 0 >/dev/null 2>"$work/err" || true
grep -qF -- "--split-logs-mb: 0 is not a whole number of megabytes from 1 up" "$work/err" || fail "$(cat "$work/err")"
! grep -qE '[0-9]{12}' "$work/err" || fail "--split-logs-mb 0: $(cat "$work/err")"
"$patch" --logging-level FOO >/dev/null 2>"$work/err" || true
grep -qF -- "--logging-level: FOO is not a level" "$work/err" || fail "--logging-level FOO: $(cat "$work/err")"

# --- not a game folder: exit 1 and why --------------------------------------
mkdir -p "$work/empty"
status=0
"$patch" --game-dir "$work/empty" --no-launch >"$work/out" 2>"$work/err" || status=$?
[[ $status -eq 1 ]] || fail "a folder without eqgame.exe: exit status $status"
grep -q "^Error: .*does not contain 'eqgame.exe'" "$work/err" || fail "standard error: $(cat "$work/err")"
# An empty folder names none, even where the current folder holds a client.
mkdir -p "$work/cwd" && : >"$work/cwd/eqgame.exe"
status=0
(cd "$work/cwd" && "$patch" --game-dir "" --no-launch) >"$work/out" 2>"$work/err" || status=$?
[[ $status -eq 1 ]] || fail "an empty --game-dir: exit status $status"
grep -qF "Error: The game directory (none) does not contain 'eqgame.exe'." "$work/err" || fail "an empty --game-dir: $(cat "$work/err")"

# --- a dead server: exit 1 and the run's error on standard error -----------
"$demo" generate "$work/demo" --files 12 --size-kb 32 >/dev/null
make_game_dir "$work/demo/client"
status=0
"$patch" --game-dir "$work/demo/client" --no-launch >"$work/out" 2>"$work/err" || status=$?
[[ $status -eq 1 ]] || fail "dead server: exit status $status, expected 1"
grep -qxF "Error: Failed to download the file list." "$work/err" || fail "dead server, standard error: $(cat "$work/err")"
grep -qxF "Error" "$work/out" || fail "dead server, standard output: $(cat "$work/out")"
if grep -qxF "Cancelled" "$work/out"; then fail "dead server: a failure shown as Cancelled"; fi
grep -q " - ERROR - Failed to download the latest file list" "$config/patcher.log" || fail "no ERROR record in the log"

# --- a run against the demo server: exit 0 and a patched folder ------------
start_server "$work/demo/server"
status=0
"$patch" --game-dir "$work/demo/client" --no-launch >"$work/out" 2>"$work/err" || status=$?
[[ $status -eq 0 ]] || fail "exit status $status; stderr: $(cat "$work/err")"
[[ ! -s "$work/err" ]] || fail "standard error is not empty: $(cat "$work/err")"
[[ "$(tail -n1 "$work/out")" == "Completed" ]] || fail "last line: $(tail -n1 "$work/out")"
for message in "Preparing Files" "Downloading files to staging area..." "Replacing game files..." "Archiving Files"; do
  grep -qxF "$message" "$work/out" || fail "no line '$message' in: $(cat "$work/out")"
done
# Without a terminal: plain lines, no carriage returns or escapes, no log records.
if LC_ALL=C grep -q $'[\r\x1b]' "$work/out"; then fail "control characters in piped output"; fi
if grep -qE '^[0-9]{4}-[0-9]{2}-[0-9]{2} ' "$work/out"; then fail "log records on standard output"; fi
while IFS=, read -r path digest _; do
  actual="$(md5sum "$work/demo/client/$path" | cut -d' ' -f1)"
  [[ "${actual^^}" == "${digest^^}" ]] || fail "$path was not patched"
done <"$work/demo/server/viruro_rorovovu.csv"
[[ -f "$work/demo/client/retired_demo_texture.dds.archive" ]] || fail "the retired file was not archived"
[[ ! -e "$config/staging" ]] || fail "the staging folder is left"
# --no-launch held for this run only: the saved choice is still the default.
grep -q '"run_after_patch": 1' "$config/settings.json" || fail "settings: $(cat "$config/settings.json")"
grep -q '"first_use": false' "$config/settings.json" || fail "the run did not save first_use"

# --- a closed standard output ends nothing: `| head -n 1` -----------------
rm -rf "$work/demo/client"/sounds
{ s=0; "$patch" --game-dir "$work/demo/client" --no-launch 2>"$work/err" || s=$?; echo "$s" >"$work/status"; } | head -n 1 >"$work/first"
[[ "$(cat "$work/status")" -eq 0 ]] || fail "with head -n 1: exit status $(cat "$work/status") (a signal is 128 and above)"
[[ -s "$work/first" ]] || fail "head got no line"
[[ -d "$work/demo/client/sounds" ]] || fail "the run stopped when its output closed"

# --- --quiet: nothing on standard output ---------------------------------
"$patch" --game-dir "$work/demo/client" --no-launch --quiet >"$work/out" 2>"$work/err" || fail "--quiet run failed"
[[ ! -s "$work/out" ]] || fail "--quiet printed: $(cat "$work/out")"

# --- Ctrl+C during a slow download: exit 130, no staging folder ----------
# The same lock as the window: a second copy meanwhile refuses to start.
kill "$last_server_pid"; wait "$last_server_pid" 2>/dev/null || true
"$demo" generate "$work/slow" --files 9 --size-kb 256 >/dev/null
make_game_dir "$work/slow/client"
start_server "$work/slow/server" --rate-kb 16
"$patch" --game-dir "$work/slow/client" --no-launch >"$work/slow.out" 2>"$work/slow.err" &
patch_pid=$!
cleanup_steps=("kill -9 $patch_pid 2>/dev/null" "${cleanup_steps[@]}")
# Downloads in flight wait in "incoming" beside the staging folder.
download_in_flight() { compgen -G "$config/incoming/temp_*" >/dev/null; }
wait_for 60 "a download in flight" download_in_flight

status=0
"$patch" --game-dir "$work/slow/client" --no-launch >"$work/out" 2>"$work/err" || status=$?
[[ $status -eq 3 ]] || fail "a second copy: exit status $status"
grep -qxF "Error: Dorazo Patcher is already running." "$work/err" || fail "a second copy, standard error: $(cat "$work/err")"
grep -q " - ERROR - Dorazo Patcher is already running.$" "$config/patcher.log" || fail "no log line for the refusal"

kill -INT "$patch_pid"
status=0
wait "$patch_pid" || status=$?
[[ $status -eq 130 ]] || fail "after Ctrl+C: exit status $status; stderr: $(cat "$work/slow.err")"
for folder in staging incoming; do
  [[ ! -e "$config/$folder" ]] || fail "the $folder folder is left after Ctrl+C: $(ls -R "$config/$folder")"
done
grep -qxF "Patch process canceled." "$work/slow.out" || fail "no cancellation message: $(cat "$work/slow.out")"
grep -qxF "Cancelled" "$work/slow.out" || fail "no final message after Ctrl+C: $(cat "$work/slow.out")"
echo "ok"
