#!/usr/bin/env bash
# Small files: senders that keep Nagle's algorithm on, parallel senders with
# the flush before "done" kept, and what prompt acknowledgements cost large
# uploads. Prints a Markdown report. Runs in a network namespace of its own
# (root); changes no machine setting. Contenders alternate within each round;
# medians over the rounds.
#   usage: bench/small_files.sh [ROUNDS]   (default 3)
#
#  1. 200 photos of 48 KiB, one connection each: Python's ssl and OkHttp
#     (Java's sockets: Nagle on) as users run them, beside the same senders
#     with TCP_NODELAY; one sender, then four at once. The receiver before
#     prompt acknowledgements (bench/clients/no_quickack.c, preloaded) gives
#     the "before" row.
#  2. Four parallel curl processes, 250 files of 100 KiB each, one connection
#     per file, every file flushed before its reply; against openssl s_server
#     answering the same four clients with full handshakes (-num_tickets 0).
#  3. 1 GiB in 16 chunks of 64 MiB (curl's defaults): the receiver's CPU per
#     GiB with prompt acknowledgements and without.
set -euo pipefail
ROUNDS=${1:-3}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${BENCH_INSIDE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "small_files.sh: run as root (it makes a network namespace)"; exit 1; }
  "$ROOT/scripts/install-deps"
  command -v bc >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq bc >/dev/null
  cmake -S "$ROOT" -B "$ROOT/build-bench" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$ROOT/build-bench" -j "$(nproc)" --target lumaport >/dev/null
  cc -O2 -shared -fPIC -o "$ROOT/build-bench/no_quickack.so" "$ROOT/bench/clients/no_quickack.c" -ldl
  export BENCH_INSIDE=1
  exec unshare --net -- "$0" "$@"
fi
ip link set lo up

BIN="$ROOT/build-bench/apps/desktop/shell/lumaport"
SHIM="$ROOT/build-bench/no_quickack.so"
CLIENTS="$ROOT/bench/clients"
OKHTTP_CP=/usr/share/java/okhttp.jar:/usr/share/java/okio.jar
W=$(mktemp -d /var/tmp/lumaport-small.XXXXXX)
RECV_PID=
cleanup() {
  [ -n "$RECV_PID" ] && kill "$RECV_PID" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$W"
}
trap cleanup EXIT

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
med() { printf '%s\n' "$@" | median; }
ratio() { echo "scale=2; $1 / $2" | bc; }
now() { date +%s.%N; }
cpu_of() { echo "scale=3; $(awk '{print $14 + $15}' "/proc/$1/stat") / $(getconf CLK_TCK)" | bc; }

# start_receiver [PRELOAD]: a fresh receiver on an empty folder.
start_receiver() {
  rm -rf "$W/drop"
  mkdir -p "$W/drop"
  if [ -n "${1:-}" ]; then
    LD_PRELOAD="$1" DROP_DIR="$W/drop" ORVEL_ROTATE_SECS=3600 "$BIN" --headless >/dev/null 2>&1 &
  else
    DROP_DIR="$W/drop" ORVEL_ROTATE_SECS=3600 "$BIN" --headless >/dev/null 2>&1 &
  fi
  RECV_PID=$!
  for _ in $(seq 100); do [ -s "$W/drop/.lumaport-session.json" ] && break; sleep 0.05; done
  PAYLOAD=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["payload"])' "$W/drop/.lumaport-session.json")
  field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$PAYLOAD" "$1"; }
  PORT=$(field p); SID=$(field s); TOKEN=$(field t)
  URL="https://127.0.0.1:$PORT/v1/session/$SID/file"
  sleep 1  # the self-check's connections are over
}
stop_receiver() { kill "$RECV_PID"; wait "$RECV_PID" 2>/dev/null || true; RECV_PID=; }

mkdir -p "$W/photos" "$W/docs"
for i in $(seq -w 200); do head -c 49152 /dev/urandom > "$W/photos/p$i.jpg"; done
for c in 1 2 3 4; do
  mkdir -p "$W/docs/$c"
  for i in $(seq -w 250); do head -c 102400 /dev/urandom > "$W/docs/$c/d$i.bin"; done
done
head -c $((64 * 1048576)) /dev/urandom > "$W/chunk"
HAVE_OKHTTP=0
[ -f /usr/share/java/okhttp.jar ] && command -v java >/dev/null && HAVE_OKHTTP=1

echo "# Small files and prompt acknowledgements"
echo
echo "$(date -u +%F), $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //');"
echo "curl $(curl --version | head -1 | cut -d' ' -f2), $(openssl version | cut -d' ' -f1-2), Python $(python3 -c 'import platform; print(platform.python_version())')$([ $HAVE_OKHTTP = 1 ] && echo ", OkHttp $(dpkg-query -W -f='${Version}' libokhttp-java 2>/dev/null)"). Medians of $ROUNDS rounds; the receive folder on $(df -T "$W" | awk 'NR==2 {print $2}')."
echo

# --- 1. senders with Nagle on -----------------------------------------------------------------
# python_run MODE PARALLEL PREFIX / okhttp_run MODE PARALLEL PREFIX: files per second
python_run() { python3 "$CLIENTS/small_sender.py" "$PAYLOAD" "$W/photos" "$1" "$2" "$3" | cut -d' ' -f1; }
okhttp_run() { java -cp "$OKHTTP_CP" "$CLIENTS/OkHttpPhotos.java" "$URL" "$TOKEN" "$W/photos" "$1" "$2" "$3"; }
declare -A rate
record() { rate[$1]="${rate[$1]:-} $2"; }
for r in $(seq "$ROUNDS"); do
  for receiver in now before; do
    start_receiver "$([ $receiver = before ] && echo "$SHIM")"
    for parallel in 1 4; do
      # Alternate which setting goes first from round to round.
      modes="nagle nodelay"; [ $((r % 2)) = 0 ] && modes="nodelay nagle"
      for mode in $modes; do
        record "py-$receiver-$parallel-$mode" "$(python_run "$mode" "$parallel" "py$r$receiver$parallel$mode")"
        [ $HAVE_OKHTTP = 1 ] && record "ok-$receiver-$parallel-$mode" "$(okhttp_run "$mode" "$parallel" "ok$r$receiver$parallel$mode")"
      done
    done
    stop_receiver
  done
done
m() { med ${rate[$1]}; }
echo "## 1. 200 photos of 48 KiB, one connection each"
echo
echo "| sender | senders at once | receiver | Nagle on, files/s | TCP_NODELAY, files/s | Nagle on / TCP_NODELAY |"
echo "|---|---|---|---|---|---|"
for client in py ok; do
  [ $client = ok ] && [ $HAVE_OKHTTP = 0 ] && continue
  name=$([ $client = py ] && echo "Python ssl" || echo "OkHttp")
  for parallel in 1 4; do
    for receiver in before now; do
      on=$(m "$client-$receiver-$parallel-nagle"); off=$(m "$client-$receiver-$parallel-nodelay")
      label=$([ $receiver = now ] && echo "prompt ACKs" || echo "delayed ACKs (before)")
      echo "| $name | $parallel | $label | $on | $off | $(ratio "$on" "$off") |"
    done
  done
done
echo

# --- 2. four parallel senders, 100 KiB files, flushed -------------------------------------------
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$W/key.pem" -out "$W/cert.pem" \
  -subj /CN=127.0.0.1 -days 2 2>/dev/null
declare -a lp_f ss_f lp_c
for r in $(seq "$ROUNDS"); do
  for who in $([ $((r % 2)) = 1 ] && echo "lumaport s_server" || echo "s_server lumaport"); do
    if [ "$who" = lumaport ]; then
      start_receiver
      for c in 1 2 3 4; do
        : > "$W/lp$c.cfg"
        for f in "$W/docs/$c"/*; do
          printf 'next\ninsecure\ntlsv1.3\nurl = "%s?name=%s-%s&size=102400"\nupload-file = "%s"\nrequest = "POST"\nheader = "x-token: %s"\nheader = "Expect:"\noutput = "/dev/null"\n' \
            "$URL" "$c" "$(basename "$f")" "$f" "$TOKEN" >> "$W/lp$c.cfg"
        done
      done
      c0=$(cpu_of "$RECV_PID")
      t0=$(now)
      senders=()
      for c in 1 2 3 4; do curl -s -K "$W/lp$c.cfg" & senders+=($!); done
      wait "${senders[@]}"
      t1=$(now)
      c1=$(cpu_of "$RECV_PID")
      [ "$(ls "$W/drop" | wc -l)" -ge 1000 ] || { echo "Lumaport files missing" >&2; exit 1; }
      lp_f+=("$(echo "scale=1; 1000 / ($t1 - $t0)" | bc)")
      lp_c+=("$(echo "$c1 - $c0" | bc)")  # CPU seconds per 1000 files: milliseconds per file
      stop_receiver
    else
      openssl s_server -quiet -accept 127.0.0.1:8444 -cert "$W/cert.pem" -key "$W/key.pem" -tls1_3 -www -num_tickets 0 \
        >/dev/null 2>&1 &
      S_PID=$!
      sleep 0.3
      for c in 1 2 3 4; do
        : > "$W/ss$c.cfg"
        for _ in $(seq 250); do printf 'next\ninsecure\ntlsv1.3\nurl = "https://127.0.0.1:8444/"\noutput = "/dev/null"\n' >> "$W/ss$c.cfg"; done
      done
      t0=$(now)
      senders=()
      for c in 1 2 3 4; do curl -s -K "$W/ss$c.cfg" & senders+=($!); done
      wait "${senders[@]}"
      t1=$(now)
      kill "$S_PID"; wait "$S_PID" 2>/dev/null || true
      ss_f+=("$(echo "scale=1; 1000 / ($t1 - $t0)" | bc)")
    fi
  done
done
lpF=$(med "${lp_f[@]}"); ssF=$(med "${ss_f[@]}"); lpC=$(med "${lp_c[@]}")
echo "## 2. Four senders at once, 1000 files of 100 KiB, one connection each (curl)"
echo
echo "| server | files (or connections)/s | ratio to s_server | server CPU ms per file |"
echo "|---|---|---|---|"
echo "| openssl s_server -www -num_tickets 0 (handshake and a page, no file) | $ssF | 1.00 | |"
echo "| Lumaport (each file flushed before its reply) | $lpF | $(ratio "$lpF" "$ssF") | $lpC |"
echo

# --- 3. large uploads: what prompt acknowledgements cost ---------------------------------------
declare -a on_c off_c on_t off_t
large() {  # large PRELOAD TIME_ARRAY CPU_ARRAY
  start_receiver "$1"
  sync
  local c0 t0 t1 c1 code
  c0=$(cpu_of "$RECV_PID"); t0=$(now)
  for i in $(seq 0 15); do
    code=$(curl -sk --tlsv1.3 -o /dev/null -w '%{http_code}' -X POST -T "$W/chunk" -H "x-token: $TOKEN" \
      "$URL?name=big.bin&size=$((16 * 67108864))&offset=$((i * 67108864))&id=big")
    [ "$code" = 200 ] || { echo "large upload failed: $code" >&2; exit 1; }
  done
  t1=$(now); c1=$(cpu_of "$RECV_PID")
  eval "$2+=(\"$(echo "$t1 - $t0" | bc)\"); $3+=(\"$(echo "$c1 - $c0" | bc)\")"
  stop_receiver
}
for r in $(seq "$ROUNDS"); do
  if [ $((r % 2)) = 1 ]; then large "" on_t on_c; large "$SHIM" off_t off_c
  else large "$SHIM" off_t off_c; large "" on_t on_c; fi
done
onC=$(med "${on_c[@]}"); offC=$(med "${off_c[@]}")
onT=$(med "${on_t[@]}"); offT=$(med "${off_t[@]}")
echo "## 3. 1 GiB in 64 MiB chunks (curl's defaults)"
echo
echo "| receiver | MB/s | server CPU s per GiB | CPU ratio to delayed ACKs |"
echo "|---|---|---|---|"
echo "| delayed ACKs (before) | $(echo "scale=1; 1073.741824 / $offT" | bc) | $offC | 1.00 |"
echo "| prompt ACKs | $(echo "scale=1; 1073.741824 / $onT" | bc) | $onC | $(ratio "$onC" "$offC") |"
