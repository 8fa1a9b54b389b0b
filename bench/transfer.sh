#!/usr/bin/env bash
# Lumaport against nginx (WebDAV PUT) on loopback, TLS 1.3 with ECDSA P-256
# for both, the same client (curl) for both; plus lumaport-send, final-reply
# latency, peak memory and the one-core crypto ceiling. Prints a Markdown
# report. Runs inside a network namespace of its own (root).
#   usage: bench/transfer.sh [ROUNDS]   (default 3; medians over the rounds)
set -euo pipefail
ROUNDS=${1:-3}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${BENCH_INSIDE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "transfer.sh: run as root (it makes a network namespace)"; exit 1; }
  "$ROOT/scripts/install-deps"
  for tool in nginx:nginx-core bc:bc; do
    command -v "${tool%%:*}" >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${tool#*:}" >/dev/null
  done
  cmake -S "$ROOT" -B "$ROOT/build-bench" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$ROOT/build-bench" -j "$(nproc)" --target lumaport lumaport-send >/dev/null
  export BENCH_INSIDE=1
  exec unshare --net -- "$0" "$@"
fi
ip link set lo up

BIN="$ROOT/build-bench/apps/desktop/shell/lumaport"
SEND="$ROOT/build-bench/apps/send/lumaport-send"
W=$(mktemp -d /var/tmp/lumaport-bench.XXXXXX)
RECV_PID=
NGINX_PID=
cleanup() {
  [ -n "$RECV_PID" ] && kill "$RECV_PID" 2>/dev/null
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$W"
}
trap cleanup EXIT
MiB=1048576
CHUNK=$((64 * MiB))

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
now() { date +%s.%N; }
cpu_of() {  # CPU seconds (user+system) of processes: cpu_of PID...
  local ticks=0 pid
  for pid in "$@"; do ticks=$((ticks + $(awk '{print $14 + $15}' "/proc/$pid/stat"))); done
  echo "scale=3; $ticks / $(getconf CLK_TCK)" | bc
}

# --- data -----------------------------------------------------------------------
mkdir -p "$W/src/small" "$W/drop" "$W/www"
head -c $CHUNK /dev/urandom > "$W/src/chunk"
for i in $(seq 0 15); do ln -f "$W/src/chunk" "$W/src/part$i"; done
cat "$W"/src/part* > "$W/src/1g.bin"
for i in $(seq 1000); do head -c 102400 /dev/urandom > "$W/src/small/f$i.bin"; done

# --- nginx: WebDAV PUT over TLS 1.3, ECDSA P-256 -------------------------------------
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$W/key.pem" -out "$W/cert.pem" \
  -subj /CN=127.0.0.1 -days 2 2>/dev/null
cat > "$W/nginx.conf" <<CONF
user root;
worker_processes $(nproc);
daemon off;
pid $W/nginx.pid;
error_log $W/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $W/www/.tmp;
  server {
    listen 127.0.0.1:8443 ssl;
    ssl_certificate $W/cert.pem;
    ssl_certificate_key $W/key.pem;
    ssl_protocols TLSv1.3;
    root $W/www;
    client_max_body_size 0;
    client_body_buffer_size 1m;
    dav_methods PUT;
    create_full_put_path on;
  }
}
CONF
nginx -c "$W/nginx.conf" &
NGINX_PID=$!
sleep 0.5
nginx_pids() { echo "$NGINX_PID $(pgrep -P "$NGINX_PID" | tr '\n' ' ')"; }

start_receiver() {
  rm -rf "$W/drop"/* "$W/drop"/.[!.]* 2>/dev/null || true
  DROP_DIR="$W/drop" ORVEL_ROTATE_SECS=3600 "$BIN" --headless >"$W/recv.out" 2>/dev/null &
  RECV_PID=$!
  for _ in $(seq 100); do [ -s "$W/drop/.lumaport-session.json" ] && break; sleep 0.05; done
  PAYLOAD=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["payload"])' "$W/drop/.lumaport-session.json")
  PORT=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["p"])' "$PAYLOAD")
  SID=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["s"])' "$PAYLOAD")
  TOKEN=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["t"])' "$PAYLOAD")
  URL="https://127.0.0.1:$PORT/v1/session/$SID/file"
  sleep 1  # let the self-check finish
}
stop_receiver() { kill "$RECV_PID"; wait "$RECV_PID" 2>/dev/null || true; RECV_PID=; }
# Clients as users run them (curl's defaults send "Expect: 100-continue" for
# large bodies), and tuned with it switched off; EXPECT=default picks the first.
EXPECT=off
expect_args() { [ "$EXPECT" = default ] || echo "-HExpect:"; }
lp_chunk() {  # lp_chunk NAME SIZE OFFSET FILE [ID] -> curl's time_total
  local out
  out=$(curl -sk --tlsv1.3 -o /dev/null -w '%{http_code} %{time_total}' -X POST -T "$4" -H "x-token: $TOKEN" \
    $(expect_args) "$URL?name=$1&size=$2&offset=$3&id=$5")
  [ "${out%% *}" = 200 ] || { echo "Lumaport upload failed: $out" >&2; exit 1; }
  echo "${out#* }"
}

# No warm-up of free memory: on this kind of virtual machine a page the
# kernel frees is handed back to the host about two seconds later, and its
# next first use is slow again, so touching free memory beforehand changes
# nothing for a run that comes seconds later. Each contender deletes its
# previous files just before its run and meets the same state; contenders
# alternate within each round and medians are reported.
settle() { sync; }

echo "# Transfer benchmark"
echo
echo "$(date -u +%F), $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(free -g | awk '/Mem/ {print $2}') GiB;"
echo "nginx $(nginx -v 2>&1 | cut -d/ -f2), curl $(curl --version | head -1 | cut -d' ' -f2), $(openssl version | cut -d' ' -f1-2). Medians of $ROUNDS rounds."
echo

# --- 1. large file ------------------------------------------------------------------
declare -a lp_t lp_c ng_t ng_c ld_t ld_c nd_t nd_c ls_t ls_c
lumaport_1g() {  # appends time and CPU to the arrays named $1 and $2
  start_receiver
  settle
  local c0 t0 t1 c1
  c0=$(cpu_of "$RECV_PID"); t0=$(now)
  for i in $(seq 0 15); do lp_chunk big.bin $((16 * CHUNK)) $((i * CHUNK)) "$W/src/part$i" big >/dev/null; done
  t1=$(now); c1=$(cpu_of "$RECV_PID")
  eval "$1+=(\"$(echo "$t1 - $t0" | bc)\"); $2+=(\"$(echo "$c1 - $c0" | bc)\")"
  stop_receiver
}
nginx_1g() {
  rm -rf "$W/www"/*
  settle
  local pids c0 t0 t1 c1 code
  pids=$(nginx_pids)
  c0=$(cpu_of $pids); t0=$(now)
  for i in $(seq 0 15); do
    code=$(curl -sk --tlsv1.3 -o /dev/null -w '%{http_code}' -T "$W/src/part$i" $(expect_args) "https://127.0.0.1:8443/big/part$i")
    [ "$code" = 201 ] || [ "$code" = 204 ] || { echo "nginx PUT failed: $code" >&2; exit 1; }
  done
  t1=$(now); c1=$(cpu_of $pids)
  eval "$1+=(\"$(echo "$t1 - $t0" | bc)\"); $2+=(\"$(echo "$c1 - $c0" | bc)\")"
}
for r in $(seq "$ROUNDS"); do
  # The order alternates from round to round, so neither setting nor
  # server always runs first.
  if [ $((r % 2)) = 1 ]; then
    EXPECT=off; lumaport_1g lp_t lp_c; nginx_1g ng_t ng_c
    EXPECT=default; lumaport_1g ld_t ld_c; nginx_1g nd_t nd_c
  else
    EXPECT=default; nginx_1g nd_t nd_c; lumaport_1g ld_t ld_c
    EXPECT=off; nginx_1g ng_t ng_c; lumaport_1g lp_t lp_c
  fi

  start_receiver
  settle
  c0=$(cpu_of "$RECV_PID"); t0=$(now)
  "$SEND" --payload "$PAYLOAD" "$W/src/1g.bin" >/dev/null
  t1=$(now); c1=$(cpu_of "$RECV_PID")
  ls_t+=("$(echo "$t1 - $t0" | bc)"); ls_c+=("$(echo "$c1 - $c0" | bc)")
  stop_receiver
done
EXPECT=off
med() { printf '%s\n' "$@" | median; }
lpT=$(med "${lp_t[@]}"); lpC=$(med "${lp_c[@]}")
ngT=$(med "${ng_t[@]}"); ngC=$(med "${ng_c[@]}")
ldT=$(med "${ld_t[@]}"); ldC=$(med "${ld_c[@]}")
ndT=$(med "${nd_t[@]}"); ndC=$(med "${nd_c[@]}")
lsT=$(med "${ls_t[@]}"); lsC=$(med "${ls_c[@]}")
mbs() { echo "scale=1; 1073.741824 / $1" | bc; }
echo "## 1. One 1 GiB file in 64 MiB chunks"
echo
echo "| server (client) | MB/s | server CPU s per GiB | ratio to nginx, same client (MB/s) | ratio to own Expect-off row |"
echo "|---|---|---|---|---|"
echo "| nginx WebDAV PUT (curl, Expect off) | $(mbs "$ngT") | $ngC | 1.00 | 1.00 |"
echo "| nginx WebDAV PUT (curl defaults) | $(mbs "$ndT") | $ndC | 1.00 | $(echo "scale=2; $ngT / $ndT" | bc) |"
echo "| Lumaport (curl, Expect off) | $(mbs "$lpT") | $lpC | $(echo "scale=2; $ngT / $lpT" | bc) | 1.00 |"
echo "| Lumaport (curl defaults) | $(mbs "$ldT") | $ldC | $(echo "scale=2; $ndT / $ldT" | bc) | $(echo "scale=2; $lpT / $ldT" | bc) |"
echo "| Lumaport (lumaport-send) | $(mbs "$lsT") | $lsC | $(echo "scale=2; $ngT / $lsT" | bc) | |"
echo

# --- 2. many small files ---------------------------------------------------------------
declare -a lp_f ng_f nc_f ss_f sn_f lpp_f
for r in $(seq "$ROUNDS"); do
  start_receiver
  : > "$W/lp.cfg"
  for i in $(seq 1000); do
    printf 'next\ninsecure\ntlsv1.3\nurl = "%s?name=f%d.bin&size=102400"\nupload-file = "%s"\nrequest = "POST"\nheader = "x-token: %s"\nheader = "Expect:"\noutput = "/dev/null"\n' \
      "$URL" "$i" "$W/src/small/f$i.bin" "$TOKEN" >> "$W/lp.cfg"
  done
  t0=$(now); curl -s -K "$W/lp.cfg"; t1=$(now)
  [ "$(ls "$W/drop" | wc -l)" -ge 1000 ] || { echo "Lumaport small files missing" >&2; exit 1; }
  lp_f+=("$(echo "scale=1; 1000 / ($t1 - $t0)" | bc)")
  stop_receiver
  rm -rf "$W/www"/*
  : > "$W/ng.cfg"
  for i in $(seq 1000); do
    printf 'next\ninsecure\ntlsv1.3\nurl = "https://127.0.0.1:8443/small/f%d.bin"\nupload-file = "%s"\nheader = "Expect:"\noutput = "/dev/null"\n' \
      "$i" "$W/src/small/f$i.bin" >> "$W/ng.cfg"
  done
  t0=$(now); curl -s -K "$W/ng.cfg"; t1=$(now)
  [ "$(ls "$W/www/small" | wc -l)" -eq 1000 ] || { echo "nginx small files missing" >&2; exit 1; }
  ng_f+=("$(echo "scale=1; 1000 / ($t1 - $t0)" | bc)")
  # The same with one connection per file, as Lumaport's protocol has it.
  rm -rf "$W/www"/*
  sed 's/^output = /header = "Connection: close"\noutput = /' "$W/ng.cfg" > "$W/ng-close.cfg"
  t0=$(now); curl -s -K "$W/ng-close.cfg"; t1=$(now)
  [ "$(ls "$W/www/small" | wc -l)" -eq 1000 ] || { echo "nginx small files missing" >&2; exit 1; }
  nc_f+=("$(echo "scale=1; 1000 / ($t1 - $t0)" | bc)")
  # The handshake alone: openssl s_server answering each request on a new
  # connection (-www closes it after the reply), the same client.
  # With its defaults curl resumes the session; the receiver issues no
  # session tickets, so every connection is a full handshake, which
  # "-num_tickets 0" gives s_server too.
  : > "$W/ss.cfg"
  for i in $(seq 1000); do printf 'next\ninsecure\ntlsv1.3\nurl = "https://127.0.0.1:8444/"\noutput = "/dev/null"\n' >> "$W/ss.cfg"; done
  for tickets in default none; do
    openssl s_server -quiet -accept 127.0.0.1:8444 -cert "$W/cert.pem" -key "$W/key.pem" -tls1_3 -www \
      $([ "$tickets" = none ] && echo -num_tickets 0) >/dev/null 2>&1 &
    S_PID=$!
    sleep 0.3
    t0=$(now); curl -s -K "$W/ss.cfg"; t1=$(now)
    kill "$S_PID"; wait "$S_PID" 2>/dev/null || true
    if [ "$tickets" = default ]; then ss_f+=("$(echo "scale=1; 1000 / ($t1 - $t0)" | bc)")
    else sn_f+=("$(echo "scale=1; 1000 / ($t1 - $t0)" | bc)"); fi
  done
  # The receiver's own handshake rate: a ping per connection.
  start_receiver
  : > "$W/lping.cfg"
  for i in $(seq 1000); do printf 'next\ninsecure\ntlsv1.3\nurl = "https://127.0.0.1:%s/v1/ping"\noutput = "/dev/null"\n' "$PORT" >> "$W/lping.cfg"; done
  t0=$(now); curl -s -K "$W/lping.cfg"; t1=$(now)
  lpp_f+=("$(echo "scale=1; 1000 / ($t1 - $t0)" | bc)")
  stop_receiver
done
lpF=$(printf '%s\n' "${lp_f[@]}" | median); ngF=$(printf '%s\n' "${ng_f[@]}" | median)
ncF=$(printf '%s\n' "${nc_f[@]}" | median)
ssF=$(printf '%s\n' "${ss_f[@]}" | median); snF=$(printf '%s\n' "${sn_f[@]}" | median)
lppF=$(printf '%s\n' "${lpp_f[@]}" | median)
echo "## 2. 1000 files of 100 KiB, one request each (one curl process)"
echo
echo "| server | files/s | ratio to nginx (keep-alive) |"
echo "|---|---|---|"
echo "| nginx, connections kept alive | $ngF | 1.00 |"
echo "| nginx, one connection per file | $ncF | $(echo "scale=2; $ncF / $ngF" | bc) |"
echo "| Lumaport (one connection per file by protocol) | $lpF | $(echo "scale=2; $lpF / $ngF" | bc) |"
echo
echo "Handshakes alone, one connection per request, the same curl:"
echo
echo "| server | connections/s | Lumaport's 100 KiB files/s as a share |"
echo "|---|---|---|"
echo "| openssl s_server -www (sessions resumed) | $ssF | $(echo "scale=2; $lpF / $ssF" | bc) |"
echo "| openssl s_server -www -num_tickets 0 (full handshakes, as the receiver) | $snF | $(echo "scale=2; $lpF / $snF" | bc) |"
echo "| Lumaport, GET /v1/ping | $lppF | $(echo "scale=2; $lpF / $lppF" | bc) |"
echo

# --- 3. final reply ----------------------------------------------------------------------
echo "## 3. Final reply: last 64 MiB chunk minus the median other 64 MiB chunk (curl time_total)"
echo
echo "| file | median chunk s | last chunk s | final reply overhead ms |"
echo "|---|---|---|---|"
for gib in 0.25 1 4; do
  start_receiver
  n=$(echo "$gib * 16 / 1" | bc)
  : > "$W/times"
  for i in $(seq 0 $((n - 1))); do lp_chunk "f$gib" $((n * CHUNK)) $((i * CHUNK)) "$W/src/chunk" "f$gib" >> "$W/times"; done
  last=$(tail -1 "$W/times"); mid=$(head -n -1 "$W/times" | median)
  echo "| $(echo "$n * 64" | bc) MiB | $mid | $last | $(echo "($last - $mid) * 1000 / 1" | bc) |"
  stop_receiver
  rm -f "$W/drop/f$gib"
done
echo

# --- 4. peak memory --------------------------------------------------------------------------
echo "## 4. Peak resident memory of the receiver (VmHWM)"
echo
echo "| uploads at once (1 GiB each, 64 MiB chunks) | peak RSS MiB | target (2 x chunk + 32 MiB each) |"
echo "|---|---|---|"
for k in 1 4; do
  start_receiver
  files=()
  for j in $(seq "$k"); do ln -f "$W/src/1g.bin" "$W/src/1g-$j.bin"; files+=("$W/src/1g-$j.bin"); done
  "$SEND" --payload "$PAYLOAD" --parallel "$k" "${files[@]}" >/dev/null
  hwm=$(awk '/VmHWM/ {print int($2 / 1024)}' "/proc/$RECV_PID/status")
  echo "| $k | $hwm | $((k * 160)) |"
  stop_receiver
done
echo

# --- 4b. four uploads at once, curl's defaults, against nginx -----------------------------------
declare -a p4l_t p4l_c p4l_m p4n_t p4n_c
par_lumaport() {
  start_receiver
  settle
  local c0 t0 t1 c1 j loops=()
  c0=$(cpu_of "$RECV_PID"); t0=$(now)
  for j in 1 2 3 4; do
    ( for i in $(seq 0 15); do lp_chunk "par$j.bin" $((16 * CHUNK)) $((i * CHUNK)) "$W/src/part$i" "par$j" >/dev/null; done ) &
    loops+=($!)
  done
  wait "${loops[@]}"
  t1=$(now); c1=$(cpu_of "$RECV_PID")
  [ "$(ls "$W/drop"/par*.bin | wc -l)" -eq 4 ] || { echo "Lumaport parallel uploads missing" >&2; exit 1; }
  p4l_t+=("$(echo "$t1 - $t0" | bc)"); p4l_c+=("$(echo "($c1 - $c0) / 4" | bc -l)")
  p4l_m+=("$(awk '/VmHWM/ {print int($2 / 1024)}' "/proc/$RECV_PID/status")")
  stop_receiver
}
par_nginx() {
  rm -rf "$W/www"/*
  settle
  local pids c0 t0 t1 c1 j loops=()
  pids=$(nginx_pids)
  c0=$(cpu_of $pids); t0=$(now)
  for j in 1 2 3 4; do
    ( for i in $(seq 0 15); do
        curl -sk --tlsv1.3 -o /dev/null -T "$W/src/part$i" "https://127.0.0.1:8443/par$j/part$i"
      done ) &
    loops+=($!)
  done
  wait "${loops[@]}"
  t1=$(now); c1=$(cpu_of $pids)
  p4n_t+=("$(echo "$t1 - $t0" | bc)"); p4n_c+=("$(echo "($c1 - $c0) / 4" | bc -l)")
}
EXPECT=default
for r in $(seq "$ROUNDS"); do
  if [ $((r % 2)) = 1 ]; then par_lumaport; par_nginx; else par_nginx; par_lumaport; fi
done
EXPECT=off
p4lT=$(med "${p4l_t[@]}"); p4lC=$(med "${p4l_c[@]}"); p4nT=$(med "${p4n_t[@]}"); p4nC=$(med "${p4n_c[@]}")
mm() { printf '%s\n' "$@" | sort -g | sed -n '1p;$p' | tr '\n' ' '; }
echo "## 4b. Four 1 GiB uploads at once (four curl loops, defaults, 16 chunks of 64 MiB each)"
echo
echo "| server | MB/s (all four) | min/max s | server CPU s per GiB | ratio to nginx | peak RSS MiB (min/median/max) |"
echo "|---|---|---|---|---|---|"
echo "| nginx WebDAV PUT | $(echo "scale=1; 4 * 1073.741824 / $p4nT" | bc) | $(mm "${p4n_t[@]}")| $(printf '%.2f' "$p4nC") | 1.00 | |"
echo "| Lumaport | $(echo "scale=1; 4 * 1073.741824 / $p4lT" | bc) | $(mm "${p4l_t[@]}")| $(printf '%.2f' "$p4lC") | $(echo "scale=2; $p4nT / $p4lT" | bc) | $(mm "${p4l_m[@]}")/ $(med "${p4l_m[@]}") |"
echo

# --- 5. the one-core ceiling --------------------------------------------------------------------
aes=$(openssl speed -evp aes-256-gcm -seconds 2 -bytes 16384 2>/dev/null | awk '/^AES-256-GCM|^aes-256-gcm/ {print $NF}' | tr -d k)
sha=$(openssl speed -evp sha256 -seconds 2 -bytes 16384 2>/dev/null | awk '/^sha256/ {print $NF}' | tr -d k)
ceiling=$(echo "scale=12; c = 1 / (1 / $aes + 1 / $sha) / 1000; scale=1; c / 1" | bc)
echo "## 5. One-core ceiling (openssl speed, 16 KiB blocks)"
echo
sha_s=$(echo "scale=3; 1073741.824 / $sha" | bc)
cpu_target=$(echo "scale=3; ($ndC + $sha_s) * 1.15" | bc)
echo "Server CPU per GiB, curl defaults: Lumaport $ldC s against a target of (nginx $ndC + SHA-256 $sha_s) x 1.15 = $cpu_target s."
echo
echo "AES-256-GCM $(echo "scale=1; $aes / 1000" | bc) MB/s, SHA-256 $(echo "scale=1; $sha / 1000" | bc) MB/s:" \
     "ceiling 1 / (1/AES + 1/SHA) = $ceiling MB/s. Lumaport (curl) reaches" \
     "$(echo "scale=0; 100 * $(mbs "$lpT") / $ceiling" | bc) % of it."
