#!/usr/bin/env python3
"""Requests per second kelto_web answers on GET / (the page) and on
GET /api/lumabar/scan (a tool run with its 200 ms presence window each),
and the server's resident memory before and after, on a fresh simulated bus
with one lighting controller. Load from wrk (Debian's package wrk:
scripts/install-deps.sh wrk) when installed, else from a loop of Python
threads. Median and spread of RUNS runs of SECONDS each.

  bench/web_load.py [--bin build/bin] [--runs 5] [--seconds 5]
  -> load from wrk, 5 runs of 5 s
     request                  connections  req/s median  spread (min-max)   RSS before -> after (MB)
     GET /                             16         72509  67466-74942        6.2 -> 7.3
     GET /api/lumabar/scan              8            38  38-38              7.3 -> 7.6
"""
import argparse
import http.client
import os
import re
import shutil
import signal
import statistics
import subprocess
import tempfile
import threading
import time

# (path, connections at once): the page's file costs nothing, a scan holds
# its connection for its presence window.
LOADS = [("/", 16), ("/api/lumabar/scan", 8)]
HEADER = ("X-Kelto-Client", "bench")


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def wrk_rate(url, connections, seconds):
    """Requests per second from one wrk run; an answer other than 2xx fails the benchmark."""
    out = subprocess.run(["wrk", "-t", "2", "-c", str(connections), "-d", "%ds" % seconds,
                          "-H", "%s: %s" % HEADER, url], capture_output=True, text=True,
                         check=True).stdout
    if "Non-2xx" in out or "Socket errors" in out:
        raise SystemExit("wrk saw failed requests:\n" + out)
    return float(re.search(r"Requests/sec:\s+([0-9.]+)", out).group(1))


def python_rate(url, connections, seconds):
    """Requests per second of `connections` threads, each on one kept-alive connection."""
    host, port = url.split("//")[1].split("/")[0].split(":")
    path = "/" + url.split("//")[1].split("/", 1)[1]
    counts = [0] * connections
    end = time.monotonic() + seconds

    def worker(i):
        conn = http.client.HTTPConnection(host, int(port), timeout=30)
        while time.monotonic() < end:
            conn.request("GET", path, headers=dict([HEADER]))
            resp = conn.getresponse()
            resp.read()
            if resp.status != 200:
                raise SystemExit("GET %s -> %d" % (path, resp.status))
            counts[i] += 1
        conn.close()
    threads = [threading.Thread(target=worker, args=(i,)) for i in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(counts) / seconds


def start_server(bindir, env, state):
    web = subprocess.Popen([os.path.join(bindir, "kelto_web"), "--listen", "127.0.0.1:0",
                            "--state-dir", state], env=env, stdout=subprocess.PIPE)
    port = int(web.stdout.readline().decode().split("127.0.0.1:")[1].split("/")[0])
    return web, "http://127.0.0.1:%d" % port


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin",
                        default=os.path.join(os.path.dirname(__file__), "..", "build", "bin"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=5)
    args = parser.parse_args()
    bindir = os.path.abspath(args.bin)
    rate = wrk_rate if shutil.which("wrk") else python_rate
    print("load from %s, %d runs of %d s" % ("wrk" if rate is wrk_rate else "Python threads",
                                              args.runs, args.seconds))
    with tempfile.TemporaryDirectory(prefix="kelto-bench-") as tmp:
        env = dict(os.environ, KELTO_CAN_BUS="sim:" + os.path.join(tmp, "bus"))
        subprocess.run([os.path.join(bindir, "kelto_sim"), "add", "lumabar", "5"], env=env,
                       check=True, stdout=subprocess.DEVNULL)
        web, url = start_server(bindir, env, os.path.join(tmp, "state"))
        try:
            print("%-24s %11s %13s  %-18s %s" % ("request", "connections", "req/s median",
                                                  "spread (min-max)", "RSS before -> after (MB)"))
            for path, connections in LOADS:
                before = rss_mb(web.pid)
                rates = [rate(url + path, connections, args.seconds) for _ in range(args.runs)]
                print("%-24s %11d %13.0f  %-18s %.1f -> %.1f" % (
                    "GET " + path, connections, statistics.median(rates),
                    "%.0f-%.0f" % (min(rates), max(rates)), before, rss_mb(web.pid)))
        finally:
            web.send_signal(signal.SIGTERM)
            web.wait(timeout=30)


if __name__ == "__main__":
    main()
