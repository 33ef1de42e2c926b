#!/usr/bin/env python3
"""Makes a candump log (`candump -l` format) of presence frames of simulated
Lumabar and TorvexC devices, with dropouts, status changes and shared IDs
where asked, for kelto_watch's tests and benches.

    gen_canlog.py --lumabar 1-3 --torvexc 5 --seconds 10 --gap lumabar:2:3000:500 -o m.log
      -> 4 devices every 50 ms for 10 s; lighting controller 2 silent from 3.0 s for 500 ms

Each device sends its presence frame (1 byte: its status) every --period-ms,
starting at a phase of its own within the first period, so that the bus's
frames spread as real devices' do. A dropout (--gap KIND:ID:AT_MS:MS) leaves
out the device's frames in [AT_MS, AT_MS + MS). --status KIND:ID:AT_MS:VALUE
makes its status VALUE from AT_MS on. --shared KIND:ID puts a second device
at that ID, a third of a period after the first. Times are from --start
(seconds since the epoch). The presence entries are read from the tools'
contract headers (src/*/KIND_contract.h), not written here.
"""

import argparse
import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
# The contract header and presence key of each kind.
KINDS = {"lumabar": "src/lumabar/lumabar_contract.h", "torvexc": "src/torvexc/torvexc_contract.h"}
BUS_IDS = 64


def presence_entry(kind):
    """The kind's presence message ID, from its table: the row of PRESENCE_KEY."""
    with open(os.path.join(ROOT, KINDS[kind])) as f:
        text = f.read()
    key = re.search(r'PRESENCE_KEY\[\] = "(\w+)"', text).group(1)
    return int(re.search(r'\{"%s", (0x[0-9A-Fa-f]+)\}' % key, text).group(1), 16)


def id_list(text):
    """'1-3,7' -> [1, 2, 3, 7]."""
    ids = []
    for part in text.split(","):
        low, _, high = part.partition("-")
        ids.extend(range(int(low), int(high or low) + 1))
    if any(not 0 <= i < BUS_IDS for i in ids):
        raise argparse.ArgumentTypeError("device IDs are 0 to %d" % (BUS_IDS - 1))
    return ids


def device_spec(fields):
    def parse(text):
        parts = text.split(":")
        if len(parts) != fields or parts[0] not in KINDS:
            raise argparse.ArgumentTypeError("expected KIND:ID" + ":N" * (fields - 2))
        return (parts[0], int(parts[1])) + tuple(int(p) for p in parts[2:])
    return parse


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--lumabar", type=id_list, default=[], help="IDs of lighting controllers, e.g. 1-59")
    ap.add_argument("--torvexc", type=id_list, default=[], help="IDs of motor controllers")
    ap.add_argument("--period-ms", type=float, default=50.0)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--start", type=float, default=1700000000.0, help="the log's first time (epoch s)")
    ap.add_argument("--iface", default="can0")
    ap.add_argument("--gap", type=device_spec(4), action="append", default=[], metavar="KIND:ID:AT_MS:MS")
    ap.add_argument("--status", type=device_spec(4), action="append", default=[],
                    metavar="KIND:ID:AT_MS:VALUE")
    ap.add_argument("--shared", type=device_spec(2), action="append", default=[], metavar="KIND:ID")
    ap.add_argument("-o", "--output", default="-")
    args = ap.parse_args()

    period_us = int(round(args.period_ms * 1000))
    end_us = int(round(args.seconds * 1e6))
    start_us = int(round(args.start * 1e6))
    devices = [(k, i) for k in ("lumabar", "torvexc") for i in getattr(args, k)]
    # (phase us, identifier text, gaps, status changes) for each sender, by phase.
    senders = []
    for n, (kind, dev) in enumerate(devices):
        ident = "%08X" % (presence_entry(kind) | dev)
        gaps = [(at * 1000, (at + ms) * 1000) for k, i, at, ms in args.gap if (k, i) == (kind, dev)]
        status = sorted((at * 1000, v) for k, i, at, v in args.status if (k, i) == (kind, dev))
        phase = (n * 7919) % period_us
        senders.append((phase, ident, gaps, status))
        if (kind, dev) in args.shared:
            senders.append(((phase + period_us // 3) % period_us, ident, gaps, status))
    senders.sort()

    out = sys.stdout if args.output == "-" else open(args.output, "w")
    prefix = " %s " % args.iface
    lines = []
    for base in range(0, end_us, period_us):
        for phase, ident, gaps, status in senders:
            t = base + phase
            if t >= end_us or any(a <= t < b for a, b in gaps):
                continue
            value = 0
            for at, v in status:
                if t >= at:
                    value = v
            abs_us = start_us + t
            lines.append("(%d.%06d)%s%s#%02X\n" % (abs_us // 1000000, abs_us % 1000000, prefix, ident, value))
        if len(lines) > 65536:
            out.write("".join(lines))
            lines = []
    out.write("".join(lines))
    if out is not sys.stdout:
        out.close()


if __name__ == "__main__":
    main()
