#!/usr/bin/env bash
# Load test of the HTTP server framework (one trivial JSON route) against nginx serving a small
# static file, both on 127.0.0.1 and pinned to the same CPUs, driven by wrk on other CPUs with 64
# keep-alive connections; the best of RUNS runs of SECONDS each.
#   bench/http_server/run.sh [SECONDS] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-10}
runs=${2:-3}
bench/build.sh bench_http_server
. bench/lib.sh

ours_port=$(free_port)
on_servers build-bench/bench/bench_http_server "$ours_port" >"$work/ours.log" 2>&1 &
pids+=($!)
wait_for "$ours_port" /
start_nginx

read -r ours_rps ours_p99 _ < <(best_of "$runs" "$seconds" 64 "http://127.0.0.1:$ours_port/")
read -r nginx_rps nginx_p99 _ < <(best_of "$runs" "$seconds" 64 "http://127.0.0.1:$nginx_port/")

echo "servers on CPUs $server_cpus, wrk on CPUs $load_cpus; $(head -1 "$work/ours.log")"
printf '%-22s %14s %12s\n' "server" "requests/s" "p99 (ms)"
printf '%-22s %14.0f %12.3f\n' "larkmoor (framework)" "$ours_rps" "$ours_p99"
printf '%-22s %14.0f %12.3f\n' "nginx (static file)" "$nginx_rps" "$nginx_p99"
ratio=$(awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN { printf "%.2f", a / b }')
result "http framework / nginx, requests/s" "${ratio}x" ">= 0.60x" "$(at_least "$ratio" 0.6)"
