#!/usr/bin/env bash
# Builds the harness output benchmark (Release) and runs it: a line of MiB (3000 unless given)
# printed by the harness fixture after its ready line, with debug logging off and on.
#   bench/harness_output/run.sh [MiB]
set -euo pipefail
cd "$(dirname "$0")/../.."
bench/build.sh bench_harness_output
build-bench/bench/bench_harness_output tests/fixtures/harness.js "${1:-3000}"
