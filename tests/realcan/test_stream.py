"""Streams and the bus's state on a live interface, in the real-kernel guest
(guest.sh runs it with KELTO_E2E_CAN_BUS and KELTO_E2E_SERVE set): a
watcher (kelto_stream_probe) beside `kelto_sim serve` and a tool sees the
devices' presence frames, the tool's query and the answer, oldest first,
and changes nothing of the tool's run; getCANStatus answers."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402

LB = "kelto_lumabar"


class StreamBesideServe(unittest.TestCase):
    def test_watcher_sees_presence_query_and_answer(self):
        with harness.Bus() as bus:
            bus.add("lumabar", 5, name="Front")
            stop = bus.path("stop")
            probe = bus.start("kelto_stream_probe", "frames", stop)
            self.assertEqual(probe[0].stdout.readline(), b"open\n")
            r = bus.run(LB, "5", "name")
            time.sleep(0.2)
            open(stop, "w").close()
            seen = bus.finish(probe)
            self.assertEqual((r.status, r.out), (0, b'{"name":"Front"}\n'))
            self.assertEqual(seen.status, 0, seen.err)
            lines = seen.out.decode().splitlines()
            self.assertEqual(lines[-1], "dropped 0")
            frames = [line.split()[1] for line in lines[:-1]]
            stamps = [int(line.split()[0]) for line in lines[:-1]]
            self.assertEqual(stamps, sorted(stamps))
            self.assertIn("08072405#0000000000000000", frames)
            query = frames.index("08073805#")
            self.assertIn("08073805#46726F6E74000000", frames[query + 1:])

    def test_status_answers(self):
        with harness.Bus() as bus:
            bus.add("lumabar", 5, period_ms=5)
            r = bus.run("kelto_stream_probe", "status", "500")
            self.assertEqual(r.status, 0, r.err)
            words = r.out.decode().split()
            self.assertEqual(words[:2], ["status", "0"])
            # 200 presence frames a second of 131 bits: 0.0262 of the bus.
            self.assertAlmostEqual(float(words[3]), 0.0262, delta=0.01)
            self.assertEqual(words[5:], ["0", "0", "0", "0"])


if __name__ == "__main__":
    harness.check_bin_dir()
    unittest.main()
