#!/usr/bin/env bash
# Builds the packages as a release ships them: a Release build with Debian's hardening flags as
# dpkg-buildflags gives them (stack protector, _FORTIFY_SOURCE, full RELRO, BIND_NOW, PIE), then
# CPack's tar.gz (the update bundle) and .deb in the build's packages/ folder.
#   scripts/package.sh [CMAKE_ARGS...]
# A deployment passes its own -DLARKMOOR_UPDATE_PUBKEY=... and -DLARKMOOR_UPDATE_ENDPOINT=...
# The build folder is build-package/ unless LARKMOOR_PACKAGE_BUILD names another; JOBS sets the
# build's parallel jobs (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${LARKMOOR_PACKAGE_BUILD:-build-package}
flag() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLARKMOOR_TESTS=OFF \
  -DCMAKE_C_FLAGS="$(flag CPPFLAGS) $(flag CFLAGS)" \
  -DCMAKE_CXX_FLAGS="$(flag CPPFLAGS) $(flag CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flag LDFLAGS)" \
  -DCMAKE_SHARED_LINKER_FLAGS="$(flag LDFLAGS)" \
  -DCMAKE_MODULE_LINKER_FLAGS="$(flag LDFLAGS)" \
  "$@" >/dev/null
cmake --build "$dir" --parallel "${JOBS:-$(nproc)}"
rm -rf "$dir/packages"
cpack --config "$dir/CPackConfig.cmake" -B "$dir/packages" >/dev/null
ls "$dir"/packages/*.tar.gz "$dir"/packages/*.deb
