#!/usr/bin/env python3
"""What a page-cache write costs as a function of how soon freed pages are
reused, on this kind of virtual machine.

Each round deletes a 1 GiB file and writes a new one in 2 MiB pieces (as the
receiver's buffered path would), once as fast as it can and once paced to
about 180 MB/s (an upload's pace), alternating which goes first. Reports the
writer's system CPU seconds per GiB: min, median, max. Changes no setting of
the machine. usage: bench/page_reuse.py [ROUNDS] [FOLDER]"""
import os
import resource
import statistics
import sys
import tempfile
import time

GIB = 1 << 30
PIECE = 2 << 20


def write_file(path, pause):
    piece = os.urandom(PIECE)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_stime
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        for offset in range(0, GIB, PIECE):
            os.pwrite(fd, piece, offset)
            if pause:
                time.sleep(pause)
    finally:
        os.close(fd)
    return resource.getrusage(resource.RUSAGE_SELF).ru_stime - before


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    base = sys.argv[2] if len(sys.argv) > 2 else "/var/tmp"
    results = {"fast": [], "paced": []}
    with tempfile.TemporaryDirectory(dir=base, prefix="page-reuse.") as folder:
        path = os.path.join(folder, "f")
        write_file(path, 0)  # something to delete before the first contender
        for r in range(rounds):
            order = ["fast", "paced"] if r % 2 == 0 else ["paced", "fast"]
            for name in order:
                os.unlink(path)
                results[name].append(write_file(path, 0.011 if name == "paced" else 0))
    print("| writer (1 GiB in 2 MiB pieces, just after deleting 1 GiB) | system CPU s per GiB: min | median | max |")
    print("|---|---|---|---|")
    for name in ("fast", "paced"):
        v = results[name]
        print(f"| {name} | {min(v):.2f} | {statistics.median(v):.2f} | {max(v):.2f} |")


if __name__ == "__main__":
    main()
