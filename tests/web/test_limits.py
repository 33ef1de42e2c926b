"""kelto_web's bounds under floods of requests (from loopback source
addresses, to 127.0.0.1; tests/web/flood.py): at most TOOL_RUNS_AT_ONCE tool
processes at once for the whole server, the runs beyond them waiting their
turn within their own time limits (one whose limit comes while it waits is
answered 504, as a run stopped at its limit); scans and /api/info shared
like listings; a request for a busy device refused at once, never queued;
and past LARGE_BODIES_AT_ONCE uploads in progress, 503 before the body is
read, with the server's memory bounded.

The tools are stand-ins (shell scripts) that log when each run starts and
ends, so that what ran at once is counted from the tools' side, and from
the server's side by its child processes (flood.Sampler)."""

import concurrent.futures
import os
import re
import select
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import flood  # noqa: E402
from web_harness import Bus, WebServer, stand_in_tools, wait_for  # noqa: E402


def source_constant(path, name):
    """The value of `inline constexpr ... NAME = N;` in web/PATH: the limits
    are written once, in the server's sources."""
    with open(os.path.join(os.environ["KELTO_SOURCE_DIR"], "web", path)) as f:
        return int(re.search(r"constexpr \w+ %s = (\d+);" % name, f.read()).group(1))


TOOL_RUNS_AT_ONCE = source_constant("tools/tool_slots.h", "TOOL_RUNS_AT_ONCE")
LARGE_BODIES_AT_ONCE = source_constant("http/site.h", "LARGE_BODIES_AT_ONCE")
# The smallest image the check accepts: one page's first 16-byte record.
ONE_RECORD_IMAGE = b":10000000000102030405060708090A0B0C0D0E0F78\n:00000001FF\n"

# Both tools: each run logs "+ NANOSECONDS PID TOOL ARGS" when it starts and
# "- NANOSECONDS PID" when it ends (runs.log beside it). kelto_torvexc's
# `ID name` for IDs 1 to 4 hangs until the server kills it; the other
# commands answer after a short while (scan, version and list: 0.5 s, so
# that requests arriving meanwhile can share them).
STAND_IN = r"""#!/bin/sh
dir=$(dirname "$0")
tool=$(basename "$0")
echo "+ $(date +%s%N) $$ $tool $*" >> "$dir/runs.log"
case "$tool $*" in
  "kelto_torvexc "[1-4]" name") exec sleep 60 ;;
  *" scan") sleep 0.5; echo '{"scan":[1,2]}' ;;
  *" version") sleep 0.5; echo '{"version":"9.9.9"}' ;;
  *" list") sleep 0.5; echo '{"list":[]}' ;;
  *" blink "*) echo '{"blink":1}' ;;
  *) sleep 0.2; echo '{"name":"x"}' ;;
esac
echo "- $(date +%s%N) $$" >> "$dir/runs.log"
"""


def stand_ins(bus):
    return stand_in_tools(bus, {"kelto_lumabar": STAND_IN, "kelto_torvexc": STAND_IN},
                          real=("kelto_hexcheck",))


def runs(tools):
    """The logged runs: [(start ns, end ns or None, "TOOL ARGS")]."""
    started, ended = {}, {}
    try:
        with open(os.path.join(tools, "runs.log")) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    for line in lines:
        words = line.split()
        if words[0] == "+":
            started[words[2]] = (int(words[1]), " ".join(words[3:]))
        elif words[0] == "-":
            ended[words[2]] = int(words[1])
    return [(t, ended.get(pid), what) for pid, (t, what) in started.items()]


def most_at_once(logged):
    """The most logged runs that were running at the same moment."""
    events = sorted([(start, 1) for start, _, _ in logged] +
                    [(end, -1) for _, end, _ in logged if end is not None])
    running = peak = 0
    for _, step in events:
        running += step
        peak = max(peak, running)
    return peak


class ToolRunsAtOnce(unittest.TestCase):
    def test_a_flood_of_reads_runs_at_most_the_limit_of_tools_at_once(self):
        with Bus() as bus:
            tools = stand_ins(bus)
            # A margin far beyond the queue's wait: every request is answered 200.
            with WebServer(bus, "--tools", tools, "--margin-ms", "30000") as web:
                paths = (["/api/lumabar/%d/name" % i for i in range(1, 41)] +
                         ["/api/torvexc/%d/name" % i for i in range(10, 40)] +
                         ["/api/lumabar/scan", "/api/torvexc/scan", "/api/info",
                          "/api/torvexc/list"] * 5)
                with flood.Sampler(web.proc.pid) as seen:
                    answers = flood.flood(web.port, [flood.get(web.port, p) for p in paths],
                                          workers=len(paths))
                self.assertEqual(flood.count(answers), {200: len(paths)})
                logged = runs(tools)
                self.assertTrue(all(end for _, end, _ in logged), logged)
                self.assertLessEqual(most_at_once(logged), TOOL_RUNS_AT_ONCE)
                self.assertGreaterEqual(most_at_once(logged), 2)  # they did run side by side
                self.assertLessEqual(seen.tools, TOOL_RUNS_AT_ONCE)

    def test_a_run_whose_limit_comes_while_it_waits_is_timed_out_and_a_busy_device_refused(self):
        with Bus() as bus:
            tools = stand_ins(bus)
            # Limits: TorvexC `ID name` 1000 + 1000 + 100 + 300 ms; Lumabar `ID blink` 200 + 300.
            with WebServer(bus, "--tools", tools, "--margin-ms", "300") as web, \
                    concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
                hangs = [pool.submit(web.get, "/api/torvexc/%d/name" % i)
                         for i in range(1, 1 + TOOL_RUNS_AT_ONCE)]
                wait_for(lambda: len(runs(tools)) == TOOL_RUNS_AT_ONCE, "every slot taken")
                # A device whose run waits is busy: refused at once, not queued.
                status, doc = web.get("/api/torvexc/1/brake")
                self.assertEqual(status, 409, doc)
                self.assertFalse(any(h.done() for h in hangs))
                status, doc = web.post("/api/lumabar/9/blink", {"seconds": 1})
                self.assertEqual(status, 504, doc)
                self.assertEqual((doc["timed_out"], doc["exit_status"], doc["signal"],
                                  doc["status_text"]),
                                 (True, None, None, "stopped at its time limit"))
                self.assertEqual(doc["error"],
                                 "kelto_lumabar did not finish within 500 ms: it waited that long "
                                 "for its turn (the server runs %d tools at once)"
                                 % TOOL_RUNS_AT_ONCE)
                self.assertGreaterEqual(doc["ms"], 500)
                self.assertFalse(any("blink" in what for _, _, what in runs(tools)))
                for hang in hangs:
                    status, doc = hang.result()
                    self.assertEqual((status, doc["timed_out"]), (504, True), doc)
                    self.assertIn("did not finish within 2400 ms and was stopped", doc["error"])
                # The slots are free again.
                self.assertEqual(web.post("/api/lumabar/9/blink", {"seconds": 1})[0], 200)


class SharedReads(unittest.TestCase):
    def test_scans_and_info_asked_at_once_share_one_run_each(self):
        with Bus() as bus:
            tools = stand_ins(bus)
            with WebServer(bus, "--tools", tools) as web:
                paths = ["/api/lumabar/scan", "/api/torvexc/scan", "/api/info"] * 10
                with concurrent.futures.ThreadPoolExecutor(max_workers=len(paths)) as pool:
                    answers = list(pool.map(web.get, paths))
                self.assertTrue(all(status == 200 for status, _ in answers), answers)
                scans = [doc for path, (_, doc) in zip(paths, answers) if path.endswith("scan")]
                self.assertTrue(all(doc["result"] == {"scan": [1, 2]} for doc in scans), scans)
                self.assertTrue(all(doc["library_version"] == "9.9.9"
                                    for path, (_, doc) in zip(paths, answers) if "info" in path))
                logged = [what for _, _, what in runs(tools)]
                # Ten requests each, sent at once while a run takes 0.5 s: one run, or two
                # where the last requests came after the first run had ended.
                for what in ("kelto_lumabar scan", "kelto_torvexc scan", "kelto_lumabar version"):
                    self.assertIn(logged.count(what), (1, 2), logged)


def held_upload(port, source, data):
    """An upload whose headers and first half are sent, the rest held back:
    (socket, the rest to send)."""
    request = flood.upload(port, "/api/hexcheck", data)
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(flood.TIMEOUT)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    half = len(request) - len(data) // 2
    s.sendall(request[:half])
    return s, request[half:]


def answered(s):
    """Whether the server has answered (refused) a held upload already: that
    socket is closed here."""
    readable, _, _ = select.select([s], [], [], 0)
    if readable:
        s.close()
    return bool(readable)


def finish_upload(s, rest):
    """Sends the rest of a held upload: the status of its answer."""
    s.sendall(rest)
    answer = b""
    while chunk := s.recv(65536):
        answer += chunk
    s.close()
    return int(answer.split(b" ", 2)[1])


class Uploads(unittest.TestCase):
    def test_uploads_past_the_limit_are_503_before_their_body(self):
        with Bus() as bus, WebServer(bus) as web:
            image = b":00000001FF\n" + b"x" * 100000
            held = [held_upload(web.port, "127.0.0.2", image) for _ in range(LARGE_BODIES_AT_ONCE)]
            probe = flood.upload(web.port, "/api/hexcheck", ONE_RECORD_IMAGE)
            # A probe sent before the server has read every held upload's headers is taken
            # and answered at once, and a held upload that came in meanwhile may be the one
            # refused: that one is held again, and the probe sent again until the server is full.
            for _ in range(200):
                held = [h if not answered(h[0]) else held_upload(web.port, "127.0.0.2", image)
                        for h in held]
                status = flood.exchange(web.port, probe, "127.0.0.3")
                if status == 503:
                    break
                self.assertEqual(status, 200)
                time.sleep(0.05)
            self.assertEqual(status, 503)
            # Refused on its headers alone: a body announced and never sent.
            head = flood.request_bytes(web.port, "POST", "/api/hexcheck", [
                ("Content-Type", "multipart/form-data; boundary=x"), ("Content-Length", "200000")])
            with socket.create_connection(("127.0.0.1", web.port), timeout=30) as s:
                s.sendall(head)
                answer = b""
                while chunk := s.recv(65536):
                    answer += chunk
            self.assertTrue(answer.startswith(b"HTTP/1.1 503 "), answer[:200])
            self.assertIn(b"\r\nRetry-After: 1\r\n", answer)
            self.assertIn(b'{"error":"the server is already receiving %d uploads at once; try '
                          b'again when one has finished"}' % LARGE_BODIES_AT_ONCE, answer)
            # The held ones are answered in full, and their places are free again.
            self.assertEqual([finish_upload(s, rest) for s, rest in held],
                             [400] * LARGE_BODIES_AT_ONCE)
            self.assertEqual(flood.exchange(web.port, probe, "127.0.0.3"), 200)

    def test_a_flood_of_large_uploads_keeps_the_servers_memory_bounded(self):
        with Bus() as bus, WebServer(bus) as web:
            data = (b"not an image " * 20200)[:256 * 1024 - 1024]
            request = flood.upload(web.port, "/api/hexcheck", data)
            with flood.Sampler(web.proc.pid) as seen:
                answers = flood.flood(web.port, [request] * UPLOAD_FLOOD, workers=UPLOAD_FLOOD)
            bound = MAX_RSS_GROWTH_KB * flood.memory_factor(web.proc.pid)
            self.assertLess(seen.rss_kb - seen.rss_before_kb, bound, vars(seen))
            # Each answered 400 (not an image) or 503; a refused one may see its connection
            # closed before it has sent its body and read the answer (0).
            self.assertEqual(set(flood.count(answers)) - {0, 400, 503}, set(), answers)
            self.assertGreater(flood.count(answers).get(503, 0), 0)
            self.assertEqual(web.get("/api/contract")[0], 200)


# 240 uploads of 256 KiB at once, from six source addresses. Before uploads
# were bounded, such a flood took the server 35 to 53 MB above its start; with
# 8 at once, 10 MB (the connections' threads and the requests' headers).
UPLOAD_FLOOD = 240
MAX_RSS_GROWTH_KB = 32 * 1024


if __name__ == "__main__":
    unittest.main()
