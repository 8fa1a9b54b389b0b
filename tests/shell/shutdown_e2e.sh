#!/usr/bin/env bash
# Closing the application while it works: an upload is arriving and the
# banner server hangs. The window's close button first asks "Принимается файлов: 1 (…).
# Прервать приём?": "Продолжить приём" keeps receiving (the upload goes on),
# "Прервать" closes. Closed that way and, in a second run, by Ctrl-C
# (SIGINT, no question), the process must end within 2 s, cleanly, with no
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
# A window manager, as on a desktop: with one, GTK dropped a close request
# for a window behind a modal question (and with it every stop signal).
if command -v openbox >/dev/null; then
  openbox --sm-disable >/dev/null 2>&1 &
  PIDS+=($!)
  sleep 0.5
fi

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

one_run() {  # one_run HOW: HOW closes the window ("button", "sigint", or "sigterm" while the question shows)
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
  local sender=$!
  PIDS+=("$sender")
  for _ in $(seq 100); do [ "$(stat -c %s "$drop/big.bin" 2>/dev/null || echo 0)" -gt 0 ] && break; sleep 0.1; done
  check "$how: the upload is under way" test "$(stat -c %s "$drop/big.bin" 2>/dev/null || echo 0)" -gt 0

  local start end status main question=""
  main=$(xwininfo -name Lumaport | awk '/Window id:/ {print $4}')
  # question: the dialog's window, once it is shown (another "Lumaport").
  question() {
    local id
    for id in $(xdotool search --onlyvisible --name '^Lumaport$' 2>/dev/null); do
      [ "$(printf '0x%x' "$id")" != "$main" ] && { echo "$id"; return; }
    done
  }
  if [ "$how" = button ]; then
    python3 "$SUPPORT/close_window.py" "$main"
    for _ in $(seq 50); do question=$(question); [ -n "$question" ] && break; sleep 0.1; done
    check "$how: × while the file arrives asks first" test -n "$question"
    if [ -n "$question" ] && [ -n "${SHOT_DIR:-}" ]; then
      mkdir -p "$SHOT_DIR"
      import -window root "$SHOT_DIR/window-close-question.png" 2>/dev/null
    fi
    # answer X: a click on the dialog's bottom row at X (a fraction of its
    # width): its buttons share the row, "Продолжить приём" on the left.
    answer() {
      local geometry qx qy qw qh
      geometry=$(xwininfo -id "$question")
      qx=$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$geometry"); qy=$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$geometry")
      qw=$(sed -n 's/.*Width: *//p' <<<"$geometry"); qh=$(sed -n 's/.*Height: *//p' <<<"$geometry")
      xdotool mousemove $((qx + qw * $1 / 4)) $((qy + qh - 18)) click 1
    }
    answer 1
    sleep 0.5
    check "$how: \"Продолжить приём\" keeps the window, and closes the question" \
      bash -c "kill -0 $app && [ -z \"\$(xdotool search --onlyvisible --name '^Lumaport\$' | grep -vx $((main)))\" ]"
    # The sender is still connected and sending a few seconds later (the
    # file itself grows in pieces of megabytes, too slowly at this rate).
    sleep 3
    check "$how: ... and the upload goes on" kill -0 "$sender"
    python3 "$SUPPORT/close_window.py" "$main"
    for _ in $(seq 50); do question=$(question); [ -n "$question" ] && break; sleep 0.1; done
    check "$how: the next × asks again" test -n "$question"
    start=$(date +%s.%N)
    answer 3  # "Прервать"
  elif [ "$how" = sigterm ]; then
    # Logging out, or a service manager stopping the app, while the
    # question waits for an answer: the signal is not lost.
    python3 "$SUPPORT/close_window.py" "$main"
    for _ in $(seq 50); do question=$(question); [ -n "$question" ] && break; sleep 0.1; done
    check "$how: the question is showing" test -n "$question"
    start=$(date +%s.%N)
    kill -TERM "$app"
  else
    start=$(date +%s.%N)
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
one_run sigterm
[ -n "${SHUTDOWN_FIGURES:-}" ] && cp "$WORK/figures" "$SHUTDOWN_FIGURES"
finish shutdown_e2e
