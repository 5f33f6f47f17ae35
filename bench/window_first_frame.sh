#!/usr/bin/env bash
# How soon the main window's first frame appears, against the smallest Qt
# Widgets program (a QMainWindow with one QLabel, bench/bare_qt_window.cpp)
# built in the same build with the same flags, the two started in turn, run
# after run. The patch-notes feed is answered by the loopback demo server, or
# (--stalled) by a forum that takes the connection and never answers. With
# --wine, the Windows build's dorazo-patcher.exe under Wine takes its turn too
# (in a throw-away Wine prefix whose server stays up between the runs, so each
# run measures the program, not Wine's start). Not a test: run it by hand.
#
#   bench/window_first_frame.sh [--stalled] [--wine WINDOWS_BUILD_DIR] [BUILD_DIR] [RUNS]
#                                                                 (default: build, 10)
#
# BUILD_DIR holds the three programs, built beforehand:
#   ninja -C BUILD_DIR dorazo-patcher bare-qt-window dorazo-demo-server
#
# Two figures per run and program, on a private Xvfb:
#   painted: wall clock from launching the process until Qt records the first
#            paint-and-flush of the top-level window (category
#            qt.widgets.painting, stamped by QT_MESSAGE_PATTERN's %{time});
#   visible: wall clock from launching the process until xdotool finds the
#            window mapped and viewable (polled every few milliseconds).
# The last line is first_frame_vs_bare_qt=R: the patcher's median painted time
# over the bare program's; with --wine also wine_first_frame_vs_linux=R: the
# median painted time of dorazo-patcher.exe under Wine over the Linux window's.
# The demo server is always the Linux build's (BUILD_DIR).
set -euo pipefail
stalled=0
wine_build=""
while [[ "${1:-}" == --* ]]; do
  case "$1" in
    --stalled) stalled=1; shift ;;
    --wine) wine_build="$(realpath "$2")"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$repo/build}")"
runs="${2:-10}"
patcher="$build/gui/dorazo-patcher"
bare="$build/gui/bare-qt-window"
demo_server="$build/tools/demo_server/dorazo-demo-server"
work="$(mktemp -d)"
pids=()
# Waited for, so that the next X server cannot race a dying one for its display number.
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done; rm -rf "$work"' EXIT

"$demo_server" generate "$work/demo" >/dev/null
"$demo_server" serve "$work/demo/server" >"$work/url" &
pids+=($!)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
# A forum that takes connections (the listen backlog) and never answers.
python3 -c 'import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(128)
print(s.getsockname()[1], flush=True); time.sleep(10**6)' >"$work/stall_port" &
pids+=($!)
for _ in $(seq 100); do [[ -s "$work/url" && -s "$work/display" && -s "$work/stall_port" ]] && break; sleep 0.05; done
config=""
if [[ -n "$wine_build" ]]; then
  export WINEPREFIX="$work/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  # Qt writes its log to the debugger in a program without a console; this
  # sends it to standard error. Wine keeps the QT_ variables of Linux from
  # Windows programs; WINEQT_X reaches them as QT_X.
  export WINEQT_FORCE_STDERR_LOGGING=1
  mkdir -p "$WINEPREFIX"
  wineserver -p  # started first, it stays up between the runs
  DISPLAY=":$(head -n1 "$work/display")" wineboot -i >/dev/null 2>&1
  # The interface font of a Windows PC, as scripts/test-windows gives it.
  cp /usr/share/wine/fonts/tahoma*.ttf "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
  trap 'wineserver -k 2>/dev/null || true; for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done; rm -rf "$work"' EXIT
  config="$(winepath -u "$(wine cmd /c echo %APPDATA% | tr -d '\r')")/DodedeVoriziv"
fi
base="$(head -n1 "$work/url")"
export DISPLAY=":$(head -n1 "$work/display")"
feed="${base}feed.rss"
[[ $stalled -eq 1 ]] && feed="http://127.0.0.1:$(head -n1 "$work/stall_port")/feed.rss"
export DORAZO_PATCH_DOWNLOAD_URL="$base" DORAZO_PATCH_NOTES_RSS_URL="$feed" DORAZO_WIKI_STATUS_URL="$base"
export QT_MESSAGE_PATTERN="%{time hh:mm:ss.zzz} %{category}: %{message}" QT_LOGGING_RULES="qt.widgets.painting=true"
export WINEQT_MESSAGE_PATTERN="$QT_MESSAGE_PATTERN" WINEQT_LOGGING_RULES="$QT_LOGGING_RULES"

# measure NAME TITLE_PATTERN RUN PROGRAM...: appends "painted visible" to $work/NAME.
measure() {
  local name="$1" title="$2" run="$3"
  shift 3
  local home="$work/home-$name-$run" out="$work/out-$name-$run"
  mkdir -p "$home"
  [[ $name != windows ]] || rm -rf "$config"  # a first start each time, as on Linux
  local start start_of_day_ms pid visible window painted
  start=$(date +%s%N)
  start_of_day_ms=$(( $(date -d "$(date +%F)" +%s) * 1000 ))
  HOME="$home" "$@" >"$out" 2>&1 &
  pid=$!
  until xdotool search --onlyvisible --name "$title" >/dev/null 2>&1; do
    kill -0 "$pid" 2>/dev/null || { cat "$out" >&2; exit 1; }
    sleep 0.002
  done
  visible=$(( ($(date +%s%N) - start) / 1000000 ))
  window="$(xdotool search --onlyvisible --name "$title" | head -n1)"
  sleep 0.3
  "$repo/scripts/x11-close-window" "$window"
  wait "$pid"
  if [[ $name != bare && $stalled -eq 0 ]] && grep -q "Failed to fetch patch notes" "$out"; then
    echo "run $run: the feed was not answered" >&2
    exit 1
  fi
  # hh:mm:ss.zzz of the first flush, as milliseconds since the launch.
  painted="$(awk -v launch=$((start / 1000000 - start_of_day_ms)) '/Painting and flushing dirty top level/ {
      split($1, t, /[:.]/); print (t[1] * 3600 + t[2] * 60 + t[3]) * 1000 + t[4] - launch; exit }' "$out")"
  echo "$painted $visible" >>"$work/$name"
  printf '%-4s %-8s %8s ms %7s ms\n' "$run" "$name" "$painted" "$visible"
}

printf '%-4s %-8s %11s %10s\n' run program painted visible
for run in $(seq "$runs"); do
  measure patcher '^Dorazo Patcher' "$run" "$patcher"
  measure bare '^Bare Qt window$' "$run" "$bare"
  [[ -z "$wine_build" ]] || measure windows '^Dorazo Patcher' "$run" wine "$wine_build/gui/dorazo-patcher.exe"
done
names=(patcher bare)
[[ -z "$wine_build" ]] || names+=(windows)
median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
for name in "${names[@]}"; do
  printf '%-4s %-8s %8s ms %7s ms\n' median "$name" "$(cut -d' ' -f1 "$work/$name" | median)" "$(cut -d' ' -f2 "$work/$name" | median)"
done
patcher_painted="$(cut -d' ' -f1 "$work/patcher" | median)"
bare_painted="$(cut -d' ' -f1 "$work/bare" | median)"
echo "first_frame_vs_bare_qt=$(awk -v a="$patcher_painted" -v b="$bare_painted" 'BEGIN {printf "%.2f", a / b}')"
if [[ -n "$wine_build" ]]; then
  wine_painted="$(cut -d' ' -f1 "$work/windows" | median)"
  echo "wine_first_frame_vs_linux=$(awk -v a="$wine_painted" -v b="$patcher_painted" 'BEGIN {printf "%.2f", a / b}')"
fi
