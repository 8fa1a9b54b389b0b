#!/usr/bin/env bash
# Closing the application while it works: an upload is arriving and the
# banner server hangs. Closed by its window's close button and, in a second
# run, by Ctrl-C (SIGINT), the process must end within 2 s, cleanly, with no
# sanitizer report (the suite also runs this under ASan + UBSan).
# Runs in a network namespace of its own, with Xvfb; needs root.
set -uo pipefail
BIN=$(realpath "$1")
HERE=$(cd "$(dirname "$0")" && pwd)
SUPPORT=$(cd "$HERE/../support" && pwd)
command -v Xvfb >/dev/null || { echo "shutdown_e2e: Xvfb missing; skipping"; exit 77; }
. "$SUPPORT/checks.sh"
. "$SUPPORT/desktop_script.sh"
in_own_namespace shutdown_e2e "$@"
# Under AddressSanitizer, GTK's and WebKit's own allocations at exit would
# drown a leak report; use-after-free and the other errors are still caught.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
work_dir

start_xvfb

# A banner server that accepts and then says nothing, ever.
python3 - "$WORK/banner" <<'PY' &
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(16)
open(sys.argv[1] + ".port", "w").write(str(s.getsockname()[1]))
held = []
while True:
    c, _ = s.accept()
    held.append(c)
    open(sys.argv[1] + ".hit", "a").write("x")
PY
PIDS+=($!)
for _ in $(seq 50); do [ -s "$WORK/banner.port" ] && break; sleep 0.1; done
BANNER="https://127.0.0.1:$(cat "$WORK/banner.port")"
head -c 20000000 /dev/urandom > "$WORK/big.bin"

one_run() {  # one_run HOW: HOW closes the window ("button" or "sigint")
  local how=$1 drop="$WORK/inbox-$1" app
  rm -f "$WORK/banner.hit"
  DROP_DIR="$drop" LUMAPORT_BANNER_CONFIG="$BANNER/c" LUMAPORT_BANNER_IMAGE="$BANNER/i" \
    "$BIN" >"$WORK/$how.out" 2>"$WORK/$how.err" &
  app=$!
  PIDS+=("$app")
  for _ in $(seq 150); do [ -s "$drop/.lumaport-session.json" ] && break; sleep 0.1; done
  for _ in $(seq 100); do [ -s "$WORK/banner.hit" ] && break; sleep 0.1; done
  check "$how: the page is waiting on the hanging banner server" test -s "$WORK/banner.hit"
  local payload port sid token
  payload=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["payload"])' "$drop/.lumaport-session.json")
  read -r port sid token < <(python3 -c 'import json,sys; p=json.loads(sys.argv[1]); print(p["p"], p["s"], p["t"])' "$payload")
  # An upload at 200 KB/s: it is still arriving when the window closes.
  curl -sk --limit-rate 200K -H "x-token: $token" -H "Expect:" --data-binary "@$WORK/big.bin" \
    "https://127.0.0.1:$port/v1/session/$sid/file?name=big.bin&size=20000000" >/dev/null 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do [ "$(stat -c %s "$drop/big.bin" 2>/dev/null || echo 0)" -gt 0 ] && break; sleep 0.1; done
  check "$how: the upload is under way" test "$(stat -c %s "$drop/big.bin" 2>/dev/null || echo 0)" -gt 0

  local start end status
  start=$(date +%s.%N)
  if [ "$how" = button ]; then
    python3 "$SUPPORT/close_window.py" "$(xwininfo -name Lumaport | awk '/Window id:/ {print $4}')"
  else
    kill -INT "$app"
  fi
  for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.05; done
  end=$(date +%s.%N)
  wait "$app"
  status=$?
  local took
  took=$(echo "$end - $start" | bc)
  echo "$how: ended in $took s, status $status" | tee -a "$WORK/figures"
  check "$how: the process ends within 2 s" test "$(echo "$took < 2" | bc)" = 1
  check "$how: exit status 0" test "$status" = 0
  check "$how: no sanitizer report" bash -c "! grep -qE 'AddressSanitizer|LeakSanitizer|runtime error:' '$WORK/$how.err'"
}

one_run button
one_run sigint
[ -n "${SHUTDOWN_FIGURES:-}" ] && cp "$WORK/figures" "$SHUTDOWN_FIGURES"
finish shutdown_e2e
