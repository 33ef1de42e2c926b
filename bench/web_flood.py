#!/usr/bin/env python3
"""What floods of requests cost kelto_web: the most tool processes it ran at
once, its peak resident memory (and how much above its start) and its peak
thread count, for each flood on a fresh server and simulated bus (two
lighting controllers 1 and 2, motor controller 5). Requests go to 127.0.0.1
from loopback source addresses 127.0.0.2 on, at most 40 connections each
(tests/web/flood.py).

  bench/web_flood.py [--bin build/bin] [--scale 1.0]
  -> flood                                    answers                      tools   RSS MB (+start)  threads      s
     scan+info: 2000 over 500 connections     {0: 1425, 200: 575}              3     14.6 (+8.1)      259    1.1
     device reads: 600 over 200 connections   {200: 124, 409: 476}             4     11.1 (+4.6)      127    1.0
     uploads: 600 x 256 KiB, all at once      {400: 108, 503: 492}             3     17.6 (+11.1)      18    1.2

--scale multiplies every count (0.1 for a quick look). --bin may name an
older build's bin/ to compare.
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "web"))
import flood  # noqa: E402

UPLOAD_BYTES = 256 * 1024


def floods(port, scale):
    """(name, requests, connections) of each flood."""
    n = lambda count: max(1, int(count * scale))  # noqa: E731
    reads = ["/api/lumabar/scan", "/api/torvexc/scan", "/api/info"]
    devices = ["/api/lumabar/1/name", "/api/lumabar/2/serial", "/api/torvexc/5/brake",
               "/api/lumabar/list", "/api/lumabar/bootcheck"]
    data = (b"not an image " * (UPLOAD_BYTES // 13 + 1))[:UPLOAD_BYTES - 1024]
    return [
        ("scan+info: %d over %d connections" % (n(2000), n(500)),
         [flood.get(port, reads[i % len(reads)]) for i in range(n(2000))], n(500)),
        ("device reads: %d over %d connections" % (n(600), n(200)),
         [flood.get(port, devices[i % len(devices)]) for i in range(n(600))], n(200)),
        ("uploads: %d x 256 KiB, all at once" % n(600),
         [flood.upload(port, "/api/hexcheck", data)] * n(600), n(600)),
    ]


def start_server(bindir, env, state):
    web = subprocess.Popen([os.path.join(bindir, "kelto_web"), "--listen", "127.0.0.1:0",
                            "--state-dir", state], env=env, stdout=subprocess.PIPE)
    port = int(web.stdout.readline().decode().split("127.0.0.1:")[1].split("/")[0])
    return web, port


def one_flood(bindir, index, scale):
    """Runs flood `index` on a fresh server: its line of the table."""
    with tempfile.TemporaryDirectory(prefix="kelto-flood-") as tmp:
        env = dict(os.environ, KELTO_CAN_BUS="sim:" + os.path.join(tmp, "bus"))
        for kind, ident in (("lumabar", 1), ("lumabar", 2), ("torvexc", 5)):
            subprocess.run([os.path.join(bindir, "kelto_sim"), "add", kind, str(ident)], env=env,
                           check=True, stdout=subprocess.DEVNULL)
        web, port = start_server(bindir, env, os.path.join(tmp, "state"))
        try:
            name, requests, workers = floods(port, scale)[index]
            start = time.monotonic()
            with flood.Sampler(web.pid) as seen:
                answers = flood.flood(port, requests, workers)
            return "%-40s %-28s %5d %8.1f (+%.1f) %8d %6.1f" % (
                name, flood.count(answers), seen.tools, seen.rss_kb / 1024,
                (seen.rss_kb - seen.rss_before_kb) / 1024, seen.threads,
                time.monotonic() - start)
        finally:
            web.send_signal(signal.SIGTERM)
            web.wait(timeout=60)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin",
                        default=os.path.join(os.path.dirname(__file__), "..", "build", "bin"))
    parser.add_argument("--scale", type=float, default=1.0)
    args = parser.parse_args()
    print("%-40s %-28s %5s %17s %8s %6s" % ("flood", "answers", "tools", "RSS MB (+start)",
                                           "threads", "s"))
    for index in range(3):
        print(one_flood(os.path.abspath(args.bin), index, args.scale), flush=True)


if __name__ == "__main__":
    main()
