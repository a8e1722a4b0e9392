#!/usr/bin/env bash
# The app's real local API under load, pinned like bench/http_server: GET /v1/folders with the
# bearer token against nginx serving a small file (best of RUNS runs of SECONDS each), then 10,000
# long polls of GET /v1/chrome/events held open while every other route is measured.
#   bench/local_api/run.sh [SECONDS] [RUNS] [POLLS]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-10}
runs=${2:-3}
polls=${3:-10000}
bench/build.sh bench_local_api
. bench/lib.sh

# Starts the real API (its runtime sized as in the app); sets api_port and token.
start_api() {
  local log="$work/api.$1.log"
  on_servers build-bench/bench/bench_local_api 0 >"$log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$log" ] && break; sleep 0.1; done
  read -r api_port token api_threads <"$log"
  wait_for "$api_port" /v1/folders
}

start_api throughput
start_nginx
auth=(-H "Authorization: Bearer $token")
read -r api_rps api_p99 api_bad < <(best_of "$runs" "$seconds" 64 "http://127.0.0.1:$api_port/v1/folders" "${auth[@]}")
read -r nginx_rps nginx_p99 _ < <(best_of "$runs" "$seconds" 64 "http://127.0.0.1:$nginx_port/")
[ "$api_bad" = 0 ] || { echo "GET /v1/folders answered $api_bad requests with a status other than 2xx" >&2; exit 1; }

echo "servers on CPUs $server_cpus, wrk on CPUs $load_cpus; runtime threads: $api_threads"
printf '%-26s %14s %12s\n' "server" "requests/s" "p99 (ms)"
printf '%-26s %14.0f %12.3f\n' "larkmoor GET /v1/folders" "$api_rps" "$api_p99"
printf '%-26s %14.0f %12.3f\n' "nginx (static file)" "$nginx_rps" "$nginx_p99"
ratio=$(awk -v a="$api_rps" -v b="$nginx_rps" 'BEGIN { printf "%.2f", a / b }')
result "GET /v1/folders / nginx, requests/s" "${ratio}x" ">= 0.60x" "$(at_least "$ratio" 0.6)"

# Long polls: a fresh server, the polls held from the load CPUs, then each other route in turn.
kill "${pids[0]}" 2>/dev/null || true
start_api polls
on_load python3 bench/local_api/hold_polls.py "$api_port" "$token" "$polls" "$work/polls.ready" >"$work/polls.out" &
holder=$!
for _ in $(seq 600); do [ -e "$work/polls.ready" ] && break; kill -0 "$holder" 2>/dev/null || break; sleep 0.1; done
[ -e "$work/polls.ready" ] || { cat "$work/polls.out" >&2; echo "the long polls were not all held" >&2; exit 1; }
cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = os.getenv("BODY")
LUA
worst=0
while read -r what body path; do
  if [ "$body" = - ]; then
    read -r rps p99 _ < <(measure 5 16 "http://127.0.0.1:$api_port$path" "${auth[@]}")
  else
    read -r rps p99 _ < <(BODY="$body" measure 5 16 "http://127.0.0.1:$api_port$path" "${auth[@]}" -s "$work/post.lua")
  fi
  printf '%-44s %10.0f requests/s  p99 %8.3f ms\n' "$what, $polls polls held" "$rps" "$p99"
  worst=$(awk -v a="$worst" -v b="$p99" 'BEGIN { print (b > a ? b : a) }')
done <<ROUTES
GET-/v1/folders - /v1/folders
POST-/v1/chrome/send {"type":"nothing"} /v1/chrome/send
POST-/v1/model-credential {"session":"s","folder":"/nowhere"} /v1/model-credential
ROUTES
kill -USR1 "$holder"
wait "$holder" || { cat "$work/polls.out" >&2; echo "the long polls did not survive the load" >&2; exit 1; }
cat "$work/polls.out"
result "other routes' p99 with $polls long polls held" "${worst}ms" "<= 5ms" "$(at_most "$worst" 5)"
