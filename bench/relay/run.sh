#!/usr/bin/env bash
# Builds the relay benchmark (Release, with the program it drives) and runs it: an idle relay's
# start and memory, then browser frames of 1 KiB, 1 MiB and 8 MiB of both shapes. The benchmark
# places its parts on the CPUs it may use (see relay_bench.cpp); `taskset -c LIST bench/relay/run.sh`
# gives it only those (at least 3 for any pinning).
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=build-bench
bench/build.sh relay_bench larkmoor
"$dir"/bench/relay/relay_bench idle
for shape in records text; do
  "$dir"/bench/relay/relay_bench "$shape" 1024 50000 1048576 300 8388608 40
done
