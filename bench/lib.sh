# Shared pieces of the HTTP benchmarks; sourced, not run.
#
# Run on_servers and on_load only with "&" or inside "$(...)": they replace the shell they run in.
#
# Pinning: the servers under test get the first half of the CPUs (at most 4), wrk the next ones,
# so neither steals the other's cores. On a machine of fewer than 4 CPUs nothing is pinned.

command -v wrk >/dev/null || { echo "wrk is missing (scripts/setup.sh bench installs it)" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "nginx is missing (scripts/setup.sh bench installs nginx-light)" >&2; exit 1; }

cpus=$(nproc)
if [ "$cpus" -ge 4 ]; then
  server_cpu_count=$(( cpus / 2 > 4 ? 4 : cpus / 2 ))
  server_cpus="0-$(( server_cpu_count - 1 ))"
  load_cpus="$server_cpu_count-$(( server_cpu_count * 2 - 1 ))"
  # exec: started with "&", the program itself must own the pid that is signalled and killed.
  on_servers() { exec taskset -c "$server_cpus" "$@"; }
  on_load() { exec taskset -c "$load_cpus" "$@"; }
else
  server_cpu_count=$cpus
  server_cpus="all"
  load_cpus="all"
  on_servers() { exec "$@"; }
  on_load() { exec "$@"; }
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Starts nginx with one worker per server CPU, serving a small JSON file at "/"; sets nginx_port.
start_nginx() {
  nginx_port=$(free_port)
  mkdir -p "$work/nginx/logs" "$work/nginx/html"
  printf '[{"origin":"https://acme.larkmoor.test","project":"p-atlas","name":"atlas","path":"/tmp/atlas"}]' \
    >"$work/nginx/html/index.json"
  # Workers run as the current user (as root nginx would switch to "nobody", who cannot read $work).
  cat >"$work/nginx/nginx.conf" <<CONF
user $(id -un) $(id -gn);
worker_processes $server_cpu_count;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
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
  on_servers "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/stderr" &
  pids+=($!)
  wait_for "$nginx_port" /
}

# Waits until the port answers HTTP (any status).
wait_for() {
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1$2" && return 0
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  cat "$work"/*.log "$work"/nginx/stderr "$work"/nginx/logs/error.log >&2 2>/dev/null || true
  exit 1
}

# measure SECONDS CONNECTIONS URL [wrk options...]: prints "requests/s p99-in-ms non-2xx".
measure() {
  local seconds=$1 connections=$2 url=$3 out rps p99 bad
  shift 3
  out=$(on_load wrk -t"$(( server_cpu_count < connections ? server_cpu_count : connections ))" -c"$connections" \
    -d"${seconds}s" --latency "$@" "$url")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; print v}' <<<"$out")
  bad=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  echo "$rps $p99 ${bad:-0}"
}

# best_of RUNS SECONDS CONNECTIONS URL [wrk options...]: the run of most requests/s.
best_of() {
  local runs=$1 best="0 0 0" line
  shift
  for _ in $(seq "$runs"); do
    line=$(measure "$@")
    awk -v a="${line%% *}" -v b="${best%% *}" 'BEGIN { exit !(a > b) }' && best=$line
  done
  echo "$best"
}

# result WHAT VALUE AIM MET: one summary line, collected by bench/run-all.sh.
result() { printf 'result: %-44s %-10s aim %-10s %s\n' "$1" "$2" "$3" "$4"; }
at_least() { awk -v v="$1" -v a="$2" 'BEGIN { print (v >= a ? "met" : "MISSED") }'; }
at_most() { awk -v v="$1" -v a="$2" 'BEGIN { print (v <= a ? "met" : "MISSED") }'; }
