#!/usr/bin/env bash
# Runs banner_test.py in private network and mount namespaces (root only).
set -u
[ "$(id -u)" -eq 0 ] || { echo "banner_test: needs root for namespaces; skipping"; exit 77; }
HERE=$(cd "$(dirname "$0")" && pwd)
exec unshare --net --mount -- sh -c 'ip link set lo up && exec python3 "$0" "$1"' "$HERE/banner_test.py" "$1"
