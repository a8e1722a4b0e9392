#!/usr/bin/env bash
# Runs a command in a network namespace of its own with only loopback up, so that a test reaching
# past loopback fails at once instead of leaking: scripts/offline.sh COMMAND [ARGS...]
set -euo pipefail
# Already there (a nested call): loopback is the only link.
if [ -z "$(ip -o link show | grep -v ': lo:' || true)" ]; then exec "$@"; fi
if [ "$(id -u)" -eq 0 ]; then
  exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' offline "$@"
fi
# Without root, a user namespace grants the right to bring loopback up; the inner one maps the
# caller back to its own user, so the tests see the files' owner as they would outside.
uid=$(id -u) gid=$(id -g)
exec unshare --user --map-root-user --net -- bash -c \
  'ip link set lo up && uid=$1 gid=$2 && shift 2 &&
   exec unshare --user --map-user="$uid" --map-group="$gid" -- "$@"' offline "$uid" "$gid" "$@"
