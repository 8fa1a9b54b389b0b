#!/usr/bin/env python3
"""Hostile peers against a real receiver. Run by hostile.sh inside private
network and mount namespaces (root): every address used is loopback, every
folder a tmpfs of the script's own. Bounded in count and time.

Prints one line per case and a Markdown table of figures (--report PATH)."""
import asyncio
import hashlib
import http.client
import json
import os
import random
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import warnings

warnings.filterwarnings("ignore", category=DeprecationWarning)  # TLS 1.0/1.1 are offered on purpose

BIN = sys.argv[1]
REPORT = sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == "--report" else None
ROOT = tempfile.mkdtemp(prefix="lumaport-hostile-")
CTX = ssl.create_default_context()
CTX.check_hostname = False
CTX.verify_mode = ssl.CERT_NONE
results, figures = [], []
RECEIVERS = []  # every receiver started, for the post-mortem of a failed case

# The receiver admits at most 32 connections from one address and 256 in all:
# a siege meant to be held comes from several loopback addresses.
PER_SOURCE = 32


def source(i):
    return f"127.0.1.{i // 25 + 1}"  # 25 peers an address


def sh(*args):
    subprocess.run(args, check=True)


class Receiver:
    def __init__(self, folder, rotate="3600"):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        session = os.path.join(folder, ".lumaport-session.json")
        if os.path.exists(session):
            os.unlink(session)
        env = dict(os.environ, DROP_DIR=folder, ORVEL_ROTATE_SECS=rotate)
        stamp = time.monotonic_ns()
        self.err = open(os.path.join(ROOT, f"err-{stamp}"), "w+")
        self.out = open(os.path.join(ROOT, f"out-{stamp}"), "w+")
        self.proc = subprocess.Popen([BIN, "--headless"], env=env, stdout=self.out, stderr=self.err)
        RECEIVERS.append(self)
        for _ in range(200):
            if os.path.exists(session) and os.path.getsize(session) > 0:
                break
            time.sleep(0.05)
        payload = json.loads(json.load(open(session))["payload"])
        self.port, self.sid, self.token = payload["p"], payload["s"], payload["t"]
        time.sleep(0.8)  # the self-check's connection comes and goes

    def rss_kib(self, field="VmRSS"):
        for line in open(f"/proc/{self.proc.pid}/status"):
            if line.startswith(field + ":"):
                return int(line.split()[1])
        return 0

    def alive(self):
        return self.proc.poll() is None

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        self.proc.wait(timeout=10)

    def request(self, method, target, body=b"", token=None, timeout=30, source=None):
        c = http.client.HTTPSConnection("127.0.0.1", self.port, context=CTX, timeout=timeout,
                                        source_address=(source, 0) if source else None)
        headers = {"x-token": self.token if token is None else token}
        c.request(method, target, body=body, headers=headers)
        r = c.getresponse()
        out = (r.status, r.read())
        c.close()
        return out

    def upload(self, name_query, data, offset=0, size=None, token=None, extra="", source=None):
        size = len(data) + offset if size is None else size
        target = f"/v1/session/{self.sid}/file?{name_query}&size={size}&offset={offset}{extra}"
        status, body = self.request("POST", target, data, token, source=source)
        return status, (json.loads(body) if body else None)

    def ping(self):
        return self.request("GET", "/v1/ping") == (200, b'{"ok":true}')


def case(name, fn):
    start = time.monotonic()
    try:
        fn()
        results.append((name, None))
        print(f"ok   {name} ({time.monotonic() - start:.1f} s)", flush=True)
    except Exception as e:  # noqa: BLE001 - every failure is a failed case
        results.append((name, repr(e)))
        print(f"FAIL {name}: {e!r}", flush=True)
        # How the last receiver ended, and the last of what it said.
        if RECEIVERS:
            r = RECEIVERS[-1]
            print(f"     receiver: {'running' if r.alive() else 'exit status ' + str(r.proc.returncode)}")
            for stream in (r.out, r.err):
                stream.flush()
                stream.seek(0)
                for line in stream.read().splitlines()[-5:]:
                    print(f"     | {line}")


def check(condition, message):
    if not condition:
        raise AssertionError(message)


# --- idle and slow peers ------------------------------------------------------------
def idle_and_slow():
    r = Receiver(os.path.join(ROOT, "idle"))

    async def idle_peer(i):
        reader, writer = await asyncio.open_connection("127.0.0.1", r.port, ssl=CTX, local_addr=(source(i), 0))
        try:
            data = await asyncio.wait_for(reader.read(1), 45)
        except (ConnectionError, ssl.SSLError):
            data = b""
        writer.close()
        return data

    async def slow_peer(i):
        reader, writer = await asyncio.open_connection("127.0.0.1", r.port, ssl=CTX, local_addr=(source(i), 0))
        head = b"GET /v1/ping HTTP/1.1\r\nX-Slow: " + b"a" * 100
        try:
            for byte in head[:40]:  # 40 s of trickle; the head limit is 30 s
                writer.write(bytes([byte]))
                await writer.drain()
                await asyncio.sleep(1)
                if reader.at_eof():
                    break
        except (ConnectionError, ssl.SSLError):
            pass
        try:
            data = await asyncio.wait_for(reader.read(1), 5)
        except (ConnectionError, ssl.SSLError, asyncio.TimeoutError):
            data = b""
        writer.close()
        return data

    async def main():
        start = time.monotonic()
        tasks = [asyncio.create_task(idle_peer(i)) for i in range(100)]
        tasks += [asyncio.create_task(slow_peer(100 + i)) for i in range(100)]
        await asyncio.sleep(3)
        held = sum(1 for t in tasks if not t.done())
        # A normal upload while 200 peers hold connections.
        data = os.urandom(2_000_000)
        status, reply = await asyncio.to_thread(r.upload, "name=normal.bin", data)
        check(status == 200 and reply["sha256"] == hashlib.sha256(data).hexdigest(), f"upload during siege: {status}")
        answers = await asyncio.gather(*tasks)
        took = time.monotonic() - start
        check(all(a == b"" for a in answers), "a stalled peer got a reply")
        return held, took

    held, took = asyncio.run(main())
    check(r.ping() and r.alive(), "receiver not serving after the siege")
    figures.append(("idle + byte-per-second peers held at once (8 addresses)", f"{held} of 200"))
    figures.append(("time until the receiver had closed all 200", f"{took:.1f} s (head limit 30 s)"))
    r.stop()


# --- a flood from one address -------------------------------------------------------------
def flood_from_one_address():
    r = Receiver(os.path.join(ROOT, "flood"))
    flood = []
    for _ in range(600):  # plain TCP, held open: each would cost a handshake if admitted
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.settimeout(10)
        s.connect(("127.0.0.1", r.port))
        flood.append(s)
    time.sleep(0.5)
    start = time.monotonic()
    data = os.urandom(64 << 20)
    status, reply = r.upload("name=other.bin", data, source="127.0.0.2")
    served_in = time.monotonic() - start
    check(status == 200 and reply["sha256"] == hashlib.sha256(data).hexdigest(), f"other address: {status}")
    closed = 0
    for s in flood:
        s.setblocking(False)
        try:
            closed += s.recv(1) == b""
        except BlockingIOError:
            pass
        except ConnectionError:
            closed += 1
    check(closed >= 600 - PER_SOURCE, f"only {closed} of 600 closed at accept")
    for s in flood:
        s.close()
    r.err.flush()
    r.err.seek(0)
    err = r.err.read()
    check("отказ: лимит соединений, закрыто " in err, "refusals not reported")
    check(err.count("отказ: лимит соединений") <= 5, "refusals reported more than once a second")
    log = open(os.path.join(r.folder, ".connections.log")).read().splitlines()
    check(len([l for l in log if "127.0.0.1:" in l]) <= PER_SOURCE + 1, "refused peers were logged")
    check(r.ping() and r.alive(), "receiver not serving after the flood")
    figures.append(("flood from one address: connections held / closed at accept", f"{600 - closed} / {closed} of 600"))
    figures.append(("64 MiB upload from another address during the flood", f"{served_in:.2f} s"))
    r.stop()


# --- many refused 64 MiB announcements ------------------------------------------------------
def refused_announcements():
    r = Receiver(os.path.join(ROOT, "refused"))
    idle = r.rss_kib()

    under_caps = asyncio.Semaphore(200)

    async def one(i):
        async with under_caps:
            reader, writer = await asyncio.open_connection("127.0.0.1", r.port, ssl=CTX,
                                                           local_addr=(source(i % 200), 0))
            writer.write(f"POST /v1/session/{r.sid}/file?name=x&size=67108864 HTTP/1.1\r\n"
                         f"X-Token: {'0' * 32}\r\nContent-Length: 67108864\r\n\r\n".encode())
            await writer.drain()
            reply = await asyncio.wait_for(reader.read(200), 60)
            writer.close()
            return reply

    async def main():
        return await asyncio.gather(*[one(i) for i in range(500)])

    start = time.monotonic()
    replies = asyncio.run(main())
    took = time.monotonic() - start
    check(all(x.startswith(b"HTTP/1.1 401 Unauthorized") for x in replies), "not every peer got its 401")
    peak = r.rss_kib("VmHWM")
    # AddressSanitizer's quarantine and shadow memory make a sanitized
    # receiver's resident size meaningless; the bound holds for real builds.
    if not os.environ.get("LUMAPORT_SANITIZED"):
        check(peak - idle < 100 * 1024, f"memory grew {(peak - idle) // 1024} MiB")
    check(r.ping(), "receiver not serving")
    figures.append(("500 refused 64 MiB announcements: all answered 401", f"{took:.1f} s"))
    figures.append(("receiver memory above idle during them (VmHWM - idle RSS)", f"{(peak - idle) / 1024:.1f} MiB"))
    r.stop()


# --- protocol garbage -----------------------------------------------------------------------
def garbage():
    r = Receiver(os.path.join(ROOT, "garbage"))
    tried = 0
    for _ in range(20):  # random bytes instead of TLS
        s = socket.create_connection(("127.0.0.1", r.port), timeout=15)
        s.sendall(os.urandom(random.randint(1, 4000)))
        try:
            s.recv(100)
        except OSError:
            pass
        s.close()
        tried += 1
    for version in (ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_1):  # old protocols
        old = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        old.check_hostname = False
        old.verify_mode = ssl.CERT_NONE
        old.minimum_version = version
        old.maximum_version = version
        try:
            old.set_ciphers("DEFAULT@SECLEVEL=0")
        except ssl.SSLError:
            pass
        refused = False
        try:
            old.wrap_socket(socket.create_connection(("127.0.0.1", r.port), timeout=15)).close()
        except (ssl.SSLError, OSError):
            refused = True
        check(refused, f"{version} accepted")
        tried += 1
    for cut in (5, 50, 150):  # a ClientHello cut short
        hello = bytearray()
        inner = ssl.MemoryBIO(), ssl.MemoryBIO()
        obj = CTX.wrap_bio(inner[0], inner[1])
        try:
            obj.do_handshake()
        except ssl.SSLWantReadError:
            hello = inner[1].read()
        s = socket.create_connection(("127.0.0.1", r.port), timeout=15)
        s.sendall(bytes(hello[:cut]))
        s.close()
        tried += 1
    for _ in range(20):  # random bytes after a head
        t = CTX.wrap_socket(socket.create_connection(("127.0.0.1", r.port), timeout=15))
        t.sendall(b"GET /v1/ping HTTP/1.1\r\n\r\n" + os.urandom(random.randint(1, 100000)))
        reply = t.recv(200)
        check(reply.startswith(b"HTTP/1.1 200 OK"), "ping with trailing garbage")
        t.close()
        tried += 1
    check(r.ping() and r.alive(), "receiver not serving after garbage")
    figures.append(("malformed connections (random bytes, TLS 1.0/1.1, cut ClientHello, trailing bytes)", f"{tried}, all survived"))
    r.stop()


# --- hostile names and numbers --------------------------------------------------------------------
def names_and_numbers():
    folder = os.path.join(ROOT, "names")
    r = Receiver(folder)
    outside = set(os.listdir(ROOT))
    table = [
        ("name=..%2F..%2Fescape.txt", 200, "escape.txt"),
        ("name=a%5Cb%5Cwin.txt", 200, "win.txt"),
        ("name=ctl%01%1F%7Fx.txt", 200, "ctlx.txt"),
        ("name=..", 400, None),
        ("name=%2E%2E", 400, None),
        ("name=" + "x" * 300, 200, "x" * 180),
        ("name=bad%FF%FEutf8", 200, "bad\ufffd\ufffdutf8"),
        ("name=first&name=second", 200, "first"),
        ("name=.profile", 200, "_profile"),
        ("name=invoice%E2%80%AEfdp.exe", 200, "invoicefdp.exe"),
        ("name=%E2%80%8B%EF%BB%BF", 400, None),
        ("name=" + "%D0%96" * 130 + ".jpg", 200, "Ж" * 122 + ".jpg"),
        ("name=" + "%F0%9F%98%80" * 70, 200, "😀" * 62),
    ]
    for query, status, stored in table:
        got, reply = r.upload(query, b"data")
        check(got == status, f"{query}: {got}")
        if stored:
            check(reply["name"] == stored, f"{query}: stored as {reply['name']!r}")
            check(os.path.exists(os.path.join(folder, stored)), f"{stored} not in the folder")
    for size in ("99999999999999999999", "-1", "0", "4294967297", "1e3", "%2B%2B1"):
        got, _ = r.upload("name=n.txt", b"x", size=size)
        check(got == 400, f"size={size}: {got}")
    for offset in ("99999999999999999999", "x3", "-1", ""):
        got, _ = r.upload("name=off.txt", b"x", offset=offset, size=1)
        check(got == 400, f"offset={offset!r}: {got}")
    check(not os.path.exists(os.path.join(folder, "off.txt")), "a refused offset created a file")
    got, reply = r.upload("name=dup.txt&offset=5", b"abc", offset=0, size=8)
    check(got == 409 and reply["expected"] == 0, "the first of two offsets counts")
    check(set(os.listdir(ROOT)) == outside, "something appeared outside the receive folder")
    figures.append(("hostile names and numbers tried", f"{len(table) + 8}, all contained"))
    r.stop()


# --- full disk, read-only folder, planted symlink ---------------------------------------------------
def disk_faults():
    folder = os.path.join(ROOT, "small")
    os.makedirs(folder)
    sh("mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", folder)
    r = Receiver(folder)
    kept = os.urandom(1_000_000)
    check(r.upload("name=kept.bin", kept)[0] == 200, "first file")
    big = os.urandom(3_000_000)
    status, _ = r.upload("name=big.bin&id=big", big[:1_000_000], size=len(big))
    check(status == 200, f"first chunk with room: {status}")
    filler = os.path.join(folder, "filler")
    with open(filler, "wb") as f:
        try:
            f.write(b"\0" * 80_000_000)  # more than the tmpfs holds
        except OSError:
            pass
    status, _ = r.upload("name=big.bin&id=big", big[1_000_000:2_000_000], offset=1_000_000, size=len(big))
    check(status == 500, f"write on a full disk: {status}")
    check(r.alive() and r.ping(), "receiver died on a full disk")
    check(open(os.path.join(folder, "kept.bin"), "rb").read() == kept, "earlier file damaged")
    status, reply = r.upload("name=late.bin", b"y" * 1000, size=3_000_000)
    check(status == 507 and reply == {"error": "request failed"}, f"new file on a full disk: {status} {reply}")
    check(not os.path.exists(os.path.join(folder, "late.bin")), "a refused file was created")
    os.unlink(filler)  # space comes back
    status, reply = r.upload("name=big.bin&id=big", big[500_000:1_000_000], offset=500_000, size=len(big))
    check(status == 409, f"resume probe: {status}")
    offset = reply["expected"]
    while True:
        status, reply = r.upload("name=big.bin&id=big", big[offset:offset + 1_000_000], offset=offset, size=len(big))
        check(status == 200, f"resume: {status}")
        offset = reply["written"]
        if reply["done"]:
            break
    check(reply["sha256"] == hashlib.sha256(big).hexdigest(), "resumed file digest")
    figures.append(("full disk: reply to the failing chunk", "500, then 409 with the length on disk, then completed"))
    figures.append(("full disk: a new file that cannot fit", "507 before anything is created"))

    sh("mount", "-o", "remount,ro", folder)
    status, _ = r.upload("name=ro.bin", b"x")
    check(status == 500 and r.ping(), f"read-only folder: {status}")
    sh("mount", "-o", "remount,rw", folder)
    check(r.upload("name=ro.bin", b"x")[0] == 200, "writable again")

    target = os.path.join(ROOT, "outside-target")
    with open(target, "w") as f:
        f.write("untouched")
    os.symlink(target, os.path.join(folder, "evil.txt"))
    status, reply = r.upload("name=evil.txt", b"overwrite")
    check(status == 200 and reply["name"] == "evil (1).txt", f"symlink: {reply}")
    check(open(target).read() == "untouched", "a planted symlink redirected a write")
    r.stop()
    sh("umount", folder)


# --- killed mid-upload ---------------------------------------------------------------------------------
def killed_mid_upload():
    folder = os.path.join(ROOT, "killed")
    sentinel = os.path.join(ROOT, "sentinel")
    os.makedirs(sentinel)
    with open(os.path.join(sentinel, "keep"), "w") as f:
        f.write("x")
    before = {p: os.stat(os.path.join(sentinel, p)).st_mtime_ns for p in os.listdir(sentinel)}
    r = Receiver(folder)
    done = {}
    for i in range(3):
        data = os.urandom(500_000 + i)
        status, reply = r.upload(f"name=done{i}.bin", data)
        check(status == 200, "complete upload")
        done[reply["name"]] = data
    partial = os.urandom(40_000_000)
    c = http.client.HTTPSConnection("127.0.0.1", r.port, context=CTX, timeout=30)
    c.putrequest("POST", f"/v1/session/{r.sid}/file?name=partial.bin&size={len(partial)}")
    c.putheader("x-token", r.token)
    c.putheader("Content-Length", str(len(partial)))
    c.endheaders()
    c.send(partial[:20_000_000])
    r.stop(signal.SIGKILL)
    c.close()
    r2 = Receiver(folder)
    for name, data in done.items():
        check(open(os.path.join(folder, name), "rb").read() == data, f"{name} changed")
    check({p: os.stat(os.path.join(sentinel, p)).st_mtime_ns for p in os.listdir(sentinel)} == before,
          "a file outside the folder was touched")
    check(r2.upload("name=after.bin", b"after")[0] == 200, "new session serves")
    figures.append(("SIGKILL mid-upload, restart", f"{len(done)} completed files byte-identical"))
    r2.stop()


case("100 idle + 100 byte-per-second peers dropped at the head limit, upload served meanwhile", idle_and_slow)
case("a flood of 600 from one address closed at accept, another address served", flood_from_one_address)
case("500 refused 64 MiB announcements: 401 each, memory bounded", refused_announcements)
case("garbage, old TLS, cut handshakes, trailing bytes", garbage)
case("names and numbers from a hostile peer", names_and_numbers)
case("full disk, read-only folder, planted symlink", disk_faults)
case("killed mid-upload and restarted", killed_mid_upload)

failed = sum(1 for _, e in results if e)
if REPORT:
    with open(REPORT, "w") as f:
        f.write("| figure | value |\n|---|---|\n")
        for k, v in figures:
            f.write(f"| {k} | {v} |\n")
        f.write(f"| cases passed | {len(results) - failed} of {len(results)} |\n")
print(f"hostile: {len(results) - failed} passed, {failed} failed")
for r in RECEIVERS:
    if r.alive():
        r.stop(signal.SIGKILL)
if failed:
    print(f"hostile: folders and receivers' output kept in {ROOT}")
else:
    shutil.rmtree(ROOT, ignore_errors=True)
sys.exit(1 if failed else 0)
