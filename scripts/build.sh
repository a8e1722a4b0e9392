#!/usr/bin/env bash
# Configures and builds one flavour:
#   app       the program and its library only, in build/ (what scripts/run.sh starts)
#   plain     everything with the tests, in build/
#   sanitize  everything with the tests, under the sanitizers, in build-asan/
#   fuzz      the fuzz targets, in build-fuzz/
# JOBS sets the number of compile jobs (default: one per core). LARKMOOR_WERROR=ON makes a warning
# in the project's own sources fail the plain build (CI).
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-plain}
targets=()
case "$flavour" in
  app)      dir=build;      args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo); targets=(--target larkmoor bundle_share)
            # A folder made for running only leaves the tests out (their packages may be missing);
            # one the tests were built in keeps them.
            [ -f build/CMakeCache.txt ] || args+=(-DLARKMOOR_TESTS=OFF) ;;
  plain)    dir=build;      args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DLARKMOOR_TESTS=ON -DLARKMOOR_WERROR="${LARKMOOR_WERROR:-OFF}") ;;
  sanitize) dir=build-asan; args=(-DCMAKE_BUILD_TYPE=Debug -DLARKMOOR_SANITIZE=ON) ;;
  fuzz)     dir=build-fuzz; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DLARKMOOR_FUZZ=ON
                                  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
cmake --build "$dir" --parallel "${JOBS:-$(nproc)}" "${targets[@]}"
