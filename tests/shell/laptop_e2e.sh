#!/usr/bin/env bash
# A laptop's ordinary life, with the real binary in its terminal mode:
#  - the network changes under a running receiver (another address, none at
#    all, back again): the code follows, the self-check and the announcement
#    run again, and an upload to the new address succeeds;
#  - with no network the terminal says so, on a pipe and on its status line;
#  - the wall clock jumps forwards (sleep) and back (a correction) while the
#    monotonic clock runs on (libfaketime): a fresh code follows within 3 s,
#    with a countdown that is right again, and the phone can use it.
# Two network namespaces joined by a veth pair, whose receiver end is named
# like Wi-Fi; no traffic leaves them. Needs root; exits 77 (skip) otherwise.
#   laptop_e2e.sh LUMAPORT LUMAPORT_SEND
set -uo pipefail
BIN=$(realpath "$1")
SEND=$(realpath "$2")
HERE=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "laptop_e2e: needs root for network namespaces; skipping"; exit 77; }
FAKETIME_LIB=$(ls /usr/lib/*/faketime/libfaketimeMT.so.1 2>/dev/null | head -1)
. "$HERE/../support/checks.sh"

NS=llr$$
PEER=llp$$
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  ip netns del "$NS" 2>/dev/null
  ip netns del "$PEER" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
in_ns() { ip netns exec "$NS" "$@"; }
in_peer() { ip netns exec "$PEER" "$@"; }

ip netns add "$NS" && ip netns add "$PEER" || { echo "laptop_e2e: cannot create namespaces; skipping"; exit 77; }
ip link add wlan0 netns "$NS" type veth peer name peer0 netns "$PEER"
ip -n "$NS" link set lo up
ip -n "$PEER" link set lo up
ip -n "$NS" link set wlan0 up
ip -n "$PEER" link set peer0 up
ip -n "$NS" addr add 192.168.1.23/24 dev wlan0
ip -n "$PEER" addr add 192.168.1.50/24 dev peer0
ip -n "$PEER" addr add 10.20.30.50/24 dev peer0

# latest_payload OUT: the last code a terminal printed; hosts_of OUT: its "h".
latest_payload() { grep -a '^код сопряжения: ' "$1" | tail -1 | sed 's/^код сопряжения: //'; }
hosts_of() { latest_payload "$1" | python3 -c 'import json,sys; print(",".join(json.load(sys.stdin)["h"]))' 2>/dev/null; }
# within SECONDS CMD...: CMD holds at some poll within SECONDS.
within() {
  local limit=$1
  shift
  local give_up=$((SECONDS + limit + 1))
  local start
  start=$(date +%s.%N)
  while ! "$@"; do
    [ "$SECONDS" -ge "$give_up" ] && return 1
    sleep 0.1
  done
  python3 -c "import sys; sys.exit(0 if float(sys.argv[2]) - float(sys.argv[1]) <= $limit else 1)" "$start" "$(date +%s.%N)"
}
hosts_are() { test "$(hosts_of "$1")" = "$2"; }
# upload_via PAYLOAD NAME: lumaport-send from the peer; the stored copy must match.
upload_via() {
  head -c 200000 /dev/urandom > "$WORK/$2"
  in_peer "$SEND" --payload "$1" "$WORK/$2" > "$WORK/send.out" 2>&1 && cmp -s "$WORK/$2" "$3/$2"
}

# --- the network changes under a running receiver ------------------------------------
DROP="$WORK/drop"
# Not through in_ns: a function in the background is a subshell, and $!
# would be that shell's, not the receiver's (ip and env exec in turn).
ip netns exec "$NS" env DROP_DIR="$DROP" ORVEL_ROTATE_SECS=60 "$BIN" --headless >"$WORK/out" 2>"$WORK/err" &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$DROP/.lumaport-session.json" ] && break; sleep 0.05; done
check "at start the code lists the Wi-Fi address" hosts_are "$WORK/out" 192.168.1.23
check "the self-check passes at start" within 5 grep -q 'lan check: ok (192.168.1.23:' "$WORK/err"

in_peer python3 "$HERE/../core/mdns_capture.py" 6 10.20.30.50 > "$WORK/mdns.jsonl" &
PIDS+=($!)
for _ in $(seq 50); do grep -q ready "$WORK/mdns.jsonl" 2>/dev/null && break; sleep 0.1; done
ip -n "$NS" addr del 192.168.1.23/24 dev wlan0
ip -n "$NS" addr add 10.20.30.40/24 dev wlan0
ip -n "$NS" route add default dev wlan0  # multicast and broadcast find their way out
check "a new address: the code follows within 2 s" within 2 hosts_are "$WORK/out" 10.20.30.40
check "the terminal lists the new address" grep -q 'адреса: 10.20.30.40$' "$WORK/out"
check "the self-check runs again for it" within 5 grep -q 'lan check: ok (10.20.30.40:' "$WORK/err"
sleep 2
check "the announcement runs again on the new network" grep -q '"src": \["10.20.30.40"' "$WORK/mdns.jsonl"
check "an upload to the new address succeeds" upload_via "$(latest_payload "$WORK/out")" moved.jpg "$DROP"

ip -n "$NS" addr del 10.20.30.40/24 dev wlan0
check "no address left: the code falls back to loopback within 2 s" within 2 hosts_are "$WORK/out" 127.0.0.1
check "and the terminal says why" within 1 grep -q '^Нет подключения к сети: подключитесь к Wi-Fi$' "$WORK/out"
ip -n "$NS" addr add 192.168.1.23/24 dev wlan0
check "the network back: the code follows by itself" within 2 hosts_are "$WORK/out" 192.168.1.23
check "an upload to it succeeds" upload_via "$(latest_payload "$WORK/out")" back.jpg "$DROP"

# --- on a terminal: the status line -----------------------------------------------------
# A receiver on a pseudo-terminal in a namespace with loopback only; its
# screen as written, for a few seconds.
tty_screen() {
  unshare --net -- sh -c 'ip link set lo up && exec "$@"' tty python3 - "$WORK/tty" "$BIN" <<'PY'
import os, pty, select, signal, sys, time
out, binary = sys.argv[1], sys.argv[2]
pid, fd = pty.fork()
if pid == 0:
    os.execve(binary, [binary, "--headless"], dict(os.environ, DROP_DIR=out + "-drop"))
data, until = b"", time.time() + 3
while time.time() < until:
    if select.select([fd], [], [], 0.2)[0]:
        try:
            data += os.read(fd, 65536)
        except OSError:
            break
os.kill(pid, signal.SIGINT)
os.waitpid(pid, 0)
open(out, "wb").write(data)
PY
}
tty_screen
check "on a terminal without a network the status line says so, in place" \
  grep -qa $'\r\x1b\\[KНет подключения к сети: подключитесь к Wi-Fi' "$WORK/tty"
check "and no countdown stands in its place" bash -c "! grep -qa 'новый код через' '$WORK/tty'"

# --- the wall clock jumps; the monotonic clock does not ---------------------------------
if [ -n "${LUMAPORT_SANITIZED:-}" ]; then
  # libfaketime and a sanitizer's runtime both want to come first; the
  # rotation's own tests (RotateLoop) move the wall clock there instead.
  echo "laptop_e2e: sanitized build: the clock cases, which preload libfaketime, are not run"
  finish laptop_e2e
  exit
fi
if [ -z "$FAKETIME_LIB" ]; then
  echo "laptop_e2e: libfaketime missing; the clock cases are not run"
  failed=$((failed + 1))
  finish laptop_e2e
  exit 1
fi
CLOCK="$WORK/clock"
echo "+0" > "$WORK/faketime"
ip netns exec "$NS" env LD_PRELOAD="$FAKETIME_LIB" FAKETIME_TIMESTAMP_FILE="$WORK/faketime" FAKETIME_NO_CACHE=1 \
  FAKETIME_DONT_FAKE_MONOTONIC=1 DROP_DIR="$CLOCK" ORVEL_ROTATE_SECS=60 "$BIN" --headless >"$WORK/cout" 2>"$WORK/cerr" &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$CLOCK/.lumaport-session.json" ] && break; sleep 0.05; done
codes() { grep -ac '^код сопряжения: ' "$WORK/cout"; }
codes_are() { test "$(codes)" = "$1"; }
# fresh_code_for OFFSET: a code was printed after the jump whose expiry is a
# whole period from the receiver's (moved) clock, and its countdown says so.
fresh_code_for() {
  python3 - "$(latest_payload "$WORK/cout")" "$(grep -a '^новый код через' "$WORK/cout" | tail -1)" "$1" <<'PY'
import json, sys, time
payload, countdown, offset = json.loads(sys.argv[1]), sys.argv[2], int(sys.argv[3])
expected = time.time() + offset + 60
assert abs(payload["e"] - expected) <= 3, (payload["e"], expected)
left = int(countdown.split()[3])
assert 56 <= left <= 60, countdown
PY
}
check "clock in step: one code" codes_are 1
sleep 2
check "clock in step: still one code after 2 s (the check adds no rotation)" codes_are 1

echo "+600" > "$WORK/faketime"  # ten minutes asleep
check "after sleep: a fresh code within 3 s" within 3 codes_are 2
check "after sleep: its expiry and countdown follow the wall clock" fresh_code_for 600
check "after sleep: the fresh code is accepted" upload_via "$(latest_payload "$WORK/cout")" woke.jpg "$CLOCK"
sleep 2
check "after sleep: no second rotation soon after" codes_are 2

echo "+300" > "$WORK/faketime"  # the clock set back five minutes
check "clock set back: a fresh code within 3 s" within 3 codes_are 3
check "clock set back: its expiry and countdown follow the wall clock" fresh_code_for 300
check "clock set back: the fresh code is accepted" upload_via "$(latest_payload "$WORK/cout")" back.jpg "$CLOCK"

finish laptop_e2e
