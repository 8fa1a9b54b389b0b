#!/usr/bin/env bash
# lumaport-send against a receiver that refuses (a stand-in in Python's ssl):
# what it says for 503, 507 and 500, how often it asks again, and what a
# person sees on a terminal while a file goes (and nothing extra when piped).
# Runs in a network namespace of its own (netns-run): loopback only.
set -uo pipefail
SEND=$(realpath "$1")
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../support/checks.sh"
WORK=$(mktemp -d)
STUB=
trap '[ -n "$STUB" ] && kill "$STUB" 2>/dev/null; rm -rf "$WORK"' EXIT

stub() {  # stub NAME [ARGS...]: a stand-in receiver; its payload in $WORK/NAME.payload
  [ -n "$STUB" ] && kill "$STUB" 2>/dev/null
  python3 "$HERE/../support/stub_receiver.py" "$WORK/$1" "${@:2}" 2>>"$WORK/stub.err" &
  STUB=$!
  for _ in $(seq 100); do [ -s "$WORK/$1.payload" ] && break; sleep 0.1; done
}
count() { cat "$WORK/$1.count" 2>/dev/null || echo 0; }
head -c 300000 /dev/urandom >"$WORK/photo.jpg"

stub full --status 507 --times -1
out=$("$SEND" --payload "$(cat "$WORK/full.payload")" "$WORK/photo.jpg" 2>&1); rc=$?
check "507: said in Russian ($out)" grep -q "на диске получателя нет места (507)" <<<"$out"
check "507: asked once, never again" test "$(count full)" = 1
check "507: status 1" test "$rc" = 1
truncate -s 5G "$WORK/huge.mp4"
out=$("$SEND" --payload "$(cat "$WORK/full.payload")" "$WORK/huge.mp4" 2>&1)
check "507 for a file past 4 GiB: too large for the receiver's disk" \
  grep -q "файл слишком большой для диска получателя (507)" <<<"$out"

stub broken --status 500 --times -1
out=$("$SEND" --payload "$(cat "$WORK/broken.payload")" "$WORK/photo.jpg" 2>&1); rc=$?
check "500: said in Russian ($out)" grep -q "ошибка диска у получателя (500)" <<<"$out"
check "500: asked a few times, not for ever ($(count broken))" test "$(count broken)" = 5
check "500: status 1" test "$rc" = 1

stub stick --status 503 --times 3
out=$("$SEND" --payload "$(cat "$WORK/stick.payload")" "$WORK/photo.jpg" 2>&1); rc=$?
check "503: it says it waits ($out)" grep -q "photo.jpg: папка получателя недоступна: жду" <<<"$out"
check "503: once the folder is back, the file goes whole" test "$rc" = 0
check "503: ... with its digest" grep -q "sha256 $(sha256sum "$WORK/photo.jpg" | cut -d' ' -f1)" <<<"$out"

# A closed port: one sentence, libcurl's own text in one pair of brackets.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
payload=$(sed "s/\"p\":[0-9]*/\"p\":$port/" "$WORK/stick.payload")
out=$("$SEND" --payload "$payload" "$WORK/photo.jpg" 2>&1)
check "a closed port: one bracketed part at the end ($out)" \
  bash -c '[[ "$1" == *"(Couldn'"'"'t connect to server)" ]] && [[ "$1" != *") ("* ]]' _ "$out"

# Progress, as a person sees it on a terminal, and piped.
stub slow --delay 0.25
head -c 2000000 /dev/urandom >"$WORK/video.mp4"
python3 - "$SEND" "$(cat "$WORK/slow.payload")" "$WORK" >"$WORK/tty.txt" <<'PY'
import os, pty, sys, time
send, payload, work = sys.argv[1:]
pid, fd = pty.fork()
if pid == 0:
    os.execv(send, [send, "--payload", payload, "--chunk-size", "256KiB", "--parallel", "2",
                    f"{work}/video.mp4", f"{work}/photo.jpg"])
out = b""
while True:
    try:
        data = os.read(fd, 65536)
    except OSError:
        break
    if not data:
        break
    out += data
os.waitpid(pid, 0)
sys.stdout.write(out.decode("utf-8", "replace"))
PY
check "a terminal: a line per file with its per cent" grep -q "video.mp4  [0-9]* %" "$WORK/tty.txt"
check "a terminal: speed and time left once measured" grep -qE "video.mp4  [0-9]+ %  [0-9,]+ [КМ]?Б/с · ещё [0-9]+:[0-9]{2}" "$WORK/tty.txt"
check "a terminal: a total line for several files" grep -qE "всего: [0-9] из 2 файлов · [0-9]+ %" "$WORK/tty.txt"
check "a terminal: the lines are redrawn in place" grep -q $'\x1b\\[J' "$WORK/tty.txt"
"$SEND" --payload "$(cat "$WORK/slow.payload")" --chunk-size 256KiB "$WORK/video.mp4" >"$WORK/piped.txt" 2>&1
check "piped: only the line about the file" test "$(wc -l <"$WORK/piped.txt")" = 1
# Sent again: the receiver has it whole, so nothing goes; a cut-off run continues.
head -c 1500000 /dev/urandom >"$WORK/part.mp4"
stub resume --delay 0.3
"$SEND" --payload "$(cat "$WORK/resume.payload")" --chunk-size 256KiB "$WORK/part.mp4" >/dev/null 2>&1 &
first=$!
sleep 1.2
kill "$first" 2>/dev/null
wait "$first"
out=$("$SEND" --payload "$(cat "$WORK/resume.payload")" --chunk-size 256KiB "$WORK/part.mp4" 2>&1)
check "a second run says where it continues ($out)" grep -qE "part.mp4: продолжаю с [0-9,]+ (КБ|МБ)" <<<"$out"

finish send_statuses
