"""The bus watch through kelto_web's API: one kelto_watch for every viewer,
its lines as server-sent events (the whole watch so far for a viewer who
comes late, then the live ones), its end (asked for, its own SECONDS, the
server's --watch-s, the last viewer gone for the grace period, the server
stopping), its log and summary for download, and no watch after a restart.

kelto_watch is the built program on a simulated bus of two devices, one of
which is unplugged (kelto_sim fault ... silent_ms) once both are heard;
the cases of a kelto_watch that misbehaves (runs past its SECONDS, ignores
SIGTERM, stays quiet longer than a stream's idle timeout, writes a huge
log) run web_harness.misbehaving_watch_tools's script instead."""

import http.client
import os
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from watch_events import Events  # noqa: E402
from web_harness import (REQUEST_TIMEOUT, Bus, WebServer, contract_constant,  # noqa: E402
                         misbehaving_watch_tools, stand_in_tools, wait_for, watch_tools)


def source_constant(path, name, unit=""):
    """`constexpr ... NAME = N;` or `NAME{N}` in web/PATH: the server's limits are written once."""
    with open(os.path.join(os.environ["KELTO_SOURCE_DIR"], "web", path)) as f:
        return int(re.search(r"constexpr [\w:<>]+ %s(?: = |\{)(\d+)" % name, f.read()).group(1))


WATCH_TROUBLE = contract_constant("WATCH_TROUBLE")
GRACE_S = source_constant("watch/watch.h", "WATCH_GRACE") / 1000.0
VIEWERS = source_constant("watch/watch.h", "WATCH_VIEWERS")


def log_bound():
    """WATCH_LOG_BYTES of web/watch/watch.h (`N << M`): the bound of the watch's log."""
    with open(os.path.join(os.environ["KELTO_SOURCE_DIR"], "web", "watch", "watch.h")) as f:
        n, shift = re.search(r"WATCH_LOG_BYTES = (\d+) << (\d+);", f.read()).groups()
    return int(n) << int(shift)

# The devices on the bus: Lumabar 5 stays; TorvexC 7 is unplugged for
# SILENT_MS once both are heard (drop_out).
DEVICES = [("lumabar", 5, 50), ("torvexc", 7, 20)]  # kind, ID, period_ms
SILENT_MS = 600
# The misbehaving kelto_watch's plan of the same: TorvexC 7 lost at 1 s, back at 2 s.
PLAN = {"devices": [{"kind": "lumabar", "id": 5, "period_ms": 50},
                    {"kind": "torvexc", "id": 7, "period_ms": 20}],
        "events": [[1.0, {"event": "lost", "kind": "torvexc", "id": 7, "last_t": 0.94}],
                   [2.0, {"event": "back", "kind": "torvexc", "id": 7, "gap_ms": 1060}]]}
CANDUMP_LINE = re.compile(r"^\(\d+\.\d{6}\) \S+ [0-9A-F]{8}#([0-9A-F]{2})*$")


def download(web, path):
    """(status, headers as a dict in lower case, body bytes)."""
    conn = http.client.HTTPConnection("127.0.0.1", web.port, timeout=REQUEST_TIMEOUT)
    try:
        conn.request("GET", path, headers={"X-Kelto-Client": "test"})
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


def kinds(events):
    return [e["event"] for e in events if e["event"] != "bus"]


def fill(bus):
    """DEVICES on `bus`."""
    for kind, ident, period in DEVICES:
        bus.add(kind, ident, period_ms=period)


def drop_out(bus, viewer):
    """Once `viewer` has read both devices' "seen", TorvexC 7 unplugged for
    SILENT_MS: the lines read."""
    seen = []
    while len([e for e in seen if e["event"] == "seen"]) < len(DEVICES):
        seen += viewer.until(lambda e: e["event"] == "seen")
    bus.sim("fault", "torvexc", "7", "silent_ms=%d" % SILENT_MS)
    return seen


class WatchCase(unittest.TestCase):
    plan = None  # None: the built kelto_watch on DEVICES; else the misbehaving one's plan
    options = ()

    def setUp(self):
        self.bus = Bus()
        self.addCleanup(self.bus.__exit__)
        if self.plan is None:
            fill(self.bus)
            self.tools = watch_tools(self.bus)
        else:
            self.tools = misbehaving_watch_tools(self.bus, self.plan)
        self.web = WebServer(self.bus, "--tools", self.tools, *self.options)
        self.addCleanup(lambda: self.web.stop())  # the case may start another

    def start(self, doc=None, status=200):
        got, answer = self.web.post("/api/watch/start", doc if doc is not None else {})
        self.assertEqual(got, status, answer)
        return answer

    def state(self):
        status, doc = self.web.get("/api/watch")
        self.assertEqual(status, 200, doc)
        return doc

    def ended(self):
        """The "ended" line of the watch, once it has ended."""
        wait_for(lambda: not self.state()["running"], "the watch ended", 60)
        return self.state()["ended"]


class WatchApi(WatchCase):
    def test_a_watch_from_its_start_to_its_summary_and_downloads(self):
        before = self.state()
        self.assertEqual((before["running"], before["ended"], before["log"], before["summary"]),
                         (False, None, False, False))
        for path in ("/api/watch/log", "/api/watch/summary"):
            self.assertEqual(download(self.web, path)[0], 404, path)
        self.assertTrue(self.start({"seconds": 4})["started_now"])
        again = self.start()
        self.assertEqual((again["started_now"], again["running"], again["seconds"]), (False, True, 4))
        with Events(self.web) as viewer:
            events = drop_out(self.bus, viewer) + viewer.rest()
        self.assertEqual(kinds(events), ["seen", "seen", "lost", "back", "summary", "ended"])
        lost, back = [e for e in events if e["event"] in ("lost", "back")]
        self.assertEqual([(e["kind"], e["id"]) for e in (lost, back)], [("torvexc", 7)] * 2)
        self.assertGreaterEqual(back["gap_ms"], SILENT_MS)
        self.assertTrue(all("utilization" in e for e in events if e["event"] == "bus"))
        self.assertEqual(events[-1]["reason"], "done")
        self.assertEqual(events[-1]["exit_status"], WATCH_TROUBLE)
        # A viewer after the end gets the whole watch, then the end.
        with Events(self.web) as late:
            self.assertEqual(late.rest(), events)
        status, headers, log = download(self.web, "/api/watch/log")
        self.assertEqual(status, 200)
        self.assertTrue(headers["content-type"].startswith("text/plain"))
        self.assertIn("attachment", headers["content-disposition"])
        lines = log.decode().splitlines()
        self.assertTrue(lines and all(CANDUMP_LINE.match(line) for line in lines), lines[:3])
        status, headers, summary = download(self.web, "/api/watch/summary")
        self.assertEqual((status, headers["content-type"]), (200, "application/json"))
        self.assertIn("attachment", headers["content-disposition"])
        self.assertEqual(__import__("json").loads(summary), events[-2])
        after = self.state()
        self.assertEqual((after["running"], after["log"], after["summary"], after["viewers"]),
                         (False, True, True, 0))
        self.assertEqual(after["ended"], events[-1])

    def test_a_viewer_who_comes_late_gets_the_watch_so_far_then_the_live_lines(self):
        self.start({"seconds": 600})
        with Events(self.web) as first:
            so_far = drop_out(self.bus, first) + first.until(lambda e: e["event"] == "back")
            with Events(self.web) as late:
                self.assertEqual([late.next() for _ in so_far], so_far)
                self.assertEqual(self.state()["viewers"], 2)
                # Both get the next line as it comes.
                self.assertEqual(late.next(), first.next())
                # One who lost the stream resumes after its last event.
                resumed_after = late.last_id
                self.assertEqual(self.web.post("/api/watch/stop", {})[1]["stopping"], True)
                rest = late.rest()
            with Events(self.web, headers={"Last-Event-ID": resumed_after}) as again:
                self.assertEqual(again.rest(), rest)
            self.assertEqual(first.rest(), rest)
        self.assertEqual(kinds(rest)[-2:], ["summary", "ended"])
        self.assertEqual(rest[-1]["reason"], "stopped")
        self.assertEqual(self.web.post("/api/watch/stop", {})[1]["stopping"], False)

    def test_a_watch_claims_no_device_so_settings_go_on_meanwhile(self):
        self.bus.add("lumabar", 3, name="Front")
        self.start({"seconds": 600})
        status, doc = self.web.post("/api/lumabar/3/name", {"value": "Rear"})
        self.assertEqual(status, 200, doc)
        self.assertEqual(self.bus.show("lumabar", 3)["name"], "Rear")
        self.assertTrue(self.state()["running"])

    def test_a_start_the_server_cannot_do_is_refused(self):
        cases = [({"seconds": 0}, 400), ({"seconds": 1801}, 400), ({"seconds": "5"}, 400),
                 ({"seconds": 1.5}, 400), ([], 400), ("not json", 400)]
        for body, status in cases:
            with self.subTest(body=body):
                got, doc = self.web.post("/api/watch/start", body)
                self.assertEqual(got, status, doc)
                self.assertIn("error", doc)
        self.assertEqual(self.state()["running"], False)

    def test_the_last_viewer_leaving_stops_the_watch_after_the_grace_period(self):
        self.start({"seconds": 600})
        with Events(self.web) as viewer:
            viewer.next()
        left = time.monotonic()
        # A page that reloads comes back within the grace period: the watch goes on.
        time.sleep(GRACE_S / 5)
        with Events(self.web) as reloaded:
            reloaded.next()
            self.assertTrue(self.state()["running"])
            while time.monotonic() < left + GRACE_S + 2:
                reloaded.next()
            self.assertTrue(self.state()["running"])
        left = time.monotonic()
        self.assertEqual(self.ended()["reason"], "no viewer")
        self.assertGreaterEqual(time.monotonic() - left, GRACE_S)

    def test_a_viewer_beyond_the_limit_is_refused_until_one_leaves(self):
        self.start({"seconds": 600})
        viewers = [Events(self.web) for _ in range(VIEWERS)]
        try:
            refused = Events(self.web, expect=503)
            self.assertIn("viewers", refused.body["error"])
            self.assertEqual(self.state()["viewers"], VIEWERS)
            viewers.pop().close()
            wait_for(lambda: self.state()["viewers"] == VIEWERS - 1, "a viewer left")
            viewers.append(Events(self.web))
            self.assertEqual(viewers[-1].next()["event"], "seen")
        finally:
            for viewer in viewers:
                viewer.close()


class QuietWatch(WatchCase):
    # Nobody on the bus and no bus line for longer than the case (kelto_watch
    # writes one every second): only heartbeats.
    plan = {"devices": [], "bus_line_s": 3600}

    def test_heartbeats_keep_a_viewer_of_a_quiet_watch_past_the_idle_timeouts(self):
        stream_idle = source_constant("api/watch.h", "WATCH_STREAM_IDLE_SECONDS")
        self.start({"seconds": 600})
        with Events(self.web) as viewer:
            comments, until = 0, time.monotonic() + stream_idle + 5
            while time.monotonic() < until:
                line = viewer.resp.readline()
                self.assertTrue(line, "the stream was closed")
                comments += line.startswith(b":")
            self.assertGreaterEqual(comments, 2)
            self.assertEqual(self.state()["viewers"], 1)
            self.web.post("/api/watch/stop", {})
            rest = viewer.rest()
        self.assertEqual(kinds(rest)[-2:], ["summary", "ended"])
        self.assertEqual(rest[-1]["status_text"], "no device was heard")


class ServerLimit(WatchCase):
    # kelto_watch runs on past its SECONDS: the server stops it at its limit.
    plan = dict(PLAN, ignore_seconds=True)
    options = ("--watch-s", "2")

    def test_the_servers_limit_stops_a_watch(self):
        self.assertEqual(self.start()["seconds"], 2)
        self.assertEqual(self.start({"seconds": 3}, 400)["error"][:28],
                         "a watch lasts 1 to 2 seconds")
        with Events(self.web) as viewer:
            events = viewer.rest()
        self.assertEqual(kinds(events)[-2:], ["summary", "ended"])
        self.assertEqual(events[-1]["reason"], "the server's limit")
        self.assertTrue(self.state()["summary"])


class LogLimit(WatchCase):
    # A kelto_watch whose log grows by 2 MiB every 0.1 s: 20 MiB a second.
    plan = dict(PLAN, bus_line_s=0.1, log_chunk=2 << 20)
    log_rate = 20 << 20

    def test_a_log_past_its_bound_stops_the_watch(self):
        bound = log_bound()
        self.start({"seconds": 600})
        ended = self.ended()
        self.assertEqual((ended["reason"], ended["exit_status"]), ("the log's limit", WATCH_TROUBLE))
        size = os.path.getsize(os.path.join(self.web.state_dir, "watch", "watch.log"))
        self.assertGreater(size, bound)
        # The server looks once a second: a few seconds' writing beyond at most.
        self.assertLess(size, bound + 4 * self.log_rate)
        self.assertTrue(self.state()["summary"])


class DeafToSigterm(WatchCase):
    plan = dict(PLAN, ignore_term=True)

    def test_a_watch_that_does_not_end_at_sigterm_is_killed(self):
        self.start({"seconds": 600})
        self.web.post("/api/watch/stop", {})
        ended = self.ended()
        self.assertEqual((ended["reason"], ended["signal"], ended["exit_status"]),
                         ("stopped", signal.SIGKILL, None))


class Restarts(WatchCase):
    def watch_pid(self):
        """The pid of the server's child that runs kelto_watch."""
        for entry in os.listdir("/proc"):
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    argv = f.read().split(b"\0")
            except (OSError, ValueError, IndexError):
                continue
            if ppid == self.web.proc.pid and any(a.endswith(b"kelto_watch") for a in argv):
                return int(entry)
        raise AssertionError("no kelto_watch runs under the server")

    def test_a_restarted_server_has_no_phantom_watch(self):
        self.start({"seconds": 600})
        with Events(self.web) as viewer:
            viewer.next()
        pid = self.watch_pid()
        self.web.kill()

        def gone():
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return True
            return False
        wait_for(gone, "kelto_watch ended with the server that read it")
        self.web = WebServer(self.bus, "--tools", self.tools, state_dir=self.web.state_dir)
        after = self.state()
        self.assertEqual((after["running"], after["ended"], after["viewers"]), (False, None, 0))
        with Events(self.web) as viewer:
            self.assertEqual(viewer.rest(), [])
        self.assertTrue(self.start({"seconds": 1})["started_now"])
        self.assertEqual(self.ended()["reason"], "done")

    def test_a_stopping_server_ends_the_watch_and_its_viewers_streams(self):
        self.start({"seconds": 600})
        with Events(self.web) as viewer:
            viewer.next()
            self.assertEqual(self.web.stop(), 0)
            rest = viewer.rest()
        self.assertEqual(kinds(rest)[-2:], ["summary", "ended"])
        self.assertEqual(rest[-1]["reason"], "the server stopped")

    def test_a_kelto_watch_that_cannot_start_is_said_so(self):
        self.web.stop()
        other = Bus()
        self.addCleanup(other.__exit__)
        tools = stand_in_tools(other, {})  # no kelto_watch there
        self.web = WebServer(self.bus, "--tools", tools)
        status, doc = self.web.post("/api/watch/start", {})
        self.assertEqual(status, 500, doc)
        self.assertIn("cannot start kelto_watch", doc["error"])
        self.assertEqual(self.state()["ended"]["reason"], "not started")


if __name__ == "__main__":
    unittest.main()
