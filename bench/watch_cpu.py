#!/usr/bin/env python3
"""kelto_watch's CPU on a busy simulated bus, and how soon it reports a
dropout.

CPU: 59 lighting and 59 motor controllers at 50 ms on a fresh simulated bus
(kelto_sim); kelto_watch watches it for SECONDS, RUNS times; each run's
user + system time (the child's rusage, as /proc's utime + stime) as a share
of one core; the median and spread. Target: at most 1 % of one core.

Latency: on the same bus a motor controller is made silent at a known time
(kelto_sim fault ... silent_ms at=); the lost line's arrival on the pipe is
timed on the wall clock, which is the simulated bus's clock. Its last frame
came at most one period before the silence began, so the threshold passed no
earlier than silence + 2 periods: arrival - (silence + 2 periods) is an upper
bound of the latency (and arrival - (silence + 3 periods) a lower one).
Target: at most 100 ms.

On a Linux CAN interface (--can socketcan:vcan0 --serve vcan0): the same
devices are served there by `kelto_sim serve` and kelto_watch watches the
interface (the real-kernel guest runs this: tests/realcan/run.sh BUILD
watch_bench).

  bench/watch_cpu.py [--bin build/bin] [--runs 5] [--seconds 30] [--can BUS --serve IFACE]
  -> run 1: 0.31 % of a core ...
     median 0.30 % (min 0.28, max 0.33); latency <= 42 ms (median of 5; >= -8 ms)
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
PERIOD_S = 0.050
LOST_PERIODS = 3  # WATCH_LOST_PERIODS


def sim(binary, env, *args):
    subprocess.run([binary] + list(args), env=env, check=True, stdout=subprocess.DEVNULL)


def busy_bus(sim_bin, folder):
    env = dict(os.environ, KELTO_CAN_BUS="sim:" + folder)
    for kind in ("lumabar", "torvexc"):
        for dev in range(1, 60):
            sim(sim_bin, env, "add", kind, str(dev), "period_ms=50")
    return env


def cpu_run(watch, env, seconds):
    """Share of one core (percent) that kelto_watch took over `seconds`."""
    start = time.perf_counter()
    proc = subprocess.Popen([watch, str(seconds)], env=env, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("kelto_watch ended with %d" % os.waitstatus_to_exitcode(status))
    return 100.0 * (usage.ru_utime + usage.ru_stime) / wall


def latency_run(watch, sim_bin, env, sim_env, at_ms=2000):
    """(upper, lower) bounds of the lost line's latency in ms."""
    proc = subprocess.Popen([watch, "5"], env=env, stdout=subprocess.PIPE, text=True)
    time.sleep(0.5)
    before = time.time()
    sim(sim_bin, sim_env, "fault", "torvexc", "12", "silent_ms=1000", "at=%d" % at_ms)
    silence = before + at_ms / 1000.0
    arrival = None
    for line in proc.stdout:
        event = json.loads(line)
        if event.get("event") == "lost" and arrival is None:
            arrival = time.time()
    proc.wait()
    if arrival is None:
        sys.exit("no lost line")
    return ((arrival - (silence + (LOST_PERIODS - 1) * PERIOD_S)) * 1000,
            (arrival - (silence + LOST_PERIODS * PERIOD_S)) * 1000)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--can", help="watch this bus (socketcan:IFACE) instead of the simulated one")
    ap.add_argument("--serve", help="the interface kelto_sim serves the devices on (with --can)")
    args = ap.parse_args()
    if bool(args.can) != bool(args.serve):
        ap.error("--can and --serve go together")
    watch = os.path.join(args.bin, "kelto_watch")
    sim_bin = os.path.join(args.bin, "kelto_sim")
    folder = tempfile.mkdtemp(prefix="kelto-watch-bench-")
    serve = None
    try:
        sim_env = busy_bus(sim_bin, folder)
        env = sim_env
        if args.can:
            serve = subprocess.Popen([sim_bin, "serve", args.serve], env=sim_env,
                                     stdout=subprocess.PIPE)
            if not serve.stdout.readline():
                sys.exit("kelto_sim serve %s did not start" % args.serve)
            env = dict(os.environ, KELTO_CAN_BUS=args.can)
            print("on %s, the devices served on %s" % (args.can, args.serve))
        shares = []
        for n in range(args.runs):
            shares.append(cpu_run(watch, env, args.seconds))
            print("run %d: %.2f %% of a core" % (n + 1, shares[-1]))
        bounds = [latency_run(watch, sim_bin, env, sim_env) for _ in range(args.runs)]
        for upper, lower in bounds:
            print("latency: %.0f ms at most, %.0f ms at least" % (upper, lower))
        print("median %.2f %% (min %.2f, max %.2f) of a core, target <= 1 %%; latency <= %.0f ms "
              "(median of %d; max %.0f), target <= 100 ms"
              % (statistics.median(shares), min(shares), max(shares),
                 statistics.median(u for u, _ in bounds), len(bounds), max(u for u, _ in bounds)))
    finally:
        if serve:
            serve.send_signal(signal.SIGINT)
            serve.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
