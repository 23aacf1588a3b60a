#!/usr/bin/env bash
# Load test of the web server: ApacheBench (one request per connection)
# against the status page of a full 18-player match, served by the real web
# server (bench/web/web_page_server.cpp), and against nginx serving a static
# file with the same bytes, on the same machine in the same run. Prints both
# rates and their ratio; the goal is a ratio of at least 0.5.
#
#   bench/web/web_load.sh [BUILD_DIR]      (default build/release; built if needed)
#   REQUESTS=20000 CONCURRENCY=8 bench/web/web_load.sh
#
# Needs apache2-utils (ab), nginx and curl. Loopback only; both servers are
# stopped when the script ends.
set -euo pipefail

root_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root_dir/build/release}
requests=${REQUESTS:-20000}
concurrency=${CONCURRENCY:-8}
tool_port=${TOOL_PORT:-39060}
nginx_port=${NGINX_PORT:-39061}

if [[ ! -x $build/bench/web_page_server ]]; then
    (cd "$root_dir" && cmake --preset release >/dev/null && cmake --build --preset release -j2 >/dev/null)
fi

work=$(mktemp -d)
server_pid=""
nginx_pid=""
cleanup() {
    local pid
    for pid in $server_pid $nginx_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

wait_for_port() {
    for _ in $(seq 1 100); do
        curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
        sleep 0.1
    done
    echo "nothing answers on port $1" >&2
    return 1
}

"$build/bench/web_page_server" "$tool_port" >"$work/server.log" 2>&1 &
server_pid=$!
wait_for_port "$tool_port"

mkdir -p "$work/root" "$work/logs"
curl -s "http://127.0.0.1:$tool_port/" -o "$work/root/index.html"
# nginx's workers drop root: they must be able to read the file.
chmod 755 "$work" "$work/root"
chmod 644 "$work/root/index.html"
cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $work/body;
    proxy_temp_path $work/proxy;
    fastcgi_temp_path $work/fastcgi;
    uwsgi_temp_path $work/uwsgi;
    scgi_temp_path $work/scgi;
    default_type text/html;
    server {
        listen 127.0.0.1:$nginx_port;
        root $work/root;
        index index.html;
    }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
wait_for_port "$nginx_port"

rate() {
    local out
    out=$(ab -q -n "$requests" -c "$concurrency" "http://127.0.0.1:$1/")
    if ! grep -q "^Failed requests: *0$" <<<"$out" || grep -q "Non-2xx" <<<"$out"; then
        echo "$out" >&2
        echo "requests failed on port $1" >&2
        return 1
    fi
    awk '/^Requests per second:/ {print $4}' <<<"$out"
}

page_bytes=$(stat -c %s "$work/root/index.html")
tool_rate=$(rate "$tool_port")
nginx_rate=$(rate "$nginx_port")
ratio=$(awk -v a="$tool_rate" -v b="$nginx_rate" 'BEGIN {printf "%.2f", a / b}')
echo "status page of a full match: $page_bytes bytes, $requests requests, concurrency $concurrency"
echo "morvellan web server: $tool_rate requests/s"
echo "nginx, same bytes:    $nginx_rate requests/s"
echo "ratio: $ratio (goal: at least 0.50)"
