#!/usr/bin/env bash
# The lumaport binary receiving onto the disks people use, checked with curl:
# exFAT, FAT32 and NTFS sticks (FUSE drivers on loop images), a small tmpfs,
# and a pass-through file system whose flush fails on demand. A stick is
# "pulled out" by ending its FUSE server and "plugged back" by mounting the
# image again at the same place. The receiver runs in a network namespace of
# its own; everything mounted here is unmounted on the way out. Needs root,
# /dev/fuse and loop devices; exits 77 (skip) otherwise.
set -uo pipefail

BIN=$(realpath "$1")
FLAKY=$(realpath "$2")
CORE_TESTS=$(realpath "$3")
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../support/checks.sh
. "$HERE/../support/checks.sh"

skip() { echo "disks_e2e: $1; skipping"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root for mounts and network namespaces"
[ -c /dev/fuse ] || skip "no /dev/fuse"
for tool in losetup mkfs.exfat mkfs.vfat mkntfs mount.exfat-fuse fusefat ntfs-3g curl; do
  command -v "$tool" >/dev/null || skip "$tool is missing"
done

NS=lpd$$
WORK=$(mktemp -d)
RECV_PID=
MOUNTS=()
LOOPS=()
stop_receiver() {
  [ -n "$RECV_PID" ] || return 0
  kill "$RECV_PID" 2>/dev/null
  wait "$RECV_PID" 2>/dev/null
  RECV_PID=
}
cleanup() {
  stop_receiver
  for m in "${MOUNTS[@]}"; do umount -l "$m" 2>/dev/null; done
  # A driver may still serve a detached mount: end it so its loop device goes.
  for l in "${LOOPS[@]}"; do pkill -KILL -f -- "$l $WORK" 2>/dev/null; done
  # A loop device is busy until its driver has gone: detach until none is left.
  for _ in $(seq 50); do
    local left=0
    for l in "${LOOPS[@]}"; do
      losetup "$l" >/dev/null 2>&1 || continue
      losetup -d "$l" 2>/dev/null
      losetup "$l" >/dev/null 2>&1 && left=1
    done
    [ "$left" = 0 ] && break
    sleep 0.1
  done
  [ -n "${FLAKY_PID:-}" ] && kill "$FLAKY_PID" 2>/dev/null
  [ -n "${DYING_PID:-}" ] && kill "$DYING_PID" 2>/dev/null
  ip netns del "$NS" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
ip netns add "$NS" || skip "cannot create a network namespace"
ip -n "$NS" link set lo up
in_ns() { nsenter --net=/run/netns/"$NS" "$@"; }

# --- the receiver, as a user starts it, on a folder --------------------------
start_receiver() {  # start_receiver FOLDER (in this shell: the receiver is ended on the way out)
  stop_receiver
  : >"$WORK/out"
  # nsenter and env exec in turn, so $! is the receiver itself.
  nsenter --net=/run/netns/"$NS" env DROP_DIR="$1" ORVEL_ROTATE_SECS=3600 "$BIN" --headless >"$WORK/out" 2>"$WORK/err" &
  RECV_PID=$!
  local payload=
  for _ in $(seq 100); do
    payload=$(sed -n 's/^код сопряжения: //p' "$WORK/out" | tail -1)
    [ -n "$payload" ] && break
    sleep 0.05
  done
  PORT=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["p"])' "$payload")
  SID=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["s"])' "$payload")
  TOKEN=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["t"])' "$payload")
}

# put QUERY FILE: one chunk with curl's defaults; prints "STATUS BODY".
put() {
  local status
  status=$(in_ns curl -sk -o "$WORK/body" -w '%{http_code}' -H "x-token: $TOKEN" --data-binary @"$2" \
    "https://127.0.0.1:$PORT/v1/session/$SID/file?$1")
  echo "$status $(cat "$WORK/body" 2>/dev/null)"
}
json() { python3 -c 'import json,sys; print(json.loads(sys.argv[1].split(" ",1)[1])[sys.argv[2]])' "$1" "$2"; }
digest() { sha256sum "$1" | cut -d' ' -f1; }
part() { dd if="$1" of="$2" bs=1M skip="$3" count="$4" status=none; }  # part SRC DST SKIP_MIB COUNT_MIB

# --- sticks on loop images ----------------------------------------------------
make_image() {  # make_image KIND MIB [NAME]: sets LOOP (in this shell, so cleanup knows it)
  local img="$WORK/${3:-$1}.img"
  truncate -s "${2}M" "$img"
  case $1 in
    exfat) mkfs.exfat "$img" >/dev/null ;;
    fat32) mkfs.vfat -F 32 "$img" >/dev/null ;;
    ntfs) mkntfs -F -Q -q "$img" ;;
  esac
  LOOP=$(losetup -f --show "$img") || return 1
  LOOPS+=("$LOOP")
}
mount_stick() {  # mount_stick KIND LOOP MOUNTPOINT
  case $1 in
    exfat) mount.exfat-fuse "$2" "$3" 2>/dev/null ;;
    fat32) fusefat -o rw+ "$2" "$3" >/dev/null 2>&1 ;;
    ntfs) ntfs-3g "$2" "$3" ;;
  esac
}
# Ends the stick's FUSE server, as pulling it out ends its driver, and
# takes the dead mount away.
pull_stick() {  # pull_stick LOOP MOUNTPOINT
  local pid
  pid=$(pgrep -f -- "$1 $2" | head -1)
  [ -n "$pid" ] && kill "$pid"
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  umount -l "$2" 2>/dev/null
  return 0
}

mkdir -p "$WORK/src"
head -c 3145728 /dev/urandom >"$WORK/src/video"   # 3 MiB, sent in three chunks
for i in 0 1 2; do part "$WORK/src/video" "$WORK/src/video.$i" "$i" 1; done
printf 'hello from a phone' >"$WORK/src/small"
: >"$WORK/src/empty"

for kind in exfat fat32 ntfs; do
  make_image "$kind" 64 || skip "no loop device for $kind"
  loop=$LOOP
  stick="$WORK/$kind"
  mkdir -p "$stick"
  mount_stick "$kind" "$loop" "$stick" || skip "cannot mount $kind through FUSE"
  MOUNTS+=("$stick")
  printf 'decoy' >"$stick/decoy.txt"
  start_receiver "$stick"

  # A video begun, the stick pulled out and plugged back: it resumes.
  r=$(put "name=VID_$kind.mp4&size=3145728&offset=0&id=v-$kind" "$WORK/src/video.0")
  check "$kind: first chunk stored ($r)" test "${r%% *}" = 200
  before=$(stat -c %i "$stick/VID_$kind.mp4")
  pull_stick "$loop" "$stick"
  r=$(put "name=VID_$kind.mp4&size=3145728&offset=1048576&id=v-$kind" "$WORK/src/video.1")
  check "$kind: stick pulled out: 503 ($r)" test "${r%% *}" = 503
  check "$kind: the folder is not made again on the system disk" test -z "$(ls -A "$stick")"
  sleep 1.5
  check "$kind: the terminal says the folder is unavailable" grep -q "Папка недоступна" "$WORK/out"
  check "$kind: the refused file is listed once, with why" \
    test "$(grep -c "не получен  VID_$kind.mp4 .*папка недоступна" "$WORK/out")" = 1
  mount_stick "$kind" "$loop" "$stick"
  stat "$stick/decoy.txt" >/dev/null  # the driver numbers files in the order it meets them
  after=$(stat -c %i "$stick/VID_$kind.mp4")
  # ntfs-3g numbers files by their MFT records, which last; the FAT drivers
  # make numbers up as they meet files, so the resume below meets a new one.
  [ "$kind" = ntfs ] || check "$kind: plugged back, the file has another inode number ($before -> $after)" \
    test "$before" != "$after"
  ok=
  for _ in $(seq 20); do
    r=$(put "name=VID_$kind.mp4&size=3145728&offset=1048576&id=v-$kind" "$WORK/src/video.1")
    case ${r%% *} in 200 | 409) ok=1; break ;; esac
    sleep 0.1
  done
  check "$kind: plugged back, the upload is taken again within two seconds ($r)" test -n "$ok"
  # As a phone goes on: from wherever the receiver says. A stick pulled out
  # may have lost what its driver held; then the receiver says 0, never
  # "done" for bytes it cannot vouch for.
  for _ in $(seq 8); do
    case $r in
      '200 {"done":true'*) break ;;
      200*) next=$(json "$r" written) ;;
      409*) next=$(json "$r" expected) ;;
      *) break ;;
    esac
    dd if="$WORK/src/video" of="$WORK/src/from" bs=1M iflag=skip_bytes,count_bytes skip="$next" count=1048576 \
      status=none
    r=$(put "name=VID_$kind.mp4&size=3145728&offset=$next&id=v-$kind" "$WORK/src/from")
  done
  if [ "$kind" = fat32 ]; then
    # fusefat's experimental writes fail or lose what goes past a file's
    # first sector; FAT32 can only ask for honesty: never "done" but for
    # the video's own digest.
    case $r in
      '200 {"done":true'*) check "fat32: done only with the video's digest ($r)" \
        test "$(json "$r" sha256)" = "$(digest "$WORK/src/video")" ;;
      *) check "fat32: what the driver failed is not answered done ($r)" test "${r%% *}" != 200 ;;
    esac
  else
    check "$kind: the video completes with its digest ($r)" test "$(json "$r" sha256)" = "$(digest "$WORK/src/video")"
    # Where the driver lost what it held, the part on the stick could not
    # be shown to be the receiver's: it stays, and the video is whole
    # under the name the reply gives.
    check "$kind: the stick holds the whole video" test "$(digest "$stick/$(json "$r" name)")" = "$(digest "$WORK/src/video")"
    # Pulled and plugged back once more, the finished video is read with its
    # time as the disk keeps it: asked again, it is still "done", not a new copy.
    stored=$(json "$r" name)
    pull_stick "$loop" "$stick"
    mount_stick "$kind" "$loop" "$stick"
    for _ in $(seq 20); do
      r=$(put "name=VID_$kind.mp4&size=3145728&offset=3145728&id=v-$kind" "$WORK/src/empty")
      [ "${r%% *}" = 200 ] && break
      sleep 0.1
    done
    check "$kind: after another pull, the finished video is still done as it was ($r)" \
      test "$(json "$r" name)" = "$stored" -a "$(json "$r" sha256)" = "$(digest "$WORK/src/video")"
  fi

  # Names the stick refuses are stored under portable ones.
  if [ "$kind" != ntfs ]; then
    while IFS='#' read -r sent stored; do
      enc=$(python3 -c 'import sys,urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$sent")
      r=$(put "name=$enc&size=18" "$WORK/src/small")
      check "$kind: \"$sent\" stored as \"$stored\" ($r)" \
        test "$(json "$r" name)" = "$stored" -a "$(cat "$stick/$stored" 2>/dev/null)" = "hello from a phone"
    done <<'NAMES'
a:b.txt#a_b.txt
what?.jpg#what_.jpg
say "hi".pdf#say _hi_.pdf
<tag>.png#_tag_.png
pipe|name.txt#pipe_name.txt
star*.txt#star_.txt
NAMES
    # A trailing dot Windows cannot open: on FAT32 (a driver that says what
    # it is) the portable name is used from the start.
    if [ "$kind" = fat32 ]; then
      r=$(put "name=notes.&size=18" "$WORK/src/small")
      check "fat32: \"notes.\" stored as \"notes\" ($r)" test "$(json "$r" name)" = notes
    fi
  fi
done

# FAT32 ends files at 4 GiB - 1: refused at once, nothing created.
start_receiver "$WORK/fat32"
r=$(put "name=huge.mp4&size=4294967296&offset=0" "$WORK/src/small")
check "fat32: a 4 GiB video is refused at once with 507 ($r)" test "${r%% *}" = 507
check "fat32: nothing is created for it" test ! -e "$WORK/fat32/huge.mp4"
sleep 0.6
check "fat32: the terminal says it is too large for this disk" grep -q "huge.mp4 .*слишком большой для этого диска" "$WORK/out"
r=$(put "name=fits.bin&size=18&offset=0" "$WORK/src/small")
check "fat32: a file that fits is still taken ($r)" test "${r%% *}" = 200

# --- a small disk: two videos that cannot both fit ---------------------------
small="$WORK/small"
mkdir -p "$small"
mount -t tmpfs -o size=64m tmpfs "$small" && MOUNTS+=("$small")
start_receiver "$small"
head -c 37748736 /dev/urandom >"$WORK/src/big"   # 36 MiB
part "$WORK/src/big" "$WORK/src/big.0" 0 1
part "$WORK/src/big" "$WORK/src/big.rest" 1 35
r=$(put "name=first.mp4&size=37748736&offset=0&id=first" "$WORK/src/big.0")
check "tmpfs: the first video starts ($r)" test "${r%% *}" = 200
r=$(put "name=second.mp4&size=37748736&offset=0&id=second" "$WORK/src/big.0")
check "tmpfs: the second is refused up front with 507 ($r)" test "${r%% *}" = 507
check "tmpfs: nothing is created for the second" test ! -e "$small/second.mp4"
r=$(put "name=first.mp4&size=37748736&offset=1048576&id=first" "$WORK/src/big.rest")
check "tmpfs: the first completes whole" test "$(json "$r" sha256)" = "$(digest "$WORK/src/big")"
sleep 0.6
check "tmpfs: the terminal says there is no room" grep -q "second.mp4 .*нет места на диске" "$WORK/out"

# --- a flush that fails --------------------------------------------------------
mkdir -p "$WORK/backing" "$WORK/flaky"
"$FLAKY" "$WORK/backing" "$WORK/flaky" >/dev/null 2>&1 &
FLAKY_PID=$!
for _ in $(seq 50); do mountpoint -q "$WORK/flaky" && break; sleep 0.1; done
MOUNTS+=("$WORK/flaky")
start_receiver "$WORK/flaky"
r=$(put "name=clip.mp4&size=3145728&offset=0&id=clip" "$WORK/src/video.0")
r=$(put "name=clip.mp4&size=3145728&offset=1048576&id=clip" "$WORK/src/video.1")
kill -USR1 "$FLAKY_PID"
r=$(put "name=clip.mp4&size=3145728&offset=2097152&id=clip" "$WORK/src/video.2")
check "flaky: the chunk whose flush failed is not done ($r)" test "${r%% *}" = 500
r=$(put "name=clip.mp4&size=3145728&offset=2097152&id=clip" "$WORK/src/video.2")
check "flaky: its retry is told to start again from 0 ($r)" test "$r" = '409 {"error":"offset","expected":0}'
for i in 0 1 2; do r=$(put "name=clip.mp4&size=3145728&offset=$((i * 1048576))&id=clip" "$WORK/src/video.$i"); done
check "flaky: sent again, it is done with the right digest" test "$(json "$r" sha256)" = "$(digest "$WORK/src/video")"
check "flaky: the disk holds what the digest says" test "$(digest "$WORK/backing/clip.mp4")" = "$(digest "$WORK/src/video")"
check "flaky: the same file, not a second one" test "$(json "$r" name)" = clip.mp4

# --- another stick in the same place -------------------------------------------
# A video begun on one stick; the stick is pulled out and another one, which
# already holds a file of the same name (and the same length as the part
# received), is plugged in at the same place. That file is the user's: it
# stays as it is, and the video completes under another name.
make_image exfat 64 first || skip "no loop device for a second exFAT stick"
first=$LOOP
make_image exfat 64 second || skip "no loop device for a third exFAT stick"
second=$LOOP
swap="$WORK/swap"
mkdir -p "$swap" "$WORK/prepare"
mount_stick exfat "$second" "$WORK/prepare" || skip "cannot mount exfat through FUSE"
head -c 1048576 /dev/urandom >"$WORK/prepare/VID_0002.mp4"
users=$(digest "$WORK/prepare/VID_0002.mp4")
pull_stick "$second" "$WORK/prepare"
mount_stick exfat "$first" "$swap" && MOUNTS+=("$swap")
start_receiver "$swap"
r=$(put "name=VID_0002.mp4&size=3145728&offset=0&id=swap" "$WORK/src/video.0")
check "swap: the first chunk is stored on the first stick ($r)" test "${r%% *}" = 200
pull_stick "$first" "$swap"
mount_stick exfat "$second" "$swap"
ok=
for _ in $(seq 40); do
  r=$(put "name=VID_0002.mp4&size=3145728&offset=1048576&id=swap" "$WORK/src/video.1")
  [ "${r%% *}" = 409 ] && { ok=1; break; }
  sleep 0.1
done
check "swap: the other stick's file is not taken for the upload's: start again ($r)" \
  test "$r" = '409 {"error":"offset","expected":0}'
check "swap: the user's file is unchanged" test "$(digest "$swap/VID_0002.mp4")" = "$users"
for i in 0 1 2; do r=$(put "name=VID_0002.mp4&size=3145728&offset=$((i * 1048576))&id=swap" "$WORK/src/video.$i"); done
check "swap: the video completes under another name ($r)" test "$(json "$r" name)" = "VID_0002 (1).mp4"
check "swap: its bytes are the video's" test "$(digest "$swap/VID_0002 (1).mp4")" = "$(digest "$WORK/src/video")"
check "swap: the user's file is still unchanged" test "$(digest "$swap/VID_0002.mp4")" = "$users"
stop_receiver

# --- a stick left behind can be ejected -----------------------------------------
# The receiver's core writes a photo and part of a video onto an exFAT
# stick, the folder is switched back to the home disk, and the stick is
# unmounted as a file manager does it (no lazy unmount) while it still runs.
mkdir -p "$WORK/eject"
make_image exfat 64 eject || skip "no loop device for the stick to eject"
mount_stick exfat "$LOOP" "$WORK/eject" && MOUNTS+=("$WORK/eject")
out=$(LUMAPORT_TEST_STICK="$WORK/eject" "$CORE_TESTS" --gtest_filter='FinishedFiles.AStickLeftBehindCanBeEjected' 2>&1)
check "eject: the stick unmounts while the receiver runs on another folder" \
  grep -q '\[  PASSED  \] 1 test' <<<"$out"
check "eject: it was really unmounted" test "$(mountpoint -q "$WORK/eject"; echo $?)" != 0

# --- a dying disk ---------------------------------------------------------------------
# Four phones send photos and videos to a folder whose disk fails writes,
# flushes, creates, reads and truncates at random while its kernel forgets
# every inode each second; they ask again about every finished file while
# it fails. Then it heals.
mkdir -p "$WORK/dying-backing" "$WORK/dying" "$WORK/phone"
SEED=${LUMAPORT_FAULT_SEED:-$RANDOM}
FLAKY_RATE=${LUMAPORT_FAULT_RATE:-15} FLAKY_SEED=$SEED "$FLAKY" "$WORK/dying-backing" "$WORK/dying" \
  >/dev/null 2>&1 &
DYING_PID=$!
for _ in $(seq 50); do mountpoint -q "$WORK/dying" && break; sleep 0.1; done
MOUNTS+=("$WORK/dying")
for i in $(seq -w 1 48); do head -c $((20000 + RANDOM * 6)) /dev/urandom >"$WORK/phone/IMG_00$i.JPG"; done
for i in $(seq -w 1 12); do head -c $((1500000 + RANDOM * 50)) /dev/urandom >"$WORK/phone/VID_00$i.mp4"; done
start_receiver "$WORK/dying"
echo "dying disk: LUMAPORT_FAULT_SEED=$SEED repeats this run"
in_ns python3 "$HERE/../support/phones.py" "$PORT" "$SID" "$TOKEN" "$WORK/phone" "$WORK/dying-backing" "$DYING_PID" \
  --phones 4 --failing-seconds "${LUMAPORT_FAULT_SECONDS:-15}" >"$WORK/phones.out" 2>&1
phones=$?
cat "$WORK/phones.out"
check "dying disk: every phone's file arrives whole, once, and finished files stay as they were" test "$phones" = 0
stop_receiver

finish disks_e2e
