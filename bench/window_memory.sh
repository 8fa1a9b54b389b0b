#!/usr/bin/env bash
# The window's memory and start-up under Xvfb (software rendering): the
# app, its WebKit web process and its network process.
#  - PSS of each at rest, counted among the three alone: a page shared by
#    two of them counts half to each, whatever other programs map it too
#    (from /proc/PID/pagemap, so it needs root);
#  - the growth of that sum after 2,000 small files arrive (lumaport-send);
#  - the time from launch until the page has its first code (the shell says
#    when it hands the page its first payload, LUMAPORT_TIMINGS=1).
# Contenders, alternated in each round: the app as shipped, and the same
# app with the engine's environment settings put back to WebKit's defaults
# (the baseline). Medians of ROUNDS; a Markdown table at the end.
#   usage: sudo bench/window_memory.sh [ROUNDS]   (default 3)
set -euo pipefail
ROUNDS=${1:-3}
FILES=${FILES:-2000}
BENCH_NAME=window_memory.sh
. "$(dirname "$0")/window_setup.sh"
window_bench_setup "$@"
mkdir -p "$W/files"
for i in $(seq "$FILES"); do printf 'photo %s' "$i" > "$W/files/IMG_$i.JPG"; done

# PSS of each of the given processes among themselves, in KiB: one line "PID KIB" each.
pss_among() {
  python3 - "$@" <<'PY'
import collections, struct, sys
pids = [int(p) for p in sys.argv[1:]]
page = 4096
mapped = {}  # pid -> set of page frames
for pid in pids:
    frames = set()
    with open(f"/proc/{pid}/smaps") as smaps, open(f"/proc/{pid}/pagemap", "rb", buffering=0) as pagemap:
        start = end = 0
        for line in smaps:
            head = line.split()
            if "-" in head[0] and len(head) >= 5:
                start, end = (int(x, 16) for x in head[0].split("-"))
            elif head[0] == "Rss:" and int(head[1]) > 0:
                # Only the ranges that hold pages: WebKit reserves gigabytes it never touches.
                for at in range(start, end, 1 << 24):
                    stop = min(end, at + (1 << 24))
                    pagemap.seek(at // page * 8)
                    data = pagemap.read((stop - at) // page * 8)
                    for (entry,) in struct.iter_unpack("<Q", data):
                        if entry >> 63:  # present
                            frames.add(entry & ((1 << 55) - 1))
    mapped[pid] = frames
count = collections.Counter(f for frames in mapped.values() for f in frames)
for pid in pids:
    kib = sum(page / count[f] for f in mapped[pid]) / 1024
    print(pid, round(kib))
PY
}

# One launch: prints "first_code_ms app_kib web_kib net_kib grown_kib".
run() {  # run CONTENDER
  local drop="$W/inbox-$RANDOM" out="$W/app.out"
  local -a env=(DROP_DIR="$drop" LUMAPORT_BANNER_CONFIG="" LUMAPORT_BANNER_IMAGE="" LUMAPORT_TIMINGS=1)
  if [ "$1" = baseline ]; then env+=(GDK_GL= WEBKIT_DISABLE_DMABUF_RENDERER=0 JSC_useJIT=1); fi
  env "${env[@]}" "$BIN" >"$out" 2>&1 &
  local app=$!
  for _ in $(seq 300); do grep -q 'первый код' "$out" && break; sleep 0.05; done
  local first
  first=$(sed -n 's/.*первый код: \([0-9]*\) мс.*/\1/p' "$out" | head -1)
  sleep 8  # at rest: loaded, drawn, the first polls done
  local web net
  web=$(pgrep -P "$app" -f WebKitWebProcess | head -1)
  net=$(pgrep -P "$app" -f WebKitNetworkProcess | head -1)
  local before
  before=$(pss_among "$app" "$web" ${net:+"$net"})
  find "$W/files" -type f -print0 | xargs -0 -n 500 "$SEND" --session "$drop/.lumaport-session.json" --parallel 8 >/dev/null
  sleep 5  # the page has fetched the list
  local after
  after=$(pss_among "$app" "$web" ${net:+"$net"})
  kill "$app"
  wait "$app" 2>/dev/null || true
  rm -rf "$drop"
  local sum_before sum_after
  sum_before=$(awk '{s += $2} END {print s}' <<<"$before")
  sum_after=$(awk '{s += $2} END {print s}' <<<"$after")
  echo "$first $(awk '{printf "%s ", $2}' <<<"$before")$((sum_after - sum_before))"
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
for round in $(seq "$ROUNDS"); do
  order="shipped baseline"
  [ $((round % 2)) -eq 0 ] && order="baseline shipped"
  for contender in $order; do
    run "$contender" >> "$W/$contender"
    echo "round $round $contender: $(tail -1 "$W/$contender")" >&2
  done
done

mib() { awk '{printf "%.1f", $1 / 1024}'; }
col() { awk -v c="$2" '{print $c}' "$W/$1" | median; }
echo "| contender | first code (ms) | app PSS | web process PSS | network process PSS | sum at rest | growth after $FILES files |"
echo "|---|---|---|---|---|---|---|"
for contender in shipped baseline; do
  sums=$(awk '{print $2 + $3 + $4}' "$W/$contender" | median)
  echo "| $contender | $(col "$contender" 1) | $(col "$contender" 2 | mib) MiB | $(col "$contender" 3 | mib) MiB | $(col "$contender" 4 | mib) MiB | $(echo "$sums" | mib) MiB | $(col "$contender" 5 | mib) MiB |"
done
shipped=$(awk '{print $2 + $3 + $4}' "$W/shipped" | median)
baseline=$(awk '{print $2 + $3 + $4}' "$W/baseline" | median)
echo
echo "ratio of sums at rest (shipped / baseline): $(echo "scale=3; $shipped / $baseline" | bc)"
