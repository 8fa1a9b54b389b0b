# For the end-to-end scripts that start the desktop application. Source it
# after `set -uo pipefail`; then:
#   in_own_namespace NAME "$@"   re-runs the script in a network namespace of
#                                its own with lo up and a Wi-Fi-like
#                                interface (wlan0, 192.168.77.1/24), as a
#                                desktop has: with loopback alone the window
#                                says there is no network and fades its
#                                code (exits 77 without root)
#   work_dir                     makes $WORK, removed at exit with every
#                                process listed in PIDS killed first
#   start_xvfb                   a virtual X display (1024x900) as $DISPLAY,
#                                ready when it returns; no session bus
#                                (a test that wants one starts its own), so
#                                windows of parallel tests never meet there
in_own_namespace() {
  local name=$1
  shift
  [ "$(id -u)" -eq 0 ] || { echo "$name: needs root for a network namespace; skipping"; exit 77; }
  if [ "${LUMAPORT_OWN_NAMESPACE:-}" != "$name" ]; then
    export LUMAPORT_OWN_NAMESPACE=$name
    exec unshare --net -- "$0" "$@"
  fi
  ip link set lo up
  ip link add wlan0 type veth peer name wlan0-peer
  ip addr add 192.168.77.1/24 dev wlan0
  ip link set wlan0 up
  ip link set wlan0-peer up
}

PIDS=()
work_dir() {
  WORK=$(mktemp -d)
  trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$WORK"' EXIT
}

start_xvfb() {
  unset DBUS_SESSION_BUS_ADDRESS
  export DISPLAY=:$((90 + RANDOM % 200))
  Xvfb "$DISPLAY" -screen 0 1024x900x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
}
