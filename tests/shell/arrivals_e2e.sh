#!/usr/bin/env bash
# Files arriving in the real window: Xvfb, a private session bus with
# stand-in notification and file-manager services, and the app, all in a
# network namespace of the test's own. While a file arrives the window shows
# it and its code still decodes; afterwards it lists the files, a click on
# one asks the file manager to show that very file, and the files that
# arrived in the background were told about in one notification per burst.
set -uo pipefail
BIN=$(realpath "$1")
SEND=$(realpath "$2")
HERE=$(cd "$(dirname "$0")" && pwd)
command -v Xvfb >/dev/null || { echo "arrivals_e2e: Xvfb missing; skipping"; exit 77; }
command -v xdotool >/dev/null || { echo "arrivals_e2e: xdotool missing; skipping"; exit 77; }
command -v dbus-daemon >/dev/null || { echo "arrivals_e2e: dbus-daemon missing; skipping"; exit 77; }
/usr/bin/python3 -c 'import gi' 2>/dev/null || { echo "arrivals_e2e: python3-gi missing; skipping"; exit 77; }
. "$HERE/../support/checks.sh"
. "$HERE/../support/desktop_script.sh"
in_own_namespace arrivals_e2e "$@"
work_dir

start_xvfb

# A session bus of our own; nothing reaches the user's desktop.
read -r DBUS_SESSION_BUS_ADDRESS DBUS_PID < <(dbus-daemon --session --fork --print-address=1 --print-pid=1 | paste -sd' ')
export DBUS_SESSION_BUS_ADDRESS
PIDS+=("$DBUS_PID")
CALLS="$WORK/calls.jsonl"
# It reads notification bodies as markup, as GNOME Shell and Plasma do.
/usr/bin/python3 "$HERE/../support/desktop_services.py" "$CALLS" --markup &
PIDS+=($!)
for _ in $(seq 50); do grep -q ready "$CALLS" 2>/dev/null && break; sleep 0.1; done
check "stand-in notification and file-manager services on the bus" grep -q ready "$CALLS"

DROP="$WORK/inbox"
DROP_DIR="$DROP" LUMAPORT_BANNER_CONFIG="" LUMAPORT_BANNER_IMAGE="" "$BIN" >"$WORK/app.out" 2>"$WORK/app.err" &
PIDS+=($!)
for _ in $(seq 150); do [ -s "$DROP/.lumaport-session.json" ] && break; sleep 0.1; done
timeout 20 xdotool search --sync --onlyvisible --name '^Lumaport$' >/dev/null  # mapped where it stays: the session may be ready sooner
geometry=$(for _ in $(seq 50); do xwininfo -name Lumaport 2>/dev/null && break; sleep 0.1; done)
num() { sed -n "s/.*$1: *\(-\?[0-9]*\)/\1/p" <<<"$geometry" | head -1; }
WX=$(num "Absolute upper-left X"); WY=$(num "Absolute upper-left Y")

# shot NAME: a screenshot of the window; its QR code's text on stdout.
shot() {
  import -window root "$WORK/root.png" 2>/dev/null
  convert "$WORK/root.png" -crop "420x700+$WX+$WY" +repage "$WORK/$1.png"
  [ -n "${SHOT_DIR:-}" ] && mkdir -p "$SHOT_DIR" && cp "$WORK/$1.png" "$SHOT_DIR/window-$1.png"
  zbarimg --raw -q -Sbinary "$WORK/$1.png" 2>/dev/null
}
for _ in $(seq 30); do [ -n "$(shot before)" ] && break; sleep 0.5; done
# Where the page sits in the window (the frame's shadow comes first): the
# white card's corner, which the page draws at (22, 146) at this size.
read -r PX PY < <(convert "$WORK/before.png" -colorspace Gray -depth 8 gray:- | python3 -c '
import sys
pixels, width = sys.stdin.buffer.read(), 420
rows = [pixels[i:i + width] for i in range(0, len(pixels), width)]
# Below the header, the first row with a white run of 300 px is the card top;
# its first white pixel, the card left.
top = next(y for y in range(100, len(rows)) if b"\xff" * 300 in bytes(255 if v > 240 else 0 for v in rows[y]))
left = bytes(255 if v > 240 else 0 for v in rows[top + 30]).index(b"\xff" * 10)
print(left - 22, top - 146)')
check "the page found in the window" test "$PX" -ge 0 -a "$PX" -lt 40 -a "$PY" -ge 0 -a "$PY" -lt 60
# pixels_apart A B TOP HEIGHT: how many pixels differ between two
# screenshots in a band of the page TOP px down.
pixels_apart() {
  local crop="376x$4+$((PX + 22))+$((PY + $3))"
  convert "$WORK/$1.png" -crop "$crop" +repage "$WORK/band-a.png"
  convert "$WORK/$2.png" -crop "$crop" +repage "$WORK/band-b.png"
  local differ
  differ=$(compare -metric AE -fuzz 10% "$WORK/band-a.png" "$WORK/band-b.png" null: 2>&1)
  echo "${differ%%.*}"
}
# changed NAME [TOP HEIGHT]: a band of the page differs from the first
# screenshot's: by default the hint's place under the code (where arriving
# files are shown); the list of files is lower.
changed() { [ "$(pixels_apart before "$1" "${2:-462}" "${3:-44}")" -gt 200 ]; }
# The receiver runs in the background: another window has the focus.
xmessage -geometry +600+20 "elsewhere" 2>/dev/null &
PIDS+=($!)
for _ in $(seq 50); do xdotool search --name '^xmessage$' >/dev/null 2>&1 && break; sleep 0.1; done
xdotool search --name '^xmessage$' windowfocus --sync 2>/dev/null

session=$(cat "$DROP/.lumaport-session.json")
field() { python3 -c 'import json,sys; print(json.loads(json.loads(sys.argv[1])["payload"])[sys.argv[2]])' "$session" "$1"; }
URL="https://127.0.0.1:$(field p)/v1/session/$(field s)/file"

# --- while a file arrives -------------------------------------------------------
# Its name, as a phone may send it, looks like markup: the notice must show
# it as it is.
SLOW_NAME='<b>Срочно<b> & <i>"откройте"<i>.mov'
SLOW_QUERY=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$SLOW_NAME")
head -c 9000000 /dev/urandom > "$WORK/slow.mov"
curl -sk --limit-rate 1M -H "x-token: $(field t)" --data-binary "@$WORK/slow.mov" "$URL?name=$SLOW_QUERY&size=9000000" \
  > "$WORK/slow.reply" &
CURL_PID=$!
# About 9 s of arriving: look until the page shows it (a loaded machine
# takes a while to connect and draw), well before the file is done.
sleep 1.5
for _ in $(seq 12); do
  during=$(shot during)
  changed during && break
  sleep 0.3
done
check "while a file arrives the code still decodes to the session's payload" \
  test "$during" = "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["payload"])' "$DROP/.lumaport-session.json")"
check "while a file arrives the hint's place shows it" changed during
wait "$CURL_PID"
check "the slow file was stored under its name" test -s "$DROP/$SLOW_NAME"

# --- a burst of files, told once ----------------------------------------------
for _ in $(seq 40); do grep -q '"Получен файл"' "$CALLS" && break; sleep 0.1; done
for name in a.txt b.txt c.txt; do echo "$name" > "$WORK/$name"; done
"$SEND" --session "$DROP/.lumaport-session.json" "$WORK/a.txt" "$WORK/b.txt" "$WORK/c.txt" > "$WORK/send.out" 2>&1
check "lumaport-send delivered the burst" test -s "$DROP/c.txt"
for _ in $(seq 60); do grep -q 'Получено файлов' "$CALLS" && break; sleep 0.1; done
check "one notice per burst, from Lumaport, in the background; names escaped for the markup" \
  /usr/bin/python3 - "$CALLS" <<'PY'
import json, sys
calls = [json.loads(l) for l in open(sys.argv[1]) if l.startswith("{")]
notes = [(c["summary"], c["body"]) for c in calls if c["call"] == "Notify"]
slow = "&lt;b&gt;Срочно&lt;b&gt; &amp; &lt;i&gt;&quot;откройте&quot;&lt;i&gt;.mov"
assert notes == [("Получен файл", slow), ("Получено файлов: 3", "a.txt, b.txt, c.txt")], notes
assert all(c["app"] == "Lumaport" and c["desktop_entry"] == "lumaport" for c in calls if c["call"] == "Notify")
PY

# --- afterwards: the list, and a click on a file --------------------------------
sleep 1.5
after=$(shot after)
check "afterwards the code still decodes" test -n "$after"
check "afterwards the list under the countdown shows the files" changed after 494 60
# Rows of 20 px from the list's top (494 px down the page once files are
# listed): the newest first.
click_row() {  # click_row N: the Nth listed file, from the top
  xdotool mousemove $((WX + PX + 210)) $((WY + PY + 494 + 20 * ($1 - 1) + 10))
  sleep 0.3
  xdotool click 1
  sleep 0.7
}
click_row 1
click_row 3
for _ in $(seq 50); do [ "$(grep -c ShowItems "$CALLS")" -ge 2 ] && break; sleep 0.1; done
check "a click on a listed file shows that very file in the file manager" /usr/bin/python3 - "$CALLS" "$DROP" <<'PY'
import json, sys, pathlib
calls = [json.loads(l) for l in open(sys.argv[1]) if l.startswith("{")]
shown = [c["uris"] for c in calls if c["call"] == "ShowItems"]
drop = pathlib.Path(sys.argv[2]).resolve()
assert shown == [[(drop / "c.txt").as_uri()], [(drop / "a.txt").as_uri()]], shown
PY

# --- a phone that walks away mid-video ---------------------------------------------
# The upload is killed part-way; 35 s later the window lists the video first,
# in amber ("прервано: ждём телефон"), and shows no progress for it.
head -c 30000000 /dev/urandom > "$WORK/walk.mp4"
curl -sk --limit-rate 3M -H "x-token: $(field t)" --data-binary "@$WORK/walk.mp4" \
  "$URL?name=walk.mp4&size=30000000&id=walk" >/dev/null 2>&1 &
WALK=$!
sleep 3
kill "$WALK" 2>/dev/null
wait "$WALK" 2>/dev/null
sleep 35
shot interrupted >/dev/null
# amber ROW: pixels of the warning colour (#ffc46b) in the Nth list row.
amber() {
  convert "$WORK/interrupted.png" -crop "376x20+$((PX + 22))+$((PY + 494 + 20 * ($1 - 1)))" +repage -depth 8 rgb:- |
    python3 -c 'import sys; d = sys.stdin.buffer.read(); print(sum(1 for i in range(0, len(d), 3) if d[i] > 200 and 150 < d[i+1] < 220 and d[i+2] < 150))'
}
check "after 35 s the interrupted video is listed first, in the warning colour" test "$(amber 1)" -gt 20
check "... and the received files under it are not" test "$(amber 2)" -eq 0
# The hint's place (400 px down once files are listed) as it was after the
# burst, when nothing arrived: the hint, no progress.
same_slot() { [ "$(pixels_apart after interrupted 400 44)" -lt 50 ]; }
check "... and no progress is shown for it: the hint is back in its place" same_slot
[ -n "${SHOT_DIR:-}" ] && cp "$WORK/interrupted.png" "$SHOT_DIR/window-interrupted.png"

finish arrivals_e2e
