#!/usr/bin/env bash
# A second copy started while one runs tells the player that the patcher is
# already running (a message box, and standard error), logs it and ends with
# status 1; the first copy goes on untouched.
source "$(dirname "$0")/common.bash" "$@"
close_window="$(cd "$(dirname "$0")/../../scripts" && pwd)/x11-close-window"
command -v xdotool >/dev/null || fail "xdotool is not installed (scripts/install-deps)"
start_xvfb

export HOME="$work/home"
mkdir -p "$HOME"
"$patcher" >"$work/out1" 2>"$work/err1" &
first=$!
cleanup_steps=("kill $first 2>/dev/null" "${cleanup_steps[@]}")

# Waits (up to 30 s) for a visible window whose title matches the regular expression $1.
wait_for_window() {
  local found="" _
  for _ in $(seq 600); do
    found="$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1 || true)"
    [[ -n "$found" ]] && { echo "$found"; return 0; }
    sleep 0.05
  done
  return 1
}

main_window="$(wait_for_window '^Dorazo Patcher 1\.0\.7$')" || fail "no first window: $(cat "$work/err1")"

"$patcher" >"$work/out2" 2>"$work/err2" &
second=$!
cleanup_steps=("kill $second 2>/dev/null" "${cleanup_steps[@]}")
box="$(wait_for_window '^Dorazo Patcher$')" || fail "the second copy showed no message: $(cat "$work/err2")"
"$close_window" "$box"
status=0
for _ in $(seq 600); do kill -0 "$second" 2>/dev/null || break; sleep 0.05; done
kill -0 "$second" 2>/dev/null && fail "the second copy still runs 30 s after its message was closed"
wait "$second" || status=$?
[[ $status -eq 1 ]] || fail "second copy's exit status $status"
grep -qx "Dorazo Patcher is already running." "$work/err2" || fail "standard error: $(cat "$work/err2")"
grep -q "Initializing the GUI application" "$work/out2" && fail "the second copy built a window"

log="$HOME/.dodedevoriziv/patcher.log"
has_record "$log" ERROR "Dorazo Patcher is already running." >/dev/null || fail "no log record of the refusal"
kill -0 "$first" 2>/dev/null || fail "the first copy ended"

"$close_window" "$main_window"
for _ in $(seq 600); do kill -0 "$first" 2>/dev/null || break; sleep 0.05; done
kill -0 "$first" 2>/dev/null && fail "the first copy still runs 30 s after its window was closed"
wait "$first" || fail "first copy's exit status"
echo "ok"
