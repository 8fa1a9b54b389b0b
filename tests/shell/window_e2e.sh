#!/usr/bin/env bash
# The real application in a real window: Xvfb and the app inside a network
# namespace of the test's own. The window must start a session, write the
# session file, and show a QR code that zbar decodes to that session's payload.
set -uo pipefail
BIN=$(realpath "$1")
command -v Xvfb >/dev/null || { echo "window_e2e: Xvfb missing; skipping"; exit 77; }
. "$(dirname "$0")/../support/checks.sh"
. "$(dirname "$0")/../support/desktop_script.sh"
in_own_namespace window_e2e "$@"
work_dir

start_xvfb

DROP="$WORK/inbox"
DROP_DIR="$DROP" ORVEL_ROTATE_SECS=60 LUMAPORT_BANNER_CONFIG="" LUMAPORT_BANNER_IMAGE="" \
  "$BIN" >"$WORK/app.out" 2>"$WORK/app.err" &
APID=$!
PIDS+=("$APID")
for _ in $(seq 150); do [ -s "$DROP/.lumaport-session.json" ] && break; sleep 0.1; done
check "the page started a session and the session file exists" test -s "$DROP/.lumaport-session.json"

# The code appears after the first qr_state; give the page a moment to paint.
decoded=""
for _ in $(seq 30); do
  import -window root "$WORK/shot.png" 2>/dev/null
  decoded=$(zbarimg --raw -q -Sbinary "$WORK/shot.png" 2>/dev/null)
  [ -n "$decoded" ] && break
  sleep 0.5
done
[ -n "${SHOT_DIR:-}" ] && mkdir -p "$SHOT_DIR" && cp "$WORK/shot.png" "$SHOT_DIR/window.png"

check "the window's QR code decodes to the session's payload" python3 - "$DROP/.lumaport-session.json" "$decoded" <<'PY'
import json, sys
session = json.load(open(sys.argv[1]))
payload = json.loads(sys.argv[2])
assert payload["s"] == session["sid"] and payload["p"] == session["port"] and payload["k"] == session["pin"], payload
assert payload["h"] == session["hosts"] and payload["v"] == 1
PY

check "the receiver behind the window answers" \
  test "$(curl -sk "https://127.0.0.1:$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$DROP/.lumaport-session.json")/v1/ping")" = '{"ok":true}'

geometry=$(xwininfo -name Lumaport 2>/dev/null)
check "one window titled Lumaport" test -n "$geometry"
check "its class is the launcher's StartupWMClass" \
  bash -c "xprop -name Lumaport WM_CLASS | grep -q '\"lumaport\", \"Lumaport\"'"
check "the design: dark page around a tall white card" python3 - "$WORK/shot.png" "$geometry" <<'PY'
import re, subprocess, sys
shot, info = sys.argv[1], sys.argv[2]
num = lambda key: int(re.search(key + r":\s+(-?\d+)", info).group(1))
x, y, w, h = num("Absolute upper-left X"), num("Absolute upper-left Y"), num("Width"), num("Height")
def column(cx):
    raw = subprocess.run(["convert", shot, "-crop", f"1x{h}+{cx}+{y}", "-colorspace", "Gray", "-depth", "8", "gray:-"],
                         capture_output=True, check=True).stdout
    return list(raw)
left = column(x + 12)            # inside the page's 22 px margin: background only
assert max(left[60:h - 60]) < 90, f"page background should be dark, got up to {max(left[60:h - 60])}"
card = column(x + 30)            # through the card's white padding
run = best = 0
for v in card:
    run = run + 1 if v > 235 else 0
    best = max(best, run)
assert best > 250, f"no tall white card: longest white run {best} px"
PY

# The page's timer advances: a second screenshot differs in the countdown only.
sleep 2
import -window root "$WORK/shot2.png" 2>/dev/null
check "the countdown moves" bash -c "! cmp -s '$WORK/shot.png' '$WORK/shot2.png'"

# The window's own close button, where the desktop puts it: GTK's default
# layout has it at the right; a layout with the buttons at the left (as the
# user's GTK settings may say) has it there. A click on it ends the app.
num() { sed -n "s/.*$1: *\(-\?[0-9]*\)/\1/p" <<<"$2" | head -1; }
click_close() {  # click_close GEOMETRY left|right
  local x y w
  x=$(num "Absolute upper-left X" "$1"); y=$(num "Absolute upper-left Y" "$1"); w=$(num "Width" "$1")
  local shadow=$(( (w - 420) / 2 ))
  if [ "$2" = right ]; then x=$((x + w - shadow - 10 - 14)); else x=$((x + shadow + 10 + 14)); fi
  xdotool mousemove "$x" $((y + shadow + 6 + 14)) click 1
}
ends_within() {  # ends_within SECONDS PID
  for _ in $(seq $(($1 * 10))); do kill -0 "$2" 2>/dev/null || return 0; sleep 0.1; done
  return 1
}
click_close "$geometry" right
check "the close button sits at the right by default, and closes the window" ends_within 5 "$APID"
wait "$APID" 2>/dev/null
APID=
check "no 'ошибка запуска' on standard error" bash -c "! grep -q 'ошибка запуска' '$WORK/app.err'"

mkdir -p "$WORK/config/gtk-3.0"
printf '[Settings]\ngtk-decoration-layout=close,minimize,maximize:\n' >"$WORK/config/gtk-3.0/settings.ini"
rm -f "$DROP/.lumaport-session.json"
XDG_CONFIG_HOME="$WORK/config" DROP_DIR="$DROP" LUMAPORT_BANNER_CONFIG="" LUMAPORT_BANNER_IMAGE="" \
  "$BIN" >"$WORK/app2.out" 2>"$WORK/app2.err" &
APID=$!
PIDS+=("$APID")
for _ in $(seq 150); do [ -s "$DROP/.lumaport-session.json" ] && break; sleep 0.1; done
timeout 20 xdotool search --sync --onlyvisible --name '^Lumaport$' >/dev/null  # mapped where it stays: the session may be ready sooner
sleep 1
click_close "$(xwininfo -name Lumaport 2>/dev/null)" left
check "with the user's layout at the left, the close button is there" ends_within 5 "$APID"
finish window_e2e
