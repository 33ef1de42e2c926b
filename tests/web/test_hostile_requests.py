"""Single requests that must not take kelto_web down, sent on sockets to
127.0.0.1: an upload whose file name is not UTF-8, a request without a
path, path segments of 2,000 to 31,000 bytes, a body framed two ways (RFC 9112 section 6.3), and an
image that holds no page. Each is answered in words, the server still
serves afterwards, and none reaches the bus."""

import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_harness import REQUEST_TIMEOUT, Bus, WebServer, image  # noqa: E402

NOT_UTF8 = [b"a\xff.hex", b"\xc3.hex", b"\xed\xa0\x80.hex", b"\xf8\x88\x80\x80\x80.hex",
            b"\xc0\xaf.hex"]
# Every route that takes an upload, and its other fields.
UPLOADS = [("/api/hexcheck", {}), ("/api/lumabar/3/firmware", {}), ("/api/lumabar/firmware", {}),
           ("/api/torvexc/firmware-batch", {"ids": "5"})]
# Segments as long as a path may be: libmicrohttpd reads a request line of
# up to about 32,000 bytes with this server's header memory (32 KiB, shared
# with the headers), and answers a longer one 414 or 431.
SEGMENT_BYTES = [2000, 20000, 31000]
TOO_LONG_BYTES = 40000
# An image of 32-byte data records only: it loads, and holds no page.
WIDE_IMAGE = b"".join(
    b":20%04X00%s%02X\n" % (address, bytes(range(32)).hex().upper().encode(),
                            -(32 + (address >> 8) + (address & 0xFF) + sum(range(32))) & 0xFF)
    for address in range(0, 128, 32)) + b":00000001FF\n"


class HostileRequests(unittest.TestCase):
    """One server on a bus with lumabar 3 "Front" and torvexc 5 "Arm"."""

    @classmethod
    def setUpClass(cls):
        cls.bus = Bus()
        cls.bus.add("lumabar", 3, name="Front")
        cls.bus.add("torvexc", 5, name="Arm")
        cls.web = WebServer(cls.bus)
        cls.image = image(cls.bus, "two.hex", "--pages", "2")

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()
        cls.bus.__exit__()

    def setUp(self):
        self.bus.clear_trace()

    def tearDown(self):
        self.assertIsNone(self.web.proc.poll(), "the server ended")
        self.assertEqual(self.web.get("/api/contract")[0], 200)
        self.assertEqual(self.web.get("/api/jobs"), (200, {"jobs": []}))  # no update started
        self.assertEqual(self.bus.trace(), [])
        self.assertEqual(self.bus.show("lumabar", 3)["name"], "Front")

    def test_a_file_name_that_is_not_utf8_is_refused(self):
        for path, fields in UPLOADS:
            for name in NOT_UTF8:
                with self.subTest(path=path, name=name):
                    answer = self.web.upload(path, name, self.image, fields=fields)
                    self.assertEqual(answer, (400, {"error": "the file name must be UTF-8 text"}))
        status, doc = self.web.upload("/api/hexcheck", "R\u00f6ntgen.hex", self.image)
        self.assertEqual((status, doc["file"]), (200, "R\u00f6ntgen.hex"), doc)

    def test_path_segments_thousands_of_bytes_long_are_answered(self):
        for length in SEGMENT_BYTES:
            letters, digits = "a" * length, "7" * length
            cases = [
                ("GET", "/api/jobs/" + letters, 404, "no such update"),
                ("GET", "/api/" + letters + "/scan", 404, "unknown device kind"),
                ("POST", "/api/" + letters + "/3/name", 404, "unknown device kind"),
                ("GET", "/api/lumabar/" + digits + "/serial", 400, "the device ID in the path"),
                ("POST", "/api/torvexc/5/" + letters, 400, "cannot be written to a torvexc"),
                ("GET", "/api/lumabar/3/" + letters + "/x", 404, "no such page or API request"),
                ("GET", "/" + letters, 404, "no such page or API request"),
            ]
            for method, path, status, words in cases:
                with self.subTest(method=method, path=path[:24], length=len(path)):
                    if method == "POST":
                        got, doc = self.web.post(path, {"value": 1})
                    else:
                        got, doc = self.web.get(path)
                    self.assertEqual(got, status, str(doc)[:200])
                    self.assertIn(words, doc["error"][-200:])
        got, _ = self.web.get("/api/jobs/" + "a" * TOO_LONG_BYTES)
        self.assertIn(got, (414, 431))

    def test_a_request_without_a_path_is_refused(self):
        for target in (b"?", b"?x=1", b"?/api/lumabar/scan"):
            with self.subTest(target=target):
                request = (b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Kelto-Client: test\r\n"
                           b"Connection: close\r\n\r\n" % (target, self.web.port))
                with socket.create_connection(("127.0.0.1", self.web.port),
                                              timeout=REQUEST_TIMEOUT) as s:
                    s.sendall(request)
                    answer = b""
                    while chunk := s.recv(65536):
                        answer += chunk
                head, _, doc = answer.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 400 "), answer[:200])
                self.assertEqual(doc, b'{"error":"the request has no path"}')

    def test_a_body_framed_two_ways_is_refused_and_its_connection_closed(self):
        body = b'{"value":"Smuggled"}'
        smuggled = (b"GET /api/lumabar/3/name HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                    b"X-Kelto-Client: test\r\n\r\n" % self.web.port)
        chunked = b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)
        length = str(len(body)).encode()
        cases = [
            ([b"Content-Length: " + length, b"Transfer-Encoding: chunked"], chunked,
             "the request has both Transfer-Encoding and Content-Length"),
            ([b"Transfer-Encoding: chunked", b"Content-Length: " + length], chunked,
             "the request has both Transfer-Encoding and Content-Length"),
            ([b"Content-Length: " + length, b"Transfer-Encoding: identity"], body,
             "the request has both Transfer-Encoding and Content-Length"),
            ([b"Content-Length: " + length, b"Content-Length: 3"], body,
             "the request has Content-Length values that differ"),
            ([b"Content-Length: 3", b"Content-Length: " + length], body,
             "the request has Content-Length values that differ"),
        ]
        for fields, sent, error in cases:
            with self.subTest(fields=fields):
                answers, closed = self.exchange(fields, sent + smuggled)
                self.assertEqual(len(answers), 1, answers)
                head, _, doc = answers[0].partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 400 "), head)
                self.assertIn(b"\r\nConnection: close", head)
                self.assertEqual(doc, b'{"error":"%s"}' % error.encode())
                self.assertTrue(closed, "the connection stayed open after the refusal")
        # The same length twice is one length: served.
        answers, _ = self.exchange([b"Content-Length: " + length] * 2 + [b"Connection: close"],
                                   body)
        self.assertTrue(answers and answers[0].startswith(b"HTTP/1.1 200 "), answers)
        self.assertEqual(self.bus.show("lumabar", 3)["name"], "Smuggled")
        self.assertEqual(self.web.post("/api/lumabar/3/name", {"value": "Front"})[0], 200)
        self.bus.clear_trace()

    def test_an_image_without_a_page_is_refused_by_every_upload(self):
        for name, data, words in [("empty.hex", b":00000001FF\n", "the image holds no data record"),
                                  ("wide.hex", WIDE_IMAGE, "none is 16 bytes long")]:
            for path, fields in UPLOADS:
                with self.subTest(image=name, path=path):
                    status, doc = self.web.upload(path, name, data, fields=fields)
                    self.assertEqual(status, 400, doc)
                    self.assertIn("0 pages", doc["error"])
                    self.assertIn(words, doc["error"])
                    self.assertIn("nothing is flashed", doc["error"])
                    self.assertEqual(doc["file"], name)

    def exchange(self, fields, rest):
        """POST /api/lumabar/3/name with the header `fields` and `rest` after
        the head, written at once, on a connection that is not shut for
        writing: (the answers read, whether the server closed it)."""
        head = [b"POST /api/lumabar/3/name HTTP/1.1", b"Host: 127.0.0.1:%d" % self.web.port,
                b"X-Kelto-Client: test", b"Content-Type: application/json"] + fields
        data = b""
        with socket.create_connection(("127.0.0.1", self.web.port), timeout=REQUEST_TIMEOUT) as s:
            s.sendall(b"\r\n".join(head) + b"\r\n\r\n" + rest)
            s.settimeout(5)
            closed = False
            try:
                while chunk := s.recv(65536):
                    data += chunk
                closed = True
            except socket.timeout:
                pass
            except ConnectionResetError:
                closed = True
        answers = [b"HTTP/1.1" + a for a in data.split(b"HTTP/1.1")[1:]]
        return answers, closed


if __name__ == "__main__":
    unittest.main()
