#!/usr/bin/env bash
# A start that cannot set up its log (the configuration folder's name is taken
# by a file) ends with status 1 and says why on standard error; with a desktop
# it says so in an error box as well, since a program started from the desktop
# has nowhere to show its standard error.
source "$(dirname "$0")/common.bash" "$@"
close_window="$(cd "$(dirname "$0")/../../scripts" && pwd)/x11-close-window"
command -v xdotool >/dev/null || fail "xdotool is not installed (scripts/install-deps)"

export HOME="$work/home"
mkdir -p "$HOME"
: >"$HOME/.dodedevoriziv"  # a file where the configuration folder belongs

# start_and_check DISPLAY_OR_EMPTY: starts the window, answers a box if one is
# expected, then checks the exit status and standard error.
start_and_check() {
  local display="$1" status=0 box="" _
  if [[ -n "$display" ]]; then
    DISPLAY="$display" "$patcher" >"$work/out" 2>"$work/err" &
  else
    env -u DISPLAY "$patcher" >"$work/out" 2>"$work/err" &
  fi
  local pid=$!
  cleanup_steps=("kill $pid 2>/dev/null" "${cleanup_steps[@]}")
  if [[ -n "$display" ]]; then
    for _ in $(seq 600); do
      box="$(DISPLAY="$display" xdotool search --onlyvisible --name '^Dorazo Patcher$' 2>/dev/null | head -n1 || true)"
      [[ -n "$box" ]] && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    [[ -n "$box" ]] || fail "no error box with a desktop: $(cat "$work/err")"
    DISPLAY="$display" "$close_window" "$box"
  fi
  for _ in $(seq 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$pid" 2>/dev/null && fail "the window's process still runs 30 s later (DISPLAY '$display')"
  wait "$pid" || status=$?
  [[ $status -eq 1 ]] || fail "exit status $status (DISPLAY '$display')"
  grep -q "^Cannot set up logging in $HOME/.dodedevoriziv: " "$work/err" || fail "standard error: $(cat "$work/err")"
  grep -q "Initializing the GUI application" "$work/out" && fail "a window was built (DISPLAY '$display')"
  return 0
}

start_and_check ""
start_xvfb
start_and_check "$DISPLAY"
echo "ok"
