"""kelto_web's gate on the wire, without a browser: the Host it answers to,
the headers an /api/ request must carry, the security headers of every kind
of answer, the limits on headers and bodies, and the token a server off
loopback asks for.

The token cases run kelto_web and their clients in a network namespace of
their own with 192.0.2.1 (TEST-NET-1) on its loopback device; they are
skipped with one line when not run as root or without `ip`."""

import ctypes
import http.client
import json
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_harness import Bus, WebServer, program  # noqa: E402

TIMEOUT = 30  # seconds any one request may take
MAX_RSS_GROWTH_KB = 4096
TOOL_PATH = "/api/lumabar/3/name"  # a request that runs a tool when admitted

CSP = ("default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
       "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
       "frame-ancestors 'none'")
SECURITY_HEADERS = {"content-security-policy": CSP, "x-content-type-options": "nosniff",
                    "x-frame-options": "DENY", "referrer-policy": "no-referrer"}


def exchange(address, data, family=socket.AF_INET, shut=True):
    """Writes `data` on a new connection to `address` while reading the
    answer; the answer's bytes (a refusal may come, and the connection
    close, before all of `data` is sent)."""
    answer = []
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(TIMEOUT)
        s.connect(address)

        def read():
            data_in = b""
            try:
                while chunk := s.recv(65536):
                    data_in += chunk
            except OSError:
                pass  # reset after the answer
            answer.append(data_in)
        reader = threading.Thread(target=read)
        reader.start()
        try:
            s.sendall(data)
            if shut:
                s.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the server closed the connection on a refusal
        reader.join(TIMEOUT)
    return answer[0] if answer else b""


def parse(answer):
    """Bytes of an HTTP answer -> (status, {lower-case header: value}, body as JSON or bytes)."""
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    try:
        body = json.loads(body)
    except ValueError:
        pass
    return int(lines[0].split(" ")[1]), headers, body


def request_bytes(method, path, headers, body=b""):
    """A request as bytes; Content-Length from the body unless `headers` say
    how long the body is."""
    lines = ["%s %s HTTP/1.1" % (method, path)] + ["%s: %s" % h for h in headers]
    framed = any(k.lower() in ("content-length", "transfer-encoding") for k, _ in headers)
    if (body or method == "POST") and not framed:
        lines.append("Content-Length: %d" % len(body))
    lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def vm_rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class Gate(unittest.TestCase):
    """One server on 127.0.0.1 with --allow-host robot.local; every refusal
    is checked to start no tool."""

    @classmethod
    def setUpClass(cls):
        cls.bus = Bus()
        cls.bus.add("lumabar", 3, name="Front")
        cls.web = WebServer(cls.bus, "--allow-host", "Robot.Local")
        cls.host = "127.0.0.1:%d" % cls.web.port
        cls.bus.clear_trace()

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()
        cls.bus.__exit__()

    def tearDown(self):
        self.assertEqual(self.bus.trace(), [])  # no refusal started a tool

    def send(self, method, path, headers, body=b""):
        data = request_bytes(method, path, headers, body)
        return parse(exchange(("127.0.0.1", self.web.port), data))

    def api(self, method, path, extra=(), body=b"", host=None):
        """A request as the page makes it, with headers added or, named with
        the value None, left out."""
        headers = {"Host": self.host if host is None else host, "X-Kelto-Client": "test"}
        if method == "POST":
            headers["Content-Type"] = "application/json"
        headers.update(dict(extra))
        return self.send(method, path, [(k, v) for k, v in headers.items() if v is not None],
                         body)

    def test_host_names_the_server(self):
        port = self.web.port
        cases = [
            ("127.0.0.1:%d" % port, 200), ("localhost:%d" % port, 200),
            ("LOCALHOST:%d" % port, 200), ("[::1]:%d" % port, 200),
            ("robot.local:%d" % port, 200), ("ROBOT.local:%d" % port, 200),
            ("attacker.example:%d" % port, 421), ("127.0.0.2:%d" % port, 421),
            ("127.0.0.1:%d" % (port + 1), 421), ("127.0.0.1", 421), ("localhost.:%d" % port, 421),
            ("127.0.0.1:%d@attacker.example" % port, 421), ("[::2]:%d" % port, 421),
            ("robot.local.attacker.example:%d" % port, 421), ("", 421),
        ]
        for host, want in cases:
            for path in ("/api/contract", "/"):
                with self.subTest(host=host, path=path):
                    status, _, body = self.api("GET", path, host=host)
                    self.assertEqual(status, want, body)
                    if want == 421:
                        self.assertIn("does not answer to that Host", body["error"])
        # Two Host fields, one of them this server's: neither order passes.
        for hosts in ((self.host, "attacker.example:%d" % port),
                      ("attacker.example:%d" % port, self.host)):
            with self.subTest(hosts=hosts):
                status, _, _ = self.send("GET", "/api/contract", [
                    ("Host", hosts[0]), ("Host", hosts[1]), ("X-Kelto-Client", "t")])
                self.assertIn(status, (400, 421))
        # HTTP/1.0 may leave the Host out; that names no host of this server.
        status, _, _ = parse(exchange(("127.0.0.1", self.web.port),
                                      b"GET / HTTP/1.0\r\nX-Kelto-Client: t\r\n\r\n"))
        self.assertEqual(status, 421)

    def test_api_requests_show_they_come_from_the_page(self):
        origin = "http://" + self.host
        cases = [
            # headers added (None: left out), status, words of the refusal
            ({"X-Kelto-Client": None}, 403, "lacks the header X-Kelto-Client"),
            ({"X-Kelto-Client": ""}, 403, "lacks the header X-Kelto-Client"),
            ({"Origin": "http://127.0.0.2:%d" % self.web.port}, 403, "another origin"),
            ({"Origin": "http://localhost:%d" % self.web.port}, 403, "another origin"),
            ({"Origin": "https://" + self.host}, 403, "another origin"),
            ({"Origin": "null"}, 403, "another origin"),
            ({"Origin": origin + ".attacker.example"}, 403, "another origin"),
            ({"Sec-Fetch-Site": "cross-site"}, 403, "another site"),
            ({"Sec-Fetch-Site": "same-site"}, 403, "another site"),
            ({"Origin": origin, "Sec-Fetch-Site": "cross-site"}, 403, "another site"),
            ({"Content-Type": None}, 403, "Content-Type: application/json"),
            ({"Content-Type": "text/plain"}, 403, "Content-Type: application/json"),
            ({"Content-Type": "application/x-www-form-urlencoded"}, 403,
             "Content-Type: application/json"),
            ({"Content-Type": "multipart/form-data; boundary=x"}, 403,
             "Content-Type: application/json"),
            ({"Content-Type": "application/jsonp"}, 403, "Content-Type: application/json"),
        ]
        body = b'{"value":"pwnd"}'
        for extra, want, words in cases:
            with self.subTest(headers=extra):
                status, _, doc = self.api("POST", TOOL_PATH, extra, body)
                self.assertEqual(status, want, doc)
                self.assertIn(words, doc["error"])
                self.assertNotIn("attacker", doc["error"])  # never the value refused
        # What the page itself sends passes (on a request that runs no tool).
        upper = "LOCALHOST:%d" % self.web.port
        for extra, host in (({"Origin": origin}, None),
                            ({"Origin": "http://localhost:%d" % self.web.port}, upper),
                            ({"Sec-Fetch-Site": "same-origin"}, None),
                            ({"Sec-Fetch-Site": "none"}, None),
                            ({"Content-Type": "application/json; charset=UTF-8"}, None),
                            ({"Content-Type": "Application/JSON"}, None)):
            with self.subTest(passes=extra, host=host):
                status, _, doc = self.api("POST", "/api/login", extra, b"{}", host)
                self.assertEqual(status, 200, doc)

    def test_uploads_must_be_multipart_and_methods_get_or_post(self):
        for path in ("/api/hexcheck", "/api/lumabar/3/firmware", "/api/lumabar/firmware"):
            with self.subTest(path=path):
                status, _, doc = self.api("POST", path, body=b'{"file":":00000001FF"}')
                self.assertEqual(status, 403, doc)
                self.assertIn("Content-Type: multipart/form-data", doc["error"])
        for method in ("PUT", "DELETE", "OPTIONS", "PATCH"):
            with self.subTest(method=method):
                status, _, doc = self.api(method, TOOL_PATH, body=b'{"value":"x"}')
                self.assertEqual(status, 405, doc)

    def test_every_answer_carries_the_security_headers(self):
        big = b"x" * (16 * 1024 + 1)
        cases = [
            # what, answer, status, API answer
            ("page", self.send("GET", "/", [("Host", self.host)]), 200, False),
            ("page file", self.send("GET", "/main.js", [("Host", self.host)]), 200, False),
            ("API answer", self.api("GET", "/api/contract"), 200, True),
            ("page 404", self.send("GET", "/nope", [("Host", self.host)]), 404, False),
            ("API 404", self.api("GET", "/api/nothing"), 404, True),
            ("421", self.api("GET", "/", host="attacker.example"), 421, False),
            ("API 421", self.api("GET", "/api/contract", host="attacker.example"), 421, True),
            ("403", self.api("GET", "/api/contract", {"X-Kelto-Client": None}), 403, True),
            ("405", self.api("PUT", "/"), 405, False),
            ("413", self.api("POST", "/api/login", body=big), 413, True),
            ("431", self.api("GET", "/api/contract", [("X-%d" % i, "1") for i in range(70)]),
             431, True),
        ]
        for what, (status, headers, body), want, api in cases:
            with self.subTest(answer=what):
                self.assertEqual(status, want, body)
                for name, value in SECURITY_HEADERS.items():
                    self.assertEqual(headers.get(name), value, name)
                self.assertEqual(headers.get("cache-control"), "no-store" if api else "no-cache")
                if status != 200:
                    self.assertEqual(headers.get("content-type"), "application/json")

    def test_headers_too_many_or_too_large_are_431_and_cost_no_memory(self):
        base = [("Host", self.host), ("X-Kelto-Client", "test")]
        rss_before = vm_rss_kb(self.web.proc.pid)
        floods = {
            "100,000 header lines": base + [("X-Line-%d" % i, "v") for i in range(100000)],
            "one 40 KB header": base + [("X-Big", "a" * 40000)],
            "a 40 KB request line": None,
        }
        for what, headers in floods.items():
            with self.subTest(flood=what):
                for _ in range(3):
                    if headers is None:
                        data = request_bytes("GET", "/api/contract?" + "a" * 40000, base)
                    else:
                        data = request_bytes("GET", "/api/contract", headers)
                    answer = exchange(("127.0.0.1", self.web.port), data)
                    self.assertIn(parse(answer)[0], (414, 431), answer[:200])
        self.assertLess(vm_rss_kb(self.web.proc.pid) - rss_before, MAX_RSS_GROWTH_KB)
        # 64 fields: Host, X-Kelto-Client, Connection and 61 more.
        fields = [("X-Field-%d" % i, "v") for i in range(61)]
        self.assertEqual(self.send("GET", "/api/contract", base + fields)[0], 200)
        status, _, doc = self.send("GET", "/api/contract", base + fields + [("X-One-More", "v")])
        self.assertEqual(status, 431, doc)
        self.assertEqual(doc["error"], "the request has more than 64 header fields")
        self.assertEqual(self.api("GET", "/api/contract")[0], 200)

    def test_bodies_beyond_their_limits_are_413(self):
        cases = [
            # path, content type, body length declared, status, message
            ("/api/login", "application/json", 16384, 200, None),
            ("/api/login", "application/json", 16385, 413,
             "the request body is larger than 16384 bytes"),
            ("/api/hexcheck", "multipart/form-data; boundary=x", 278529, 413,
             "the upload is larger than 278528 bytes"),
            ("/api/lumabar/3/firmware", "multipart/form-data; boundary=x", 100 << 20, 413,
             "the upload is larger than 278528 bytes"),
        ]
        for path, kind, length, want, message in cases:
            with self.subTest(path=path, length=length):
                body = b" " * length if length <= 16384 else b""
                data = request_bytes("POST", path, [
                    ("Host", self.host), ("X-Kelto-Client", "test"), ("Content-Type", kind),
                    ("Content-Length", str(length))], body)
                status, _, doc = parse(exchange(("127.0.0.1", self.web.port), data))
                self.assertEqual(status, want, doc)
                if message:
                    self.assertEqual(doc["error"], message)
        # A chunked body that says no length is cut off where it passes the limit.
        head = request_bytes("POST", "/api/login", [
            ("Host", self.host), ("X-Kelto-Client", "test"), ("Content-Type", "application/json"),
            ("Transfer-Encoding", "chunked")])
        chunk = b"%x\r\n%s\r\n" % (4096, b" " * 4096)
        answer = exchange(("127.0.0.1", self.web.port), head + chunk * 8 + b"0\r\n\r\n")
        self.assertNotIn(b" 200 ", answer[:20], answer[:200])
        self.assertEqual(self.api("GET", "/api/contract")[0], 200)

    def test_a_body_nested_8000_deep_is_400(self):
        body = b"[" * 8000 + b"]" * 8000
        status, _, doc = self.api("POST", TOOL_PATH, body=body)
        self.assertEqual(status, 400, doc)
        self.assertEqual(doc["error"], "the request body nests deeper than 32 levels")
        status, _, doc = self.api("POST", TOOL_PATH, body=b'{"value":' + b"[" * 33 + b"]" * 33
                                  + b"}")
        self.assertEqual(status, 400, doc)
        self.assertIn("nests deeper", doc["error"])
        self.assertEqual(self.web.proc.poll(), None)
        self.assertEqual(self.api("GET", "/api/contract")[0], 200)


class TokenOnLoopback(unittest.TestCase):
    def test_a_token_file_makes_a_loopback_server_ask_for_its_token_too(self):
        with Bus() as bus:
            path = bus.path("web.token")
            with WebServer(bus, "--token-file", path) as web:
                status, doc = web.get("/api/contract")
                self.assertEqual(status, 401, doc)
                self.assertIn("needs its token", doc["error"])
                status, doc = web.post("/api/login", {"token": "0" * 32})
                self.assertEqual(status, 401, doc)
                with open(path) as f:
                    web.token = f.read().strip()
                self.assertEqual(web.get("/api/contract")[0], 200)
            # Without a token file, loopback asks for none.
            with WebServer(bus) as web:
                self.assertEqual(web.get("/api/contract")[0], 200)
                self.assertEqual(web.post("/api/login", {}), (200, {"token_needed": False}))


@unittest.skipUnless(has_ipv6_loopback(), "no IPv6 loopback on this machine")
class Ipv6(unittest.TestCase):
    def test_ipv6_loopback_is_served_and_v4_mapped_loopback_needs_no_token(self):
        with Bus() as bus:
            for listen, connect in (("[::1]:0", "::1"), ("[::ffff:127.0.0.1]:0", "127.0.0.1")):
                with self.subTest(listen=listen):
                    p, port = start_server(bus, ["--listen", listen])
                    try:
                        family = socket.AF_INET6 if ":" in connect else socket.AF_INET
                        for host, want in (("[::1]:%d" % port, 200), ("127.0.0.1:%d" % port, 200),
                                           ("[::2]:%d" % port, 421)):
                            data = request_bytes("GET", "/api/contract",
                                                 [("Host", host), ("X-Kelto-Client", "t")])
                            status, _, doc = parse(exchange((connect, port), data, family))
                            self.assertEqual(status, want, (host, doc))
                    finally:
                        stop_server(p)


def start_server(bus, options, runner=()):
    """kelto_web with `options` (under `runner`, e.g. ip netns exec) on `bus`:
    (process, port) once it serves; AssertionError when it does not start."""
    p = subprocess.Popen([*runner, program("kelto_web"), *options], env=bus.env,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = p.stdout.readline().decode()
    found = re.search(r"^kelto_web: serving http://.*:(\d+)/ ", line)
    if not found:
        p.kill()
        raise AssertionError("kelto_web did not start: %r %r" % (line, p.communicate()[1]))
    return p, int(found.group(1))


def stop_server(p):
    """SIGTERM, then its standard error (killed after TIMEOUT)."""
    p.terminate()
    try:
        _, err = p.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        p.kill()
        _, err = p.communicate()
    return err.decode()


# --- a network namespace of the test's own ---------------------------------------------

NETNS = "kelto-test-%d" % os.getpid()
NS_ADDRESS = "192.0.2.1"  # TEST-NET-1, on the namespace's loopback device
CLONE_NEWNET = 0x40000000


def namespace_missing():
    if os.geteuid() != 0:
        return "not root"
    if not shutil.which("ip"):
        return "no ip command"
    return None


def make_namespace(case_class):
    """The test's network namespace, NS_ADDRESS on its loopback device, removed
    when `case_class`'s cases are done."""
    subprocess.run(["ip", "netns", "add", NETNS], check=True, timeout=TIMEOUT)
    case_class.addClassCleanup(subprocess.run, ["ip", "netns", "del", NETNS], timeout=TIMEOUT)
    for args in (["link", "set", "lo", "up"], ["addr", "add", NS_ADDRESS + "/24", "dev", "lo"]):
        subprocess.run(["ip", "-n", NETNS, *args], check=True, timeout=TIMEOUT)


def in_namespace(fn):
    """fn() on a thread that has entered the test's network namespace: its
    result, or its exception raised here."""
    out = {}

    def body():
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            fd = os.open("/run/netns/" + NETNS, os.O_RDONLY)
            try:
                if libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns into " + NETNS)
            finally:
                os.close(fd)
            out["value"] = fn()
        except BaseException as e:  # handed to the caller
            out["error"] = e
    t = threading.Thread(target=body)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["value"]


@unittest.skipIf(namespace_missing(), "network namespace cases need root and ip")
class OffLoopback(unittest.TestCase):
    """kelto_web on 192.0.2.1, in a namespace the test makes."""

    RUN = ("ip", "netns", "exec", NETNS)

    @classmethod
    def setUpClass(cls):
        make_namespace(cls)
        cls.bus = Bus()
        cls.addClassCleanup(cls.bus.__exit__)
        cls.token_file = cls.bus.path("web.token")

    def call(self, port, method, path, headers=(), body=None, address=NS_ADDRESS):
        """A request from inside the namespace: (status, headers, JSON document)."""
        def run():
            conn = http.client.HTTPConnection(address, port, timeout=TIMEOUT)
            try:
                conn.request(method, path, body=body,
                             headers=dict([("X-Kelto-Client", "test"), *headers]))
                resp = conn.getresponse()
                return resp.status, resp.getheaders(), json.loads(resp.read())
            finally:
                conn.close()
        return in_namespace(run)

    def test_1_without_a_token_file_it_will_not_start(self):
        p = subprocess.run([*self.RUN, program("kelto_web"), "--listen", NS_ADDRESS + ":0"],
                           env=self.bus.env, capture_output=True, timeout=TIMEOUT)
        self.assertEqual(p.returncode, 1)
        lines = p.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("--token-file", lines[0])
        self.assertIn(NS_ADDRESS + " is not a loopback address", lines[0])

    def test_2_no_auth_starts_with_a_warning(self):
        p, port = start_server(self.bus, ["--listen", NS_ADDRESS + ":0", "--no-auth"], self.RUN)
        try:
            self.assertEqual(self.call(port, "GET", "/api/contract")[0], 200)
        finally:
            err = stop_server(p)
        self.assertIn("kelto_web: warning: listening on %s without a token (--no-auth)"
                      % NS_ADDRESS, err)

    def test_3_token_file_is_made_and_then_asked_for(self):
        p, port = start_server(self.bus, ["--listen", NS_ADDRESS + ":0", "--token-file",
                                          self.token_file], self.RUN)
        try:
            self.assertEqual(stat.S_IMODE(os.stat(self.token_file).st_mode), 0o600)
            with open(self.token_file) as f:
                token = f.read().strip()
            self.assertRegex(token, r"^[0-9a-f]{32}$")
            self.check_token(port, token)
        finally:
            err = stop_server(p)
        self.assertIn("a new token is in " + self.token_file, err)
        # Started again, it keeps the token of its file.
        p, port = start_server(self.bus, ["--listen", NS_ADDRESS + ":0", "--token-file",
                                          self.token_file], self.RUN)
        try:
            bearer = [("Authorization", "Bearer " + token)]
            self.assertEqual(self.call(port, "GET", "/api/contract", bearer)[0], 200)
        finally:
            self.assertNotIn("new token", stop_server(p))

    def check_token(self, port, token):
        json_type = ("Content-Type", "application/json")
        cases = [
            ([], 401), ([("Authorization", "Bearer " + token)], 200),
            ([("Authorization", "bearer " + token)], 200),
            ([("Authorization", "Bearer " + token[:-1] + ("0" if token[-1] != "0" else "1"))],
             401),
            ([("Authorization", "Basic " + token)], 401), ([("Authorization", "Bearer ")], 401),
            ([("Cookie", "kelto_token=" + token.upper())], 401),
            ([("Cookie", "other=1; kelto_token=" + token)], 401),  # cookies hold sessions
        ]
        for headers, want in cases:
            with self.subTest(headers=headers):
                status, _, doc = self.call(port, "GET", "/api/contract", headers)
                self.assertEqual(status, want, doc)
                if want == 401:
                    self.assertIn("needs its token", doc["error"])
        status, _, doc = self.call(port, "POST", "/api/login", [json_type],
                                   json.dumps({"token": "0" * 32}))
        self.assertEqual(status, 401, doc)
        self.assertEqual(doc["error"], "that is not this server's token")
        status, headers, doc = self.call(port, "POST", "/api/login", [json_type],
                                         json.dumps({"token": token}))
        self.assertEqual((status, doc), (200, {"token_needed": True}))
        cookie = next(v for k, v in headers if k == "Set-Cookie" and "kelto_session" in v)
        self.assertRegex(cookie, r"^kelto_session=[0-9a-f]{32}; HttpOnly; SameSite=Strict; "
                                 r"Path=/; Max-Age=43200$")
        cookie_header = [("Cookie", cookie.split(";")[0])]
        self.assertEqual(self.call(port, "GET", "/api/contract", cookie_header)[0], 200)
        # The login is behind the rest of the gate all the same.
        status, _, _ = self.call(port, "POST", "/api/login", [("Content-Type", "text/plain")],
                                 json.dumps({"token": token}))
        self.assertEqual(status, 403)

    def test_4_a_token_file_others_may_read_is_refused(self):
        path = self.bus.path("open.token")
        with open(path, "w") as f:
            f.write("0123456789abcdef0123456789abcdef\n")
        os.chmod(path, 0o644)
        p = subprocess.run([*self.RUN, program("kelto_web"), "--listen", NS_ADDRESS + ":0",
                            "--token-file", path], env=self.bus.env, capture_output=True,
                           timeout=TIMEOUT)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(len(p.stderr.decode().splitlines()), 1, p.stderr)

    def test_5_every_interface_answers_to_the_address_a_connection_came_in_on(self):
        p, port = start_server(self.bus, ["--listen", "0.0.0.0:0", "--no-auth"], self.RUN)
        try:
            host = ("Host", "%s:%d" % (NS_ADDRESS, port))
            self.assertEqual(self.call(port, "GET", "/api/contract", [host])[0], 200)
            status, _, doc = self.call(port, "GET", "/api/contract", [host], address="127.0.0.1")
            self.assertEqual(status, 421, doc)  # came in on 127.0.0.1, not on 192.0.2.1
            self.assertEqual(self.call(port, "GET", "/api/contract", address="127.0.0.1")[0], 200)
        finally:
            stop_server(p)


if __name__ == "__main__":
    missing = namespace_missing()
    if missing:
        print("network namespace cases skipped: %s" % missing)
    unittest.main()
