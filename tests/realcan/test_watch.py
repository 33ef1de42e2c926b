"""kelto_watch on a live CAN interface, in the real-kernel guest (guest.sh
runs it with KELTO_E2E_CAN_BUS and KELTO_E2E_SERVE set): one device behind
`kelto_sim serve` is unplugged for 600 ms during a watch and reads as lost
and back, the other stays heard; `candump -l`, recording the same wire,
writes a log that `kelto_watch --replay` reads to the same dropout. The
replay's summary is printed (the guest's console keeps it)."""

import glob
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402

TROUBLE = 1  # WATCH_TROUBLE
PERIOD_MS = 50
SILENT_MS = 600


def events(lines, kind):
    return [l for l in lines if l.get("event") == kind]


def candump_log(iface, folder):
    """Starts `candump -l IFACE` in folder (it names its file by the date)."""
    return subprocess.Popen(["candump", "-l", iface], cwd=folder, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Unplugged(unittest.TestCase):
    def test_lost_and_back_live_and_in_candumps_log(self):
        folder = tempfile.mkdtemp(prefix="kelto-candump-")
        with harness.Bus() as bus:
            bus.add("lumabar", 3, period_ms=PERIOD_MS)
            bus.add("torvexc", 5, period_ms=PERIOD_MS)
            dump = candump_log(harness.interface_of(harness.CAN_BUS), folder)
            watch = bus.start("kelto_watch", "5")
            time.sleep(1.0)  # the watch has opened its stream and learned the periods
            bus.sim("fault", "lumabar", "3", "silent_ms=%d" % SILENT_MS, "at=2000")
            r = bus.finish(watch)
            time.sleep(0.2)
            dump.terminate()
            dump.wait(timeout=harness.RUN_TIMEOUT)
        self.assertEqual(r.status, TROUBLE, r.err)
        lines = [json.loads(l) for l in r.out.decode().splitlines()]
        lost, back = events(lines, "lost"), events(lines, "back")
        self.assertEqual([(e["kind"], e["id"]) for e in lost + back], [("lumabar", 3)] * 2)
        # Silent 600 ms on the wire: the gap from the last frame before to
        # the first after is 600 ms and at most one period more (and a
        # little for the emulated machine's timers).
        self.assertGreaterEqual(back[0]["gap_ms"], SILENT_MS - 5)
        self.assertLessEqual(back[0]["gap_ms"], SILENT_MS + PERIOD_MS + 30)
        summary = lines[-1]
        by_device = {(d["kind"], d["id"]): d for d in summary["devices"]}
        self.assertEqual(len(by_device[("lumabar", 3)]["dropouts"]), 1)
        self.assertEqual(by_device[("torvexc", 5)]["dropouts"], [])

        logs = glob.glob(os.path.join(folder, "candump-*.log"))
        self.assertEqual(len(logs), 1, "candump -l wrote no log")
        replay = subprocess.run([harness.program("kelto_watch"), "--replay", logs[0]],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                timeout=harness.RUN_TIMEOUT)
        self.assertEqual(replay.returncode, TROUBLE, replay.stderr)
        replayed = [json.loads(l) for l in replay.stdout.decode().splitlines()]
        print("kelto_watch --replay of candump -l's log:\n" + replay.stdout.decode()
              .splitlines()[-1], flush=True)
        gaps = [e["gap_ms"] for e in events(replayed, "back")]
        self.assertEqual(len(gaps), 1)
        self.assertLessEqual(abs(gaps[0] - back[0]["gap_ms"]), 5)


if __name__ == "__main__":
    harness.check_bin_dir()
    unittest.main()
