"""kelto_web among slow and idle clients on other loopback addresses: the
page and a scan are still answered quickly for 127.0.0.1, one client address
holds at most 48 connections, a connection that sends nothing for 10 s is
closed, and one whose request has not all arrived 30 s after it began is cut
off however often it sends a byte.

  - 64 connections from 127.0.0.2 each send one header line every 2 s and
    never finish their request;
  - 300 connections from 127.0.0.3, .4 and .5 (100 each) send nothing.

The thresholds hold with far more than twice the margin on a loaded 2-core
machine: with three busy `yes` beside the test, GET / took at most 14 ms and
a scan 217 ms (its presence window is 200 ms)."""

import http.client
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_harness import Bus, WebServer  # noqa: E402

PER_CLIENT = 48  # connections the server keeps from one client address
IDLE_SECONDS = 10  # the server's idle timeout, counted in whole seconds: 9 to 10 s of silence
TRICKLE_EVERY = 2.0  # seconds between two header lines of a slow client
PAGE_WITHIN = 1.0  # seconds GET / may take among the slow clients
IDLE_PAGE_WITHIN = 2.0  # seconds GET / may take among the idle clients
SCAN_WITHIN = 2.0 + 0.2  # the same for a scan, with its own 200 ms
CLOSE_LATE = 5.0  # seconds past the idle timeout an idle connection may still be open
READ_SECONDS = 30  # the server's deadline for a request to arrive whole
SETTLE = 0.5  # seconds for the server to refuse the connections past its limit


def connect_from(source, port, count):
    """`count` connections to 127.0.0.1:port from the address `source`."""
    socks = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((source, 0))
        s.settimeout(10)
        s.connect(("127.0.0.1", port))
        s.setblocking(False)
        socks.append(s)
    return socks


def closed(sock):
    """True once the server has closed the connection."""
    try:
        return sock.recv(1, socket.MSG_PEEK) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def open_count(socks):
    return sum(not closed(s) for s in socks)


def timed_get(port, path, headers=None):
    """(status, seconds) of one GET from 127.0.0.1."""
    start = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("GET", path, headers=headers or {})
        resp = conn.getresponse()
        resp.read()
    finally:
        conn.close()
    return resp.status, time.monotonic() - start


class Trickle(threading.Thread):
    """Sends a request line, then one header line every TRICKLE_EVERY
    seconds, on each socket, until stopped."""

    def __init__(self, socks, port):
        super().__init__(daemon=True)
        self.socks = socks
        self.port = port
        self.stopping = threading.Event()

    def send_all(self, data):
        for s in self.socks:
            try:
                s.send(data)
            except OSError:
                pass  # refused by the server, or its buffer full

    def run(self):
        self.send_all(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % self.port)
        line = 0
        while not self.stopping.wait(TRICKLE_EVERY):
            self.send_all(b"X-Slow-%d: v\r\n" % line)
            line += 1


class SlowClients(unittest.TestCase):
    def test_slow_and_idle_clients_neither_starve_others_nor_stay(self):
        with Bus() as bus, WebServer(bus) as web:
            bus.add("lumabar", 3)
            scan_headers = {"X-Kelto-Client": "test"}
            self.assertEqual(timed_get(web.port, "/api/lumabar/scan", scan_headers)[0], 200)
            slow = connect_from("127.0.0.2", web.port, 64)
            trickle = Trickle(slow, web.port)
            trickle.start()
            slow_since = time.monotonic()
            try:
                self.among_slow_clients(web, slow)
                idle_since = time.monotonic()
                idle = {a: connect_from(a, web.port, 100)
                        for a in ("127.0.0.3", "127.0.0.4", "127.0.0.5")}
                partial = connect_from("127.0.0.6", web.port, 1)
                partial[0].send(b"GET / HTTP/1.1\r\n")  # and nothing more
                time.sleep(SETTLE)
                for address, socks in idle.items():
                    self.assertEqual(open_count(socks), PER_CLIENT, address)
                page = timed_get(web.port, "/")
                scan = timed_get(web.port, "/api/lumabar/scan", scan_headers)
                print("\namong 64 slow and 300 idle clients: GET / %.0f ms, scan %.0f ms"
                      % (page[1] * 1000, scan[1] * 1000), file=sys.stderr)
                self.assertEqual(page[0], 200)
                self.assertLess(page[1], IDLE_PAGE_WITHIN)
                self.assertEqual(scan[0], 200)
                self.assertLess(scan[1], SCAN_WITHIN)
                every_idle = [s for socks in idle.values() for s in socks] + partial
                self.idle_ones_close(every_idle, idle_since)
                # Sending a line every 2 s is not idle: those are still there,
                # until their requests' read deadline.
                self.assertEqual(open_count(slow), PER_CLIENT)
                self.ones_close(slow, slow_since, READ_SECONDS, "trickling")
            finally:
                trickle.stopping.set()
                trickle.join()
                for s in slow + [s for socks in idle.values() for s in socks] + partial:
                    s.close()
            self.assertEqual(timed_get(web.port, "/")[0], 200)

    def among_slow_clients(self, web, slow):
        """GET / from 127.0.0.1, three times over two trickle periods."""
        time.sleep(SETTLE)
        self.assertEqual(open_count(slow), PER_CLIENT)  # the other 16 refused
        took = []
        for _ in range(3):
            status, seconds = timed_get(web.port, "/")
            self.assertEqual(status, 200)
            took.append(seconds)
            time.sleep(TRICKLE_EVERY)
        print("\namong 64 slow clients: GET / at most %.0f ms" % (max(took) * 1000),
              file=sys.stderr)
        self.assertLess(max(took), PAGE_WITHIN)

    def idle_ones_close(self, socks, since):
        self.ones_close(socks, since, IDLE_SECONDS, "idle")

    def ones_close(self, socks, since, after, what):
        """Every open one of `socks`, opened at `since`, is closed within
        CLOSE_LATE of `after` seconds, none before after - 1."""
        deadline = since + after + CLOSE_LATE
        start = open_count(socks)
        first_close = None
        while time.monotonic() < deadline:
            left = open_count(socks)
            if left < start and first_close is None:
                first_close = time.monotonic() - since
            if left == 0:
                break
            time.sleep(0.1)
        last_close = time.monotonic() - since
        print("%s connections closed from %.1f s to %.1f s after they were opened"
              % (what, first_close or 0, last_close), file=sys.stderr)
        self.assertEqual(open_count(socks), 0, what)
        self.assertGreaterEqual(first_close, after - 1, what)


if __name__ == "__main__":
    unittest.main()
