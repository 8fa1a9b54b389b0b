#!/usr/bin/env bash
# Dates and repeats with the real binary, as a user runs it: photos made by
# real tools (ImageMagick, exiv2, libheif's heif-enc), sent with curl and
# lumaport-send from a peer namespace; the stored files' times and names
# checked, under each setting in settings.conf. Needs root for the network
# namespaces; exits 77 (skip) otherwise.
set -uo pipefail

BIN=$(realpath "$1")
SEND=$(realpath "$2")
[ "$(id -u)" -eq 0 ] || { echo "dates_e2e: needs root for network namespaces; skipping"; exit 77; }
for tool in convert exiv2 heif-enc curl python3; do
  command -v "$tool" >/dev/null || { echo "dates_e2e: $tool is missing (scripts/install-deps installs it)"; exit 1; }
done

SUPPORT=$(cd "$(dirname "$0")/../support" && pwd)
. "$SUPPORT/checks.sh"
. "$SUPPORT/peer_namespaces.sh"
WORK=$(mktemp -d)
RECV_PID=
stop_receiver() {
  [ -n "$RECV_PID" ] && kill "$RECV_PID" 2>/dev/null && wait "$RECV_PID" 2>/dev/null
  RECV_PID=
}
cleanup() {
  stop_receiver
  remove_namespaces
  rm -rf "$WORK"
}
trap cleanup EXIT
peer_namespaces dates_e2e 192.168.78.1 192.168.78.2

# --- the phone's files, made by tools nobody here wrote ---------------------
M="$WORK/media"
mkdir -p "$M"
convert -size 320x240 gradient:red-blue "$M/IMG_0001.JPG"
exiv2 -M"set Exif.Photo.DateTimeOriginal 2019:07:14 12:30:00" -M"set Exif.Photo.OffsetTimeOriginal +03:00" "$M/IMG_0001.JPG"
convert -size 320x240 gradient:green-yellow "$M/heic-source.jpg"
exiv2 -M"set Exif.Photo.DateTimeOriginal 2021:03:05 08:15:30" -M"set Exif.Photo.OffsetTimeOriginal -05:00" "$M/heic-source.jpg"
heif-enc -q 30 -o "$M/IMG_0002.HEIC" "$M/heic-source.jpg" >/dev/null
convert -size 64x64 xc:orange "$M/screenshot.png"
# An MP4 as a phone's camera leaves it: the movie header after the media.
python3 - "$M/VID_0003.mp4" <<'PY'
import struct, sys
def box(t, c): return struct.pack(">I", 8 + len(c)) + t + c
created = 1577880000 + 2082844800  # 2020-01-01 12:00:00 UTC
mvhd = struct.pack(">B3xIIII", 0, created, created, 1000, 5000) + struct.pack(">IH", 0x10000, 0x100) + bytes(70) + struct.pack(">I", 2)
data = box(b"ftyp", b"isom\0\0\x02\0isomiso2avc1mp41") + box(b"mdat", bytes(range(256)) * 4000) + box(b"moov", box(b"mvhd", mvhd))
open(sys.argv[1], "wb").write(data)
PY
# Photos differing only in their bytes, under one name.
mkdir -p "$M/other"
convert -size 64x64 xc:purple "$M/other/IMG_0001.JPG"

mtime() { python3 -c 'import os,sys; print(int(os.stat(sys.argv[1]).st_mtime_ns // 1000000))' "$1"; }

# --- a receiver under the given settings -------------------------------------
DROP=
URL=
SID=
start_receiver() {  # start_receiver NAME [SETTING...]
  DROP="$WORK/$1/drop"
  local config="$WORK/$1/config"
  mkdir -p "$config/lumaport"
  shift
  printf '%s\n' "$@" > "$config/lumaport/settings.conf"
  ip netns exec "$NS" env DROP_DIR="$DROP" XDG_CONFIG_HOME="$config" "$BIN" --headless >"$DROP.out" 2>"$DROP.err" &
  RECV_PID=$!
  for _ in $(seq 100); do [ -s "$DROP/.lumaport-session.json" ] && break; sleep 0.05; done
  local session
  session=$(cat "$DROP/.lumaport-session.json")
  SID=$(python3 -c 'import json,sys; print(json.loads(json.loads(sys.argv[1])["payload"])["s"])' "$session")
  local port
  port=$(python3 -c 'import json,sys; print(json.loads(json.loads(sys.argv[1])["payload"])["p"])' "$session")
  URL="https://192.168.78.1:$port"
}
token() { grep 'код сопряжения: ' "$DROP.out" | tail -1 | sed 's/.*"t":"\([0-9a-f]*\)".*/\1/'; }
payload() { grep 'код сопряжения: ' "$DROP.out" | tail -1 | sed 's/^код сопряжения: //'; }
up() {  # up FILE ID [EXTRA QUERY] -> the reply's body
  local size
  size=$(stat -c %s "$1")
  in_peer curl -sk --max-time 60 -H "x-token: $(token)" --data-binary "@$1" \
    "$URL/v1/session/$SID/file?name=$(basename "$1")&size=$size&id=$2${3:-}"
}
send_all() {  # send_all PREFIX [EXTRA QUERY]: the four files, each under its own upload
  for f in IMG_0001.JPG IMG_0002.HEIC VID_0003.mp4 screenshot.png; do up "$M/$f" "$1-$f" "${2:-}" > /dev/null; done
}
JULY_2019=1563096600000   # 2019-07-14 12:30 +03:00
MARCH_2021=1614950130000  # 2021-03-05 08:15:30 -05:00
JAN_2020=1577880000000    # 2020-01-01 12:00 UTC
SENT=1600000000123

# --- the default: the photo's own date -------------------------------------
start_receiver original
before=$(date +%s%3N)
send_all a
after=$(date +%s%3N)
check "JPEG with an Exif date and zone: its capture time" test "$(mtime "$DROP/IMG_0001.JPG")" = $JULY_2019
check "HEIC from heif-enc: its capture time" test "$(mtime "$DROP/IMG_0002.HEIC")" = $MARCH_2021
check "MP4: its movie header's creation time" test "$(mtime "$DROP/VID_0003.mp4")" = $JAN_2020
png=$(mtime "$DROP/screenshot.png")
check "PNG without a date: the time it arrived" test "$png" -ge $((before - 1000)) -a "$png" -le $((after + 1000))
check "the bytes are the phone's" cmp -s "$M/IMG_0002.HEIC" "$DROP/IMG_0002.HEIC"

# The same photo again: stored once, the reply names it.
reply=$(up "$M/IMG_0001.JPG" again)
check "a photo sent twice: one file" test "$(ls "$DROP" | grep -c '^IMG_0001')" = 1
check "a photo sent twice: the reply names the first" grep -q '"done":true,"name":"IMG_0001.JPG"' <<<"$reply"
check "a photo sent twice: the terminal says so" \
  bash -c "for _ in \$(seq 50); do grep -q 'уже был в папке: IMG_0001.JPG' '$DROP.out' && exit 0; sleep 0.1; done; exit 1"
reply=$(up "$M/other/IMG_0001.JPG" other)
check "another photo under the same name: kept as (1)" \
  bash -c "grep -q '\"name\":\"IMG_0001 (1).JPG\"' <<<'$reply' && cmp -s '$M/other/IMG_0001.JPG' '$DROP/IMG_0001 (1).JPG'"
reply=$(up "$M/IMG_0001.JPG" third "&modified=$SENT")
check "the first photo a third time: still one copy of it" \
  bash -c "grep -q '\"name\":\"IMG_0001.JPG\"' <<<'$reply' && test \$(ls '$DROP' | grep -c '^IMG_0001') = 2"
check "a repeat leaves the first file's date alone" test "$(mtime "$DROP/IMG_0001.JPG")" = $JULY_2019

# Out-of-range "modified": ignored, the upload unaffected.
for bad in -5 abc 99999999999999999999 100 $(( $(date +%s%3N) + 3 * 86400000 )); do
  reply=$(up "$M/screenshot.png" "bad$bad" "&modified=$bad")
  grep -q '"done":true' <<<"$reply" || { echo "modified=$bad: $reply"; bad_failed=1; }
done
check "out-of-range or garbled 'modified': ignored, every upload done" test -z "${bad_failed:-}"
stop_receiver

# --- the sender's date wins -------------------------------------------------
start_receiver sent
send_all b "&modified=$SENT"
for f in IMG_0001.JPG IMG_0002.HEIC VID_0003.mp4 screenshot.png; do
  check "$f with 'modified': the sender's time" test "$(mtime "$DROP/$f")" = $SENT
done
# lumaport-send sends each file's own time.
cp "$M/screenshot.png" "$WORK/holiday.png"
touch -d '2022-08-01 10:20:30.456 UTC' "$WORK/holiday.png"
in_peer "$SEND" --payload "$(payload)" "$WORK/holiday.png" > "$WORK/sent.log" 2>&1
check "lumaport-send: the stored file keeps the file's own time" test "$(mtime "$DROP/holiday.png")" = 1659349230456
stop_receiver

# --- file_dates=arrival, duplicates=keep -----------------------------------
start_receiver arrival "file_dates=arrival" "duplicates=keep"
before=$(date +%s%3N)
send_all c "&modified=$SENT"
after=$(date +%s%3N)
for f in IMG_0001.JPG IMG_0002.HEIC VID_0003.mp4 screenshot.png; do
  t=$(mtime "$DROP/$f")
  check "file_dates=arrival: $f dated when it arrived" test "$t" -ge $((before - 1000)) -a "$t" -le $((after + 1000))
done
up "$M/IMG_0001.JPG" again > /dev/null
check "duplicates=keep: both copies stored" cmp -s "$DROP/IMG_0001.JPG" "$DROP/IMG_0001 (1).JPG"
stop_receiver

finish dates_e2e
