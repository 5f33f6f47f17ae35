#!/usr/bin/env bash
# dorazo-patch as a launcher's wrapper sees it: status 0 only when the run
# logged no error; the signals that cancel and their statuses; a second copy
# waiting its turn (--wait); the command line's one-run choices never
# reach settings.json, however the run ends.
source "$(dirname "$0")/common.bash" "$@"

"$demo" generate "$work/demo" --files 6 --size-kb 16 >/dev/null
make_game_dir "$work/demo/client"

# --- a run that logged an ERROR does not exit 0 ----------------------------------
while IFS='|' read -r what expected; do
  rm -rf "$work/case"
  cp -a "$work/demo" "$work/case"
  case "$what" in
    eqhost-unwritable) mkdir "$work/case/client/eqhost.txt" ;;
    no-retired-list) rm "$work/case/server/davoze_zozodur.csv" ;;
    no-first-use-row) sed -i '/^eqlsUIConfig.ini,/d' "$work/case/server/viruro_rorovovu.csv" ;;
  esac
  start_server "$work/case/server"
  status=0
  "$patch" --game-dir "$work/case/client" --no-launch --repatch-all >"$work/out" 2>"$work/err" || status=$?
  [[ $status -eq 1 ]] || fail "$what: exit status $status, expected 1; standard error: $(cat "$work/err")"
  grep -q "^ERROR - $expected" "$work/err" || fail "$what: standard error: $(cat "$work/err")"
  kill "$last_server_pid"; wait "$last_server_pid" 2>/dev/null || true
done <<'CASES'
eqhost-unwritable|Failed to configure eqhost.txt
no-retired-list|Error fetching the CSV
no-first-use-row|The file list has no entry for eqlsUIConfig.ini
CASES

# --- signals: the choices of the command line stay out of settings.json ------------
"$demo" generate "$work/slow" --files 9 --size-kb 256 >/dev/null
make_game_dir "$work/slow/client"
start_server "$work/slow/server" --rate-kb 16
settings_file="$config/settings.json"
saved_choices=$'{\n    "run_after_patch": 1,\n    "repatch_all": 0\n}'
download_in_flight() { compgen -G "$config/incoming/temp_*" >/dev/null; }

# start_slow_run [OPTIONS...]: a run of the slow client in the background ($run_pid).
start_slow_run() {
  rm -rf "$work/client"
  cp -a "$work/slow/client" "$work/client"
  "$patch" --game-dir "$work/client" "$@" >"$work/run.out" 2>"$work/run.err" &
  run_pid=$!
  cleanup_steps=("kill -9 $run_pid 2>/dev/null" "${cleanup_steps[@]}")
  wait_for 60 "a download in flight" download_in_flight
}

while IFS='|' read -r signals expected_status cancels; do
  mkdir -p "$config"
  printf '%s' "$saved_choices" >"$settings_file"
  # The first run validates the client and saves settings.json before it downloads.
  start_slow_run --no-launch --repatch-all
  cancellations_before=$(grep -c "Canceling the patch process." "$config/patcher.log" || true)
  cancelling() { [[ $(grep -c "Canceling the patch process." "$config/patcher.log" || true) -gt $cancellations_before ]]; }
  read -r -a each_signal <<<"$signals"
  kill "-${each_signal[0]}" "$run_pid"
  if [[ ${#each_signal[@]} -gt 1 ]]; then
    # The second once the first is being handled: two at once may arrive as one.
    wait_for 30 "the first signal to cancel" cancelling
    # A cancellation may end the run before the second arrives: the status is the same.
    kill "-${each_signal[1]}" "$run_pid" 2>/dev/null || true
  fi
  status=0
  wait "$run_pid" 2>/dev/null || status=$?  # bash reports a killed job on its standard error
  [[ $status -eq $expected_status ]] || fail "after $signals: exit status $status, expected $expected_status"
  grep -qE '"run_after_patch": 1,?$' "$settings_file" && grep -qE '"repatch_all": 0,?$' "$settings_file" ||
    fail "after $signals, the run's choices reached settings.json: $(cat "$settings_file")"
  if [[ $cancels == yes ]]; then
    grep -qxF "Patch process canceled." "$work/run.out" && grep -qxF "Cancelled" "$work/run.out" ||
      fail "$signals did not cancel the run: $(cat "$work/run.out")"
    for folder in staging incoming; do
      [[ ! -e "$config/$folder" ]] || fail "the $folder folder is left after $signals"
    done
  fi
  rm -rf "$config/staging" "$config/incoming"
done <<'CASES'
KILL|137|no
HUP|129|yes
TERM|143|yes
INT|130|yes
INT INT|130|no
CASES

# --- --wait: a second copy waits its turn instead of exiting 3 -------------------
start_slow_run --no-launch
start_server "$work/demo/server"
"$patch" --wait --game-dir "$work/demo/client" --no-launch --server "$server_url" >"$work/wait.out" 2>"$work/wait.err" &
wait_pid=$!
cleanup_steps=("kill -9 $wait_pid 2>/dev/null" "${cleanup_steps[@]}")
wait_for 30 "the second copy to say that it waits" grep -q "^Waiting for the other copy" "$work/wait.out"
kill -0 "$wait_pid" || fail "--wait did not wait: $(cat "$work/wait.err")"
[[ ! -e "$work/demo/client/eqhost.txt" ]] || fail "--wait patched while the other copy ran"
kill -INT "$run_pid"
wait "$run_pid" || true
status=0
wait "$wait_pid" || status=$?
[[ $status -eq 0 ]] || fail "--wait: exit status $status; standard error: $(cat "$work/wait.err")"
[[ "$(tail -n1 "$work/wait.out")" == "Completed" ]] || fail "--wait: $(cat "$work/wait.out")"
echo "ok"
