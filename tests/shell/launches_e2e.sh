#!/usr/bin/env bash
# Launching the application as users do, more than once:
#  - with a session bus, a second launch brings the running window forward
#    and exits 0 within 3 s: one window, one session, the session file as it
#    was, the first receiver still serving;
#  - without a session bus, each launch stands alone;
#  - a DISPLAY that names no reachable X server falls back to the terminal,
#    with one line saying why.
# Xvfb and a private session bus, in a network namespace of the test's own.
set -uo pipefail
BIN=$(realpath "$1")
HERE=$(cd "$(dirname "$0")" && pwd)
command -v Xvfb >/dev/null || { echo "launches_e2e: Xvfb missing; skipping"; exit 77; }
command -v xdotool >/dev/null || { echo "launches_e2e: xdotool missing; skipping"; exit 77; }
command -v dbus-daemon >/dev/null || { echo "launches_e2e: dbus-daemon missing; skipping"; exit 77; }
. "$HERE/../support/checks.sh"
. "$HERE/../support/desktop_script.sh"
in_own_namespace launches_e2e "$@"
work_dir
start_xvfb

# launch DROP OUT: the application as the menu starts it, in the background.
launch() {
  DROP_DIR="$1" ORVEL_ROTATE_SECS=60 LUMAPORT_BANNER_CONFIG="" LUMAPORT_BANNER_IMAGE="" "$BIN" >"$2.out" 2>"$2.err" &
  LAUNCHED=$!
  PIDS+=("$LAUNCHED")
}
windows() { xdotool search --onlyvisible --name '^Lumaport$' 2>/dev/null | wc -l; }
windows_are() { test "$(windows)" = "$1"; }
eventually() {  # eventually TENTHS CMD...
  local n=$1
  shift
  for _ in $(seq "$n"); do "$@" && return 0; sleep 0.1; done
  "$@"
}
port_of() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$1/.lumaport-session.json"; }
serves() { test "$(curl -sk --max-time 5 "https://127.0.0.1:$(port_of "$1")/v1/ping")" = '{"ok":true}'; }

# --- with a session bus: one window --------------------------------------------------
read -r DBUS_SESSION_BUS_ADDRESS DBUS_PID < <(dbus-daemon --session --fork --print-address=1 --print-pid=1 | paste -sd' ')
export DBUS_SESSION_BUS_ADDRESS
PIDS+=("$DBUS_PID")
DROP="$WORK/inbox"
launch "$DROP" "$WORK/first"
FIRST=$LAUNCHED
for _ in $(seq 150); do [ -s "$DROP/.lumaport-session.json" ] && break; sleep 0.1; done
check "the first launch opens its window" eventually 50 windows_are 1
cp "$DROP/.lumaport-session.json" "$WORK/session.before"
# Another window on top, so "forward" means something.
xmessage -geometry +0+0 "elsewhere" 2>/dev/null &
PIDS+=($!)
for _ in $(seq 50); do xdotool search --name '^xmessage$' >/dev/null 2>&1 && break; sleep 0.1; done
xdotool search --name '^xmessage$' windowfocus --sync 2>/dev/null

started=$(date +%s.%N)
launch "$DROP" "$WORK/second"
SECOND=$LAUNCHED
timeout 10 tail --pid="$SECOND" -f /dev/null
ended=$(date +%s.%N)
wait "$SECOND"
status=$?
check "the second launch exits with status 0" test "$status" -eq 0
check "... within 3 s" python3 -c "import sys; sys.exit(0 if $ended - $started <= 3 else 1)"
check "... having brought the first window forward" \
  eventually 30 bash -c "test \"\$(xdotool getwindowfocus getwindowname 2>/dev/null)\" = Lumaport"
sleep 1
check "one window is visible" windows_are 1
check "the session file is untouched" cmp -s "$DROP/.lumaport-session.json" "$WORK/session.before"
check "the first window's receiver still serves" serves "$DROP"
check "the first process runs on" kill -0 "$FIRST"
check "the second started no receiver" bash -c "! grep -q 'lan check' '$WORK/second.err'"
check "the second says the window was shown, in Russian, with no GLib warning" \
  bash -c "grep -qx 'Lumaport уже открыт: окно показано' '$WORK/second.out' && ! grep -qi 'warning\|glib' '$WORK/second.err' '$WORK/second.out'"
kill "$FIRST"
wait "$FIRST" 2>/dev/null
eventually 30 windows_are 0

# --- without a session bus: each launch stands alone --------------------------------
unset DBUS_SESSION_BUS_ADDRESS
launch "$WORK/alone1" "$WORK/alone1"
A1=$LAUNCHED
for _ in $(seq 150); do [ -s "$WORK/alone1/.lumaport-session.json" ] && break; sleep 0.1; done
launch "$WORK/alone2" "$WORK/alone2"
A2=$LAUNCHED
for _ in $(seq 150); do [ -s "$WORK/alone2/.lumaport-session.json" ] && break; sleep 0.1; done
check "no session bus: two launches, two windows" eventually 50 windows_are 2
check "no session bus: both receivers serve" bash -c "$(declare -f port_of serves); serves '$WORK/alone1' && serves '$WORK/alone2'"
kill "$A1" "$A2"
wait "$A1" "$A2" 2>/dev/null

# --- a DISPLAY that names no reachable server -----------------------------------------
DROP_DIR="$WORK/nodisplay" DISPLAY=:7 WAYLAND_DISPLAY= timeout --preserve-status -s INT 6 "$BIN" >"$WORK/nodisplay.out" 2>"$WORK/nodisplay.err"
status=$?
check "an unreachable DISPLAY: one line saying why" \
  test "$(grep -c 'не удалось открыть дисплей (DISPLAY=:7): приём в терминале' "$WORK/nodisplay.err")" = 1
check "... and the terminal receiver instead" grep -q '^код сопряжения: {"e":' "$WORK/nodisplay.out"
check "... which Ctrl-C stops as usual (status 0)" test "$status" -eq 0
check "... with its session file written" test -s "$WORK/nodisplay/.lumaport-session.json"

finish launches_e2e
