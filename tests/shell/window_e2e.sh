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

kill "$APID"
wait "$APID" 2>/dev/null
APID=
check "no 'ошибка запуска' on standard error" bash -c "! grep -q 'ошибка запуска' '$WORK/app.err'"
finish window_e2e
