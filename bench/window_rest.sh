#!/usr/bin/env bash
# The window with nothing to do: CPU time of the app and its WebKit
# processes, as a share of one core, under Xvfb (software rendering, as on
# many Linux desktops and virtual machines). Contenders, alternated in each
# round: the window shown, and the same window unmapped (its page should
# rest then). Prints a Markdown table: min / median / max per contender and
# the ratio of medians. Runs in a network namespace of its own (root).
# With FILES=N, N small files are sent first (lumaport-send), so the window
# rests with a session of N files in its list.
#   usage: [FILES=N] bench/window_rest.sh [SECONDS] [ROUNDS]   (default 30 s, 3 rounds)
set -euo pipefail
SECONDS_PER_RUN=${1:-30}
ROUNDS=${2:-3}
BENCH_NAME=window_rest.sh
. "$(dirname "$0")/window_setup.sh"
window_bench_setup "$@"

DROP_DIR="$W/inbox" LUMAPORT_BANNER_CONFIG="" LUMAPORT_BANNER_IMAGE="" "$BIN" >/dev/null 2>&1 &
APP=$!
PIDS+=("$APP")
for _ in $(seq 150); do [ -s "$W/inbox/.lumaport-session.json" ] && break; sleep 0.1; done
sleep 5  # the page has loaded and drawn its first code
WINDOW=$(xdotool search --sync --name '^Lumaport$' | head -1)
if [ "${FILES:-0}" -gt 0 ]; then
  SEND=${LUMAPORT_SEND_BIN:-$ROOT/build-bench/apps/send/lumaport-send}
  mkdir -p "$W/files"
  for i in $(seq "$FILES"); do printf 'photo %s' "$i" > "$W/files/IMG_$i.JPG"; done
  find "$W/files" -type f -print0 | xargs -0 -n 500 "$SEND" --session "$W/inbox/.lumaport-session.json" --parallel 8 >/dev/null
  echo "sent $(ls "$W/inbox" | grep -c '^IMG_') files" >&2
  sleep 5  # the page has fetched the list
fi

# The app and every process it started (WebKit's web and network processes).
family() { echo "$APP"; pgrep -P "$APP" || true; }
ticks() {  # user + system clock ticks of the family
  local sum=0 pid
  for pid in $(family); do
    [ -r "/proc/$pid/stat" ] || continue
    set -- $(sed 's/^.*) //' "/proc/$pid/stat")
    sum=$((sum + ${12} + ${13}))
  done
  echo "$sum"
}
HZ=$(getconf CLK_TCK)
measure() {  # percent of one core over SECONDS_PER_RUN
  local before after
  before=$(ticks)
  sleep "$SECONDS_PER_RUN"
  after=$(ticks)
  echo "scale=2; ($after - $before) * 100 / $HZ / $SECONDS_PER_RUN" | bc
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
row() { sort -g | awk '{a[NR]=$1} END {printf "%s | %s | %s", a[1], (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2, a[NR]}'; }

: > "$W/shown"
: > "$W/hidden"
for round in $(seq "$ROUNDS"); do
  for contender in shown hidden; do
    # Alternate which goes first, so drift favours neither.
    if [ $((round % 2)) -eq 0 ]; then contender=$([ "$contender" = shown ] && echo hidden || echo shown); fi
    if [ "$contender" = shown ]; then xdotool windowmap --sync "$WINDOW"; else xdotool windowunmap --sync "$WINDOW"; fi
    sleep 2
    measure >> "$W/$contender"
  done
done

echo "| window at rest, ${SECONDS_PER_RUN} s x $ROUNDS, ${FILES:-0} files listed | min % of a core | median | max |"
echo "|---|---|---|---|"
echo "| shown | $(row < "$W/shown") |"
echo "| hidden (unmapped) | $(row < "$W/hidden") |"
shown=$(median < "$W/shown")
hidden=$(median < "$W/hidden")
echo
echo "ratio of medians, shown / hidden: $(echo "scale=2; $shown / ($hidden + 0.01)" | bc)"
