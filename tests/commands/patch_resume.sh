#!/usr/bin/env bash
# dorazo-patch killed (kill -9) part-way through a large download from a real
# nginx, then run again: the second run asks nginx for the rest only (Range
# with If-Range under nginx's own ETag), and the file ends byte for byte as
# the server has it.
source "$(dirname "$0")/common.bash" "$@"

nginx_exe=$(command -v nginx || true)
[[ -n $nginx_exe ]] || nginx_exe=/usr/sbin/nginx
if [[ ! -x $nginx_exe ]]; then
  echo "skipped: nginx is not installed (Debian: nginx-light)"
  exit 0
fi

# One game file of 8 MiB to fetch (the demo's second file is outdated in the client).
"$demo" generate "$work/big" --files 2 --size-kb 8192 >/dev/null
make_game_dir "$work/big/client"
big_path=$(sed -n 3p "$work/big/server/viruro_rorovovu.csv" | cut -d, -f1)
big_size=$(stat -c %s "$work/big/server/$big_path")
[[ $big_size -eq $((8192 * 1024)) ]] || fail "the demo's second file has $big_size bytes"

# nginx, held to 1 MiB/s so that the kill comes part-way; its log says what it sent.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx/tmp"
user_line=""
[[ $(id -u) -ne 0 ]] || user_line="user root;"
cat >"$work/nginx/nginx.conf" <<CONF
$user_line
daemon off;
master_process off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 64; }
http {
    log_format sent '\$status \$body_bytes_sent \$uri';
    default_type application/octet-stream;
    client_body_temp_path $work/nginx/tmp/body;
    proxy_temp_path $work/nginx/tmp/proxy;
    fastcgi_temp_path $work/nginx/tmp/fastcgi;
    uwsgi_temp_path $work/nginx/tmp/uwsgi;
    scgi_temp_path $work/nginx/tmp/scgi;
    server {
        listen 127.0.0.1:$port;
        root $work/big/server;
        limit_rate 1m;
        access_log $work/nginx/access.log sent;
    }
}
CONF
"$nginx_exe" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
cleanup_steps=("kill -9 $nginx_pid 2>/dev/null; wait $nginx_pid 2>/dev/null" "${cleanup_steps[@]}")
nginx_listens() { curl -s -o /dev/null "http://127.0.0.1:$port/version.txt"; }
wait_for 30 "nginx to listen" nginx_listens
export DORAZO_PATCH_DOWNLOAD_URL="http://127.0.0.1:$port/"

# The first run, killed once its partial holds 60 % of the file.
"$patch" --game-dir "$work/big/client" --no-launch >"$work/first.out" 2>"$work/first.err" &
first_pid=$!
cleanup_steps=("kill -9 $first_pid 2>/dev/null" "${cleanup_steps[@]}")
partial_past_60_percent() {
  local partial size
  for partial in "$config"/incoming/temp_*.part; do
    [[ -f $partial ]] || continue
    size=$(stat -c %s "$partial" 2>/dev/null || echo 0)
    [[ $size -ge $((big_size * 6 / 10)) ]] && return 0
  done
  return 1
}
wait_for 60 "the partial download to pass 60 %" partial_past_60_percent
kill -9 "$first_pid"
wait "$first_pid" 2>/dev/null || true
compgen -G "$config/incoming/temp_*.part.json" >/dev/null || fail "no record beside the partial: $(ls -l "$config/incoming")"
cmp -s "$work/big/server/$big_path" "$work/big/client/$big_path" && fail "the first run installed the file"

# The second run finishes it.
status=0
"$patch" --game-dir "$work/big/client" --no-launch >"$work/second.out" 2>"$work/second.err" || status=$?
[[ $status -eq 0 ]] || fail "the second run: exit status $status; $(cat "$work/second.err")"
[[ "$(tail -n1 "$work/second.out")" == "Completed" ]] || fail "the second run: $(cat "$work/second.out")"
cmp "$work/big/server/$big_path" "$work/big/client/$big_path" || fail "the file differs from the server's"
grep -q "Resuming $big_path from byte " "$config/patcher.log" || fail "no resume in the log"
[[ ! -e "$config/incoming" ]] || fail "the incoming folder is left: $(ls -l "$config/incoming")"

# nginx logs a request once it has ended: the resumed one is a 206 of the rest.
file_requests() {
  awk -v uri="/$big_path" '{ line = $0; sub(/^[0-9]+ [0-9]+ /, "", line); if (line == uri) print }' \
    "$work/nginx/access.log"
}
two_requests() { [[ $(file_requests | wc -l) -ge 2 ]]; }
wait_for 30 "nginx to log both requests" two_requests
file_requests | tail -n1 | grep -q '^206 ' || fail "the second run did not resume: $(file_requests)"
sent=$(file_requests | awk '{ total += $2 } END { print total }')
[[ $sent -le $((big_size * 11 / 10)) ]] || fail "nginx sent $sent bytes for a file of $big_size: $(file_requests)"
echo "ok"
