#!/usr/bin/env python3
"""scripts/watch_match.sh, the simulated match of doc/watch.md, shortened to
a few seconds: its three unplugged devices are the three dropouts of the
summary, each as long as its silence (to a period), its status change is
reported, the other devices stayed heard, and the exit status says so.

usage: watch_match_test.py SCRIPT BIN_DIR
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = BIN = ""
TROUBLE = 1  # WATCH_TROUBLE


class Match(unittest.TestCase):
    def test_three_dropouts_and_a_status_change(self):
        work = tempfile.mkdtemp(prefix="kelto-match-")
        try:
            r = subprocess.run([SCRIPT, "8"], env=dict(os.environ, KELTO_BIN_DIR=BIN,
                                                       KELTO_MATCH_DIR=work),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               timeout=120)
            logged = os.path.getsize(os.path.join(work, "match.log"))
        finally:
            shutil.rmtree(work, ignore_errors=True)
        self.assertEqual(r.returncode, TROUBLE, r.stderr)
        lines = [json.loads(l) for l in r.stdout.splitlines()]
        summary = lines[-1]
        self.assertEqual(summary["event"], "summary")
        dropouts = {(d["kind"], d["id"]): [x["ms"] for x in d["dropouts"]]
                    for d in summary["devices"]}
        self.assertEqual(len(dropouts), 8)
        # Silences of 370, 180 and 1200 ms; devices at 50 ms: the gap from
        # the last frame before to the first after is at most a period more.
        for device, silent in ((("torvexc", 7), 370), (("lumabar", 12), 180),
                               (("torvexc", 9), 1200)):
            self.assertEqual(len(dropouts.pop(device)), 1, device)
        for device, gaps in dropouts.items():
            self.assertEqual(gaps, [], device)
        gaps = {(e["kind"], e["id"]): e["gap_ms"] for e in lines if e["event"] == "back"}
        for device, silent in ((("torvexc", 7), 370), (("lumabar", 12), 180),
                               (("torvexc", 9), 1200)):
            self.assertGreaterEqual(gaps[device], silent, device)
            self.assertLessEqual(gaps[device], silent + 100, device)
        status = [(e["kind"], e["id"], e["old"], e["new"]) for e in lines if e["event"] == "status"]
        self.assertEqual(status, [("torvexc", 9, 0, 2)])
        self.assertGreater(logged, 0)


if __name__ == "__main__":
    SCRIPT, BIN = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
