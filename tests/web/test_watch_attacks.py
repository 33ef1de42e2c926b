"""The bus watch against hostile clients on real sockets to 127.0.0.1:
viewers that never read the events (over twenty, beyond the viewer limit)
neither stall the server nor the viewer who reads, cost bounded memory, and
are closed once nothing could be sent to them for the stream's idle
timeout; a start, stop or read of the watch from another site, or without
the token of a server that has one, is refused before anything runs."""

import os
import re
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import flood  # noqa: E402
from test_watch import PLAN, VIEWERS, WatchCase, fill, source_constant  # noqa: E402
from watch_events import Events  # noqa: E402
from web_harness import SLOW, Bus, WebServer, wait_for, watch_tools  # noqa: E402

STREAM_IDLE_S = source_constant("api/watch.h", "WATCH_STREAM_IDLE_SECONDS")
SILENT_VIEWERS = VIEWERS + 6  # never read; those past the limit are refused
READING_S = 3  # how long the reading viewer reads while the others do not
# The server's memory with every viewer full: its kept lines (8 MiB) and
# what each viewer holds besides, far below this.
MOST_RSS_KB = 96 * 1024


def silent_viewer(port):
    """A connection that asks for the events and never reads them, with a
    small receive buffer: (socket, the status of its answer's first bytes)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(30 * SLOW)
    s.connect(("127.0.0.1", port))
    s.sendall(flood.request_bytes(port, "GET", "/api/watch/events"))
    head = s.recv(16)  # the status line's start, then nothing more is read
    return s, int(head.split(b" ")[1])


def watch_ran(web):
    """Whether the server ever started kelto_watch (its standard error's file is made then)."""
    return os.path.exists(os.path.join(web.state_dir, "watch", "stderr"))


class SilentViewers(WatchCase):
    # A flood of lines, from the misbehaving kelto_watch: about 4 kB a
    # hundred times a second.
    plan = dict(PLAN, bus_line_s=0.01, padding=4000)

    def test_viewers_that_never_read_stall_nobody_and_are_closed_in_the_end(self):
        self.start({"seconds": 600})
        sockets = []
        try:
            statuses = []
            for _ in range(VIEWERS - 1):
                s, status = silent_viewer(self.web.port)
                sockets.append(s)
                statuses.append(status)
            with Events(self.web) as reader:
                first = reader.until(lambda e: e["event"] == "bus")[-1]["t"]
                for _ in range(SILENT_VIEWERS - VIEWERS + 1):
                    s, status = silent_viewer(self.web.port)
                    sockets.append(s)
                    statuses.append(status)
                deadline = time.monotonic() + READING_S
                while time.monotonic() < deadline:
                    last = reader.next()
                self.assertGreater(last["t"] - first, READING_S / 2, "the reader fell behind")
                state = self.state()
                self.assertEqual(state["viewers"], VIEWERS)
                self.assertTrue(state["running"])
            self.assertEqual(statuses, [200] * (VIEWERS - 1) + [503] * (SILENT_VIEWERS - VIEWERS + 1))
            rss, _, threads = flood.status_of(self.web.proc.pid)
            print("\nwith %d viewers that do not read: server %d kB, %d threads"
                  % (VIEWERS - 1, rss, threads), file=sys.stderr)
            self.assertLess(rss, MOST_RSS_KB * flood.memory_factor(self.web.proc.pid))
            # Nothing can be sent to them: each is closed after the stream's idle timeout.
            wait_for(lambda: self.state()["viewers"] == 0, "the silent viewers were closed",
                     limit=3 * STREAM_IDLE_S * SLOW)
        finally:
            for s in sockets:
                s.close()


def raw_status(port, method, path, headers, body=b"", host=None):
    """The status of one request with exactly `headers` (no X-Kelto-Client of its own)."""
    lines = ["%s %s HTTP/1.1" % (method, path), "Host: %s" % (host or "127.0.0.1:%d" % port),
             "Connection: close", "Content-Length: %d" % len(body)]
    lines += ["%s: %s" % h for h in headers]
    data = ("\r\n".join(lines) + "\r\n\r\n").encode() + body
    with socket.create_connection(("127.0.0.1", port), timeout=30 * SLOW) as s:
        s.sendall(data)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    return int(re.match(rb"HTTP/1\.\d (\d+)", answer).group(1))


PAGE = ("X-Kelto-Client", "page")
JSON = ("Content-Type", "application/json")


class ForgedRequests(WatchCase):
    def test_a_start_from_another_site_is_refused(self):
        # (what, method, path, headers, body, host, status)
        cases = [
            ("a text/plain form", "POST", "/api/watch/start",
             [("Content-Type", "text/plain"), ("Origin", "http://127.0.0.2")], b"{}", None, 403),
            ("a fetch without the page's header", "POST", "/api/watch/start",
             [JSON], b"{}", None, 403),
            ("the page's header from another origin", "POST", "/api/watch/start",
             [PAGE, JSON, ("Origin", "http://attacker.example")], b"{}", None, 403),
            ("a cross-site fetch", "POST", "/api/watch/start",
             [PAGE, JSON, ("Sec-Fetch-Site", "cross-site")], b"{}", None, 403),
            ("a rebound name", "POST", "/api/watch/start", [PAGE, JSON], b"{}",
             "attacker.example", 421),
            ("the page's header with a form's body type", "POST", "/api/watch/start",
             [PAGE, ("Content-Type", "application/x-www-form-urlencoded")], b"a=1", None, 403),
            ("an event stream of another site", "GET", "/api/watch/events",
             [("Origin", "http://127.0.0.2")], b"", None, 403),
        ]
        for what, method, path, headers, body, host, status in cases:
            with self.subTest(what):
                host = host and "%s:%d" % (host, self.web.port)
                self.assertEqual(raw_status(self.web.port, method, path, headers, body, host),
                                 status)
        self.assertEqual(self.state()["running"], False)
        self.assertFalse(watch_ran(self.web), "it ran")
        # A stop from another site does not end a watch the page started.
        self.start({"seconds": 600})
        self.assertEqual(raw_status(self.web.port, "POST", "/api/watch/stop",
                                    [("Content-Type", "text/plain")], b"{}"), 403)
        self.assertEqual(self.state()["running"], True)


class TokenServer(unittest.TestCase):
    def test_without_the_token_nothing_of_the_watch_is_reached(self):
        with Bus() as bus:
            fill(bus)
            with WebServer(bus, "--tools", watch_tools(bus),
                           "--token-file", bus.path("web.token")) as web:
                for method, path in [("POST", "/api/watch/start"), ("POST", "/api/watch/stop"),
                                     ("GET", "/api/watch"), ("GET", "/api/watch/events"),
                                     ("GET", "/api/watch/log"), ("GET", "/api/watch/summary")]:
                    with self.subTest(path):
                        self.assertEqual(raw_status(web.port, method, path, [PAGE, JSON],
                                                    b"{}" if method == "POST" else b""), 401)
                with open(bus.path("web.token")) as f:
                    web.token = f.read().strip()
                self.assertEqual(web.get("/api/watch")[0], 200)
                self.assertFalse(watch_ran(web), "it ran")


if __name__ == "__main__":
    unittest.main()
