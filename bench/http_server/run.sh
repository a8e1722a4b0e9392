#!/usr/bin/env bash
# Load test of the HTTP server framework against nginx serving a small static file, both on
# 127.0.0.1, each driven by wrk with 64 keep-alive connections for a bounded time.
#   bench/http_server/run.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-10}
connections=64
wrk_threads=4

command -v wrk >/dev/null || { echo "wrk is missing (scripts/setup.sh installs it)" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "nginx is missing (scripts/setup.sh installs nginx-light)" >&2; exit 1; }

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DLARKMOOR_BENCH=ON \
  -DLARKMOOR_TESTS=OFF -DLARKMOOR_APP=OFF >/dev/null
cmake --build build-bench --parallel 3 --target bench_http_server >/dev/null

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ours_port=$(free_port)
build-bench/bench/bench_http_server "$ours_port" >"$work/ours.log" 2>&1 &
pids+=($!)

nginx_port=$(free_port)
mkdir -p "$work/nginx/logs" "$work/nginx/html"
printf '{"ok":true,"service":"larkmoor"}' >"$work/nginx/html/index.json"
# Workers run as the current user (as root nginx would switch to "nobody", who cannot read $work).
cat >"$work/nginx/nginx.conf" <<CONF
user $(id -un) $(id -gn);
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/html;
    location = / { default_type application/json; try_files /index.json =404; }
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/stderr" &
pids+=($!)

wait_for() { for _ in $(seq 100); do curl -sf "http://127.0.0.1:$1/" >/dev/null && return 0; sleep 0.1; done; echo "nothing answers on port $1" >&2; cat "$work"/*.log "$work"/nginx/stderr "$work"/nginx/logs/error.log >&2 || true; exit 1; }
wait_for "$ours_port"
wait_for "$nginx_port"

# Prints "requests/s p99-in-ms".
measure() {
  local out rps p99
  out=$(wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" --latency "http://127.0.0.1:$1/")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; print v}' <<<"$out")
  echo "$rps $p99"
}

read -r ours_rps ours_p99 < <(measure "$ours_port")
read -r nginx_rps nginx_p99 < <(measure "$nginx_port")

printf '%-22s %14s %12s\n' "server" "requests/s" "p99 (ms)"
printf '%-22s %14.0f %12.3f\n' "larkmoor (Beast)" "$ours_rps" "$ours_p99"
printf '%-22s %14.0f %12.3f\n' "nginx (static file)" "$nginx_rps" "$nginx_p99"
awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN { printf "ratio larkmoor/nginx: %.2f\n", a / b }'
