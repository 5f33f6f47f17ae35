#!/usr/bin/env bash
# dorazo-patch.exe and dorazo-publish.exe under Wine (run by scripts/test-windows,
# inside its Wine prefix): the exit codes, a run against the demo server, a
# dead server, and a publish with its check.
#   bash tests/windows/commands.bash BUILD_WINDOWS_DIR
set -euo pipefail
build_dir="$(realpath "$1")"
root="$(cd "$(dirname "$0")/../.." && pwd)"
patch_exe="$build_dir/cli/dorazo-patch.exe"
publish_exe="$build_dir/cli/dorazo-publish.exe"
demo="$root/build/tools/demo_server/dorazo-demo-server"  # the Linux build's, when there is one
[[ -x "$demo" ]] || demo=""
work="$(mktemp -d)"
server_pid=""
cleanup() {
  [[ -z "$server_pid" ]] || { kill "$server_pid"; wait "$server_pid"; } 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
win() { winepath -w "$1"; }
# Wine's exit status is the program's.
run() { local status=0; wine "$@" >"$work/out" 2>"$work/err" || status=$?; tr -d '\r' <"$work/out" >"$work/out.txt"; tr -d '\r' <"$work/err" >"$work/err.txt"; grep -E '^[0-9a-f]{4}:(err|warn):heap:' "$work/err.txt" >&2 || true; return $status; }

run "$patch_exe" --version || fail "--version exited $?"
[[ "$(cat "$work/out.txt")" == "dorazo-patch 1.0.7" ]] || fail "--version: $(cat "$work/out.txt")"
status=0; run "$patch_exe" --no-such-option || status=$?
[[ $status -eq 2 ]] || fail "a malformed command line: exit status $status"
run "$publish_exe" --version || fail "dorazo-publish --version exited $?"
echo "ok: versions and a malformed command line"

# A folder named in letters beyond the ANSI code page (and beyond ASCII): the
# name reaches the program whole, and its output (redirected here) is UTF-8.
wide_name="Jörð Ωmega Quest"
mkdir -p "$work/$wide_name"
status=0; run "$patch_exe" --game-dir "$(win "$work/$wide_name")" --no-launch || status=$?
[[ $status -eq 1 ]] || fail "a folder without eqgame.exe named $wide_name: exit status $status; $(cat "$work/err.txt")"
grep -qF "$wide_name does not contain 'eqgame.exe'" "$work/err.txt" ||
  fail "the folder's name in the output: $(cat "$work/err.txt")"
echo "ok: a folder named $wide_name on the command line and in the output"

if [[ -z "$demo" ]]; then
  echo "skipped: no Linux build of dorazo-demo-server (build/) to serve the patch runs"
  exit 0
fi
"$demo" generate "$work/demo" --files 8 --size-kb 16 >/dev/null
printf 'client\n' >"$work/demo/client/eqgame.exe"

export DORAZO_PATCH_DOWNLOAD_URL="http://127.0.0.1:1/"
status=0; run "$patch_exe" --game-dir "$(win "$work/demo/client")" --no-launch || status=$?
[[ $status -eq 1 ]] || fail "a dead server: exit status $status"
grep -qxF "Error: Failed to download the file list." "$work/err.txt" || fail "a dead server: $(cat "$work/err.txt")"
echo "ok: a dead server"

"$demo" serve "$work/demo/server" --port 0 >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 300); do [[ -s "$work/server.out" ]] && break; sleep 0.1; done
export DORAZO_PATCH_DOWNLOAD_URL="$(head -n1 "$work/server.out")"
run "$patch_exe" --game-dir "$(win "$work/demo/client")" --no-launch || fail "a run: exit $?; $(cat "$work/err.txt")"
[[ "$(tail -n1 "$work/out.txt")" == "Completed" ]] || fail "a run: $(cat "$work/out.txt")"
while IFS=, read -r path digest _; do
  actual="$(md5sum "$work/demo/client/$path" | cut -d' ' -f1)"
  [[ "${actual^^}" == "${digest^^}" ]] || fail "$path was not patched"
done <"$work/demo/server/viruro_rorovovu.csv"
echo "ok: a run against the demo server"

# The same client in a folder named beyond ASCII, with a read-only eqhost.txt
# (a read-only file under Wine is one without write permission): everything
# else is done, and the last line says which error the run had and what to do.
cp -r "$work/demo/client" "$work/$wide_name/client"
chmod a-w "$work/$wide_name/client/eqhost.txt"
status=0; run "$patch_exe" --game-dir "$(win "$work/$wide_name/client")" --no-launch || status=$?
chmod u+w "$work/$wide_name/client/eqhost.txt"
[[ $status -eq 1 ]] || fail "a read-only eqhost.txt: exit status $status; $(cat "$work/out.txt")"
last="$(tail -n1 "$work/out.txt")"
[[ "$last" == "Completed with an error: Failed to configure eqhost.txt: "*"$wide_name"*"eqhost.txt is read-only: clear \"Read-only\" in the file's Properties"*"and patch again" ]] ||
  fail "a read-only eqhost.txt, last line: $last"
echo "ok: a read-only eqhost.txt in a folder named $wide_name"

mkdir -p "$work/build/maps"
printf 'client\n' >"$work/build/eqgame.exe"
printf 'map\n' >"$work/build/maps/abysmal.txt"
printf 'first-use settings\n' >"$work/build/eqlsUIConfig.ini"
run "$publish_exe" "$(win "$work/build")" "$(win "$work/published")" || fail "publish: $(cat "$work/err.txt")"
grep -qx "maps/abysmal.txt,$(md5sum "$work/build/maps/abysmal.txt" | cut -d' ' -f1 | tr a-f A-F)" \
  <(tr -d '\r' <"$work/published/viruro_rorovovu.csv") || fail "published list: $(cat "$work/published/viruro_rorovovu.csv")"
run "$publish_exe" --check "$(win "$work/published")" || fail "--check: $(cat "$work/err.txt")"
printf 'tampered\n' >>"$work/published/maps/abysmal.txt"
status=0; run "$publish_exe" --check "$(win "$work/published")" || status=$?
[[ $status -eq 1 ]] || fail "--check of a tampered folder: exit status $status"
echo "ok: publish and --check"
