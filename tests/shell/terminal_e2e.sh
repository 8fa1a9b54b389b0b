#!/usr/bin/env bash
# The terminal receiver on a real pseudo-terminal (60 rows, 120 columns), as a
# person sees it:
#  - a burst of 30 files: every line on standard error starts on a clean
#    line (never glued onto the status line), and once the burst settles the
#    code is drawn again, since the lines pushed it off the screen;
#  - a slow video (12 s at 1 MB/s): the status line says the time left;
#  - Ctrl-C while it arrives: the unfinished file is named with its bytes
#    before "остановлено".
# Runs in a network namespace of its own; needs root (exits 77 otherwise).
#   terminal_e2e.sh LUMAPORT LUMAPORT_SEND
set -uo pipefail
BIN=$(realpath "$1")
SEND=$(realpath "$2")
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../support/checks.sh"
. "$HERE/../support/desktop_script.sh"
in_own_namespace terminal_e2e "$@"
work_dir
export DROP_DIR="$WORK/inbox" HOME="$WORK/home" ORVEL_ROTATE_SECS=600
mkdir -p "$HOME" "$WORK/burst"
for i in $(seq -w 1 30); do head -c 20000 /dev/urandom >"$WORK/burst/IMG_00$i.JPG"; done
head -c 12000000 /dev/urandom >"$WORK/slow.mp4"

/usr/bin/python3 - "$BIN" "$SEND" "$WORK" <<'PY' >"$WORK/result.txt" 2>&1
import fcntl, json, os, pty, re, signal, struct, subprocess, sys, termios, threading, time
binary, send, work = sys.argv[1:4]
pid, fd = pty.fork()
if pid == 0:
    fcntl.ioctl(1, termios.TIOCSWINSZ, struct.pack("HHHH", 60, 120, 0, 0))
    os.execv(binary, [binary, "--headless"])
out = bytearray()
def pump():
    while True:
        try:
            data = os.read(fd, 65536)
        except OSError:
            return
        if not data:
            return
        out.extend(data)
threading.Thread(target=pump, daemon=True).start()
def wait_for(pattern, seconds, start=0):
    end = time.time() + seconds
    while time.time() < end:
        if re.search(pattern, bytes(out)[start:]):
            return True
        time.sleep(0.1)
    return False
assert wait_for(rb"\xd0\xba\xd0\xbe\xd0\xb4 \xd1\x81\xd0\xbe\xd0\xbf\xd1\x80\xd1\x8f\xd0\xb6\xd0\xb5\xd0\xbd\xd0\xb8\xd1\x8f", 15), "no code"
time.sleep(1)
session = f"{work}/inbox/.lumaport-session.json"
clears_before = bytes(out).count(b"\x1b[H\x1b[2J")
files = sorted(os.path.join(work, "burst", f) for f in os.listdir(f"{work}/burst"))
subprocess.run([send, "--session", session, "--parallel", "4"] + files, check=True, capture_output=True)
burst_end = len(out)
time.sleep(3.5)
text = bytes(out)
after_burst = text[burst_end:]
lines = text.count("подключение от".encode())
def before(at):  # what precedes a line, without the dimming that starts it
    head = text[:at]
    return head[:-len(b"\x1b[2m")] if head.endswith(b"\x1b[2m") else head
glued = [m.start() for m in re.finditer("подключение от".encode(), text)
         if not (before(m.start()).endswith(b"\x1b[K") or before(m.start()).endswith(b"\n"))]
dimmed = sum(text[:m.start()].endswith(b"\x1b[2m") for m in re.finditer("подключение от".encode(), text))
plain_files = sum(not text[:m.start()].endswith(b"\x1b[2m") and b"\x1b[2m" not in text[text.rfind(b"\n", 0, m.start()):m.start()]
                  for m in re.finditer("  получен  ".encode(), text))
print("dimmed", dimmed)
print("plain files", plain_files)
print("connection lines", lines)
print("glued", len(glued))
print("redrawn", text.count(b"\x1b[H\x1b[2J") - clears_before)
print("burst stored", sum(1 for f in files if os.path.exists(os.path.join(work, "inbox", os.path.basename(f)))))

payload = json.loads(json.load(open(session))["payload"])
slow = subprocess.Popen(["curl", "-sk", "--limit-rate", "1M", "-H", "x-token: " + payload["t"], "--data-binary",
                         f"@{work}/slow.mp4",
                         f"https://127.0.0.1:{payload['p']}/v1/session/{payload['s']}/file?name=slow.mp4&size=12000000"],
                        stdout=subprocess.DEVNULL)
mark = len(out)
# Only what came after the upload began: the burst's own status line said
# "ещё 0:00" too.
print("time left shown", wait_for("приём: slow\\.mp4 [0-9]+ % · [^·]+/с · ещё [0-9]+:[0-9][0-9]".encode(), 10, mark))
os.kill(pid, signal.SIGINT)
_, status = os.waitpid(pid, 0)
time.sleep(0.3)
slow.kill()
tail = bytes(out)[mark:].decode("utf-8", "replace")
m = re.search(r"не завершён: slow\.mp4 — ([0-9,]+ [КМ]?Б) из 12,0 МБ", tail)
print("unfinished named", bool(m) and tail.index(m.group(0)) < tail.index("остановлено"))
print("exit", os.waitstatus_to_exitcode(status))
PY
cat "$WORK/result.txt"
field() { sed -n "s/^$1 //p" "$WORK/result.txt"; }
check "the burst arrived whole" test "$(field 'burst stored')" = 30
check "connection lines were printed" test "$(field 'connection lines')" -ge 30
check "no line glued onto the status line" test "$(field glued)" = 0
check "the diagnostic lines are dimmed" test "$(field dimmed)" = "$(field 'connection lines')"
check "the lines about files are not" test "$(field 'plain files')" -ge 30
check "the code drawn again once the burst settled" test "$(field redrawn)" -ge 1
check "the status line says the time left" test "$(field 'time left shown')" = True
check "Ctrl-C names the unfinished file and its bytes before 'остановлено'" test "$(field 'unfinished named')" = True
check "Ctrl-C ends with status 0" test "$(field exit)" = 0
finish terminal_e2e
