#!/usr/bin/env bash
# dorazo-patch against a server that sends some answers a byte a second, each
# byte well within the wait for data: the first signal (the Cancel of the
# command line) still ends the run at once, with the signal's status, in
# whichever stage the stalled answer holds it: the lists, the downloads of the
# game files, or the retired-file list of the upkeep after the installation.
source "$(dirname "$0")/common.bash" "$@"

"$demo" generate "$work/demo" --files 4 --size-kb 8 >/dev/null

# A loopback server for the server folder $work/demo/server: an address that
# matches the pattern in $work/drip.pattern is answered with a long body, one
# byte a second (noted in $work/drip.requests); any other is served whole.
python3 - "$work/drip.port" "$work/drip.requests" "$work/drip.pattern" "$work/demo/server" <<'PY' &
import os, re, socket, sys, threading, time, urllib.parse

port_file, requests_file, pattern_file, root = sys.argv[1:5]

def answer(connection):
    with connection:
        request = connection.recv(65536).decode("latin-1")
        target = request.split(" ")[1] if request.count(" ") >= 2 else "/"
        with open(pattern_file) as pattern:
            drip = re.search(pattern.read().strip(), target)
        if drip:
            with open(requests_file, "a") as requests:
                requests.write(target + "\n")
            connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                               b"Content-Length: 100000\r\nConnection: close\r\n\r\n")
            try:
                for _ in range(600):
                    connection.sendall(b"a")
                    time.sleep(1)
            except OSError:
                pass
            return
        path = os.path.join(root, urllib.parse.unquote(target.split("?")[0]).lstrip("/"))
        if os.path.isfile(path):
            with open(path, "rb") as served:
                body = served.read()
            head = "200 OK"
        else:
            body, head = b"not found", "404 Not Found"
        connection.sendall(f"HTTP/1.1 {head}\r\nContent-Type: application/octet-stream\r\n"
                           f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body)

listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen()
with open(port_file + ".part", "w") as port:
    port.write(str(listener.getsockname()[1]))
os.rename(port_file + ".part", port_file)
while True:
    connection, _ = listener.accept()
    threading.Thread(target=answer, args=(connection,), daemon=True).start()
PY
drip_pid=$!
cleanup_steps=("kill $drip_pid 2>/dev/null; wait $drip_pid 2>/dev/null" "${cleanup_steps[@]}")
wait_for 30 "the dripping server to listen" test -s "$work/drip.port"
export DORAZO_PATCH_DOWNLOAD_URL="http://127.0.0.1:$(cat "$work/drip.port")/"
# The server folder's two lists: the file list (the game files' rows) and the
# retired-file list, fetched after the installation.
retired_list=
for file in "$work"/demo/server/*.csv; do
  grep -q '^demo_0001.eqg,' "$file" || retired_list=$(basename "$file")
done
[[ -n $retired_list ]] || fail "the demo server folder has no retired-file list"

# stage | the addresses that drip
stages=("lists|." "downloads|[?&]md5=" "upkeep|$retired_list")

for stage_row in "${stages[@]}"; do
  IFS='|' read -r stage pattern <<<"$stage_row"
  printf '%s\n' "$pattern" >"$work/drip.pattern"
  for signal in TERM INT; do
    rm -rf "$work/game" "$work/drip.requests" "$config"
    cp -a "$work/demo/client" "$work/game"
    "$patch" --game-dir "$work/game" --no-launch >"$work/run.out" 2>"$work/run.err" &
    run_pid=$!
    cleanup_steps=("kill -9 $run_pid 2>/dev/null" "${cleanup_steps[@]}")
    wait_for 60 "a request of the $stage to reach the dripping server" test -s "$work/drip.requests"
    sleep 1  # a byte or two arrives: the request is under way, not connecting
    kill "-$signal" "$run_pid"
    signalled=$(date +%s%N)
    wait_for 10 "the run to end after SIG$signal in the $stage" eval '! kill -0 '"$run_pid"' 2>/dev/null'
    took_ms=$((($(date +%s%N) - signalled) / 1000000))
    echo "SIG$signal in the $stage: the run ended within $took_ms ms"
    # A second is the goal; the limit leaves room for a loaded machine.
    [[ $took_ms -le 5000 ]] || fail "SIG$signal ended the $stage only after $took_ms ms"
    status=0
    wait "$run_pid" 2>/dev/null || status=$?
    case "$signal" in TERM) expected=143 ;; INT) expected=130 ;; esac
    [[ $status -eq $expected ]] ||
      fail "after SIG$signal in the $stage: exit status $status, expected $expected; $(cat "$work/run.err")"
    grep -qxF "Cancelled" "$work/run.out" ||
      fail "SIG$signal in the $stage did not end with Cancelled: $(cat "$work/run.out")"
  done
done
echo "ok"
