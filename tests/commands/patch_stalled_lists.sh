#!/usr/bin/env bash
# dorazo-patch against a server that sends its lists a byte a second, each
# byte well within the wait for data: the first signal (the Cancel of the
# command line) still ends the run in the list stage at once, with the
# signal's status.
source "$(dirname "$0")/common.bash" "$@"

"$demo" generate "$work/demo" --files 4 --size-kb 8 >/dev/null
make_game_dir "$work/demo/client"

# A loopback server that answers every request with a long body, one byte a
# second; it notes each request in $work/drip.requests.
python3 - "$work/drip.port" "$work/drip.requests" <<'PY' &
import socket, sys, threading, time

def drip(connection):
    with connection:
        connection.recv(65536)
        with open(sys.argv[2], "a") as requests:
            requests.write("request\n")
        connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/csv\r\nContent-Length: 100000\r\n\r\n")
        try:
            for _ in range(600):
                connection.sendall(b"a")
                time.sleep(1)
        except OSError:
            pass

listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen()
with open(sys.argv[1] + ".part", "w") as port:
    port.write(str(listener.getsockname()[1]))
import os
os.rename(sys.argv[1] + ".part", sys.argv[1])
while True:
    connection, _ = listener.accept()
    threading.Thread(target=drip, args=(connection,), daemon=True).start()
PY
drip_pid=$!
cleanup_steps=("kill $drip_pid 2>/dev/null; wait $drip_pid 2>/dev/null" "${cleanup_steps[@]}")
wait_for 30 "the dripping server to listen" test -s "$work/drip.port"
export DORAZO_PATCH_DOWNLOAD_URL="http://127.0.0.1:$(cat "$work/drip.port")/"

for signal in TERM INT; do
  rm -f "$work/drip.requests"
  "$patch" --game-dir "$work/demo/client" --no-launch >"$work/run.out" 2>"$work/run.err" &
  run_pid=$!
  cleanup_steps=("kill -9 $run_pid 2>/dev/null" "${cleanup_steps[@]}")
  wait_for 60 "a list request to reach the dripping server" test -s "$work/drip.requests"
  sleep 1  # a byte or two arrives: the request is under way, not connecting
  kill "-$signal" "$run_pid"
  signalled=$SECONDS
  wait_for 10 "the run to end after SIG$signal" eval '! kill -0 '"$run_pid"' 2>/dev/null'
  [[ $((SECONDS - signalled)) -le 5 ]] || fail "SIG$signal ended the list stage only after $((SECONDS - signalled)) s"
  status=0
  wait "$run_pid" 2>/dev/null || status=$?
  case "$signal" in TERM) expected=143 ;; INT) expected=130 ;; esac
  [[ $status -eq $expected ]] || fail "after SIG$signal: exit status $status, expected $expected; $(cat "$work/run.err")"
  grep -qxF "Cancelled" "$work/run.out" || fail "SIG$signal did not cancel the run: $(cat "$work/run.out")"
done
echo "ok"
