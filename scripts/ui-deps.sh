#!/usr/bin/env bash
# Installs the page tests' npm packages (playwright-core, which drives Debian's chromium) from
# the lock file, when they are missing or older than the lock file.
set -euo pipefail
cd "$(dirname "$0")/../tests/ui"
installed=node_modules/.package-lock.json
if [ ! -f "$installed" ] || [ package-lock.json -nt "$installed" ]; then
  npm ci --no-audit --no-fund --loglevel=error >&2
fi
