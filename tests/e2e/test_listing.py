"""`list` and `list ID` of both tools end to end on the simulated bus:
devices that answer, one that is mute, one that loses some answers, a
device in its bootloader, an empty bus; the documents exactly, apart from
the presence counts, which depend on where the window's edges fall and on
how loaded the machine is; and the frames: one empty query per question,
nothing written."""

import json
import unittest
from collections import Counter

import harness
from harness import LUMABAR_PRESENCE, TORVEXC_PRESENCE, Scenarios, tool_error

LB, TC = "kelto_lumabar", "kelto_torvexc"
S = Scenarios()

SETTINGS = ["brake", "fault_time", "fault_voltage", "inverted", "limit_enabled",
            "limit_forward", "limit_reverse", "potentiometer"]
# Questions of each tool: message IDs with device ID 0.
IDENTITY = {LB: [0x08073800, 0x08074400, 0x08073000], TC: [0x02073800, 0x02074400, 0x02073000]}
SETTING_IDS = [0x02071C00, 0x02071C80, 0x02071CC0, 0x02071D00, 0x02071D40, 0x02071D80,
               0x02071DC0, 0x02071E00]


def device(ident, name, serial, version="1.0", settings=None):
    """A listed device without its health."""
    d = {"id": ident, "name": name, "serial": serial,
         "firmware": version, "hardware": version, "bootloader": version}
    if settings is not None:
        d["settings"] = settings
    return d


def motor_settings(**values):
    return {s: values.get(s, 0) for s in SETTINGS}


def listing(bus, tool, *args, presence):
    r = bus.run(tool, "list", *args)
    return r, bus.sent(presence)


S.add("lumabar", lambda bus: (
    bus.add("lumabar", 3, name="Front", status=2),
    bus.add("lumabar", 12, firmware="2.3"),
    bus.add("lumabar", 20, mode="bootloader"),
    bus.clear_trace(),
    listing(bus, LB, presence=LUMABAR_PRESENCE))[-1])

S.add("torvexc", lambda bus: (
    bus.add("torvexc", 5, name="Arm", brake=1, fault_time=254),
    bus.add("torvexc", 6, mute=1, status=7),
    bus.add("torvexc", 7, lose_replies=3, inverted=1, period_ms=400),
    bus.clear_trace(),
    listing(bus, TC, presence=TORVEXC_PRESENCE),
    bus.show("torvexc", 7)["lose_replies"])[-2:])

S.add("one", lambda bus: (
    bus.add("torvexc", 5, name="Arm"),
    bus.add("torvexc", 6),
    bus.clear_trace(),
    listing(bus, TC, "6", presence=TORVEXC_PRESENCE))[-1])

for _tool in (LB, TC):
    S.add(("empty", _tool), lambda bus, t=_tool: (bus.run(t, "list"), bus.run(t, "list", "5")))


class Listing(unittest.TestCase):
    def check(self, r, expected, sent, tool):
        """Exact documents apart from health; health plausible; the queries."""
        self.assertEqual((r.status, r.err), (0, b""))
        self.assertTrue(r.out.endswith(b"\n") and r.out.count(b"\n") == 1)
        listed = json.loads(r.out)["list"]
        health = [d.pop("health") for d in listed]
        self.assertEqual(listed, expected)
        questions = IDENTITY[tool] + (SETTING_IDS if tool == TC else [])
        asked = Counter(q | d["id"] for d in expected for q in questions)
        self.assertEqual(Counter(f.id for f in sent if not f.data), asked,
                         "one empty query per question and device")
        # The trace also holds the answers the tool was handed: at most one
        # per question; a write would make a second frame with a payload.
        answers = Counter(f.id for f in sent if f.data)
        self.assertLessEqual(set(answers), set(asked))
        self.assertEqual(set(answers.values()) - {1}, set(), "nothing is written")
        return health

    def test_lighting_controllers(self):
        r, sent = S["lumabar"]
        health = self.check(r, [device(3, "Front", "LB000003"),
                                device(12, "", "LB000012") | {"firmware": "2.3"}], sent, LB)
        self.assertEqual([h["status"] for h in health], [2, 0])
        for h in health:  # every 50 ms in a 200 ms window
            self.assertTrue(1 <= h["frames"] <= 5 and 5 <= h["per_second"] <= 21, h)

    def test_motor_controllers_mute_and_losing_answers(self):
        (r, sent), left_to_lose = S["torvexc"]
        mute = {"id": 6, "name": None, "serial": None, "firmware": None, "hardware": None,
                "bootloader": None, "settings": {s: None for s in SETTINGS}}
        losing = device(7, None, None, settings=motor_settings(inverted=1))
        losing.update(firmware=None, hardware=None, bootloader=None)
        health = self.check(r, [device(5, "Arm", "TC000005",
                                       settings=motor_settings(brake=1, fault_time=254)),
                                mute, losing], sent, TC)
        self.assertEqual(left_to_lose, 0, "the name, serial and versions answers were lost")
        self.assertEqual([h["status"] for h in health], [0, 7, 0])
        self.assertTrue(5 <= health[0]["per_second"] <= 21, health[0])
        self.assertTrue(health[2]["frames"] <= 3 and health[2]["per_second"] <= 3, health[2])

    def test_one_device(self):
        r, sent = S["one"]
        self.check(r, [device(6, "", "TC000006", settings=motor_settings())], sent, TC)

    def test_empty_bus(self):
        for tool in (LB, TC):
            with self.subTest(tool):
                every, one = S[("empty", tool)]
                self.assertEqual((every.status, every.out, every.err),
                                 (12, tool_error(tool, 12), b""))
                self.assertEqual((one.status, one.out, one.err), (10, tool_error(tool, 10), b""))


def setUpModule():
    harness.check_bin_dir()
    S.run_all()


if __name__ == "__main__":
    unittest.main()
