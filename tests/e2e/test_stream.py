"""A stream of the whole bus beside the tools, end to end: a watcher
(kelto_stream_probe, through the CAN library's stream calls) that runs
beside a firmware update sees every frame of the update in order, and the
update's output, exit status and frames are the same as without it; a
scan, a rename and a list beside a watcher likewise; getCANStatus's share
for a known frame rate."""

import json
import os
import time
import unittest

import harness
from harness import LUMABAR_PRESENCE, Scenarios

S = Scenarios()

VERSIONS = {"bootloader": "2.7", "firmware": "3.4", "hardware": "5.6"}
IMAGE = ["--pages", "4", "--unordered", "--seed", "11"]


def parse_probe(out):
    """The probe's lines -> ([(ms, id, data)], dropped)."""
    frames, dropped = [], None
    for line in out.decode("ascii").splitlines():
        if line == "open":
            continue
        if line.startswith("dropped "):
            dropped = int(line.split()[1])
            continue
        ms, frame = line.split()
        ident, data = frame.split("#")
        frames.append((int(ms), int(ident, 16), bytes.fromhex(data)))
    return frames, dropped


def not_presence(frames):
    """(id, data) of the frames that are no presence frame."""
    return [(f[1], f[2]) for f in frames if f[1] & 0xFFFFFFC0 not in (LUMABAR_PRESENCE,
                                                                        0x02072400)]


def by_identifier(frames):
    """[(id, data)] -> {id: [data, ...]} in the frames' order."""
    out = {}
    for ident, data in frames:
        out.setdefault(ident, []).append(data)
    return out


def run_beside_probe(bus, *args):
    """Runs kelto_lumabar with args while a probe streams the bus: the run's
    Result, the probe's Result."""
    stop = bus.path("stop")
    probe = bus.start("kelto_stream_probe", "frames", stop)
    # Its stream is open once it says so (a program under an emulator may
    # open the bus long before it gets to its stream).
    if probe[0].stdout.readline() != b"open\n":
        raise AssertionError("the probe opened no stream: %r" % (bus.finish(probe),))
    r = bus.run("kelto_lumabar", *args)
    open(stop, "w").close()
    return r, bus.finish(probe)


def update(with_probe):
    def run(bus):
        image = harness.gen_hex(bus.path("image.hex"), *IMAGE)
        bus.add("lumabar", 5, **VERSIONS)
        if with_probe:
            r, probe = run_beside_probe(bus, "5", "firmware", image)
        else:
            r, probe = bus.run("kelto_lumabar", "5", "firmware", image), None
        return {"run": r, "trace": bus.trace(), "probe": probe}
    return run


# Runs of kelto_lumabar on three devices, with and without a watcher.
RUNS = {"scan": ["scan"], "rename": ["5", "name", "Back"], "list": ["list"]}


def tool_run(args, with_probe):
    def run(bus):
        for ident in (3, 5, 40):
            bus.add("lumabar", ident, name="L%d" % ident)
        if with_probe:
            r, probe = run_beside_probe(bus, *args)
        else:
            r, probe = bus.run("kelto_lumabar", *args), None
        return {"run": r, "probe": probe, "trace": bus.trace(),
                "devices": [bus.show("lumabar", i) for i in (3, 5, 40)]}
    return run


S.add("update alone", update(False))
S.add("update watched", update(True))
for _name, _args in RUNS.items():
    S.add((_name, "alone"), tool_run(_args, False))
    S.add((_name, "watched"), tool_run(_args, True))


@S.case("status at a known rate")
def _(bus):
    # 1000 + 500 presence frames a second of 8 bytes: 1500 * 131 bits of 1e6.
    bus.add("lumabar", 5, period_ms=1)
    bus.add("torvexc", 9, period_ms=2)
    return bus.run("kelto_stream_probe", "status", "300")


def setUpModule():
    S.run_all()


class StreamBesideTools(unittest.TestCase):
    def test_update_is_the_same_with_a_stream_beside_it(self):
        alone, watched = S["update alone"], S["update watched"]
        self.assertEqual(alone["run"].status, 0, alone["run"].err)
        for field in ("status", "out", "err"):
            self.assertEqual(getattr(watched["run"], field), getattr(alone["run"], field), field)
        self.assertEqual(not_presence(watched["trace"]), not_presence(alone["trace"]))

    def test_stream_sees_every_frame_of_the_update_in_order(self):
        watched = S["update watched"]
        self.assertEqual(watched["probe"].status, 0, watched["probe"].err)
        frames, dropped = parse_probe(watched["probe"].out)
        self.assertEqual(dropped, 0)
        stamps = [f[0] for f in frames]
        self.assertEqual(stamps, sorted(stamps), "oldest first")
        seen = not_presence(frames)
        # Every frame the update sent or was handed, in the trace's order,
        # and the stream's others are the devices' answers it did not take.
        wanted = not_presence(watched["trace"])
        it = iter(seen)
        self.assertTrue(all(f in it for f in wanted), "the update's frames in order")
        self.assertGreater(len(wanted), 4 * 10, "the update's pages went over the bus")
        boot = [f for f in seen if f[0] >> 16 == 0x1B07]
        self.assertEqual(boot, [f for f in wanted if f[0] >> 16 == 0x1B07],
                         "every bootloader frame, exactly once")

    def test_tool_runs_are_the_same_with_a_stream_beside_them(self):
        for name in RUNS:
            with self.subTest(name):
                alone, watched = S[(name, "alone")], S[(name, "watched")]
                self.assertEqual(alone["run"].status, 0, alone["run"].err)
                self.assertEqual((watched["run"].status, watched["run"].err),
                                 (alone["run"].status, alone["run"].err))
                if name == "list":  # the health counts frames heard in the run's time
                    def ids(r):
                        return [d["id"] for d in json.loads(r.out)["list"]]
                    self.assertEqual(ids(watched["run"]), ids(alone["run"]))
                else:
                    self.assertEqual(watched["run"].out, alone["run"].out)
                self.assertEqual(not_presence(watched["trace"]), not_presence(alone["trace"]))
                self.assertEqual(watched["devices"], alone["devices"])
                frames, dropped = parse_probe(watched["probe"].out)
                self.assertEqual(dropped, 0)
                present = {f[1] for f in frames if f[1] & 0xFFFFFFC0 == LUMABAR_PRESENCE}
                self.assertEqual(present, {LUMABAR_PRESENCE | i for i in (3, 5, 40)})
                # Every frame of the run, each identifier's in order: an answer
                # may reach the bus before the run's next query (its device
                # answers within 1 ms; a run under an emulator sends slowly),
                # while the trace lists it when it was handed over.
                seen, wanted = by_identifier(not_presence(frames)), by_identifier(
                    not_presence(watched["trace"]))
                for ident, payloads in wanted.items():
                    it = iter(seen.get(ident, []))
                    self.assertTrue(all(p in it for p in payloads), (hex(ident), payloads, seen))

    def test_status_share_follows_the_frame_rate(self):
        r = S["status at a known rate"]
        self.assertEqual(r.status, 0, r.err)
        words = r.out.decode().split()
        self.assertEqual(words[:2], ["status", "0"])
        self.assertAlmostEqual(float(words[3]), 1500 * 131 / 1e6, delta=0.02)
        self.assertEqual(words[5:], ["0", "0", "0", "0"])


if __name__ == "__main__":
    unittest.main()
