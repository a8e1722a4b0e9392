#!/usr/bin/env bash
# The app's real local API under load, pinned like bench/http_server: GET /v1/folders with the
# bearer token against nginx serving a small file (best of RUNS runs of SECONDS each), then 10,000
# long polls of GET /v1/chrome/events held open while every other route is measured, then the
# harness's routes with 100 long polls held, first quietly, then under hostile load from another
# program without the token (bench/local_api/hostile.py), with the API's resident memory read
# from /proc before, during and after it.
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

# The harness's routes, each for LENGTH seconds on 16 connections: "name p99 requests/s" lines.
routes() {
  local what body path rps p99 length=$1
  while read -r what body path; do
    if [ "$body" = - ]; then
      read -r rps p99 _ < <(measure "$length" 16 "http://127.0.0.1:$api_port$path" "${auth[@]}")
    else
      read -r rps p99 _ < <(BODY="$body" measure "$length" 16 "http://127.0.0.1:$api_port$path" "${auth[@]}" -s "$work/post.lua")
    fi
    echo "$what $p99 $rps"
  done <<ROUTES
GET-/v1/folders - /v1/folders
POST-/v1/chrome/send {"type":"nothing"} /v1/chrome/send
POST-/v1/model-credential {"session":"s","folder":"/nowhere"} /v1/model-credential
ROUTES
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
while read -r what p99 rps; do
  printf '%-44s %10.0f requests/s  p99 %8.3f ms\n' "$what, $polls polls held" "$rps" "$p99"
  worst=$(awk -v a="$worst" -v b="$p99" 'BEGIN { print (b > a ? b : a) }')
done < <(routes 5)
kill -USR1 "$holder"
wait "$holder" || { cat "$work/polls.out" >&2; echo "the long polls did not survive the load" >&2; exit 1; }
cat "$work/polls.out"
result "other routes' p99 with $polls long polls held" "${worst}ms" "<= 5ms" "$(at_most "$worst" 5)"

# Hostile load: a fresh server with 100 long polls of the harness held, its routes measured quietly,
# then again while another program holds 1,000 idle connections, streams 4 chunk extensions that
# never end and sends 200 request heads a byte a second, none with the token.
kill "${pids[-1]}" 2>/dev/null || true
start_api hostile
server=${pids[-1]}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$server/status"; }
on_load python3 bench/local_api/hold_polls.py "$api_port" "$token" 100 "$work/few.ready" >"$work/few.out" &
holder=$!
for _ in $(seq 300); do [ -e "$work/few.ready" ] && break; kill -0 "$holder" 2>/dev/null || break; sleep 0.1; done
[ -e "$work/few.ready" ] || { cat "$work/few.out" >&2; echo "the long polls were not all held" >&2; exit 1; }
length=$(( seconds / 2 > 5 ? seconds / 2 : 5 ))
routes "$length" >"$work/quiet"
before=$(rss_kib)
( while kill -0 "$server" 2>/dev/null; do rss_kib; sleep 0.1; done ) >"$work/rss" &
sampler=$!
on_load python3 bench/local_api/hostile.py "$api_port" 1000 4 200 "$work/hostile.ready" >"$work/hostile.out" &
hostile=$!
for _ in $(seq 600); do [ -e "$work/hostile.ready" ] && break; kill -0 "$hostile" 2>/dev/null || break; sleep 0.1; done
[ -e "$work/hostile.ready" ] || { cat "$work/hostile.out" >&2; echo "the hostile load did not start" >&2; exit 1; }
routes "$length" >"$work/hostile"
kill -USR1 "$hostile"
wait "$hostile" || true
kill "$sampler" 2>/dev/null || true
peak=$(sort -n "$work/rss" | tail -1)
# Connections the hostile program held are gone at once; what they made the server grow goes back.
sleep 3
after=$(rss_kib)
kill -USR1 "$holder"
wait "$holder" || { cat "$work/few.out" >&2; echo "the long polls did not survive the hostile load" >&2; exit 1; }
cat "$work/few.out" "$work/hostile.out"
printf '%-28s %12s %14s %8s\n' "route, 100 long polls held" "quiet p99" "hostile p99" "ratio"
worst_ratio=0
worst_met=met
while read -r what quiet _ && read -r _ loaded _ <&3; do
  ratio=$(awk -v a="$loaded" -v b="$quiet" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  printf '%-28s %9.3f ms %11.3f ms %7.2fx\n' "$what" "$quiet" "$loaded" "$ratio"
  worst_ratio=$(awk -v a="$worst_ratio" -v b="$ratio" 'BEGIN { print (b > a ? b : a) }')
  # Met when within twice the quiet p99, or within 5 ms anyway.
  awk -v r="$ratio" -v p="$loaded" 'BEGIN { exit !(r <= 2 || p <= 5) }' || worst_met=MISSED
done <"$work/quiet" 3<"$work/hostile"
grown=$(awk -v a="$peak" -v b="$before" 'BEGIN { printf "%.1f", (a - b) / 1024 }')
left=$(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.1f", (a - b) / 1024 }')
echo "resident memory: ${before} KiB before, ${peak} KiB at most during, ${after} KiB 3 s after the hostile load"
result "harness p99 hostile / quiet (worst route)" "${worst_ratio}x" "<= 2x or <= 5ms" "$worst_met"
result "resident growth under hostile load" "${grown}MiB" "<= 64MiB" "$(at_most "$grown" 64)"
result "resident growth left after hostile load" "${left}MiB" "<= 8MiB" "$(at_most "$left" 8)"
