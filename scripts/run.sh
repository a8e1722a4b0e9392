#!/usr/bin/env bash
# Installs the packages that building and running the app need (when missing), builds the program
# and its library, and starts it. Tests and benchmarks are neither installed for nor built.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh run
scripts/build.sh app
exec build/bundle/bin/larkmoor "$@"
