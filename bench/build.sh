#!/usr/bin/env bash
# Installs what the benchmarks need (when missing), configures the one benchmark build
# (build-bench/: Release, the app and every benchmark, no tests) and builds the targets named.
# Every bench script builds through here, so running one after another never reconfigures the
# folder without what the other needs.
#   bench/build.sh TARGET...
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh bench
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DLARKMOOR_BENCH=ON \
  -DLARKMOOR_TESTS=OFF -DLARKMOOR_APP=ON >/dev/null
nice cmake --build build-bench --parallel "${JOBS:-3}" --target "$@" >/dev/null
