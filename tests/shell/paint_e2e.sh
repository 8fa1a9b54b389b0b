#!/usr/bin/env bash
# Every launch is painted whole: 50 launches of the real window under Xvfb
# with a plain window manager (openbox), each screenshot taken once its
# code decodes must show the header and the button row painted too (the
# page's dark, not the toolkit's light grey of a region never drawn), and
# the code must decode. LAUNCHES=N changes the count.
set -uo pipefail
BIN=$(realpath "$1")
HERE=$(cd "$(dirname "$0")" && pwd)
for tool in Xvfb xdotool openbox zbarimg convert import; do
  command -v "$tool" >/dev/null || { echo "paint_e2e: $tool missing (scripts/install-deps installs it)"; exit 1; }
done
. "$HERE/../support/checks.sh"
. "$HERE/../support/desktop_script.sh"
in_own_namespace paint_e2e "$@"
work_dir
start_xvfb
openbox --sm-disable >/dev/null 2>&1 &
PIDS+=($!)
LAUNCHES=${LAUNCHES:-50}

# The share of light pixels (the toolkit's grey, or white) in a band of the
# window: the page's own header and buttons are dark with a little text.
light() {  # light PNG GEOMETRY
  convert "$1" -crop "$2" +repage -colorspace Gray -threshold 78% -format "%[fx:round(mean*100)]" info:
}
unpainted=0
undecoded=0
for i in $(seq "$LAUNCHES"); do
  drop="$WORK/inbox$i"
  DROP_DIR="$drop" LUMAPORT_BANNER_CONFIG="" LUMAPORT_BANNER_IMAGE="" "$BIN" >"$WORK/app.out" 2>&1 &
  app=$!
  window=$(timeout 20 xdotool search --sync --onlyvisible --name '^Lumaport$' | head -1)
  code=""
  for _ in $(seq 40); do
    timeout 10 import -window "$window" "$WORK/shot.png" 2>/dev/null
    code=$(zbarimg --raw -q -Sbinary "$WORK/shot.png" 2>/dev/null)
    [ -n "$code" ] && break
    sleep 0.25
  done
  [ -n "$code" ] || undecoded=$((undecoded + 1))
  read -r width height < <(identify -format '%w %h' "$WORK/shot.png")
  top=$(light "$WORK/shot.png" "${width}x100+0+0")
  bottom=$(light "$WORK/shot.png" "${width}x110+0+$((height - 110))")
  if [ "${top:-100}" -gt 30 ] || [ "${bottom:-100}" -gt 30 ]; then
    unpainted=$((unpainted + 1))
    cp "$WORK/shot.png" "${SHOT_DIR:-$WORK}/unpainted-$i.png" 2>/dev/null
    echo "launch $i: light header ${top}%, buttons ${bottom}%"
  fi
  kill "$app"
  wait "$app" 2>/dev/null
  rm -rf "$drop"
done
check "$LAUNCHES launches: every code decodes" test "$undecoded" -eq 0
check "$LAUNCHES launches: every header and button row painted" test "$unpainted" -eq 0
finish paint_e2e
