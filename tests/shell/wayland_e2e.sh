#!/usr/bin/env bash
# The window under a Wayland compositor (weston's headless backend), not X11:
# the page loads and starts a session (the session file is its proof), the
# receiver behind it answers, the process stays up, and Ctrl-C ends it cleanly.
# Runs in a network namespace of its own; needs root and weston.
set -uo pipefail
BIN=$(realpath "$1")
command -v weston >/dev/null || { echo "wayland_e2e: weston missing; skipping"; exit 77; }
. "$(dirname "$0")/../support/checks.sh"
. "$(dirname "$0")/../support/desktop_script.sh"
in_own_namespace wayland_e2e "$@"
work_dir
export XDG_RUNTIME_DIR="$WORK/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
weston --backend=headless-backend.so --socket=lumaport-test --width=1024 --height=900 >"$WORK/weston.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do [ -S "$XDG_RUNTIME_DIR/lumaport-test" ] && break; sleep 0.1; done
check "weston is up" test -S "$XDG_RUNTIME_DIR/lumaport-test"

DROP="$WORK/inbox"
env -u DISPLAY WAYLAND_DISPLAY=lumaport-test GDK_BACKEND=wayland DROP_DIR="$DROP" \
  LUMAPORT_BANNER_CONFIG="" LUMAPORT_BANNER_IMAGE="" "$BIN" >"$WORK/app.out" 2>"$WORK/app.err" &
APP=$!
PIDS+=("$APP")
for _ in $(seq 150); do [ -s "$DROP/.lumaport-session.json" ] && break; sleep 0.1; done
check "the page loaded and started a session (session file written)" test -s "$DROP/.lumaport-session.json"
port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$DROP/.lumaport-session.json" 2>/dev/null)
check "the receiver behind the window answers" test "$(curl -sk --max-time 5 "https://127.0.0.1:$port/v1/ping")" = '{"ok":true}'
sleep 2
check "the application is still running" kill -0 "$APP"
# With no DISPLAY in its environment, only Wayland could have given it a window.
check "it had no X11 display to fall back on" bash -c "! tr '\\0' '\\n' < /proc/$APP/environ | grep -q '^DISPLAY='"
kill -INT "$APP"
for _ in $(seq 40); do kill -0 "$APP" 2>/dev/null || break; sleep 0.05; done
wait "$APP"
check "Ctrl-C ends it with status 0" test $? -eq 0
check "no 'ошибка запуска'" bash -c "! grep -q 'ошибка запуска' '$WORK/app.err'"
finish wayland_e2e
