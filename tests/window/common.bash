# Shared by the command-line tests (sourced; not a test itself: CTest runs *.sh).
#   source "$(dirname "$0")/common.bash" "$@"
# Gives: $patcher (the executable under test), $work (a fresh folder, removed
# on exit), fail, has_record, all_lines_are_records, start_xvfb.
set -euo pipefail

patcher="$(realpath "${1:?usage: $0 <path to dorazo-patcher>}")"
source "$(dirname "${BASH_SOURCE[0]}")/../support/sandbox.bash"

# Nothing here may wait on the network: every server address is a closed local port.
export DORAZO_PATCH_DOWNLOAD_URL="http://127.0.0.1:1/"
export DORAZO_PATCH_NOTES_RSS_URL="http://127.0.0.1:1/feed.rss"
export DORAZO_WIKI_STATUS_URL="http://127.0.0.1:1"

record_pattern='^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3} - (DEBUG|INFO|WARNING|ERROR|CRITICAL) - (.*)$'

# has_record FILE LEVEL MESSAGE-GLOB: prints the line number of the first
# record "LEVEL - message" whose message matches the glob; fails if none.
has_record() {
  local file="$1" level="$2" message="$3" number=0 line
  while IFS= read -r line || [[ -n "$line" ]]; do
    number=$((number + 1))
    if [[ "$line" =~ $record_pattern ]] && [[ "${BASH_REMATCH[1]}" == "$level" ]] &&
       # shellcheck disable=SC2053  # the message is a glob on purpose
       [[ "${BASH_REMATCH[2]}" == $message ]]; then
      echo "$number"
      return 0
    fi
  done <"$file"
  return 1
}

# Every line of FILE is a whole record in the record format.
all_lines_are_records() {
  local line
  while IFS= read -r line || [[ -n "$line" ]]; do
    [[ "$line" =~ $record_pattern ]] || { echo "not a record: $line" >&2; return 1; }
  done <"$1"
}

# Starts a private X server on a free display (Xvfb picks it) and exports DISPLAY.
start_xvfb() {
  command -v Xvfb >/dev/null || fail "Xvfb is not installed (scripts/install-deps)"
  local display_file="$work/display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display_file" 2>"$work/xvfb.log" &
  local xvfb_pid=$!
  cleanup_steps=("kill $xvfb_pid; wait $xvfb_pid 2>/dev/null" "${cleanup_steps[@]}")
  local _
  for _ in $(seq 100); do
    [[ -s "$display_file" ]] && break
    sleep 0.05
  done
  [[ -s "$display_file" ]] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
  export DISPLAY=":$(head -n1 "$display_file")"
}
