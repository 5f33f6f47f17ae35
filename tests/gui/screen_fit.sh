#!/usr/bin/env bash
# The screen-fit tests of gui_tests on a private X server of one size at one
# scale, as a player's screen is:
#   tests/gui/screen_fit.sh GUI_TESTS WIDTHxHEIGHT SCALE
# (SCALE as QT_SCALE_FACTOR takes it: 1.25 is 125 %). DORAZO_SCREENSHOT_DIR,
# when set, receives the screen's picture with the window and with the dialog.
set -euo pipefail
gui_tests="$(realpath "${1:?usage: $0 GUI_TESTS WIDTHxHEIGHT SCALE}")"
screen="${2:?screen size}"
scale="${3:?scale}"
work="$(mktemp -d)"
xvfb_pid=""
cleanup() {
  if [[ -n "$xvfb_pid" ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
command -v Xvfb >/dev/null || { echo "Xvfb is not installed (scripts/install-deps)" >&2; exit 1; }
Xvfb -displayfd 3 -screen 0 "${screen}x24" -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 400); do
  [[ -s "$work/display" ]] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { cat "$work/xvfb.log" >&2; exit 1; }
  sleep 0.05
done
[[ -s "$work/display" ]] || { echo "Xvfb did not start: $(cat "$work/xvfb.log")" >&2; exit 1; }
DISPLAY=":$(head -n1 "$work/display")" QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR="$scale" \
  "$gui_tests" --gtest_filter='ScreenFitTest.*'
