#!/usr/bin/env python3
"""kelto_watch live on a simulated bus (kelto_sim): a device made silent at a
known time gives lost and back with the threshold and gap exact to the
period, the bus's error counts reach the bus line, --log is read back by
--replay, canplayer and log2asc (where installed), SIGINT ends the watch
cleanly, and the exit statuses of no device and no stream.

usage: watch_live_test.py KELTO_WATCH KELTO_SIM
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

WATCH = ""
SIM = ""
TROUBLE, NO_STREAM, NO_DEVICES = 1, 4, 12
PERIOD_S = 0.050  # the simulated devices' presence period (period_ms 50)
LOST_PERIODS = 3  # WATCH_LOST_PERIODS
TIMEOUT = 120     # any one program: 2x margin and more under ASan and qemu-arm


class Bus:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kelto-watch-")
        self.env = dict(os.environ, KELTO_CAN_BUS="sim:" + self.dir)

    def sim(self, *args):
        subprocess.run([SIM] + list(args), env=self.env, check=True, stdout=subprocess.DEVNULL,
                       timeout=TIMEOUT)

    def watch(self, *args):
        return subprocess.Popen([WATCH] + list(args), env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def finish(proc, before=()):
    """(exit status, every line including `before`, standard error)."""
    out, err = proc.communicate(timeout=TIMEOUT)
    return proc.returncode, list(before) + [json.loads(l) for l in out.splitlines()], err


def read_until(proc, wanted):
    """The watch's lines up to and including the first for which wanted(line)
    holds: so that a fault comes once the watch is ready for it, however slowly
    it started (ASan, qemu)."""
    lines = []
    for text in proc.stdout:
        lines.append(json.loads(text))
        if wanted(lines[-1]):
            return lines
    raise AssertionError("the watch ended before the line it waited for: %r" % lines)


def events(lines, kind):
    return [l for l in lines if l.get("event") == kind]


class Live(unittest.TestCase):
    def setUp(self):
        self.bus = Bus()
        self.tmp = tempfile.mkdtemp(prefix="kelto-watch-log-")

    def tearDown(self):
        self.bus.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_a_silent_device(self):
        self.bus.sim("add", "lumabar", "3", "period_ms=50")
        self.bus.sim("add", "torvexc", "5", "period_ms=50")
        log = os.path.join(self.tmp, "match.log")
        proc = self.bus.watch("6", "--log", log)
        # Once both periods are learned: silent 500 ms later, for 600 ms.
        seen = []
        while len(events(seen, "seen")) < 2:
            seen += read_until(proc, lambda l: l.get("event") == "seen")
        self.bus.sim("fault", "lumabar", "3", "silent_ms=600", "at=500")
        status, lines, err = finish(proc, seen)
        self.assertEqual(status, TROUBLE, err)
        lost, back = events(lines, "lost"), events(lines, "back")
        self.assertEqual([(e["kind"], e["id"]) for e in lost + back], [("lumabar", 3)] * 2)
        # The threshold: exactly 3 learned periods after the last frame.
        self.assertAlmostEqual(lost[0]["t"] - lost[0]["last_t"], LOST_PERIODS * PERIOD_S, places=3)
        # Silent 600 ms: the gap is 600 ms and at most one period more.
        self.assertGreaterEqual(back[0]["gap_ms"], 600)
        self.assertLessEqual(back[0]["gap_ms"], 600 + 50)
        self.assertAlmostEqual(back[0]["t"] - lost[0]["last_t"], back[0]["gap_ms"] / 1000, places=3)
        summary = lines[-1]
        self.assertEqual(summary["event"], "summary")
        lumabar = summary["devices"][0]
        self.assertEqual(lumabar["dropouts"], [{"t": lost[0]["last_t"], "ms": back[0]["gap_ms"]}])
        self.assertEqual(summary["devices"][1]["dropouts"], [])
        self.assertEqual(summary.get("dropped_frames"), 0)
        self.assertGreaterEqual(len(events(lines, "bus")), 3)

        # The log read back: the same dropout, every frame.
        replay = subprocess.run([WATCH, "--replay", log], stdout=subprocess.PIPE, text=True,
                                timeout=TIMEOUT)
        self.assertEqual(replay.returncode, TROUBLE)
        replayed = [json.loads(l) for l in replay.stdout.splitlines()]
        self.assertEqual(events(replayed, "back")[0]["gap_ms"], back[0]["gap_ms"])
        self.assertEqual([d["frames"] for d in replayed[-1]["devices"]],
                         [d["frames"] for d in summary["devices"]])
        with open(log) as f:
            logged = f.read().splitlines()
        self.assertEqual(len(logged), sum(d["frames"] for d in summary["devices"]))
        if shutil.which("log2asc"):
            asc = os.path.join(self.tmp, "match.asc")
            subprocess.run(["log2asc", "-I", log, "-O", asc, "can0"], check=True, timeout=TIMEOUT)
            with open(asc) as f:
                frames = [l for l in f if " 8072403x " in l or " 2072405x " in l]
            self.assertEqual(len(frames), len(logged))

    @unittest.skipUnless(shutil.which("canplayer"), "can-utils' canplayer is not installed")
    def test_canplayer_reads_the_log(self):
        self.bus.sim("add", "lumabar", "9", "period_ms=50")
        log = os.path.join(self.tmp, "short.log")
        status, _, _ = finish(self.bus.watch("1", "--log", log))
        self.assertEqual(status, 0)
        # stdout=can0: canplayer prints each line it read instead of sending it.
        played = subprocess.run(["canplayer", "-t", "-I", log, "stdout=can0"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, timeout=TIMEOUT)
        if played.returncode != 0 and "socket" in played.stderr:
            self.skipTest("canplayer needs the kernel's CAN sockets: " + played.stderr.strip())
        self.assertEqual(played.returncode, 0, played.stderr)
        with open(log) as f:
            logged = f.read().splitlines()
        self.assertGreater(len(logged), 0)
        self.assertEqual(played.stdout.splitlines(), logged)

    def test_bus_errors_and_sigint(self):
        self.bus.sim("add", "torvexc", "7", "period_ms=50")
        log = os.path.join(self.tmp, "sig.log")
        proc = self.bus.watch("--log", log)
        # The counters' starting point is taken before the first bus line.
        before = read_until(proc, lambda l: l.get("event") == "bus")
        self.bus.sim("fault", "bus", "rx_errors=3", "bus_off=1", "at=300")
        before += read_until(proc, lambda l: l.get("event") == "bus" and l["rx_errors"] > 0)
        proc.send_signal(signal.SIGINT)
        status, lines, err = finish(proc, before)
        self.assertEqual(status, TROUBLE, err)
        bus = events(lines, "bus")
        self.assertEqual(sum(b["rx_errors"] for b in bus), 3)
        self.assertEqual(sum(b["bus_off"] for b in bus), 1)
        self.assertEqual(lines[-1]["bus"]["rx_errors"], 3)
        with open(log) as f:
            self.assertEqual(len(f.readlines()), lines[-1]["devices"][0]["frames"])

    def test_two_devices_at_one_id(self):
        self.bus.sim("add", "torvexc", "8", "period_ms=50")
        self.bus.sim("add", "torvexc", "8", "--shared-id")
        self.bus.sim("add", "lumabar", "2", "period_ms=20")  # fast, but alone at its ID
        status, lines, err = finish(self.bus.watch("2"))
        self.assertEqual(status, 0, err)
        shared = events(lines, "shared_id")
        self.assertEqual([(e["kind"], e["id"]) for e in shared], [("torvexc", 8)])
        self.assertEqual(events(lines, "lost"), [])

    def test_nobody_heard(self):
        self.bus.sim("clear")
        status, lines, _ = finish(self.bus.watch("1"))
        self.assertEqual(status, NO_DEVICES)
        self.assertEqual(lines[-1], {"error": "No devices found"})

    def test_no_stream(self):
        proc = subprocess.Popen([WATCH, "1"], env=dict(os.environ, KELTO_CAN_BUS="nowhere:x"),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        status, lines, err = finish(proc)
        self.assertEqual((status, lines), (NO_STREAM, []))
        self.assertIn("kelto_watch: the CAN library would not open a stream (status", err)


if __name__ == "__main__":
    WATCH, SIM = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
