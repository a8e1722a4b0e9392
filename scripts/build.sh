#!/usr/bin/env bash
# Configures and builds one flavour: plain (build/), sanitize (build-asan/) or fuzz (build-fuzz/).
# LARKMOOR_WERROR=ON makes a warning in the project's own sources fail the plain build (CI).
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-plain}
case "$flavour" in
  plain)    dir=build;      args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DLARKMOOR_WERROR="${LARKMOOR_WERROR:-OFF}") ;;
  sanitize) dir=build-asan; args=(-DCMAKE_BUILD_TYPE=Debug -DLARKMOOR_SANITIZE=ON) ;;
  fuzz)     dir=build-fuzz; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DLARKMOOR_FUZZ=ON
                                  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
cmake --build "$dir" --parallel "$(nproc)"
