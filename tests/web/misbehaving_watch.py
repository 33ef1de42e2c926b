#!/usr/bin/python3 -B
"""A kelto_watch that misbehaves as the real one does not, for the cases of
the server's own defences: it prints kelto_watch's kind of lines on the
schedule of a plan and ends as kelto_watch does (after SECONDS, or at
SIGTERM or SIGINT with its summary), unless the plan makes it ignore
SIGTERM or its SECONDS, flood its output with padded lines, write a huge
log or stay quiet for longer than a stream's idle timeout.

    kelto_watch [SECONDS] [--log FILE]

The plan is watch-plan.json beside the program (the tests write it):
    {"devices": [{"kind": "lumabar", "id": 5, "period_ms": 50}, ...],
     "events": [[3.0, {"event": "lost", "kind": "torvexc", "id": 7, "last_t": 2.85}], ...],
     "bus_line_s": 1.0,           # a "bus" line this often (at most every 10 ms)
     "padding": 4000,             # that many bytes more in each bus line (a flood)
     "log_chunk": 4194304,        # that many bytes of log lines more at each bus line
     "trouble_status": 1,         # the exit status after a "lost" line (contract.h's)
     "nobody_status": 12,         # and with no device
     "ignore_seconds": false,     # true: runs on after SECONDS until stopped
     "ignore_term": false}        # true: SIGTERM does not end it (only SIGKILL does)
It writes its pid to watch.pid beside it. Every device is "seen" at 0.05 s; the summary counts each device's frames
from its period and lists the dropouts of the plan's "back" lines."""

import json
import os
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def arguments(argv):
    seconds, log = None, None
    i = 0
    while i < len(argv):
        if argv[i] == "--log" and i + 1 < len(argv):
            log, i = argv[i + 1], i + 2
        else:
            seconds, i = float(argv[i]), i + 1
    return seconds, log


class Watch:
    def __init__(self, plan, log):
        self.plan, self.start = plan, time.monotonic()
        self.log = open(log, "w") if log else None
        self.dropouts = {}  # "kind:id" -> [{"t", "ms"}]
        self.stopped = self.trouble = False

    def t(self):
        return round(time.monotonic() - self.start, 3)

    def say(self, doc):
        sys.stdout.write(json.dumps(dict(doc, t=doc.get("t", self.t()))) + "\n")
        sys.stdout.flush()

    def frames(self):
        if self.log:
            for d in self.plan["devices"]:
                self.log.write("(%.6f) can0 %08X#00\n" % (time.time(), 0x02072400 + d["id"]))
            line = "(%.6f) can0 02072401#0000000000000000\n" % time.time()
            self.log.write(line * (self.plan.get("log_chunk", 0) // len(line)))
            self.log.flush()

    def event(self, doc):
        self.trouble = self.trouble or doc["event"] == "lost"
        if doc["event"] == "back":
            key = "%s:%d" % (doc["kind"], doc["id"])
            self.dropouts.setdefault(key, []).append(
                {"t": round(self.t() - doc["gap_ms"] / 1000.0, 3), "ms": doc["gap_ms"]})
        self.say(doc)

    def summary(self):
        now = self.t()
        devices = [{"kind": d["kind"], "id": d["id"],
                    "frames": int(now * 1000 / d["period_ms"]),
                    "expected": int(now * 1000 / d["period_ms"]),
                    "longest_gap_ms": max([x["ms"] for x in self.dropouts.get(
                        "%s:%d" % (d["kind"], d["id"]), [])] or [d["period_ms"]]),
                    "dropouts": self.dropouts.get("%s:%d" % (d["kind"], d["id"]), [])}
                   for d in self.plan["devices"]]
        self.say({"event": "summary", "devices": devices,
                  "bus": {"utilization": {"min": 10.0, "mean": 15.0, "max": 20.0},
                          "bus_off": 0, "tx_full": 0, "rx_errors": 0, "tx_errors": 0}})


def run(watch, seconds):
    plan = watch.plan
    events = sorted(plan.get("events", []), key=lambda e: e[0])
    next_bus, seen = plan.get("bus_line_s", 1.0), False
    while not watch.stopped:
        now = watch.t()
        if seconds is not None and now >= seconds and not plan.get("ignore_seconds"):
            break
        if not seen and now >= 0.05:
            for d in plan["devices"]:
                watch.say({"event": "seen", "kind": d["kind"], "id": d["id"],
                           "period_ms": d["period_ms"]})
            seen = True
        while events and events[0][0] <= now:
            watch.event(events.pop(0)[1])
        if now >= next_bus:
            watch.say(dict({"event": "bus", "utilization": 15.0 + (int(now) % 5), "bus_off": 0,
                            "tx_full": 0, "rx_errors": 0, "tx_errors": 0},
                           **({"padding": "x" * plan["padding"]} if "padding" in plan else {})))
            next_bus += plan.get("bus_line_s", 1.0)
            watch.frames()
        time.sleep(0.01)


def main():
    seconds, log = arguments(sys.argv[1:])
    with open(os.path.join(HERE, "watch.pid"), "w") as f:
        f.write(str(os.getpid()))
    with open(os.path.join(HERE, "watch-plan.json")) as f:
        plan = json.load(f)
    watch = Watch(plan, log)

    def stop(*_):
        watch.stopped = True
    signal.signal(signal.SIGTERM, signal.SIG_IGN if plan.get("ignore_term") else stop)
    signal.signal(signal.SIGINT, stop)
    run(watch, seconds)
    watch.summary()
    if not plan["devices"]:
        return plan["nobody_status"]
    return plan["trouble_status"] if watch.trouble else 0


if __name__ == "__main__":
    sys.exit(main())
