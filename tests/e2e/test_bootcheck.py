"""`bootcheck` of both tools end to end on the simulated bus: no device in
its bootloader, one there (reported with its versions, left in its
bootloader, its flash untouched), a running device at ID 0 (nothing sent),
and another update of the kind holding the update lock (32)."""

import json
import time
import unittest

import harness
from harness import Scenarios, tool_error

LB, TC = "kelto_lumabar", "kelto_torvexc"
S = Scenarios()
ENTRY = {LB: 0x1B070180, TC: 0x1A070180}
REPLY = {LB: 0x1B070100, TC: 0x1A070100}


def boot_frames(bus, tool):
    return [(f.id, len(f.data)) for f in bus.trace() if f.id >> 16 == ENTRY[tool] >> 16]


def checked(bus, tool, word="bootcheck"):
    bus.clear_trace()
    r = bus.run(tool, word)
    return r, boot_frames(bus, tool)


S.add("clear", lambda bus: (bus.add("lumabar", 3), checked(bus, LB))[-1])
S.add("found", lambda bus: (
    bus.add("torvexc", 5, mode="bootloader", firmware="2.3", bootloader="1.5"),
    bus.add("torvexc", 6),
    checked(bus, TC, "BootCheck"),
    bus.show("torvexc", 5))[-2:])
S.add("unchecked", lambda bus: (
    bus.add("lumabar", 0),
    bus.add("lumabar", 4, mode="bootloader"),
    checked(bus, LB),
    bus.show("lumabar", 0)["mode"])[-2:])
S.add("lumabar words are exact", lambda bus: bus.run(LB, "BOOTCHECK"))


@S.case("lock held")
def lock_held(bus):
    """While a recovery update (which on a bus without a bootloader searches
    for ever) holds the lock, bootcheck ends with 32."""
    harness.gen_hex(bus.path("image.hex"), "--pages", "1")
    first = bus.start(TC, "firmware", bus.path("image.hex"))
    deadline = time.monotonic() + harness.RUN_TIMEOUT
    try:
        bus.on_bus(first)
        while True:
            r = bus.run(TC, "bootcheck")
            if r.status == 32 or time.monotonic() > deadline:
                return r
            time.sleep(0.05)
    finally:
        first[0].kill()
        harness.Bus.finish(first)


class BootCheck(unittest.TestCase):
    def test_no_bootloader(self):
        r, frames = S["clear"]
        self.assertEqual((r.status, r.out, r.err), (0, b'{"bootcheck":"clear"}\n', b""))
        self.assertEqual(frames, [(ENTRY[LB], 8)], "one entry frame to device 0")

    def test_a_device_in_its_bootloader(self):
        (r, frames), device = S["found"]
        self.assertEqual((r.status, r.err), (0, b""))
        self.assertEqual(json.loads(r.out), {"bootcheck": "found", "bootloader": "1.5",
                                             "firmware": "2.3", "hardware": "1.0"})
        self.assertEqual(frames, [(ENTRY[TC], 8), (REPLY[TC], 8)])
        self.assertEqual((device["mode"], device["flash"]["pages"]), ("bootloader", 0))

    def test_a_device_running_at_id_0_gets_nothing(self):
        (r, frames), mode = S["unchecked"]
        self.assertEqual((r.status, r.out), (0, b'{"bootcheck":"unchecked"}\n'))
        self.assertIn(b"runs at ID 0", r.err)
        self.assertEqual((frames, mode), ([], "app"))

    def test_another_update_holds_the_lock(self):
        r = S["lock held"]
        self.assertEqual((r.status, r.out), (32, tool_error(TC, 32)))

    def test_lumabar_takes_the_word_exactly(self):
        r = S["lumabar words are exact"]
        self.assertEqual((r.status, r.out), (21, tool_error(LB, 21)))


def setUpModule():
    harness.check_bin_dir()
    S.run_all()


if __name__ == "__main__":
    unittest.main()
