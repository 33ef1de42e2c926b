#!/usr/bin/env python3
"""kelto_watch --replay on a long log: wall time and peak memory.

Generates (once, with scripts/gen_canlog.py) a 10-minute candump log of 59
lighting and 59 motor controllers at 50 ms, about 1.4 million frames, with a
few dropouts, and replays it RUNS times, printing each run's wall time and
peak RSS (ru_maxrss of the child) and their median and spread (min, max).
A second, half-length log shows that memory does not grow with the log.
Target: a median of at most 2 s, peak RSS the same for both lengths.

  bench/watch_replay.py [--bin build/bin] [--runs 5] [--keep DIR]
  -> log 600 s: 1415950 frames (52 MB)
     run 1: 0.19 s, 2.2 MB ...
     median 0.19 s (min ...); peak RSS 2.2 MB (300 s log: 2.1 MB)
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
GEN = os.path.join(ROOT, "scripts", "gen_canlog.py")
GAPS = ["lumabar:7:61250:350", "torvexc:12:200000:120", "torvexc:40:450000:2000"]
TARGET_S = 2.0
GNU_TIME = "/usr/bin/time"


def make_log(path, seconds):
    args = [sys.executable, GEN, "--lumabar", "1-59", "--torvexc", "1-59", "--seconds", str(seconds),
            "-o", path]
    for gap in GAPS:
        args += ["--gap", gap]
    subprocess.run(args, check=True)


def replay(watch, path):
    """(wall seconds, peak RSS in MB, exit status) of one replay. The peak is
    GNU time's (package time): a child of this Python process would carry
    Python's own peak from before its exec."""
    start = time.perf_counter()
    p = subprocess.run([GNU_TIME, "-f", "%M %x", watch, "--replay", path],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - start
    kb, status = p.stderr.split()[-2:]
    return wall, int(kb) / 1024.0, int(status)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--keep", help="a directory to keep (and reuse) the generated logs in")
    args = ap.parse_args()
    watch = os.path.join(args.bin, "kelto_watch")
    if not os.path.exists(GNU_TIME):
        sys.exit("needs GNU time (apt-get install time) for the peak memory")
    with tempfile.TemporaryDirectory() as tmp:
        folder = args.keep or tmp
        os.makedirs(folder, exist_ok=True)
        logs = {}
        for seconds in (600, 300):
            logs[seconds] = os.path.join(folder, "watch_bench_%d.log" % seconds)
            if not os.path.exists(logs[seconds]):
                make_log(logs[seconds], seconds)
        with open(logs[600]) as f:
            frames = sum(1 for _ in f)
        print("log 600 s: %d frames (%.0f MB)" % (frames, os.path.getsize(logs[600]) / 1e6))
        walls, rss = [], []
        for n in range(args.runs):
            wall, peak, status = replay(watch, logs[600])
            if status != 1:  # the log's dropouts make it 1
                sys.exit("kelto_watch --replay ended with %d, not 1" % status)
            walls.append(wall)
            rss.append(peak)
            print("run %d: %.2f s, %.1f MB" % (n + 1, wall, peak))
        half = replay(watch, logs[300])
        median = statistics.median(walls)
        print("median %.2f s (min %.2f, max %.2f); %.2f M frames/s; peak RSS %.1f MB (300 s log: %.1f MB)"
              % (median, min(walls), max(walls), frames / median / 1e6, max(rss), half[1]))
        print("target <= %.1f s: %s" % (TARGET_S, "met" if median <= TARGET_S else "NOT met"))


if __name__ == "__main__":
    main()
