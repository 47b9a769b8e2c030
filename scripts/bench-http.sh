#!/usr/bin/env bash
# wrk with 64 connections against brasklet's GET /healthz and, in the same run, against nginx serving a small
# static file on loopback: brasklet's requests/s as a fraction of nginx's, and both p99 latencies. Then a
# 50 MB stored log read as server-sent events by one client (curl), beside nginx serving the same 50 MB as a
# static file: the median MB/s of five reads each (log bytes per second), and their ratio.
#
# Usage: scripts/bench-http.sh [BUILD_DIR]   (default build-bench; the http_bench_server target is built there)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
duration=${BENCH_DURATION:-10s}
bash "$root/scripts/install-deps.sh"
if [ ! -x "$build/bench/http_bench_server" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRASKLET_BUILD_TESTS=OFF -DBRASKLET_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" --target http_bench_server
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# nginx: one worker per core, access log off, a 16-byte file.
nginx_port=$(free_port)
mkdir -p "$work/html" "$work/logs"
# nginx's workers run as another user: they must be able to read the files (mktemp -d makes the folder 0700).
chmod 0755 "$work" "$work/html"
printf '{"status":"ok"}\n' > "$work/html/healthz"
chmod 0644 "$work/html/healthz"
python3 - "$work/html/run.log" <<'PY'
import sys
line = '{"name":"renovate","hostname":"c0ffee","pid":7,"level":20,"logContext":"abc","repository":"big/log","msg":"Found dependency","dep":"'
with open(sys.argv[1], "w") as f:
    size, i = 0, 0
    while size < 50_000_000:
        text = line + "x" * 300 + str(i) + '"}\n'
        f.write(text)
        size += len(text)
        i += 1
PY
chmod 0644 "$work/html/run.log"
cat > "$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/logs/error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { root $work/html; default_type application/json; }
  }
}
CONF
mkdir -p "$work/tmp"
nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)

brasklet_port=$(free_port)
"$build/bench/http_bench_server" "$brasklet_port" "$work/html/run.log" > "$work/server.out" &
pids+=($!)
for _ in $(seq 1 300); do
  grep -q ready "$work/server.out" 2>/dev/null && curl -sf "http://127.0.0.1:$nginx_port/healthz" >/dev/null && break
  sleep 0.1
done

run() { wrk -t2 -c64 -d"$duration" --latency "$1" > "$2"; }
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$nginx_port/healthz")" = 200 ] || { echo "bench-http: nginx does not serve the files" >&2; exit 1; }
run "http://127.0.0.1:$nginx_port/healthz" "$work/nginx.txt"
run "http://127.0.0.1:$brasklet_port/healthz" "$work/brasklet.txt"

rps() { awk '/^Requests\/sec/ {print $2}' "$1"; }
p99() { awk '$1 == "99%" {print $2}' "$1"; }
nginx_rps=$(rps "$work/nginx.txt")
brasklet_rps=$(rps "$work/brasklet.txt")
echo "nginx:    $nginx_rps requests/s, p99 $(p99 "$work/nginx.txt")"
echo "brasklet: $brasklet_rps requests/s, p99 $(p99 "$work/brasklet.txt")"
python3 -c "print(f'brasklet / nginx: {float($brasklet_rps) / float($nginx_rps):.2f} (goal >= 0.5)')"

# The stored log: bytes of the log per second of the whole read, median of five.
log_bytes=$(stat -c %s "$work/html/run.log")
median_mbps() {  # median_mbps URL
  for _ in 1 2 3 4 5; do
    curl -s -o /dev/null -w '%{http_code} %{time_total}\n' "$1"
  done | awk '$1 != 200 {print "bench-http: " $1 " from the server" > "/dev/stderr"; exit 1} {print $2}'  | sort -n | sed -n 3p | awk -v b="$log_bytes" '{printf "%.1f", b / $1 / 1e6}'
}
nginx_log=$(median_mbps "http://127.0.0.1:$nginx_port/run.log")
brasklet_log=$(median_mbps "http://127.0.0.1:$brasklet_port/api/v1/logs?renovate=default&project=big/log")
echo "stored log, nginx:    $nginx_log MB/s"
echo "stored log, brasklet: $brasklet_log MB/s (as events)"
python3 -c "print(f'stored log brasklet / nginx: {float($brasklet_log) / float($nginx_log):.3f} (goal >= 0.25)')"
