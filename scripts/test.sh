#!/usr/bin/env bash
# Installs what the tests need (when missing), builds, and runs every test: the plain build, the
# same tests under AddressSanitizer and UndefinedBehaviorSanitizer (once, then repeated under load),
# and a short bounded run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
scripts/ui-deps.sh

jobs=$(nproc)
# The build stays free of warnings: one in the project's own sources fails it.
LARKMOOR_WERROR=ON scripts/build.sh plain
# Every test runs with loopback only: nothing may reach the outside.
scripts/offline.sh ctest --test-dir build --output-on-failure --parallel "$jobs" --schedule-random

scripts/build.sh sanitize
# The end-to-end and page tests drive the plain build; under the sanitizers the unit and
# component tests run.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  scripts/offline.sh ctest --test-dir build-asan --output-on-failure --parallel "$jobs" --schedule-random --label-exclude 'e2e|ui'
# A bounded share of the stress run: every unit and component test three more times, in random
# order, with more jobs than cores.
scripts/stress.sh 3

scripts/build.sh fuzz
scripts/fuzz.sh build-fuzz 20
