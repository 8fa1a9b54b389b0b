#!/usr/bin/env python3
"""Several phones sending files at once to a receiver whose disk fails, as a
phone's upload code would: chunks in order, 409 tells where to go on, a
failure (500, 503, 507) is tried again after a pause. Every file answered
"done" is asked about again (an empty request at its end, as a phone that
lost the reply does) while the disk still fails. Then the disk is healed and
every file must complete.

    phones.py PORT SID TOKEN FILES_DIR RECEIVE_DIR HEAL_PID [--phones N]
              [--failing-seconds S]

Checks, each printed as "ok" or "FAIL" with what it saw; exit 1 on a fault:
no "done" for bytes other than the file's, every file completes once
healed, finished files keep their bytes through the questions, and the
receive folder holds each file once, with no stray or empty files.
"""
import argparse
import hashlib
import http.client
import json
import os
import signal
import ssl
import sys
import threading
import time
import urllib.parse

CHUNK = 1 << 20


def request(port, sid, token, query, body):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    connection = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=30)
    try:
        connection.request("POST", f"/v1/session/{sid}/file?{urllib.parse.urlencode(query)}", body=body,
                           headers={"x-token": token, "Content-Type": "application/octet-stream"})
        response = connection.getresponse()
        text = response.read()
        try:
            return response.status, json.loads(text)
        except ValueError:
            return response.status, {}
    except (OSError, http.client.HTTPException):
        return 0, {}
    finally:
        connection.close()


class Phone(threading.Thread):
    def __init__(self, number, files, args, healed, faults):
        super().__init__(daemon=True)
        self.number, self.files, self.args, self.healed, self.faults = number, files, args, healed, faults
        self.done = {}  # local path -> (stored name, digest)
        self.refusals = 0  # failures answered while the disk failed

    def fault(self, text):
        self.faults.append(f"phone {self.number}: {text}")

    def send(self, path, data, digest, give_up):
        name = os.path.basename(path)
        query = {"name": name, "size": len(data), "id": f"phone{self.number}-{name}"}
        offset = 0
        while time.monotonic() < give_up:
            status, reply = request(self.args.port, self.args.sid, self.args.token, {**query, "offset": offset},
                                    data[offset:offset + CHUNK])
            if status == 200 and reply.get("done"):
                if reply.get("sha256") != digest or reply.get("written") != len(data):
                    self.fault(f"{name}: done with {reply} for a file whose digest is {digest}")
                return reply.get("name"), reply.get("sha256")
            if status == 200:
                offset = reply["written"]
            elif status == 409:
                offset = reply["expected"]
            elif status in (0, 500, 503, 507):
                self.refusals += 1
                time.sleep(0.05)
            else:
                self.fault(f"{name}: unexpected {status} {reply}")
                return None
        return None

    def ask_again(self, path, data, stored):
        name = os.path.basename(path)
        query = {"name": name, "size": len(data), "id": f"phone{self.number}-{name}", "offset": len(data)}
        for _ in range(3):
            status, reply = request(self.args.port, self.args.sid, self.args.token, query, b"")
            if status == 200 and (reply.get("name"), reply.get("sha256")) != stored:
                self.fault(f"{name}: asked again, answered {reply} instead of {stored}")

    def run(self):
        pending = list(self.files)
        while pending:
            failing = not self.healed.is_set()
            path = pending.pop(0)
            with open(path, "rb") as f:
                data = f.read()
            digest = hashlib.sha256(data).hexdigest()
            # While the disk fails a file gets a few seconds, then waits its turn again.
            stored = self.send(path, data, digest, time.monotonic() + (3 if failing else 120))
            if stored is None:
                if not failing:
                    self.fault(f"{os.path.basename(path)}: not completed after the disk healed")
                    continue
                pending.append(path)
                continue
            self.done[path] = stored
            self.ask_again(path, data, stored)


def main():
    parser = argparse.ArgumentParser()
    for name in ("port", "sid", "token", "files", "receive", "heal_pid"):
        parser.add_argument(name)
    parser.add_argument("--phones", type=int, default=4)
    parser.add_argument("--failing-seconds", type=float, default=20)
    args = parser.parse_args()
    args.port = int(args.port)

    files = sorted(os.path.join(args.files, n) for n in os.listdir(args.files))
    healed = threading.Event()
    faults = []
    phones = [Phone(i, files[i::args.phones], args, healed, faults) for i in range(args.phones)]
    for phone in phones:
        phone.start()
    time.sleep(args.failing_seconds)
    finished_while_failing = sum(len(p.done) for p in phones)
    os.kill(int(args.heal_pid), signal.SIGUSR2)
    healed.set()
    for phone in phones:
        phone.join(timeout=300)

    def check(what, ok, detail=""):
        print(f"{'ok  ' if ok else 'FAIL'} phones: {what}{' (' + detail + ')' if detail else ''}")
        return ok

    good = check("no done for other bytes, no unexpected reply", not faults, "; ".join(faults[:5]))
    done = {path: stored for phone in phones for path, stored in phone.done.items()}
    good &= check("every file completes once the disk is healed", len(done) == len(files),
                  f"{len(done)} of {len(files)}, {finished_while_failing} while failing, "
                  f"{sum(p.refusals for p in phones)} failures answered")
    wrong = []
    for path, (name, _) in done.items():
        with open(path, "rb") as a, open(os.path.join(args.receive, name), "rb") as b:
            if a.read() != b.read():
                wrong.append(name)
    good &= check("each stored file holds the phone's bytes, after the questions", not wrong, ", ".join(wrong[:5]))
    stored = sorted(n for n in os.listdir(args.receive) if not n.startswith("."))
    expected = sorted(name for name, _ in done.values())
    good &= check("the folder holds each file once, nothing stray or empty", stored == expected,
                  f"extra {sorted(set(stored) - set(expected))[:5]}, missing {sorted(set(expected) - set(stored))[:5]}")
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main())
