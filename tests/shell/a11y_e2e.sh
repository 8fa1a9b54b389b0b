#!/usr/bin/env bash
# The real window for people who do not use a mouse or a screen: under
# Xvfb with a plain window manager (openbox), a private session bus and its
# accessibility bus, in a network namespace of the test's own.
#  - Through AT-SPI, as a screen reader reads it: the code is an image with
#    its name, the countdown is text, each received file a named button
#    whose default action shows that very file in the file manager, the
#    buttons are named.
#  - With the keyboard alone (xdotool): Tab reaches the files, then "Открыть
#    папку" and "Изменить…" in reading order; Enter on a file shows it; the
#    chooser opens from the keyboard and Escape closes it; Alt+F4 while a
#    file arrives asks the close question, which the keyboard answers.
set -uo pipefail
BIN=$(realpath "$1")
SEND=$(realpath "$2")
HERE=$(cd "$(dirname "$0")" && pwd)
for tool in Xvfb xdotool dbus-daemon openbox; do
  command -v "$tool" >/dev/null || { echo "a11y_e2e: $tool missing (scripts/install-deps installs it)"; exit 1; }
done
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || { echo "a11y_e2e: python3-pyatspi missing (scripts/install-deps installs it)"; exit 1; }
. "$HERE/../support/checks.sh"
. "$HERE/../support/desktop_script.sh"
in_own_namespace a11y_e2e "$@"
work_dir
start_xvfb
PROBE=(/usr/bin/python3 "$HERE/../support/a11y_probe.py")

read -r DBUS_SESSION_BUS_ADDRESS DBUS_PID < <(dbus-daemon --session --fork --print-address=1 --print-pid=1 | paste -sd' ')
export DBUS_SESSION_BUS_ADDRESS
PIDS+=("$DBUS_PID")
# Screen readers turn the toolkits' accessibility on through this property.
dbus-send --session --dest=org.a11y.Bus --print-reply /org/a11y/bus org.freedesktop.DBus.Properties.Set \
  string:org.a11y.Status string:IsEnabled variant:boolean:true >/dev/null 2>&1
openbox --sm-disable >/dev/null 2>&1 &
PIDS+=($!)
CALLS="$WORK/calls.jsonl"
/usr/bin/python3 "$HERE/../support/desktop_services.py" "$CALLS" &
PIDS+=($!)
for _ in $(seq 50); do grep -q ready "$CALLS" 2>/dev/null && break; sleep 0.1; done

DROP="$WORK/inbox"
mkdir -p "$WORK/files"
printf 'first photo' > "$WORK/files/IMG_0001.JPG"
printf 'second photo' > "$WORK/files/IMG_0002.JPG"
DROP_DIR="$DROP" LUMAPORT_BANNER_CONFIG="" LUMAPORT_BANNER_IMAGE="" "$BIN" >"$WORK/app.out" 2>"$WORK/app.err" &
APP=$!
PIDS+=("$APP")
for _ in $(seq 150); do [ -s "$DROP/.lumaport-session.json" ] && break; sleep 0.1; done
"$SEND" --session "$DROP/.lumaport-session.json" "$WORK/files/IMG_0001.JPG" "$WORK/files/IMG_0002.JPG" >/dev/null 2>&1
check "the app is on the accessibility bus" test "$("${PROBE[@]}" wait_focused_app 20)" = true
WINDOW=$(xdotool search --sync --onlyvisible --name '^Lumaport$' | head -1)
xdotool windowactivate --sync "$WINDOW" 2>/dev/null

tree_has() {  # tree_has ROLE NAME_REGEX: within 10 s
  for _ in $(seq 20); do
    "${PROBE[@]}" tree > "$WORK/tree.json"
    python3 - "$WORK/tree.json" "$1" "$2" <<'PY' && return 0
import json, re, sys
tree = json.load(open(sys.argv[1])) or []
sys.exit(0 if any(r == sys.argv[2] and re.fullmatch(sys.argv[3], n) for r, n in tree) else 1)
PY
    sleep 0.5
  done
  return 1
}
check "the code: an image named for what it is" tree_has image 'QR-код для подключения телефона'
check "the countdown: a timer that reads as text" tree_has timer 'новый код через [0-9]+ с'
check "a received file: a button named with its size and time" tree_has 'push button' 'IMG_0002\.JPG, 12\sБ, получен [0-9]{2}:[0-9]{2}'
check "the buttons are named" tree_has 'push button' 'Открыть папку'
check "... both of them" tree_has 'push button' 'Изменить…'
shown_count() { grep -c '"ShowItems"' "$CALLS"; }
before=$(shown_count)
"${PROBE[@]}" act 'IMG_0001.JPG, ' > "$WORK/action.json"
for _ in $(seq 50); do [ "$(shown_count)" -gt "$before" ] && break; sleep 0.1; done
check "a row's default action shows that file in the file manager" \
  grep -q "\"ShowItems\", \"uris\": \[\"file://$DROP/IMG_0001.JPG\"\]" "$CALLS"

# --- the keyboard alone ----------------------------------------------------
focused() { "${PROBE[@]}" focused; }
key() { xdotool key --delay 300 "$@"; sleep 0.5; }  # to the focused window, as a keyboard types
order=()
for _ in 1 2 3; do
  key Tab
  order+=("$(focused)")
done
printf '%s\n' "${order[@]}" > "$WORK/order"
check "Tab: the newest file, then Открыть папку, then Изменить…" python3 - "$WORK/order" <<'PY'
import json, re, sys
order = [json.loads(l) for l in open(sys.argv[1])]
assert order[0] and re.match(r"IMG_0002\.JPG, ", order[0][1]), order
assert order[1] and order[1][1] == "Открыть папку", order
assert order[2] and order[2][1] == "Изменить…", order
PY
key shift+Tab shift+Tab Down
check "Down moves to the older file" bash -c "$(printf '%q ' "${PROBE[@]}") focused | grep -q 'IMG_0001.JPG, '"
before=$(shown_count)
key Return
for _ in $(seq 50); do [ "$(shown_count)" -gt "$before" ] && break; sleep 0.1; done
check "Enter shows the focused file" \
  test "$(shown_count)" -gt "$before" -a "$(grep '"ShowItems"' "$CALLS" | tail -1 | grep -c 'IMG_0001.JPG')" = 1
key Tab Tab Return  # "Изменить…"
chooser() { xdotool search --onlyvisible --name '^Куда сохранять файлы$' >/dev/null 2>&1; }
opened=""
for _ in $(seq 50); do chooser && opened=yes && break; sleep 0.1; done
check "the chooser opens from the keyboard" test -n "$opened"
xdotool key Escape
for _ in $(seq 30); do chooser || break; sleep 0.1; done
check "Escape closes it, the window stays" bash -c "! xdotool search --onlyvisible --name '^Куда сохранять файлы\$' >/dev/null 2>&1 && kill -0 $APP"

# A file arriving slowly, then Alt+F4: the question, answered from the keyboard.
head -c 20000000 /dev/urandom > "$WORK/files/VID_0003.mp4"
payload=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["payload"])' "$DROP/.lumaport-session.json")
read -r port sid token < <(python3 -c 'import json,sys; p=json.loads(sys.argv[1]); print(p["p"], p["s"], p["t"])' "$payload")
curl -sk --limit-rate 200K -H "x-token: $token" -H "Expect:" --data-binary "@$WORK/files/VID_0003.mp4" \
  "https://127.0.0.1:$port/v1/session/$sid/file?name=VID_0003.mp4&size=20000000" >/dev/null 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do [ "$(stat -c %s "$DROP/VID_0003.mp4" 2>/dev/null || echo 0)" -gt 0 ] && break; sleep 0.1; done
sleep 2  # the window's list has it
xdotool windowactivate --sync "$WINDOW" 2>/dev/null
xdotool key alt+F4
asked=""
for _ in $(seq 20); do "${PROBE[@]}" tree | grep -q 'Принимается файлов: 1 (VID_0003.mp4 — [0-9]* %)' && asked=yes && break; sleep 0.5; done
check "Alt+F4 while a file arrives asks, naming it" test -n "$asked"
xdotool key Tab Return  # from "Продолжить приём" (the default) to "Прервать"
for _ in $(seq 50); do kill -0 "$APP" 2>/dev/null || break; sleep 0.1; done
check "the keyboard's answer closes the app" bash -c "! kill -0 $APP 2>/dev/null"
finish a11y_e2e
