#!/usr/bin/env bash
# Runs the unit and component tests of the sanitizer build again and again, in random order and
# with more jobs than cores, so that races and teardown faults show: scripts/stress.sh [ROUNDS]
# (each test up to ROUNDS times, stopping at its first failure; default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-20}
[ -f build-asan/build.ninja ] || scripts/build.sh sanitize
cmake --build build-asan --parallel "$(nproc)" >/dev/null
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  scripts/offline.sh ctest --test-dir build-asan --output-on-failure --schedule-random --parallel $(( $(nproc) * 2 )) \
    --repeat until-fail:"$rounds" --label-exclude 'e2e|ui|gui'
