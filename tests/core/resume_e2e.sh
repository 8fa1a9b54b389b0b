#!/usr/bin/env bash
# An interrupted transfer survives a restart of the receiver, with the real
# binaries: a 50 MB video arriving over a slow link (tc tbf on the
# namespace's loopback), the receiver ended (SIGTERM, then SIGKILL) mid-file
# and started again on the same folder, lumaport-send run again. Then a
# crash between a chunk's write and its record (bytes past the record), a
# sender without an id starting again from 0, a record for a file the user
# replaced, and a stick pulled out for 20 s while lumaport-send sends.
# Runs in a network namespace of its own; needs root.
set -uo pipefail
BIN=$(realpath "$1")
SEND=$(realpath "$2")
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../support/checks.sh"
skip() { echo "resume_e2e: $1; skipping"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root for network namespaces"
command -v tc >/dev/null || skip "tc is missing"

NS=lpr$$
WORK=$(mktemp -d)
RECV_PID=
MOUNTS=()
LOOPS=()
stop_receiver() {  # stop_receiver [SIGNAL]
  [ -n "$RECV_PID" ] || return 0
  kill -"${1:-TERM}" "$RECV_PID" 2>/dev/null
  wait "$RECV_PID" 2>/dev/null
  RECV_PID=
}
cleanup() {
  stop_receiver KILL
  for m in "${MOUNTS[@]}"; do umount -l "$m" 2>/dev/null; done
  for l in "${LOOPS[@]}"; do pkill -KILL -f -- "$l $WORK" 2>/dev/null; losetup -d "$l" 2>/dev/null; done
  ip netns del "$NS" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
ip netns add "$NS" || skip "cannot create a network namespace"
ip -n "$NS" link set lo up
in_ns() { nsenter --net=/run/netns/"$NS" "$@"; }
# Loopback's 64 KiB frames would pass no bucket smaller than them: ordinary frames.
slow_link() { ip -n "$NS" link set lo mtu 1500; ip netns exec "$NS" tc qdisc replace dev lo root tbf rate "$1" burst 64kb latency 400ms; }
fast_link() { ip netns exec "$NS" tc qdisc del dev lo root 2>/dev/null; ip -n "$NS" link set lo mtu 65536; }
lo_bytes() { ip netns exec "$NS" cat /sys/class/net/lo/statistics/rx_bytes; }

start_receiver() {  # start_receiver FOLDER
  : >"$WORK/out"
  nsenter --net=/run/netns/"$NS" env DROP_DIR="$1" ORVEL_ROTATE_SECS=3600 "$BIN" --headless >"$WORK/out" 2>"$WORK/err" &
  RECV_PID=$!
  for _ in $(seq 100); do [ -s "$1/.lumaport-session.json" ] && grep -q '^код сопряжения: ' "$WORK/out" && break; sleep 0.05; done
  SESSION="$1/.lumaport-session.json"
}
digest() { sha256sum "$1" | cut -d' ' -f1; }
stored_files() { find "$1" -maxdepth 1 -type f ! -name '.*' | wc -l; }

mkdir -p "$WORK/inbox" "$WORK/src"
head -c 50000000 /dev/urandom >"$WORK/src/VID_0003.mp4"
VIDEO=$WORK/src/VID_0003.mp4

# send_then_stop SIGNAL [FOLDER]: lumaport-send over a slow link, the
# receiver ended with SIGNAL once part of the video is in, then the sender too.
send_then_stop() {
  local folder=${2:-$WORK/inbox}
  slow_link 40mbit
  in_ns "$SEND" --session "$SESSION" --chunk-size 4MiB "$VIDEO" >"$WORK/send1.out" 2>&1 &
  local sender=$!
  for _ in $(seq 200); do
    [ "$(stat -c %s "$folder/VID_0003.mp4" 2>/dev/null || echo 0)" -ge 12000000 ] && break
    sleep 0.05
  done
  stop_receiver "$1"
  kill "$sender" 2>/dev/null
  wait "$sender" 2>/dev/null
  fast_link
}

for signal in TERM KILL; do
  rm -rf "$WORK/inbox"; mkdir -p "$WORK/inbox"
  start_receiver "$WORK/inbox"
  send_then_stop "$signal"
  had=$(stat -c %s "$WORK/inbox/VID_0003.mp4" 2>/dev/null || echo 0)
  check "SIG$signal: part of the video arrived before the end ($had bytes)" test "$had" -gt 0 -a "$had" -lt 50000000
  start_receiver "$WORK/inbox"
  if [ "$signal" = TERM ]; then
    for _ in $(seq 40); do grep -q "не завершён: ждём телефон  VID_0003.mp4" "$WORK/out" && break; sleep 0.05; done
    check "SIG$signal: the new session lists the file as unfinished" \
      grep -q "не завершён: ждём телефон  VID_0003.mp4" "$WORK/out"
  fi
  before=$(lo_bytes)
  out=$(in_ns "$SEND" --session "$SESSION" --chunk-size 4MiB "$VIDEO" 2>&1)
  took=$(( $(lo_bytes) - before ))
  from=$(sed -n 's/.*продолжаю с \([0-9,]*\) МБ.*/\1/p' <<<"$out" | tr ',' '.')
  check "SIG$signal: the sender continues the file ($out)" test -n "$from"
  check "SIG$signal: the final digest is the video's" grep -q "sha256 $(digest "$VIDEO")" <<<"$out"
  check "SIG$signal: only the rest went over the wire ($took bytes on the link)" \
    test "$took" -lt $(( 50000000 - 8000000 ))
  check "SIG$signal: the folder holds one file, whole" \
    test "$(stored_files "$WORK/inbox")" = 1 -a "$(digest "$WORK/inbox/VID_0003.mp4")" = "$(digest "$VIDEO")"
  check "SIG$signal: no record is left for a finished file" test ! -e "$WORK/inbox/.lumaport-uploads.json"
  stop_receiver
done

# A crash between a chunk's write and its record: bytes past the record.
rm -rf "$WORK/inbox"; mkdir -p "$WORK/inbox"
start_receiver "$WORK/inbox"
send_then_stop KILL
head -c 3000000 /dev/urandom >>"$WORK/inbox/VID_0003.mp4"
start_receiver "$WORK/inbox"
out=$(in_ns "$SEND" --session "$SESSION" --chunk-size 4MiB "$VIDEO" 2>&1)
check "past the record: the result is whole ($out)" test "$(digest "$WORK/inbox/VID_0003.mp4")" = "$(digest "$VIDEO")"
check "past the record: one file" test "$(stored_files "$WORK/inbox")" = 1
stop_receiver

# Without an id (curl): started again from 0 in the new session, one file
# under its own name, no "(1)".
rm -rf "$WORK/inbox"; mkdir -p "$WORK/inbox"
head -c 2097152 "$VIDEO" >"$WORK/src/first"
head -c 4194304 "$VIDEO" >"$WORK/src/whole"
curl_put() {  # curl_put QUERY FILE
  local token port sid
  read -r port sid token < <(python3 -c 'import json,sys; p=json.loads(json.load(open(sys.argv[1]))["payload"]); print(p["p"], p["s"], p["t"])' "$SESSION")
  in_ns curl -sk -o /dev/null -w '%{http_code}' -H "x-token: $token" --data-binary @"$2" \
    "https://127.0.0.1:$port/v1/session/$sid/file?$1"
}
start_receiver "$WORK/inbox"
check "no id: the first half arrives" test "$(curl_put "name=clip.mp4&size=4194304" "$WORK/src/first")" = 200
stop_receiver KILL
start_receiver "$WORK/inbox"
check "no id: sent whole again from 0" test "$(curl_put "name=clip.mp4&size=4194304" "$WORK/src/whole")" = 200
check "no id: one file under its own name" \
  test "$(stored_files "$WORK/inbox")" = 1 -a "$(digest "$WORK/inbox/clip.mp4")" = "$(digest "$WORK/src/whole")"
stop_receiver

# A record for a file the user replaced meanwhile: theirs stays as it is.
rm -rf "$WORK/inbox"; mkdir -p "$WORK/inbox"
start_receiver "$WORK/inbox"
send_then_stop TERM
printf 'the user put another file here' >"$WORK/inbox/VID_0003.mp4"
start_receiver "$WORK/inbox"
out=$(in_ns "$SEND" --session "$SESSION" --chunk-size 4MiB "$VIDEO" 2>&1)
check "replaced: the user's file is unchanged" test "$(cat "$WORK/inbox/VID_0003.mp4")" = "the user put another file here"
check "replaced: the video completes under another name ($out)" \
  test "$(digest "$WORK/inbox/VID_0003 (1).mp4")" = "$(digest "$VIDEO")"
stop_receiver

# exfat_stick NAME: a fresh 128 MB exFAT image mounted through FUSE at
# $WORK/NAME; its loop device in LOOP. False where that cannot be done.
exfat_stick() {
  command -v mount.exfat-fuse >/dev/null && command -v mkfs.exfat >/dev/null && [ -c /dev/fuse ] || return 1
  truncate -s 128M "$WORK/$1.img"
  mkfs.exfat "$WORK/$1.img" >/dev/null || return 1
  LOOP=$(losetup -f --show "$WORK/$1.img") || return 1
  LOOPS+=("$LOOP")
  mkdir -p "$WORK/$1"
  mount.exfat-fuse "$LOOP" "$WORK/$1" 2>/dev/null || return 1
  MOUNTS+=("$WORK/$1")
}

# The same on an exFAT stick (FUSE): the receiver ended mid-file and started again.
if exfat_stick restart; then
    start_receiver "$WORK/restart"
    send_then_stop TERM "$WORK/restart"
    start_receiver "$WORK/restart"
    out=$(in_ns "$SEND" --session "$SESSION" --chunk-size 4MiB "$VIDEO" 2>&1)
    check "exFAT: the sender continues the file ($out)" grep -q "продолжаю с" <<<"$out"
    check "exFAT: one file, whole" \
      test "$(stored_files "$WORK/restart")" = 1 -a "$(digest "$WORK/restart/VID_0003.mp4")" = "$(digest "$VIDEO")"
    stop_receiver
fi

# A stick pulled out for 20 s while lumaport-send sends (exFAT through FUSE).
if exfat_stick stick; then
    start_receiver "$WORK/stick"
    slow_link 40mbit
    in_ns "$SEND" --session "$SESSION" --chunk-size 4MiB "$VIDEO" >"$WORK/stick-send.out" 2>&1 &
    sender=$!
    for _ in $(seq 200); do [ "$(stat -c %s "$WORK/stick/VID_0003.mp4" 2>/dev/null || echo 0)" -ge 12000000 ] && break; sleep 0.05; done
    pid=$(pgrep -f -- "$LOOP $WORK/stick" | head -1)
    kill "$pid"
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    umount -l "$WORK/stick" 2>/dev/null
    sleep 20
    mount.exfat-fuse "$LOOP" "$WORK/stick" 2>/dev/null
    wait "$sender"
    status=$?
    fast_link
    check "stick: the sender said it waits for the folder" grep -q "папка получателя недоступна: жду" "$WORK/stick-send.out"
    check "stick: and finished once the stick was back (status $status)" test "$status" = 0
    # What the stick's driver still held when it was pulled is kept: the
    # same file goes on from its last whole chunk.
    check "stick: the video on the stick is whole, in its own name ($(ls "$WORK/stick" | tr '\n' ' '))" \
      test "$(digest "$WORK/stick/VID_0003.mp4")" = "$(digest "$VIDEO")"
    check "stick: one file" test "$(stored_files "$WORK/stick")" = 1
    stop_receiver
fi

finish resume_e2e
