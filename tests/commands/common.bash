# Shared by the tests of dorazo-patch and dorazo-publish (sourced; CTest runs *.sh).
#   source "$(dirname "$0")/common.bash" "$@"
# Arguments: dorazo-patch, dorazo-publish, dorazo-demo-server.
# Gives: $patch, $publish, $demo, $work (a fresh folder, removed on exit),
# fail, wait_for, start_server (sets $server_url), run_patch.
set -euo pipefail

patch="$(realpath "${1:?usage: $0 <dorazo-patch> <dorazo-publish> <dorazo-demo-server>}")"
publish="$(realpath "${2:?}")"
demo="$(realpath "${3:?}")"
source "$(dirname "${BASH_SOURCE[0]}")/../support/sandbox.bash"

# Every run gets its own configuration folder; nothing reaches the real one.
export HOME="$work/home"
mkdir -p "$HOME"
config="$HOME/.dodedevoriziv"
unset DISPLAY
# The loopback servers must be reached directly, never through a proxy.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export DORAZO_PATCH_DOWNLOAD_URL="http://127.0.0.1:1/"
export DORAZO_PATCH_NOTES_RSS_URL="http://127.0.0.1:1/feed.rss"
export DORAZO_WIKI_STATUS_URL="http://127.0.0.1:1"

# wait_for SECONDS DESCRIPTION COMMAND...: polls COMMAND until it succeeds.
wait_for() {
  local limit="$1" what="$2"; shift 2
  local deadline=$((SECONDS + limit))
  until "$@"; do
    [[ $SECONDS -lt $deadline ]] || fail "gave up after ${limit} s waiting for $what"
    sleep 0.1
  done
}

# start_server SERVER_DIR [--rate-kb K]: serves the folder on 127.0.0.1 and
# points the patcher at it.
start_server() {
  local dir="$1"; shift
  local out="$work/server.$RANDOM.out"
  "$demo" serve "$dir" --port 0 "$@" >"$out" 2>&1 &
  local pid=$!
  cleanup_steps=("kill $pid 2>/dev/null; wait $pid 2>/dev/null" "${cleanup_steps[@]}")
  wait_for 30 "the demo server to listen" test -s "$out"
  server_url="$(head -n1 "$out")"
  [[ "$server_url" == http://127.0.0.1:*/ ]] || fail "demo server: $(cat "$out")"
  export DORAZO_PATCH_DOWNLOAD_URL="$server_url"
  last_server_pid=$pid
}

# A game folder the patcher accepts: it holds eqgame.exe.
make_game_dir() {
  mkdir -p "$1"
  [[ -f "$1/eqgame.exe" ]] || printf 'client\n' >"$1/eqgame.exe"
}
