#!/usr/bin/env bash
# On a private X server the titled window appears at its fixed size; closing it
# the way a window manager does ends the process with status 0 after
# "GUI application has been closed." is logged.
source "$(dirname "$0")/common.bash" "$@"
close_window="$(cd "$(dirname "$0")/../../scripts" && pwd)/x11-close-window"
command -v xdotool >/dev/null || fail "xdotool is not installed (scripts/install-deps)"
command -v python3 >/dev/null || fail "python3 is not installed (scripts/install-deps)"
start_xvfb

export HOME="$work/home"
mkdir -p "$HOME"
"$patcher" >"$work/out" 2>"$work/err" &
pid=$!
cleanup_steps=("kill $pid 2>/dev/null" "${cleanup_steps[@]}")

window=""
for _ in $(seq 600); do
  window="$(xdotool search --onlyvisible --name '^Dorazo Patcher' 2>/dev/null | head -n1 || true)"
  [[ -n "$window" ]] && break
  kill -0 "$pid" 2>/dev/null || fail "the patcher ended early: $(cat "$work/err")"
  sleep 0.05
done
[[ -n "$window" ]] || fail "no window after 30 s"
title="$(xdotool getwindowname "$window")"
[[ "$title" == "Dorazo Patcher 1.0.7" ]] || fail "title '$title'"
geometry="$(xwininfo -id "$window" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}')"
[[ "$geometry" == "580x740" ]] || fail "size $geometry"

"$close_window" "$window"
status=0
for _ in $(seq 600); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
kill -0 "$pid" 2>/dev/null && fail "the patcher still runs 30 s after its window was closed"
wait "$pid" || status=$?
[[ $status -eq 0 ]] || fail "exit status $status: $(cat "$work/err")"

log="$HOME/.dodedevoriziv/patcher.log"
all_lines_are_records "$log" || fail "the log holds a line that is not a record"
opened="$(has_record "$log" INFO "Initializing the GUI application...")" || fail "no GUI start record"
closed="$(has_record "$log" INFO "GUI application has been closed.")" || fail "no close record: $(cat "$log")"
[[ $closed -gt $opened ]] || fail "records out of order"
[[ "$(tail -n1 "$log")" == *" - INFO - GUI application has been closed." ]] || fail "last record: $(tail -n1 "$log")"
echo "ok"
