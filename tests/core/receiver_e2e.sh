#!/usr/bin/env bash
# The lumaport binary end to end, as a user runs it, checked with clients
# nobody here wrote: curl, openssl s_client/x509, Python's ssl and http.client.
# Builds two network namespaces joined by a veth pair: the receiver's and a
# peer's. No traffic leaves them. Needs root; exits 77 (skip) otherwise.
set -uo pipefail

BIN=$(realpath "$1")
SEND=$(realpath "$2")
HERE=$(cd "$(dirname "$0")" && pwd)
SUPPORT=$(cd "$HERE/../support" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "receiver_e2e: needs root for network namespaces; skipping"; exit 77; }

. "$SUPPORT/checks.sh"
. "$SUPPORT/peer_namespaces.sh"
WORK=$(mktemp -d)
RECV_PID=
cleanup() {
  [ -n "$RECV_PID" ] && kill "$RECV_PID" 2>/dev/null && wait "$RECV_PID" 2>/dev/null
  remove_namespaces
  rm -rf "$WORK"
}
trap cleanup EXIT
peer_namespaces receiver_e2e 192.168.77.1 192.168.77.2
ip -n "$PEER" addr add 100.64.0.1/32 dev veth-p  # a source outside the private ranges
ip -n "$NS" route add default dev veth-r      # gives multicast and broadcast a way out
ip -n "$PEER" route add default dev veth-p

# --- capture the announcement before the receiver starts -------------------
in_peer python3 "$HERE/mdns_capture.py" 10.5 192.168.77.2 > "$WORK/mdns.jsonl" &
CAPTURE_PID=$!
for _ in $(seq 50); do grep -q ready "$WORK/mdns.jsonl" 2>/dev/null && break; sleep 0.1; done

# --- start the receiver the way a user does ---------------------------------
DROP="$WORK/drop"
ip netns exec "$NS" env DROP_DIR="$DROP" ORVEL_ROTATE_SECS=3 "$BIN" --headless --qr-svg "$WORK/code.svg" >"$WORK/out" 2>"$WORK/err" &
RECV_PID=$!
for _ in $(seq 100); do [ -s "$DROP/.lumaport-session.json" ] && break; sleep 0.05; done

session=$(cat "$DROP/.lumaport-session.json")
field() { python3 -c 'import json,sys; print(json.loads(json.loads(sys.argv[1])["payload"])[sys.argv[2]])' "$session" "$1"; }
PORT=$(field p)
SID=$(field s)
T0=$(field t)
PIN=$(field k)
URL="https://192.168.77.1:$PORT"

check "session file: six keys in byte order, compact, no newline" python3 - "$DROP/.lumaport-session.json" "$DROP" <<'PY'
import json, sys
raw = open(sys.argv[1], "rb").read()
doc = json.loads(raw)
assert list(doc) == ["dir", "hosts", "payload", "pin", "port", "sid"], list(doc)
assert raw == json.dumps(doc, separators=(",", ":"), ensure_ascii=False).encode(), raw
assert not raw.endswith(b"\n")
assert doc["dir"] == sys.argv[2] and doc["hosts"] == ["192.168.77.1"]
p = json.loads(doc["payload"])
assert list(p) == ["e", "h", "k", "p", "s", "t", "v"] and p["v"] == 1 and p["h"] == ["192.168.77.1"]
assert p["k"] == doc["pin"] and p["p"] == doc["port"] and p["s"] == doc["sid"]
PY
# The terminal mode has no window: the window module and its GTK and WebKit
# libraries stay out of the process (they would be most of its memory).
check "terminal mode maps no window libraries" bash -c "! grep -Eq 'lumaport-window|libgtk-3|libwebkit2gtk' /proc/$RECV_PID/maps"
check "payload printed on the terminal" grep -q "код сопряжения: {\"e\":" "$WORK/out"

# --- TLS as openssl sees it --------------------------------------------------
s_client() { in_peer timeout 10 openssl s_client -connect "192.168.77.1:$PORT" "$@" </dev/null 2>/dev/null; }
negotiated() { s_client "$@" | grep -E '^New, ' | head -1; }
check "TLS 1.3 works" grep -q '^New, TLSv1.3' <<<"$(negotiated -tls1_3)"
check "TLS 1.2 works" grep -q '^New, TLSv1.2' <<<"$(negotiated -tls1_2)"
check "TLS 1.1 refused" grep -q '^New, (NONE)' <<<"$(negotiated -tls1_1 -cipher DEFAULT@SECLEVEL=0)"
check "no ALPN selected" grep -q 'No ALPN negotiated' <<<"$(s_client -alpn h2,http/1.1)"
check "no client certificate requested" grep -q 'No client certificate CA names sent' <<<"$(s_client -tls1_2)"
ping_through() { printf 'GET /v1/ping HTTP/1.1\r\n\r\n' | in_peer timeout 10 openssl s_client -connect "192.168.77.1:$PORT" -ign_eof "$@" 2>&1; }
{ ping_through -tls1_3; ping_through -tls1_2; } > "$WORK/tickets"
check "no session tickets (TLS 1.3 and 1.2), the request still served" \
  bash -c "test \$(grep -c '{\"ok\":true}' '$WORK/tickets') = 2 && ! grep -qiE 'Session Ticket arrived|TLS session ticket:' '$WORK/tickets'"
check "renegotiation refused" grep -q 'no renegotiation' \
  <<<"$( (printf 'R\n'; sleep 1) | in_peer timeout 10 openssl s_client -connect "192.168.77.1:$PORT" -tls1_2 2>&1)"
check "TLS 1.2 without forward secrecy or AEAD refused" grep -q '^New, (NONE)' \
  <<<"$(negotiated -tls1_2 -cipher ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA:AES128-GCM-SHA256)"
s_client -showcerts | openssl x509 -outform DER > "$WORK/cert.der"
check "certificate DER SHA-256 is the payload's k" test "$(sha256sum < "$WORK/cert.der" | cut -d' ' -f1)" = "$PIN"
openssl x509 -inform DER -in "$WORK/cert.der" -noout -text > "$WORK/cert.txt"
check "subject is CN = Orvel Receiver" grep -q 'Subject: CN = Orvel Receiver' "$WORK/cert.txt"
check "alternative names in order" grep -q 'DNS:orvel.local, IP Address:127.0.0.1, IP Address:192.168.77.1$' "$WORK/cert.txt"
check "validity 1975 to 4096" grep -q 'Not After : Jan  1 00:00:00 4096 GMT' "$WORK/cert.txt"
check "ECDSA P-256 with SHA-256" bash -c "grep -q 'ecdsa-with-SHA256' '$WORK/cert.txt' && grep -q 'prime256v1' '$WORK/cert.txt'"

# --- uploads with curl --------------------------------------------------------
curl_up() {  # curl_up TOKEN QUERY FILE -> body, then status on the last line
  in_peer curl -sk --max-time 60 -H "x-token: $1" --data-binary "@$3" -w '\n%{http_code}' "$URL/v1/session/$SID/file?$2"
}
check "ping" test "$(in_peer curl -sk "$URL/v1/ping")" = '{"ok":true}'
head -c 300000 /dev/urandom > "$WORK/photo.jpg"
split -b 100000 -d "$WORK/photo.jpg" "$WORK/part"
curl_up "$T0" "name=photo.jpg&size=300000&offset=0" "$WORK/part00" > "$WORK/r1"
curl_up "$T0" "name=photo.jpg&size=300000&offset=100000" "$WORK/part01" > "$WORK/r2"
curl_up "$T0" "name=photo.jpg&size=300000&offset=200000" "$WORK/part02" > "$WORK/r3"
SUM=$(sha256sum < "$WORK/photo.jpg" | cut -d' ' -f1)
check "three chunks: progress replies" test "$(head -1 "$WORK/r1")$(head -1 "$WORK/r2")" = '{"done":false,"ok":true,"written":100000}{"done":false,"ok":true,"written":200000}'
check "three chunks: final reply carries name and sha256sum's digest" \
  test "$(head -1 "$WORK/r3")" = "{\"done\":true,\"name\":\"photo.jpg\",\"ok\":true,\"sha256\":\"$SUM\",\"written\":300000}"
check "stored bytes identical" cmp -s "$WORK/photo.jpg" "$DROP/photo.jpg"
printf 12345 > "$WORK/five"
curl_up "$T0" "name=photo.jpg&size=5&id=second" "$WORK/five" > "$WORK/r4"
check "collision gets photo (1).jpg" grep -q '"name":"photo (1).jpg"' "$WORK/r4"
curl_up "$T0" "name=photo.jpg&size=300000&offset=100000" "$WORK/part01" > "$WORK/r5"
check "re-sent chunk: 409 with expected" test "$(tr '\n' ' ' < "$WORK/r5")" = '{"error":"offset","expected":300000} 409'

# --- Python's ssl and http.client: limits and refusals -------------------------
check "http.client: head limit, 413, refused 64 MiB body, keeps serving" in_peer python3 - "$PORT" "$SID" <<'PY'
import http.client, socket, ssl, sys
port, sid = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE

def conn():
    return http.client.HTTPSConnection("192.168.77.1", port, context=ctx, timeout=30)

# A head of more than 16384 bytes without its end: closed without a reply.
raw = ctx.wrap_socket(socket.create_connection(("192.168.77.1", port), timeout=30))
raw.sendall(b"GET /v1/ping HTTP/1.1\r\nX-Pad: " + b"a" * 20000)
try:
    got = raw.recv(100)
except (ssl.SSLError, ConnectionError):
    got = b""
assert got == b"", got

# 67108865 announced: 413 with its body, before any body byte is sent.
c = conn()
c.putrequest("POST", "/v1/ping")
c.putheader("Content-Length", "67108865")
c.endheaders()
r = c.getresponse()
assert (r.status, r.reason, r.read()) == (413, "Payload Too Large", b'{"error":"chunk too large"}')
assert r.getheader("Connection") == "close"

# A 64 MiB chunk with a wrong token: the whole body goes out, the 401 comes back.
c = conn()
c.request("POST", f"/v1/session/{sid}/file?name=x&size=67108864", body=b"\0" * 67108864,
          headers={"x-token": "0" * 32})
r = c.getresponse()
assert (r.status, r.read()) == (401, b'{"error":"request failed"}'), r.status

c = conn()
c.request("GET", "/v1/ping")
assert c.getresponse().read() == b'{"ok":true}'
PY

# --- admission ---------------------------------------------------------------
in_peer curl -sk --max-time 5 --interface 100.64.0.1 "$URL/v1/ping" > "$WORK/refused" 2>&1
check "non-private source gets nothing" test ! -s "$WORK/refused"
check "non-private source reported" grep -q "отказ: не-приватный адрес 100.64.0.1:" "$WORK/err"
check "connection log lines: time, peer" bash -c "grep -Eq '^[0-9]+ 192\.168\.77\.2:[0-9]+$' '$DROP/.connections.log' && ! grep -q 100.64 '$DROP/.connections.log'"
check "self-check ok on the LAN address" grep -q "lan check: ok (192.168.77.1:$PORT)" "$WORK/err"

# --- rotation (period 3 s) ---------------------------------------------------
# Counted from a rotation seen on the terminal, so a slow run before this
# point (a loaded machine) cannot have used up the token's two periods.
codes() { grep -c 'код сопряжения: ' "$WORK/out"; }
next_rotation() { local seen; seen=$(codes); until [ "$(codes)" -gt "$seen" ]; do sleep 0.05; done; }
next_rotation
TR=$(grep 'код сопряжения: ' "$WORK/out" | tail -1 | sed 's/^код сопряжения: //' | python3 -c 'import json,sys; print(json.load(sys.stdin)["t"])')
printf abc > "$WORK/abc"
curl_up "$TR" "name=kept.bin&size=6&id=kept" "$WORK/abc" > /dev/null  # begun with TR
next_rotation
check "previous token accepted after one rotation" test "$(curl_up "$TR" "name=p1&size=9" "$WORK/abc" | tail -1)" = 200
next_rotation
check "token refused after two rotations" test "$(curl_up "$TR" "name=p2&size=9" "$WORK/abc" | tail -1)" = 401
check "upload begun with the old token continues" test "$(curl_up "$TR" "name=kept.bin&size=6&id=kept&offset=3" "$WORK/abc" | head -1 | grep -c '"done":true')" = 1

# --- the pairing code as drawn: terminal and SVG file, after the rotations ------
LAST_PAYLOAD=$(grep 'код сопряжения: ' "$WORK/out" | tail -1 | sed 's/^код сопряжения: //')
python3 "$SUPPORT/term_qr.py" "$WORK/term.pgm" < "$WORK/out"
check "terminal QR decodes to the latest payload" test "$(zbarimg --raw -q -Sbinary "$WORK/term.pgm" 2>/dev/null)" = "$LAST_PAYLOAD"
check "terminal redrew the code at each rotation" test "$(grep -c 'код сопряжения: ' "$WORK/out")" -ge 3
rsvg-convert -o "$WORK/code.png" "$WORK/code.svg"
CURRENT=$(grep 'код сопряжения: ' "$WORK/out" | tail -1 | sed 's/^код сопряжения: //')
check "SVG file follows the rotation and decodes" test "$(zbarimg --raw -q -Sbinary "$WORK/code.png" 2>/dev/null)" = "$CURRENT"
check "SVG file written atomically (no temporary left)" bash -c "! ls \"$WORK\"/code.svg.?* 2>/dev/null"
check "session file and SVG file are the owner's alone (0600)" test "$(stat -c %a "$DROP/.lumaport-session.json") $(stat -c %a "$WORK/code.svg")" = "600 600"

# --- a 200 MiB file in four chunks -------------------------------------------
T_NOW=$(grep 'код сопряжения: ' "$WORK/out" | tail -1 | sed 's/.*"t":"\([0-9a-f]*\)".*/\1/')
head -c 209715200 /dev/urandom > "$WORK/big.bin"
split -b 52428800 -d "$WORK/big.bin" "$WORK/big"
for i in 0 1 2 3; do
  curl_up "$T_NOW" "name=big.bin&size=209715200&offset=$((i * 52428800))&id=big" "$WORK/big0$i" > "$WORK/b$i"
done
BIGSUM=$(sha256sum < "$WORK/big.bin" | cut -d' ' -f1)
check "200 MiB in four chunks: digest matches" grep -q "\"sha256\":\"$BIGSUM\",\"written\":209715200" "$WORK/b3"
check "200 MiB stored intact" cmp -s "$WORK/big.bin" "$DROP/big.bin"

# --- real senders with their own defaults -------------------------------------
tok() { grep 'код сопряжения: ' "$WORK/out" | tail -1 | sed 's/.*"t":"\([0-9a-f]*\)".*/\1/'; }
sum_of() { sha256sum < "$1" | cut -d' ' -f1; }
head -c 3000000 /dev/urandom > "$WORK/expect.bin"
in_peer curl -sk -v --max-time 60 -H "x-token: $(tok)" --data-binary "@$WORK/expect.bin" \
  "$URL/v1/session/$SID/file?name=expect.bin&size=3000000" > "$WORK/r6" 2> "$WORK/curl6.log"
check "curl's defaults: it asks for 100 Continue and gets it at once" \
  bash -c "grep -qi '^> Expect: 100-continue' '$WORK/curl6.log' && grep -q '^< HTTP/1.1 100 Continue' '$WORK/curl6.log' && ! grep -q 'Done waiting for 100-continue' '$WORK/curl6.log'"
check "curl's defaults: stored with the right digest" \
  bash -c "grep -q '\"sha256\":\"$(sum_of "$WORK/expect.bin")\"' '$WORK/r6' && cmp -s '$WORK/expect.bin' '$DROP/expect.bin'"
in_peer curl -sk -v --max-time 60 -H "x-token: wrong" --data-binary "@$WORK/expect.bin" -w '\n%{http_code}' \
  "$URL/v1/session/$SID/file?name=refused.bin&size=3000000" > "$WORK/r7" 2> "$WORK/curl7.log"
check "curl's defaults, refused: the 401 comes without 100 Continue or the body" \
  bash -c "test \"\$(tail -1 '$WORK/r7')\" = 401 && ! grep -q '^< HTTP/1.1 100' '$WORK/curl7.log' && test ! -e '$DROP/refused.bin'"
in_peer curl -sk --max-time 60 -H "x-token: $(tok)" -H "Transfer-Encoding: chunked" --data-binary "@$WORK/expect.bin" \
  "$URL/v1/session/$SID/file?name=chunked.bin&size=3000000" > "$WORK/r8"
check "curl with a chunked body: stored intact" \
  bash -c "grep -q '\"done\":true' '$WORK/r8' && cmp -s '$WORK/expect.bin' '$DROP/chunked.bin'"

OKHTTP_CP=/usr/share/java/okhttp.jar:/usr/share/java/okio.jar
head -c 5000000 /dev/urandom > "$WORK/phone.bin"
for mode in "fixed expect" "streamed plain" "streamed expect"; do
  set -- $mode
  cp "$WORK/phone.bin" "$WORK/ok-$1-$2.bin"
  # The token is read before the JVM starts and compiles the sender; on a
  # loaded machine that can outlast the token's two 3-s periods (a 401 on
  # the first chunk, nothing stored): then once more with a fresh one.
  for _ in 1 2; do
    in_peer java -cp "$OKHTTP_CP" "$SUPPORT/OkHttpSender.java" "$URL/v1/session/$SID/file" "$(tok)" "$PIN" \
      "$WORK/ok-$1-$2.bin" 2000000 "$1" "$2" > "$WORK/ok-$1-$2.out" 2> "$WORK/ok-$1-$2.err"
    grep -q '^401 ' "$WORK/ok-$1-$2.out" || break
  done
  grep -q '"done":true' "$WORK/ok-$1-$2.out" || { echo "OkHttp $1 $2:"; cat "$WORK/ok-$1-$2.out" "$WORK/ok-$1-$2.err"; } >&2
  check "OkHttp, $1 body, $2: three chunks stored intact" \
    bash -c "grep -q '\"sha256\":\"$(sum_of "$WORK/phone.bin")\",\"written\":5000000' '$WORK/ok-$1-$2.out' && cmp -s '$WORK/phone.bin' '$DROP/ok-$1-$2.bin'"
done

# Two cameras' IMG_0001.JPG, no "id": neither empties the other.
printf 'first camera' > "$WORK/cam1"
printf 'the second camera' > "$WORK/cam2"
curl_up "$(tok)" "name=IMG_0001.JPG&size=12" "$WORK/cam1" > /dev/null
curl_up "$(tok)" "name=IMG_0001.JPG&size=17" "$WORK/cam2" > "$WORK/r9"
check "same name twice without id: the second is IMG_0001 (1).JPG, the first intact" \
  bash -c "grep -q '\"name\":\"IMG_0001 (1).JPG\"' '$WORK/r9' && cmp -s '$WORK/cam1' '$DROP/IMG_0001.JPG' && cmp -s '$WORK/cam2' '$DROP/IMG_0001 (1).JPG'"
LONG=$(python3 -c 'print("Ж" * 130 + ".jpg")')
QUOTED=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$LONG")
curl_up "$(tok)" "name=$QUOTED&size=17" "$WORK/cam2" > "$WORK/r10"
check "a 130-letter Cyrillic name is stored, cut to fit" \
  bash -c "test \"\$(tail -1 '$WORK/r10')\" = 200 && test -f '$DROP/$(python3 -c 'print("Ж" * 122 + ".jpg")')'"
curl_up "$(tok)" "name=.profile&size=17" "$WORK/cam2" > "$WORK/r11"
curl_up "$(tok)" "name=invoice%E2%80%AEfdp.exe&size=17" "$WORK/cam2" > "$WORK/r12"
check "no hidden files, no bidirectional overrides" \
  bash -c "grep -q '\"name\":\"_profile\"' '$WORK/r11' && grep -q '\"name\":\"invoicefdp.exe\"' '$WORK/r12' && test ! -e '$DROP/.profile'"

# --- lumaport-send from the peer: two files at once, small chunks -----------
head -c 3000000 /dev/urandom > "$WORK/one.bin"
head -c 1234567 /dev/urandom > "$WORK/two.bin"
CURRENT=$(grep 'код сопряжения: ' "$WORK/out" | tail -1 | sed 's/^код сопряжения: //')
in_peer "$SEND" --payload "$CURRENT" --chunk-size 500000 --parallel 2 "$WORK/one.bin" "$WORK/two.bin" > "$WORK/sent" 2>&1
check "lumaport-send: both files stored with matching digests" bash -c "
  grep -q \"one.bin -> one.bin  sha256 $(sha256sum < "$WORK/one.bin" | cut -d' ' -f1)\" '$WORK/sent' &&
  grep -q \"two.bin -> two.bin  sha256 $(sha256sum < "$WORK/two.bin" | cut -d' ' -f1)\" '$WORK/sent' &&
  cmp -s '$WORK/one.bin' '$DROP/one.bin' && cmp -s '$WORK/two.bin' '$DROP/two.bin'"

# --- the announcement, as captured on the peer's side of the veth --------------
wait "$CAPTURE_PID"
check "mDNS burst: 12 datagrams, bytes, destinations, one port, 1.5 s cycles" python3 - "$WORK/mdns.jsonl" <<'PY'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.startswith("{")]
expected = "000000000001000000000000065f6f7276656c045f746370056c6f63616c00000c0001"
assert len(rows) == 12, len(rows)
assert all(r["hex"] == expected for r in rows)
assert len({r["src"][1] for r in rows}) == 1 and all(r["src"][0] == "192.168.77.1" for r in rows)
assert [r["dst"] for r in rows] == ["224.0.0.251", "255.255.255.255"] * 6, [r["dst"] for r in rows]
starts = [rows[i]["t"] for i in range(0, 12, 2)]
gaps = [b - a for a, b in zip(starts, starts[1:])]
assert all(1.35 < g < 1.8 for g in gaps), gaps
PY

# --- "done" means on disk: the file and its folder are flushed before the reply --
DROP2="$WORK/drop2"
ip netns exec "$NS" env DROP_DIR="$DROP2" strace -f -qq -ttt -y -e trace=fdatasync,fsync,sendto,sendmsg \
  -o "$WORK/strace.log" "$BIN" --headless >/dev/null 2>&1 &
STRACE_PID=$!
for _ in $(seq 100); do [ -s "$DROP2/.lumaport-session.json" ] && break; sleep 0.05; done
payload2=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["payload"])' "$DROP2/.lumaport-session.json")
p2() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$payload2" "$1"; }
head -c 100000 /dev/urandom > "$WORK/durable.bin"
in_peer curl -sk --max-time 30 -H "x-token: $(p2 t)" --data-binary "@$WORK/durable.bin" \
  "https://192.168.77.1:$(p2 p)/v1/session/$(p2 s)/file?name=durable.bin&size=100000" > "$WORK/r13"
kill -INT $(pgrep -P "$STRACE_PID") 2>/dev/null; wait "$STRACE_PID" 2>/dev/null
check "done means on disk: data and folder flushed before the final reply" python3 - "$WORK/strace.log" "$WORK/r13" "$DROP2" <<'PY'
import re, sys
lines = open(sys.argv[1]).read().splitlines()
assert '"done":true' in open(sys.argv[2]).read()
def times(pattern):
    return [float(l.split()[1]) for l in lines if re.search(pattern, l)]
# fdatasync on Linux, fsync (F_FULLFSYNC on a Mac) in the POSIX build.
drop = re.escape(sys.argv[3])
datasync = times(r"\b(fdatasync|fsync)\(\d+<" + drop + r"/durable\.bin>\) += 0")
folder = times(r"\bfsync\(\d+<" + drop + r">\) += 0")
# The reply goes out on the TCP connection; mDNS datagrams name their destination.
replies = times(r"send(to|msg)\(\d+(<[^>]*>)?, .*(NULL, 0|msg_name=NULL)")
assert datasync and folder and replies, (datasync, folder, replies)
assert max(datasync) < max(replies) and max(folder) < max(replies), (datasync, folder, replies)
PY

# --- which addresses a Wi-Fi laptop with Docker, VMs and a VPN advertises -------------
LAPTOP=lpl$$
ip netns add "$LAPTOP"
ip -n "$LAPTOP" link set lo up
# veth pairs stand in for every kind (this kernel may lack the dummy module);
# the far ends ("pN") carry no address.
n=0
for entry in docker0:172.17.0.1 br-5f2a:172.18.0.1 virbr0:192.168.122.1 tun0:10.8.0.2 wg0:10.9.0.2 \
            veth9c1:172.19.0.1 wlp2s0:192.168.1.23; do
  n=$((n + 1))
  ip -n "$LAPTOP" link add "${entry%%:*}" type veth peer name "p$n"
  ip -n "$LAPTOP" addr add "${entry#*:}/24" dev "${entry%%:*}"
  ip -n "$LAPTOP" link set "p$n" up
  ip -n "$LAPTOP" link set "${entry%%:*}" up
done
DROP4="$WORK/drop4"
ip netns exec "$LAPTOP" env DROP_DIR="$DROP4" "$BIN" --headless >/dev/null 2>&1 &
LAPTOP_PID=$!
for _ in $(seq 100); do [ -s "$DROP4/.lumaport-session.json" ] && break; sleep 0.05; done
check "Wi-Fi laptop with Docker, libvirt, VPNs: only the Wi-Fi address is advertised" \
  test "$(python3 -c 'import json,sys; print(json.loads(json.load(open(sys.argv[1]))["payload"])["h"])' "$DROP4/.lumaport-session.json")" = "['192.168.1.23']"
kill -INT "$LAPTOP_PID" 2>/dev/null; wait "$LAPTOP_PID" 2>/dev/null
ip netns del "$LAPTOP"

# --- a closed standard output is no reason to stop serving --------------------------
DROP3="$WORK/drop3"
mkfifo "$WORK/stdout3"
head -n 3 < "$WORK/stdout3" > /dev/null &
ip netns exec "$NS" env DROP_DIR="$DROP3" ORVEL_ROTATE_SECS=1 "$BIN" --headless > "$WORK/stdout3" 2>/dev/null &
PIPED_PID=$!
for _ in $(seq 100); do [ -s "$DROP3/.lumaport-session.json" ] && break; sleep 0.05; done
PORT3=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$DROP3/.lumaport-session.json")
sleep 2.5  # rotations write new codes into the closed pipe
check "lumaport --headless | head -n 3: still serving after the pipe closed" \
  test "$(in_peer curl -sk --max-time 10 "https://192.168.77.1:$PORT3/v1/ping")" = '{"ok":true}'
kill -INT "$PIPED_PID" 2>/dev/null; wait "$PIPED_PID" 2>/dev/null

# --- the terminal: a line per file on a pipe, a status line on a terminal -----
DROP5="$WORK/drop5"
head -c 6000000 /dev/urandom > "$WORK/slow.bin"
# `script` gives the receiver a terminal; the typescript keeps every byte it drew.
ip netns exec "$NS" env DROP_DIR="$DROP5" script -q -e -c "$BIN --headless" "$WORK/tty.log" >/dev/null 2>&1 &
TTY_PID=$!
for _ in $(seq 100); do [ -s "$DROP5/.lumaport-session.json" ] && break; sleep 0.05; done
payload5=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["payload"])' "$DROP5/.lumaport-session.json")
p5() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$payload5" "$1"; }
in_peer curl -sk --max-time 60 --limit-rate 2M -H "x-token: $(p5 t)" --data-binary "@$WORK/slow.bin" \
  "https://192.168.77.1:$(p5 p)/v1/session/$(p5 s)/file?name=slow.bin&size=6000000" > /dev/null
sleep 0.6
# Ctrl-C to this receiver only, found among script's descendants: other
# tests run receivers of the same binary at the same time.
descendants() { local p; for p in $(pgrep -P "$1"); do echo "$p"; descendants "$p"; done; }
for p in $(descendants "$TTY_PID"); do
  [ "$(cat "/proc/$p/comm" 2>/dev/null)" = lumaport ] && kill -INT "$p"
done
wait "$TTY_PID" 2>/dev/null
SLOWSUM=$(sum_of "$WORK/slow.bin")
check "terminal: the status line shows the file arriving, redrawn in place" python3 - "$WORK/tty.log" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="utf-8", errors="replace", newline="").read()
redraws = re.findall(r"\r\x1b\[Kновый код через \d+ с  ·  приём: slow\.bin (\d+) %( · [0-9,]+ [КМ]Б/с)?", text)
assert len(redraws) >= 2 and any(rate for _, rate in redraws), re.findall(r"приём[^\r]*", text)
redraws = [p for p, _ in redraws]
assert [int(p) for p in redraws] == sorted(int(p) for p in redraws), redraws
PY
check "terminal: the finished file's line" grep -q "получен  slow.bin  6,0 МБ  .*/с  sha256 ${SLOWSUM:0:12}" "$WORK/tty.log"

kill -INT "$RECV_PID"
wait "$RECV_PID"
check "Ctrl-C stops the receiver cleanly" test $? -eq 0
RECV_PID=
check "pipe: a line per received file, with size and digest" python3 - "$WORK/out" "$SUM" "$BIGSUM" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="utf-8", newline="").read()
lines = [l for l in text.splitlines() if "  получен  " in l]
def line(name):
    found = [l for l in lines if l.split("  ")[2] == name]
    assert len(found) == 1, (name, found)
    return found[0]
# A speed only for what took a second or more to arrive.
assert re.fullmatch(r"\d\d:\d\d:\d\d  получен  photo\.jpg  300 КБ(  [0-9,]+ [КМГ]?Б/с)?  sha256 " + sys.argv[2][:12], line("photo.jpg"))
assert re.fullmatch(r"\d\d:\d\d:\d\d  получен  big\.bin  210 МБ(  [0-9,]+ [КМГ]?Б/с)?  sha256 " + sys.argv[3][:12], line("big.bin"))
assert "\r" not in text and "\x1b" not in text, "no redraws on a pipe"
assert re.search(r"приём( \d+ файлов)?:", text) is None, "no status line on a pipe"
PY

finish receiver_e2e
