#!/usr/bin/env bash
# Builds what the benchmarks need (one Release build in build-bench/) and runs every benchmark,
# then prints each ratio and its aim on one line. Wall-clock figures mean something only on a quiet
# machine; the HTTP benchmarks pin servers and load generator to CPUs of their own.
#   bench/run-all.sh [SECONDS] [RUNS]
# SECONDS: length of each HTTP load run (10); RUNS: runs per measurement, the best kept (HTTP)
# or the median taken (start-up) (3 and 11).
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
runs=${2:-3}
log=$(mktemp)
trap 'rm -f "$log"' EXIT

bench/build.sh larkmoor bare_window bench_http_server bench_local_api relay_bench bench_refusal bench_harness_output || exit 1

section() { printf '\n== %s\n' "$1"; }
failed=()

section "HTTP server framework against nginx"
bench/http_server/run.sh "$seconds" "$runs" 2>&1 | tee -a "$log" || failed+=(http_server)

section "Local API against nginx, and long polls"
bench/local_api/run.sh "$seconds" "$runs" 2>&1 | tee -a "$log" || failed+=(local_api)

section "Start-up against a bare WebKitGTK window"
python3 bench/startup/startup.py --app build-bench/bundle/bin/larkmoor --bare build-bench/bench/startup/bare_window \
  --page ui/index.html --runs 11 2>&1 | tee -a "$log" || failed+=(startup)

section "Relay throughput and peak memory"
bench/relay/run.sh 2>&1 | tee -a "$log" || failed+=(relay)

section "Harness output: one line of 3,000 MiB"
bench/harness_output/run.sh 2>&1 | tee -a "$log" || failed+=(harness_output)

section "Refusal verification: first against last differing byte"
out=$(build-bench/bench/bench_refusal 2>&1) || failed+=(refusal)
echo "$out"
ratio=$(awk '/^ratio:/ {print $2}' <<<"$out")
awk -v r="${ratio:-0}" 'BEGIN { printf "result: %-44s %.3fx     aim 0.95-1.05x %s\n", "refusal verify, first / last byte differing", r, (r >= 0.95 && r <= 1.05 ? "met" : "MISSED") }' | tee -a "$log"

section "Summary (final numbers: re-measure on a quiet machine)"
echo "machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
grep '^result:' "$log" | sed 's/^result: //'
if [ ${#failed[@]} -gt 0 ]; then
  echo "benchmarks that failed: ${failed[*]}"
  exit 1
fi
