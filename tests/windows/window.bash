#!/usr/bin/env bash
# dorazo-patcher.exe under Wine as a player uses it (run by scripts/test-windows,
# inside its Wine prefix, with DISPLAY on its private X server): the demo patch
# server runs on Linux; the window, pointed at it through the environment,
# shows every control; the Patch button pressed with the mouse patches the
# damaged game folder byte for byte, the progress line ends with "Completed",
# and the stand-in eqgame.exe is started in the game folder with "patchme".
# A start that cannot set up its log says why in an error box.
#   bash tests/windows/window.bash BUILD_WINDOWS_DIR
set -euo pipefail
build_dir="$(realpath "$1")"
root="$(cd "$(dirname "$0")/../.." && pwd)"
patcher_exe="$build_dir/gui/dorazo-patcher.exe"
stand_in="$build_dir/tests/fake_eqgame.exe"
demo="$root/build/tools/demo_server/dorazo-demo-server"  # the Linux build's
work="$(mktemp -d)"
server_pid=""
window_pid=""
config=""
cleanup() {
  [[ -z "$window_pid" ]] || kill "$window_pid" 2>/dev/null || true
  # The start-failure check takes the configuration folder's name with a file;
  # whatever ends this script, the Wine prefix's next user (the installer's
  # check) must find that name free again.
  [[ -z "$config" || -d "$config" ]] || rm -f "$config"
  [[ -z "$server_pid" ]] || { kill "$server_pid"; wait "$server_pid"; } 2>/dev/null || true
  # Heap faults Wine reported for the window go to this script's output, where
  # scripts/test-windows looks for them.
  grep -hE '^[0-9a-f]{4}:(err|warn):heap:' "$work"/*.out >&2 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
source "$root/tests/windows/window_checks.bash"
[[ -n "${DISPLAY:-}" ]] || fail "no DISPLAY: scripts/test-windows runs this on its private X server"
if [[ ! -x "$demo" ]]; then
  echo "skipped: no Linux build of dorazo-demo-server (build/) to serve the window's run"
  exit 0
fi
shots="$build_dir/window-shots"
rm -rf "$shots" && mkdir -p "$shots"

# The game folder: the demo's, with the stand-in client, and one more file damaged.
# A newer version on the server, so the window enables its Update button.
"$demo" generate "$work/demo" --files 8 --size-kb 16 --server-version 9.9.9 >/dev/null
client="$work/demo/client"
cp "$stand_in" "$client/eqgame.exe"
first_listed="$(head -n1 "$work/demo/server/viruro_rorovovu.csv" | cut -d, -f1)"
printf 'damaged' | dd of="$client/$first_listed" bs=1 seek=100 conv=notrunc status=none
damaged=0
while IFS=, read -r path _; do
  cmp -s "$work/demo/server/$path" "$client/$path" || damaged=$((damaged + 1))
done <"$work/demo/server/viruro_rorovovu.csv"
[[ $damaged -ge 2 ]] || fail "the demo game folder has only $damaged damaged files"

# The player's settings: this game folder, the game started after the patch.
app_data="$(winepath -u "$(wine cmd /c echo %APPDATA% | tr -d '\r')")"
config="$app_data/DodedeVoriziv"
rm -rf "$config" && mkdir -p "$config"
python3 - "$(winepath -w "$client")" >"$config/settings.json" <<'PYTHON'
import json, sys
print(json.dumps({"last_directory": sys.argv[1], "run_after_patch": 1}, indent=4), end="")
PYTHON

"$demo" serve "$work/demo/server" --port 0 >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 300); do [[ -s "$work/server.out" ]] && break; sleep 0.1; done
url="$(head -n1 "$work/server.out")"
[[ "$url" == http://127.0.0.1:* ]] || fail "the demo server did not start: $(cat "$work/server.out")"
export DORAZO_PATCH_DOWNLOAD_URL="$url" DORAZO_PATCH_NOTES_RSS_URL="${url}feed.rss" DORAZO_WIKI_STATUS_URL="$url"

wine "$patcher_exe" >"$work/window.out" 2>&1 &
window_pid=$!
window="$(wait_for_window "$window_pid")"
title="$(xdotool getwindowname "$window")"
[[ "$title" == "Dorazo Patcher 1.0.7" ]] || fail "title '$title'"
check_main_window "$window" "$shots/before.png" "Patch and Run"
echo "ok: the window shows every control ($shots/before.png)"

# The Patch button, pressed with the mouse where a picture shows it. The
# check above may have found its text in the darker reading only, and
# tesseract skips a word in one black-and-white picture that it reads in
# another: each reading is tried, the window read afresh up to 30 times.
patch_at=""
for _ in $(seq 30); do
  for threshold in 75% 60% 50%; do
    screen_words "$window" "$shots/find.png" "$threshold" >"$shots/find.png.words"
    patch_at="$(button_centre "$shots/find.png.words" Patch and)" && break 2
  done
  sleep 1
done
[[ -n "$patch_at" ]] || fail "the Patch button is not found on the picture ($shots/find.png)"
read -r x y <<<"$patch_at"
xdotool mousemove --window "$window" "$x" "$y" click 1

# The run ends with the game started; then the window says "Completed".
for _ in $(seq 1200); do [[ -s "$client/launch_record.txt" ]] && break; sleep 0.1; done
[[ -s "$client/launch_record.txt" ]] ||
  fail "eqgame.exe was not started within 120 s; log: $(tail -n 5 "$config/patcher.log");" \
       "the window's own output: $(tr -d '\r' <"$work/window.out" | grep -v '^20' | tail -n 5)"
# (The bar's "100%" beside the blue bar is not read back reliably; the gui tests check it.)
waits_to_show "$window" "$shots/after.png" "Patcher Progress: Completed" 2>"$work/missing" ||
  fail "the window does not say Completed ($shots/after.png): $(cat "$work/missing")"
echo "ok: the Patch button patched the game folder and the window says Completed ($shots/after.png)"

while IFS=, read -r path _; do
  cmp -s "$work/demo/server/$path" "$client/$path" || fail "$path is not the server's copy after the run"
done <"$work/demo/server/viruro_rorovovu.csv"
echo "ok: the $damaged damaged files are the server's, byte for byte"

mapfile -t record < <(tr -d '\r' <"$client/launch_record.txt")
[[ "${record[0]}" == "$(winepath -w "$client")" ]] || fail "eqgame.exe started in '${record[0]}'"
[[ ${#record[@]} -eq 2 && "${record[1]}" == "patchme" ]] || fail "eqgame.exe started with: ${record[*]:1}"
grep -q ' - INFO - Launched eqgame.exe with patchme\.' "$config/patcher.log" || fail "no launch record in the log"
echo "ok: eqgame.exe started in the game folder with patchme"

close_and_wait "$window" "$window_pid"
window_pid=""
grep -q ' - INFO - GUI application has been closed\.' "$config/patcher.log" || fail "no close record in the log"
echo "ok: the window closed with status 0"

# A start that cannot set up its log (the configuration folder's name taken by
# a file) says why in an error box, since the window has no standard error to
# show, and ends with status 1.
rm -rf "$config" && : >"$config"
wine "$patcher_exe" >"$work/failed.out" 2>&1 &
window_pid=$!
box=""
for _ in $(seq 1200); do
  box="$(xdotool search --onlyvisible --name '^Dorazo Patcher$' 2>/dev/null | head -n1 || true)"
  [[ -n "$box" ]] && break
  kill -0 "$window_pid" 2>/dev/null || break
  sleep 0.05
done
[[ -n "$box" ]] || fail "no error box when the log cannot be set up: $(tr -d '\r' <"$work/failed.out")"
waits_to_show "$box" "$shots/start-failure.png" "Cannot set up logging in" 2>"$work/missing" ||
  fail "the error box does not say why ($shots/start-failure.png): $(cat "$work/missing")"
"$close_window_script" "$box"
status=0
for _ in $(seq 600); do kill -0 "$window_pid" 2>/dev/null || break; sleep 0.05; done
kill -0 "$window_pid" 2>/dev/null && fail "the window's process still runs 30 s after its error box was closed"
wait "$window_pid" || status=$?
window_pid=""
[[ $status -eq 1 ]] || fail "exit status $status after the error box"
rm -f "$config"
echo "ok: a start that cannot set up its log says why in an error box and ends with status 1"
