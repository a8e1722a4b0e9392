#!/usr/bin/env bash
# Installs every Debian package the project needs that is not installed yet. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev nlohmann-json3-dev libspdlog-dev
  libssl-dev libbrotli-dev brotli libsecret-1-dev libarchive-dev libicu-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libgtest-dev libgmock-dev
  python3 nodejs chromium xvfb xauth xdotool imagemagick gnome-keyring dbus-x11 libsecret-tools
  webkit2gtk-driver locales
  wrk nginx-light curl ca-certificates iproute2 util-linux
  librsvg2-bin minisign desktop-file-utils appstream lintian
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "installing: ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
