#!/usr/bin/env bash
# Where files go, with the real binary as a user runs it:
#  - `--folder` in the terminal mode receives there and keeps the choice;
#    a later launch without it receives there again;
#  - DROP_DIR wins for its run and is not kept;
#  - a kept folder that is missing (a stick not plugged in) is not made
#    again: the download folder receives, the terminal says so, the choice
#    stays for the next launch;
#  - a folder this user cannot write to (an ordinary user, as root writes
#    anywhere) and a read-only stick are said at start;
#  - in the window, "Изменить…" opens GTK's own folder chooser; a path typed
#    into it becomes the receive folder at once: same code and port, the
#    session file moves, the next upload lands there, and the choice is kept.
# Runs in a network namespace of its own; needs root (exits 77 otherwise).
#   folder_e2e.sh LUMAPORT
set -uo pipefail
BIN=$(realpath "$1")
HERE=$(cd "$(dirname "$0")" && pwd)
command -v Xvfb >/dev/null || { echo "folder_e2e: Xvfb missing; skipping"; exit 77; }
command -v xdotool >/dev/null || { echo "folder_e2e: xdotool missing; skipping"; exit 77; }
. "$HERE/../support/checks.sh"
. "$HERE/../support/desktop_script.sh"
in_own_namespace folder_e2e "$@"
work_dir
chmod 755 "$WORK"
MOUNTS=()
trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null;
      for m in "${MOUNTS[@]}"; do umount -l "$m" 2>/dev/null; done; rm -rf "$WORK"' EXIT

export HOME="$WORK/home"
unset XDG_CONFIG_HOME DROP_DIR USERPROFILE
mkdir -p "$HOME"
SETTINGS="$HOME/.config/lumaport/settings.conf"
DOWNLOADS="$HOME/Downloads"

# receive OUT [ENV=V...] -- [ARGS...]: the terminal receiver started in the
# background with its output in OUT; waits for its first code.
receive() {
  local out=$1
  shift
  local envs=()
  while [ "$1" != "--" ]; do envs+=("$1"); shift; done
  shift
  env "${envs[@]}" "$BIN" --headless "$@" >"$out" 2>&1 &
  RECEIVER=$!
  PIDS+=("$RECEIVER")
  for _ in $(seq 100); do grep -q '^код сопряжения: ' "$out" 2>/dev/null && break; sleep 0.1; done
}
stop_receiver() { kill -TERM "$RECEIVER" 2>/dev/null; wait "$RECEIVER" 2>/dev/null; }
payload_of() { grep -a '^код сопряжения: ' "$1" | tail -1 | sed 's/^код сопряжения: //'; }
# upload OUT NAME BYTES: one upload through the code OUT printed; the HTTP status.
upload() {
  local p
  p=$(payload_of "$1")
  local port token sid
  read -r port token sid < <(python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(d["p"], d["t"], d["s"])' "$p")
  printf '%s' "$3" | curl -sk -o /dev/null -w '%{http_code}' -H "x-token: $token" --data-binary @- \
    "https://127.0.0.1:$port/v1/session/$sid/file?name=$2&size=${#3}"
}

# --- --folder, kept; DROP_DIR wins for its run only ---------------------------
receive "$WORK/t1.out" -- --folder "$WORK/Фото/Телефон"
check "--folder: received into the folder it names" test "$(upload "$WORK/t1.out" a.txt hello)" = 200 -a \
  -s "$WORK/Фото/Телефон/a.txt"
check "--folder: the folder shown in the terminal" grep -q "^папка: $WORK/Фото/Телефон\$" "$WORK/t1.out"
stop_receiver
check "--folder: kept in the settings file" grep -qx "folder=$WORK/Фото/Телефон" "$SETTINGS"

receive "$WORK/t2.out" -- 
check "a later launch receives in the kept folder" test "$(upload "$WORK/t2.out" b.txt world)" = 200 -a \
  -s "$WORK/Фото/Телефон/b.txt"
stop_receiver

receive "$WORK/t3.out" DROP_DIR="$WORK/drop" --
check "DROP_DIR wins for its run" test "$(upload "$WORK/t3.out" c.txt drop)" = 200 -a -s "$WORK/drop/c.txt"
stop_receiver
check "DROP_DIR is not kept" grep -qx "folder=$WORK/Фото/Телефон" "$SETTINGS"

# --- a kept folder that is missing ----------------------------------------------
printf 'folder=%s\n' "$WORK/stick/DCIM" >"$SETTINGS"
receive "$WORK/t4.out" --
check "a missing kept folder: said in the terminal" \
  grep -q "^Папка $WORK/stick/DCIM недоступна: файлы сохраняются в ~/Downloads\$" "$WORK/t4.out"
check "a missing kept folder: the download folder receives" test "$(upload "$WORK/t4.out" d.txt x)" = 200 -a \
  -s "$DOWNLOADS/d.txt"
stop_receiver
check "a missing kept folder is not made again" test ! -e "$WORK/stick"
check "a missing kept folder stays the choice" grep -qx "folder=$WORK/stick/DCIM" "$SETTINGS"

# --- folders that cannot be written -----------------------------------------------
mkdir -p "$WORK/theirs" "$WORK/nobody"
chown nobody "$WORK/nobody"
receive "$WORK/t5.out" HOME="$WORK/nobody" -- --folder "$WORK/theirs"
stop_receiver  # (started as root: only to show the contrast below)
check "root may write anywhere: no notice" bash -c "! grep -q 'нельзя записать' '$WORK/t5.out'"
# The checkout may lie where nobody else can enter (/root, a mktemp -d
# folder): the ordinary user runs a copy from the test's own folder.
mkdir -p "$WORK/bin"
cp "$BIN" "$WORK/bin/lumaport"
chmod 755 "$WORK/bin" "$WORK/bin/lumaport"
setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$WORK/nobody" "$WORK/bin/lumaport" --headless \
  --folder "$WORK/theirs" >"$WORK/t6.out" 2>&1 &
RECEIVER=$!
PIDS+=("$RECEIVER")
for _ in $(seq 100); do grep -q '^код сопряжения: ' "$WORK/t6.out" 2>/dev/null && break; sleep 0.1; done
check "an ordinary user's unwritable folder: said at start" \
  grep -q "^В папку $WORK/theirs нельзя записать: выберите другую\$" "$WORK/t6.out"
check "an unwritable folder: uploads refused, the code stays" test "$(upload "$WORK/t6.out" e.txt x)" = 500
stop_receiver

mkdir -p "$WORK/rostick"
if mount -t tmpfs -o ro,size=1m tmpfs "$WORK/rostick" 2>/dev/null; then
  MOUNTS+=("$WORK/rostick")
  receive "$WORK/t7.out" DROP_DIR="$WORK/rostick" --
  check "a read-only stick: said at start, even to root" \
    grep -q "^В папку $WORK/rostick нельзя записать: выберите другую\$" "$WORK/t7.out"
  stop_receiver
fi

# --- the window: the real GTK folder chooser ------------------------------------
start_xvfb
printf 'folder=%s\n' "$WORK/Фото/Телефон" >"$SETTINGS"
NEW="$WORK/chosen"
mkdir -p "$NEW"
OLD="$WORK/Фото/Телефон"
rm -f "$OLD/.lumaport-session.json"  # the terminal runs' leave theirs behind
LUMAPORT_BANNER_CONFIG="" LUMAPORT_BANNER_IMAGE="" GTK_USE_PORTAL=0 "$BIN" >"$WORK/app.out" 2>"$WORK/app.err" &
APP=$!
PIDS+=("$APP")
for _ in $(seq 150); do [ -s "$OLD/.lumaport-session.json" ] && break; sleep 0.1; done
check "the window receives in the kept folder" test -s "$OLD/.lumaport-session.json"
before=$(cat "$OLD/.lumaport-session.json")
timeout 20 xdotool search --sync --onlyvisible --name '^Lumaport$' >/dev/null  # mapped where it stays: the session may be ready sooner
geometry=$(for _ in $(seq 50); do xwininfo -name Lumaport 2>/dev/null && break; sleep 0.1; done)
num() { sed -n "s/.*$1: *\(-\?[0-9]*\)/\1/p" <<<"$geometry" | head -1; }
WX=$(num "Absolute upper-left X"); WY=$(num "Absolute upper-left Y")
WW=$(num "Width"); WH=$(num "Height")
sleep 2
# "Изменить…" sits at the right end of the button row, 22 px in from the
# page's right edge and 74 px up from its bottom at this size; the frame's
# shadow, if any, is around the page evenly.
SHADOW=$(( (WW - 420) / 2 ))
xdotool mousemove $((WX + WW - SHADOW - 22 - 50)) $((WY + WH - SHADOW - 22 - 50)) click 1
chooser=""
for _ in $(seq 50); do
  chooser=$(xdotool search --name 'Куда сохранять файлы' 2>/dev/null | head -1)
  [ -n "$chooser" ] && break
  sleep 0.2
done
check "\"Изменить…\" opens the folder chooser" test -n "$chooser"
if [ -n "$chooser" ]; then
  sleep 1
  xdotool windowfocus --sync "$chooser" 2>/dev/null
  xdotool key --clearmodifiers ctrl+l
  sleep 0.3
  xdotool type --delay 20 "$NEW/"
  sleep 0.5
  xdotool key Return
  sleep 0.8
  # Typed with a trailing slash the chooser is now in the folder; "Выбрать"
  # (the default response) takes it.
  xdotool search --name 'Куда сохранять файлы' >/dev/null 2>&1 && xdotool key Return
fi
for _ in $(seq 50); do [ -s "$NEW/.lumaport-session.json" ] && break; sleep 0.1; done
check "the session file followed the chosen folder" test -s "$NEW/.lumaport-session.json"
check "the old folder keeps no session file" test ! -e "$OLD/.lumaport-session.json"
check "the same session: code, port and pin stay" python3 - "$before" "$NEW/.lumaport-session.json" <<'PY'
import json, sys
a = json.loads(sys.argv[1]); b = json.load(open(sys.argv[2]))
assert (a["port"], a["sid"], a["pin"]) == (b["port"], b["sid"], b["pin"]), (a, b)
assert b["dir"] == sys.argv[2].rsplit("/", 1)[0], b
PY
check "the choice is kept" grep -qx "folder=$NEW" "$SETTINGS"
session=$(cat "$NEW/.lumaport-session.json" 2>/dev/null)
field() { python3 -c 'import json,sys; print(json.loads(json.loads(sys.argv[1])["payload"])[sys.argv[2]])' "$session" "$1"; }
status=$(printf 'new' | curl -sk -o /dev/null -w '%{http_code}' -H "x-token: $(field t)" --data-binary @- \
  "https://127.0.0.1:$(field p)/v1/session/$(field s)/file?name=next.txt&size=3")
check "the next file lands in the chosen folder" test "$status" = 200 -a -s "$NEW/next.txt"
import -window root "$WORK/after.png" 2>/dev/null
[ -n "${SHOT_DIR:-}" ] && mkdir -p "$SHOT_DIR" && convert "$WORK/after.png" -crop "${WW}x${WH}+$WX+$WY" +repage \
  "$SHOT_DIR/window-folder-chosen.png" 2>/dev/null

# --- --folder with the window ----------------------------------------------------------
kill "$APP" 2>/dev/null
wait "$APP" 2>/dev/null
LUMAPORT_BANNER_CONFIG="" LUMAPORT_BANNER_IMAGE="" GTK_USE_PORTAL=0 "$BIN" --folder "$WORK/via flag" \
  >"$WORK/app3.out" 2>"$WORK/app3.err" &
PIDS+=($!)
for _ in $(seq 150); do [ -s "$WORK/via flag/.lumaport-session.json" ] && break; sleep 0.1; done
check "--folder with the window: it receives there" test -s "$WORK/via flag/.lumaport-session.json"
check "--folder with the window: kept as the choice" grep -qx "folder=$WORK/via flag" "$SETTINGS"

finish folder_e2e
