#!/usr/bin/env bash
# Installs the Debian packages that one of the project's commands needs and that are not installed
# yet, through sudo when not root. Safe to run again.
#   scripts/setup.sh [run] [test] [bench]     (no argument: all three)
# run:   building the app and running it (scripts/run.sh)
# test:  that, and everything the tests use (scripts/test.sh)
# bench: that, and everything the benchmarks use (bench/run-all.sh, bench/*/run.sh)
# Nothing installed here is left running as a system service: the tests and benchmarks start the
# servers they use themselves, on loopback.
set -euo pipefail

for_run=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev nlohmann-json3-dev libspdlog-dev
  libssl-dev libbrotli-dev libsecret-1-dev libarchive-dev libicu-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev
  librsvg2-bin   # rsvg-convert draws the icons when the app is built
  ca-certificates xdg-utils
)
for_test=(
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev                      # the fuzz build
  python3 nodejs chromium webkit2gtk-driver     # fixtures, end-to-end and page tests
  xvfb xauth xdotool imagemagick dbus-x11 gnome-keyring libsecret-tools locales
  iproute2 util-linux                           # scripts/offline.sh
  minisign desktop-file-utils appstream lintian brotli
)
# npm comes with some builds of nodejs and is a package of its own in Debian's.
command -v npm >/dev/null || for_test+=(npm)
for_bench=(python3 wrk curl xvfb dbus-daemon)
# Any nginx will do for the benchmarks, which start their own on loopback.
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || for_bench+=(nginx-light)

[ $# -gt 0 ] || set -- run test bench
packages=("${for_run[@]}")
for group in "$@"; do
  case "$group" in
    run) ;;
    test) packages+=("${for_test[@]}") ;;
    bench) packages+=("${for_bench[@]}") ;;
    *) echo "usage: $0 [run] [test] [bench]" >&2; exit 2 ;;
  esac
done

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q '^install ok installed$'; }
missing=()
for p in $(printf '%s\n' "${packages[@]}" | awk '!seen[$0]++'); do
  installed "$p" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

# The system's nginx service is not wanted: note whether this install is the one that brings it.
new_nginx_service=false
if [[ " ${missing[*]} " == *" nginx-light "* ]] && [ ! -e /etc/init.d/nginx ] && [ ! -e /lib/systemd/system/nginx.service ]; then
  new_nginx_service=true
fi

# While packages install, no service of theirs starts (Debian's policy-rc.d convention). A policy
# already in place is the machine's own and stays as it is.
policy=/usr/sbin/policy-rc.d
own_policy=false
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# scripts/setup.sh: no service starts while it installs packages\nexit 101\n' |
    $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  own_policy=true
fi
remove_policy() { if $own_policy; then $sudo rm -f "$policy"; own_policy=false; fi; }
trap remove_policy EXIT

echo "installing: ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
remove_policy

if $new_nginx_service; then
  # Not started at boot either; and stopped, should a policy of the machine's own have let it start.
  $sudo update-rc.d nginx disable >/dev/null 2>&1 || true
  $sudo invoke-rc.d nginx stop >/dev/null 2>&1 || true
fi
