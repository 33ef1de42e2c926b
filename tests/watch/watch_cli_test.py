#!/usr/bin/env python3
"""kelto_watch end to end: --replay of a hand-written candump log with known
gaps (exact summary), of generated logs (gen_canlog.py), a malformed line's
number, the exit statuses and the command line.

usage: watch_cli_test.py KELTO_WATCH GEN_CANLOG_PY
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
WATCH = ""
GEN = ""
# Exit statuses (src/common/contract.h).
TROUBLE, USAGE, BAD_LOG, NO_DEVICES = 1, 2, 3, 12
TIMEOUT = 60  # seconds: 2x margin and more under ASan and qemu-arm


def run(args, stdin=None):
    p = subprocess.run([WATCH] + args, input=stdin, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True, timeout=TIMEOUT)
    return p.returncode, [json.loads(l) for l in p.stdout.splitlines()], p.stderr


def events(lines, kind):
    return [l for l in lines if l.get("event") == kind]


class Replay(unittest.TestCase):
    def test_hand_written_log(self):
        # Lighting controller 3 and motor controller 5 every 100 ms; the first
        # silent from its frame at 0.5 s until 1.2 s; a standard, a remote and
        # a CAN FD frame, and one bus-off error frame at 1.5 s.
        status, lines, err = run(["--replay", os.path.join(HERE, "dropout.log")])
        self.assertEqual(err, "")
        self.assertEqual(status, TROUBLE)
        self.assertEqual(events(lines, "lost"),
                         [{"event": "lost", "t": 0.8, "kind": "lumabar", "id": 3, "last_t": 0.5}])
        self.assertEqual(events(lines, "back"),
                         [{"event": "back", "t": 1.2, "kind": "lumabar", "id": 3, "gap_ms": 700}])
        self.assertEqual([(e["t"], e["bus_off"]) for e in events(lines, "bus")], [(1.0, 0), (2.0, 1)])
        self.assertEqual(lines[-1], {
            "event": "summary", "t": 2.008,
            "devices": [
                {"kind": "lumabar", "id": 3, "frames": 15, "expected": 21, "longest_gap_ms": 700,
                 "dropouts": [{"t": 0.5, "ms": 700}]},
                {"kind": "torvexc", "id": 5, "frames": 21, "expected": 21, "longest_gap_ms": 100,
                 "dropouts": []}],
            "bus": {"utilization": {"min": 0.1, "mean": 0.1, "max": 0.1},
                    "bus_off": 1, "tx_full": 0, "rx_errors": 0, "tx_errors": 0}})
        times = [l["t"] for l in lines]
        self.assertEqual(times, sorted(times))

    def test_standard_input(self):
        with open(os.path.join(HERE, "dropout.log")) as f:
            text = f.read()
        from_file = run(["--replay", os.path.join(HERE, "dropout.log")])
        self.assertEqual(run(["--replay", "-"], stdin=text), from_file)

    def test_malformed_line_named_by_number(self):
        path = os.path.join(HERE, "bad_line.log")
        status, lines, err = run(["--replay", path])
        self.assertEqual(status, BAD_LOG)
        self.assertEqual(err, "kelto_watch: %s: line 4: bad data: expected pairs of hex digits\n" % path)
        self.assertEqual(events(lines, "summary"), [])

    def test_missing_log(self):
        status, lines, err = run(["--replay", "/nonexistent/match.log"])
        self.assertEqual((status, lines), (BAD_LOG, []))
        self.assertEqual(err, "kelto_watch: /nonexistent/match.log: No such file or directory\n")

    def test_generated_log(self):
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "gen.log")
            subprocess.run([sys.executable, GEN, "--lumabar", "1", "--torvexc", "2", "--seconds", "6",
                            "--shared", "torvexc:2", "--status", "lumabar:1:2000:5",
                            "--gap", "lumabar:1:3000:1000", "-o", log], check=True, timeout=TIMEOUT)
            status, lines, err = run(["--replay", log])
        self.assertEqual((status, err), (TROUBLE, ""))
        self.assertEqual(events(lines, "status"),
                         [{"event": "status", "t": 2.0, "kind": "lumabar", "id": 1, "old": 0, "new": 5}])
        self.assertEqual(events(lines, "lost"),
                         [{"event": "lost", "t": 3.1, "kind": "lumabar", "id": 1, "last_t": 2.95}])
        shared = events(lines, "shared_id")
        self.assertEqual([(e["kind"], e["id"], e["period_ms"]) for e in shared], [("torvexc", 2, 50)])
        lumabar = lines[-1]["devices"][0]
        self.assertEqual(lumabar["dropouts"], [{"t": 2.95, "ms": 1050}])
        self.assertEqual(lumabar["frames"], 120 - 20)

    def test_a_device_silent_at_the_end(self):
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "gen.log")
            subprocess.run([sys.executable, GEN, "--lumabar", "1", "--torvexc", "4", "--seconds", "3",
                            "--gap", "torvexc:4:2000:5000", "-o", log], check=True, timeout=TIMEOUT)
            status, lines, _ = run(["--replay", log])
        self.assertEqual(status, TROUBLE)
        torvexc = lines[-1]["devices"][1]
        self.assertEqual(torvexc["dropouts"], [{"t": 1.958, "ms": 992, "ongoing": True}])

    def test_nobody_heard(self):
        for text in ["(1.000000) can0 123#11\n(2.000000) can0 123#11\n", ""]:
            status, lines, err = run(["--replay", "-"], stdin=text)
            self.assertEqual(status, NO_DEVICES)
            self.assertEqual(lines[-1], {"error": "No devices found"})
            self.assertEqual(lines[-2]["devices"], [])

    def test_every_device_stayed(self):
        status, lines, _ = run(["--replay", "-"], stdin=subprocess.run(
            [sys.executable, GEN, "--lumabar", "1-3", "--seconds", "2"], check=True,
            stdout=subprocess.PIPE, text=True).stdout)
        self.assertEqual(status, 0)
        self.assertEqual([d["dropouts"] for d in lines[-1]["devices"]], [[], [], []])


    def test_a_clock_set_forward_in_the_log(self):
        # The controller's clock is set when the driver station connects: a
        # log may jump by hours. The device reads as silent over the jump,
        # and the empty hours make one bus line, not one a second.
        def stretch(start_s, seconds):
            return ["(%.6f) can0 08072403#00" % (start_s + k * 0.05)
                    for k in range(int(seconds / 0.05))]
        text = "\n".join(stretch(1700000000, 2) + stretch(1700000000 + 3 * 3600, 2)) + "\n"
        status, lines, _ = run(["--replay", "-"], stdin=text)
        self.assertEqual(status, TROUBLE)
        self.assertLess(len(events(lines, "bus")), 10)
        [gap] = [e["gap_ms"] for e in events(lines, "back")]
        self.assertAlmostEqual(gap, 3 * 3600 * 1000 - 1950, delta=1)
        bus = lines[-1]["bus"]["utilization"]
        self.assertEqual((bus["min"], bus["mean"]), (0.0, 0.0))  # 4 busy seconds of 10,804


class CommandLine(unittest.TestCase):
    def test_usage_errors(self):
        for args, words in ((["--replay"], "--replay needs a FILE"), (["0"], "SECONDS must be"),
                            (["--bogus"], "unknown option --bogus"),
                            (["--replay", "x", "--log", "y"], "--replay takes no SECONDS or --log")):
            p = subprocess.run([WATCH] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, timeout=TIMEOUT)
            self.assertEqual(p.returncode, USAGE, args)
            self.assertEqual(p.stdout, "")
            self.assertTrue(p.stderr.startswith("kelto_watch: " + words), p.stderr)
            self.assertIn("usage: kelto_watch", p.stderr)

    def test_help(self):
        for word in ("--help", "-h"):
            p = subprocess.run([WATCH, word], stdout=subprocess.PIPE, text=True, timeout=TIMEOUT)
            self.assertEqual(p.returncode, 0)
            self.assertTrue(p.stdout.startswith("usage: kelto_watch"))


if __name__ == "__main__":
    WATCH, GEN = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
