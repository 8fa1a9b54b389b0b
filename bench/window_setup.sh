# For the window benchmarks. Source it after `set -euo pipefail` with
# BENCH_NAME set; then `window_bench_setup "$@"`:
#  - outside: checks for root, installs what is missing, builds the Release
#    app and sender in build-bench, and runs the script again in a network
#    namespace of its own;
#  - inside: loopback up, $ROOT, $BIN and $SEND, a work folder $W removed at
#    exit with every process in PIDS killed first, and an Xvfb display.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
window_bench_setup() {
  if [ -z "${BENCH_INSIDE:-}" ]; then
    [ "$(id -u)" -eq 0 ] || { echo "$BENCH_NAME: run as root (it makes a network namespace)"; exit 1; }
    "$ROOT/scripts/install-deps"
    cmake -S "$ROOT" -B "$ROOT/build-bench" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$ROOT/build-bench" -j "$(nproc)" --target lumaport lumaport-send >/dev/null
    export BENCH_INSIDE=1
    exec unshare --net -- "$0" "$@"
  fi
  ip link set lo up
  BIN=${LUMAPORT_BIN:-$ROOT/build-bench/apps/desktop/shell/lumaport}
  SEND=${LUMAPORT_SEND_BIN:-$ROOT/build-bench/apps/send/lumaport-send}
  W=$(mktemp -d)
  PIDS=()
  trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$W"' EXIT
  export DISPLAY=:$((150 + RANDOM % 50))
  Xvfb "$DISPLAY" -screen 0 1280x900x24 -nolisten tcp >/dev/null 2>&1 &
  PIDS+=($!)
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
}
