#!/usr/bin/env python3
"""A receiver that speaks the upload protocol over TLS, in memory, and can be
told to refuse: the first N upload requests get STATUS (N -1: every one).
Writes its pairing payload to OUT.payload once it listens, and counts the
upload requests in OUT.count. Each chunk may be answered after DELAY
seconds, so that a sender's progress can be watched.

    stub_receiver.py OUT [--status S] [--times N] [--delay SECONDS]
"""
import argparse
import hashlib
import http.server
import json
import os
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

parser = argparse.ArgumentParser()
parser.add_argument("out")
parser.add_argument("--status", type=int, default=0)
parser.add_argument("--times", type=int, default=0)
parser.add_argument("--delay", type=float, default=0)
args = parser.parse_args()

work = tempfile.mkdtemp()
key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=stub"], check=True, capture_output=True)
der = subprocess.run(["openssl", "x509", "-in", cert, "-outform", "der"], check=True, capture_output=True).stdout
pin = hashlib.sha256(der).hexdigest()
SID, TOKEN = "0123456789abcdef", "0123456789abcdef0123456789abcdef"
files = {}  # upload id -> bytes
lock = threading.Lock()
count = [0]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def reply(self, status, body):
        data = json.dumps(body, separators=(",", ":")).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.do_POST()

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        url = urllib.parse.urlparse(self.path)
        if url.path == "/v1/ping":
            return self.reply(200, {"ok": True})
        q = dict(urllib.parse.parse_qsl(url.query))
        with lock:
            count[0] += 1
            n = count[0]
            open(args.out + ".count", "w").write(str(n))
        if args.status and (args.times < 0 or n <= args.times):
            return self.reply(args.status, {"error": "request failed"})
        time.sleep(args.delay)
        key, size, offset = q.get("id", q["name"]), int(q["size"]), int(q.get("offset", "0"))
        with lock:
            stored = files.setdefault(key, b"")
            if offset != len(stored):
                return self.reply(409, {"error": "offset", "expected": len(stored)})
            stored = files[key] = stored + body
        if len(stored) < size:
            return self.reply(200, {"done": False, "ok": True, "written": len(stored)})
        return self.reply(200, {"done": True, "name": q["name"], "ok": True,
                                "sha256": hashlib.sha256(stored).hexdigest(), "written": len(stored)})


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
payload = {"e": 0, "h": ["127.0.0.1"], "k": pin, "p": server.server_address[1], "s": SID, "t": TOKEN, "v": 1}
with open(args.out + ".payload.tmp", "w") as f:
    f.write(json.dumps(payload, separators=(",", ":")))
os.rename(args.out + ".payload.tmp", args.out + ".payload")
server.serve_forever()
