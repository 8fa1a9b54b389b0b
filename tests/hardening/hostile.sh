#!/usr/bin/env bash
# The hostile-peer suite in private network and mount namespaces (root only).
set -u
[ "$(id -u)" -eq 0 ] || { echo "hostile: needs root for namespaces; skipping"; exit 77; }
HERE=$(cd "$(dirname "$0")" && pwd)
exec unshare --net --mount -- sh -c 'ip link set lo up && exec python3 "$0" "$@"' "$HERE/hostile.py" "$@"
