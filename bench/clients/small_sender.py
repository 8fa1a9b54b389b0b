#!/usr/bin/env python3
"""Uploads files to a Lumaport receiver the way a simple app does: one
connection per file, head and body written separately, with the socket
options the caller picks. Prints files per second and the client's CPU time.

  small_sender.py PAYLOAD_JSON FOLDER nagle|nodelay PARALLEL [PREFIX]

PAYLOAD_JSON is the pairing payload's text; every file in FOLDER is sent
once, spread over PARALLEL threads (each its own sender)."""
import json
import os
import socket
import ssl
import sys
import threading
import time

payload = json.loads(sys.argv[1])
folder, mode, parallel = sys.argv[2], sys.argv[3], int(sys.argv[4])
prefix = sys.argv[5] if len(sys.argv) > 5 else mode
host, port, sid, token = payload["h"][0], payload["p"], payload["s"], payload["t"]
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE  # a benchmark: the pin is checked by the tests
files = sorted(os.listdir(folder))
failures = []


def send(names):
    for name in names:
        with open(os.path.join(folder, name), "rb") as f:
            body = f.read()
        raw = socket.create_connection((host, port))
        if mode == "nodelay":
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with context.wrap_socket(raw) as tls:
            tls.sendall((f"POST /v1/session/{sid}/file?name={prefix}-{name}&size={len(body)}&offset=0 HTTP/1.1\r\n"
                         f"Host: {host}\r\nX-Token: {token}\r\nContent-Length: {len(body)}\r\n\r\n").encode())
            tls.sendall(body)
            reply = b""
            while chunk := tls.recv(65536):
                reply += chunk
        if b'"done":true' not in reply:
            failures.append(reply[:200])


start, cpu = time.perf_counter(), time.process_time()
threads = [threading.Thread(target=send, args=(files[i::parallel],)) for i in range(parallel)]
for t in threads:
    t.start()
for t in threads:
    t.join()
elapsed = time.perf_counter() - start
if failures:
    sys.exit(f"failed uploads: {len(failures)}: {failures[0]!r}")
print(f"{len(files) / elapsed:.1f} {time.process_time() - cpu:.2f}")
