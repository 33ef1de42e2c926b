"""A viewer of the bus watch's events (GET /api/watch/events) for the tests.

    with Events(web) as events:                  # connected; 200 asserted
        line = events.next()                     # the next line as a document; None at the end
        events.until(lambda d: d["event"] == "ended")  # the lines up to that one
    Events(web, expect=503).status               # a refused viewer

Each read waits at most READ_LIMIT seconds (a hang, not a timing)."""

import http.client
import json

from web_harness import SLOW

READ_LIMIT = 60 * SLOW


class Events:
    def __init__(self, client, expect=200, headers=None):
        self.conn = http.client.HTTPConnection("127.0.0.1", client.port, timeout=READ_LIMIT)
        base = {"X-Kelto-Client": "test"}
        if client.token:
            base["Authorization"] = "Bearer " + client.token
        self.conn.request("GET", "/api/watch/events", headers=dict(base, **(headers or {})))
        self.resp = self.conn.getresponse()
        self.status = self.resp.status
        self.last_id = None
        if self.status != expect:
            body = self.resp.read()
            self.conn.close()
            raise AssertionError("events -> %d %r" % (self.status, body))
        if self.status != 200:
            self.body = json.loads(self.resp.read())
            self.conn.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.conn.close()

    def next(self):
        """The next event's document (comments skipped); None when the stream ends."""
        data = None
        while True:
            line = self.resp.readline().decode()
            if not line:
                return None
            line = line.rstrip("\n")
            if line.startswith("id: "):
                self.last_id = line[4:]
            elif line.startswith("data: "):
                data = json.loads(line[6:])
            elif line == "" and data is not None:
                return data

    def until(self, predicate):
        """The events up to and with the first that `predicate` holds for."""
        seen = []
        while True:
            doc = self.next()
            if doc is None:
                raise AssertionError("the stream ended before the awaited event: %r" % seen[-3:])
            seen.append(doc)
            if predicate(doc):
                return seen

    def rest(self):
        """Every event until the stream ends."""
        seen = []
        while (doc := self.next()) is not None:
            seen.append(doc)
        return seen
