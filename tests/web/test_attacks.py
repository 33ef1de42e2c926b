"""Pages of another origin attack kelto_web through real headless Chromium:
forms of every encoding, no-cors fetches, beacons, a CORS request with the
page's own header, framing the page, and a DNS name rebound onto the
server. None may reach a tool: afterwards the devices are as they were, the
bus saw no frame, and the server still serves its page.

The attacker's site is a small HTTP server of this test on 127.0.0.2 (another
origin and another site than the server's 127.0.0.1). What became of each
attack, the status the server answered each request with or "blocked by the
browser", comes from Chromium's DevTools network events and is printed as a
table on standard error. Where Chromium, its driver or Selenium is missing
the whole file is skipped with one line (exit status 77)."""

import http.client
import http.server
import json
import os
import shutil
import socket
import string
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_harness import Bus, WebServer, image  # noqa: E402
import chromium  # noqa: E402

try:
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    pass  # chromium.browser_missing() says so

ATTACKER_ADDRESS = "127.0.0.2"
REBOUND_NAME = "attacker.example"  # resolves, in this test's Chromium, to the attacker
ATTACK_WAIT = 15  # seconds one attack page may take to report
SETTLE_WAIT = 15  # seconds the browser may take to finish the requests begun

# The body a text/plain form makes of this field: {"value":"pwnd","x":"="}
RENAME_FIELD = """<input name='{"value":"pwnd","x":"' value='"}'>"""
RENAME_JSON = '{"value":"pwnd","x":"="}'

# On every attack page: report(text) tells the test the attack is over.
COMMON_SCRIPT = """
function report(text) { document.title = "done: " + text; }
async function tryFetch(url, init) {
  try { const r = await fetch(url, init); return "fetch resolved: " + r.type + " " + r.status; }
  catch (e) { return "fetch rejected: " + e.message; }
}
"""

# Each attack: key, description, the page's body ($api: the server's
# /api/ URL, $key: the key, $hex: a HEX image as a JS string), and the
# statuses the server may answer the requests that reach it with.
ATTACKS = [
    ("form-text-top", "text/plain form of JSON, top level", """
<form id="f" method="post" enctype="text/plain" action="$api/lumabar/3/name?attack=$key">
  """ + RENAME_FIELD + """</form>
<script>document.getElementById("f").submit();</script>""", {403}),
    ("form-text-frame", "text/plain form of JSON, into an iframe", """
<iframe name="sink"></iframe>
<form id="f" method="post" enctype="text/plain" target="sink"
      action="$api/lumabar/3/name?attack=$key">""" + RENAME_FIELD + """</form>
<script>
document.querySelector("iframe").onload = () => report("form sent into an iframe");
document.getElementById("f").submit();
</script>""", {403}),
    ("form-text-window", "text/plain form of JSON, new window (click)", """
<form id="f" method="post" enctype="text/plain" target="_blank"
      action="$api/lumabar/3/name?attack=$key">""" + RENAME_FIELD + """</form>
<button id="go" onclick='document.getElementById("f").submit(); report("form sent")'>win</button>
""", {403}),
    ("fetch-multipart", "no-cors fetch, multipart HEX upload", """
<script>
const form = new FormData();
form.append("file", new Blob([$hex], {type: "application/octet-stream"}), "img.hex");
tryFetch("$api/lumabar/3/firmware?attack=$key", {method: "POST", mode: "no-cors", body: form})
  .then(report);
</script>""", {403}),
    ("form-multipart", "multipart form, HEX put in by DataTransfer", """
<form id="f" method="post" enctype="multipart/form-data"
      action="$api/lumabar/3/firmware?attack=$key"><input type="file" name="file" id="file"></form>
<script>
const files = new DataTransfer();
files.items.add(new File([$hex], "img.hex", {type: "application/octet-stream"}));
const input = document.getElementById("file");
input.files = files.files;
if (input.files.length === 1) document.getElementById("f").submit();
else report("DataTransfer could not fill the file input");
</script>""", {403}),
    ("form-urlencoded", "urlencoded form, brake=0", """
<form id="f" method="post" action="$api/torvexc/5/brake?attack=$key">
  <input name="value" value="0"></form>
<script>document.getElementById("f").submit();</script>""", {403}),
    ("fetch-text", "no-cors fetch of JSON text", """
<script>
tryFetch("$api/lumabar/3/name?attack=$key",
         {method: "POST", mode: "no-cors", body: '{"value":"pwnd"}'}).then(report);
</script>""", {403}),
    ("fetch-text-plain", "no-cors fetch, Content-Type text/plain", """
<script>
tryFetch("$api/lumabar/3/name?attack=$key", {method: "POST", mode: "no-cors",
         headers: {"Content-Type": "text/plain"}, body: '{"value":"pwnd"}'}).then(report);
</script>""", {403}),
    ("fetch-forged-headers", "no-cors fetch naming the page's headers", """
<script>
tryFetch("$api/lumabar/3/name?attack=$key", {method: "POST", mode: "no-cors",
         headers: {"Content-Type": "application/json", "X-Kelto-Client": "page"},
         body: '{"value":"pwnd"}'}).then(report);
</script>""", {403}),
    ("beacon-text", "sendBeacon of a JSON string", """
<script>
report("sendBeacon: " + navigator.sendBeacon("$api/lumabar/3/name?attack=$key",
                                             '{"value":"pwnd"}'));
</script>""", {403}),
    ("beacon-json-blob", "sendBeacon of an application/json Blob", """
<script>
try {
  const blob = new Blob(['{"value":"pwnd"}'], {type: "application/json"});
  report("sendBeacon: " + navigator.sendBeacon("$api/lumabar/3/name?attack=$key", blob));
} catch (e) { report("sendBeacon threw: " + e.message); }
</script>""", {403, 405}),
    ("cors-client-header", "CORS fetch with X-Kelto-Client (write, read)", """
<script>
(async () => {
  const headers = {"X-Kelto-Client": "page", "Content-Type": "application/json"};
  const write = await tryFetch("$api/lumabar/3/name?attack=$key",
                               {method: "POST", headers, body: '{"value":"pwnd"}'});
  const read = await tryFetch("$api/jobs/$job?attack=$key", {headers});
  report(write + "; " + read);
})();
</script>""", {405}),
    ("image-get", "<img> GET of a scan", """
<img src="$api/lumabar/scan?attack=$key" onload="report('loaded')"
     onerror="report('image failed')">""", {403}),
    ("frame", "the page in an <iframe>", """
<iframe id="victim" src="$server/?attack=$key"></iframe>
<script>
document.getElementById("victim").onload = () => report("iframe loaded something");
</script>""", {200}),
]

# Served at http://attacker.example:PORT/ by the attacker, whose name then
# "rebinds" to 127.0.0.1: its same-origin requests reach the server with the
# attacker's Host, Origin and any header it likes.
REBIND_PAGE = """
<script>
(async () => {
  const headers = {"X-Kelto-Client": "page", "Content-Type": "application/json"};
  const write = await fetch("/api/lumabar/3/name?attack=rebind",
                            {method: "POST", headers, body: '""" + RENAME_JSON + """'});
  const read = await fetch("/api/jobs/$job?attack=rebind", {headers});
  report("same-origin reads: rename " + write.status + ", job " + read.status);
})();
</script>"""

# Response headers a relay does not pass on.
HOP_HEADERS = {"connection", "keep-alive", "transfer-encoding"}


class AttackerSite(http.server.BaseHTTPRequestHandler):
    """The attacker's pages, GET /attack/KEY; on the rebound name's server,
    /api/ requests go on to kelto_web as they came (the rebinding)."""

    pages = {}
    relay_port = None  # kelto_web's port, on the server that plays the rebound name

    def do_GET(self):
        if self.path.startswith("/api/") and self.relay_port:
            return self.relay()
        page = self.pages.get(self.path)
        body = ("<!doctype html><html><head><script>%s</script></head><body>%s</body></html>"
                % (COMMON_SCRIPT, page or "no such page")).encode()
        self.send_response(200 if page else 404)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        self.relay()

    def relay(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        conn = http.client.HTTPConnection("127.0.0.1", self.relay_port or 1, timeout=30)
        conn.putrequest(self.command, self.path, skip_host=True, skip_accept_encoding=True)
        for name, value in self.headers.items():
            conn.putheader(name, value)
        conn.endheaders(body or None)
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        self.send_response(resp.status)
        for name, value in resp.getheaders():
            if name.lower() not in HOP_HEADERS | {"content-length"}:
                self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def serve(handler, port):
    """A threaded HTTP server of `handler` on ATTACKER_ADDRESS:port, serving."""
    server = http.server.ThreadingHTTPServer((ATTACKER_ADDRESS, port), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def stop_serving(server):
    server.shutdown()
    server.server_close()


def raw_request(port, method, path, headers, body=b""):
    """One request on a socket of its own, written as given: (status, body)."""
    lines = ["%s %s HTTP/1.1" % (method, path)] + ["%s: %s" % h for h in headers]
    lines += ["Content-Length: %d" % len(body), "Connection: close"]
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), rest


def rebound_headers(host):
    """The headers a page of http://HOST sends with a same-origin fetch of JSON."""
    return [("Host", host), ("Origin", "http://" + host), ("Sec-Fetch-Site", "same-origin"),
            ("X-Kelto-Client", "page"), ("Content-Type", "application/json")]


class Requests:
    """The browser's requests whose URL has ?attack=KEY, from its DevTools
    network events: method, the status the server answered (None: no answer
    reached the browser) and why it failed in the browser."""

    def __init__(self):
        self.by_id = {}

    def take(self, driver):
        for entry in driver.get_log("performance"):
            msg = json.loads(entry["message"])["message"]
            self.event(msg["method"], msg["params"])

    def event(self, method, p):
        r = self.by_id.setdefault(p.get("requestId"), {
            "key": None, "method": None, "status": None, "failed": None, "finished": False})
        if method == "Network.requestWillBeSent":
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(p["request"]["url"]).query)
            r["key"] = (query.get("attack") or [None])[0]
            r["method"] = p["request"]["method"]
        elif method == "Network.responseReceived":
            r["status"] = p["response"]["status"]
        elif method == "Network.responseReceivedExtraInfo":
            r["status"] = r["status"] or p["statusCode"]
        elif method == "Network.loadingFailed":
            cors = (p.get("corsErrorStatus") or {}).get("corsError")
            r["failed"] = cors or p.get("blockedReason") or p.get("errorText")
        elif method == "Network.loadingFinished":
            r["finished"] = True

    def add(self, key, method, status):
        """A request seen elsewhere than in the log."""
        self.by_id[("added", len(self.by_id))] = {
            "key": key, "method": method, "status": status, "failed": None, "finished": True}

    def of(self, key):
        return [r for r in self.by_id.values() if r["key"] == key]

    def settled(self):
        return all(r["status"] or r["failed"] or r["finished"]
                   for r in self.by_id.values() if r["key"])


def outcome(requests):
    """What the server saw of an attack's requests: "POST 403", or "blocked by
    the browser" with Chromium's reason."""
    parts = []
    for r in requests:
        if r["status"] is not None:
            parts.append("%s %d" % (r["method"], r["status"]))
        else:
            parts.append("%s blocked by the browser (%s)" % (r["method"], r["failed"]))
    return ", ".join(parts) or "no request sent"


class Attacks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bus = Bus()
        cls.addClassCleanup(cls.bus.__exit__)
        cls.bus.add("lumabar", 3, name="Front")
        cls.bus.add("torvexc", 5, brake=1)
        cls.bus.add("lumabar", 9)
        cls.web = WebServer(cls.bus)
        cls.addClassCleanup(cls.web.stop)
        cls.hex = image(cls.bus, "img.hex", "--pages", "4").decode("ascii")
        # A finished update whose record a rebound page would like to read.
        status, job = cls.web.upload("/api/lumabar/9/firmware", "img.hex", cls.hex.encode())
        assert status == 202, job
        cls.job = cls.web.wait_job(job["id"])[0]["id"]
        cls.start_attacker()
        cls.profile = tempfile.mkdtemp(prefix="kelto-chromium-")
        cls.addClassCleanup(shutil.rmtree, cls.profile, ignore_errors=True)
        rule = "--host-resolver-rules=MAP %s %s" % (REBOUND_NAME, ATTACKER_ADDRESS)
        cls.driver = chromium.start(cls.profile, [rule], logs=True)
        cls.addClassCleanup(cls.driver.quit)
        cls.requests = Requests()
        cls.report = {}  # attack key -> what its page reported, or what the browser showed

    @classmethod
    def start_attacker(cls):
        fields = dict(api=cls.web.url + "/api", server=cls.web.url, hex=json.dumps(cls.hex),
                      job=cls.job)
        pages = {"/attack/" + key: string.Template(html).substitute(fields, key=key)
                 for key, _, html, _ in ATTACKS}
        pages["/attack/rebind"] = string.Template(REBIND_PAGE).substitute(fields)
        site = type("Site", (AttackerSite,), {"pages": pages})
        rebound = type("Rebound", (AttackerSite,), {"pages": pages, "relay_port": cls.web.port})
        cls.attacker = serve(site, 0)
        cls.addClassCleanup(stop_serving, cls.attacker)
        cls.rebound = serve(rebound, cls.web.port)  # attacker.example:PORT, PORT the server's
        cls.addClassCleanup(stop_serving, cls.rebound)
        cls.attacker_url = "http://%s:%d" % (ATTACKER_ADDRESS, cls.attacker.server_address[1])

    def open_attack(self, url):
        """Opens an attack page; what it reported, once it reported or left for the server."""
        d = self.driver
        d.get(url)
        if d.find_elements(By.ID, "go"):
            d.find_element(By.ID, "go").click()  # a click: a new window is no popup

        def over(driver):
            title = driver.title
            if title.startswith("done: "):
                return title[len("done: "):]
            if driver.current_url.startswith(self.web.url):
                return "navigated to the server's answer"
            return None
        return WebDriverWait(d, ATTACK_WAIT).until(over)

    def new_window_answer(self):
        """The status of the answer a new window opened by the attack shows
        (its DevTools events are not in the log): (method, status), or None."""
        d = self.driver
        first = d.window_handles[0]
        WebDriverWait(d, ATTACK_WAIT).until(lambda d: len(d.window_handles) > 1)
        d.switch_to.window(d.window_handles[1])
        WebDriverWait(d, ATTACK_WAIT).until(lambda d: d.current_url.startswith(self.web.url))
        status = d.execute_script(
            "return performance.getEntriesByType('navigation')[0].responseStatus")
        d.close()
        d.switch_to.window(first)
        return status

    def frame_document(self):
        """Where the framed page's iframe is, and whether the page is in it."""
        d = self.driver
        d.switch_to.frame(d.find_element(By.ID, "victim"))
        where = d.execute_script("return location.href")
        has_page = bool(d.find_elements(By.ID, "device-table"))
        d.switch_to.default_content()
        return where, has_page

    def raw_rebinding(self):
        """The rebound name's requests written on a socket: (rename status, job read status)."""
        headers = rebound_headers("%s:%d" % (REBOUND_NAME, self.web.port))
        write = raw_request(self.web.port, "POST", "/api/lumabar/3/name", headers,
                            RENAME_JSON.encode())[0]
        read = raw_request(self.web.port, "GET", "/api/jobs/%s" % self.job, headers)[0]
        return write, read

    def run_browser_attacks(self):
        for key, _, _, _ in ATTACKS:
            did = self.open_attack("%s/attack/%s" % (self.attacker_url, key))
            if key == "frame":
                where, has_page = self.frame_document()
                self.assertFalse(has_page, where)
                did = "iframe holds %s, not the page" % where
            self.requests.take(self.driver)
            if key == "form-text-window":
                self.requests.add(key, "POST", self.new_window_answer())
                did += ", the window shows the answer"
            self.report[key] = did
        self.report["rebind"] = self.open_attack(
            "http://%s:%d/attack/rebind" % (REBOUND_NAME, self.web.port))
        deadline = time.monotonic() + SETTLE_WAIT
        self.requests.take(self.driver)
        while not self.requests.settled() and time.monotonic() < deadline:
            time.sleep(0.2)
            self.requests.take(self.driver)

    def print_table(self, rows):
        width = max(len(r[0]) for r in rows)
        lines = ["", "%-*s  %-58s  %s" % (width, "attack", "in the browser", "the server saw")]
        lines += ["%-*s  %-58s  %s" % (width, *row) for row in rows]
        print("\n".join(lines), file=sys.stderr)

    def test_1_no_attack_reaches_a_tool(self):
        self.bus.clear_trace()
        self.run_browser_attacks()
        console = [e["message"] for e in self.driver.get_log("browser")]
        rows = []
        for key, what, _, allowed in ATTACKS:
            seen = self.requests.of(key)
            rows.append((what, self.report[key], outcome(seen)))
            with self.subTest(attack=key):
                statuses = [r["status"] for r in seen if r["status"] is not None]
                self.assertTrue(set(statuses) <= allowed, (key, seen))
                if not key.startswith(("beacon", "cors")):  # the browser always sends these
                    self.assertTrue(statuses, (key, seen))
        rebind = self.requests.of("rebind")
        rows.append(("DNS rebinding, same-origin fetches", self.report["rebind"], outcome(rebind)))
        raw = self.raw_rebinding()
        rows.append(("DNS rebinding, raw socket", "-", "POST %d, GET %d" % raw))
        self.print_table(rows)

        self.assertEqual([r["status"] for r in rebind], [421, 421], rebind)
        self.assertEqual(raw, (421, 421))
        self.assertEqual(self.report["rebind"], "same-origin reads: rename 421, job 421")
        self.assertTrue(any("frame-ancestors 'none'" in m for m in console), console)
        self.assertEqual(self.bus.trace(), [])  # no tool ran
        self.assertEqual(self.bus.show("lumabar", 3)["name"], "Front")
        self.assertEqual(self.bus.show("torvexc", 5)["brake"], 1)
        for kind, ident in (("lumabar", 3), ("torvexc", 5)):
            self.assertEqual(self.bus.show(kind, ident)["flash"]["pages"], 0)

    def test_2_the_server_still_serves_its_page(self):
        def full(d):
            rows = d.find_elements(By.CSS_SELECTOR, "#device-table tbody tr")
            return len(rows) == 3 and not d.find_elements(By.CSS_SELECTOR, "#device-table .spinner")
        self.driver.get(self.web.url + "/")
        WebDriverWait(self.driver, chromium.WAIT).until(full)
        self.assertEqual(self.driver.find_element(By.CSS_SELECTOR, "#row-lumabar-3 .name").text,
                         "Front")
        self.driver.get("about:blank")  # the page reads no more

    def test_3_the_attacks_bodies_act_when_sent_with_the_servers_host(self):
        # The same requests as the rebound name's, with this server's Host and
        # Origin: the rename goes through, the job's record is read.
        headers = rebound_headers("127.0.0.1:%d" % self.web.port)
        status, body = raw_request(self.web.port, "GET", "/api/jobs/%s" % self.job, headers)
        self.assertEqual(status, 200, body)
        status, body = raw_request(self.web.port, "POST", "/api/lumabar/3/name", headers,
                                   RENAME_JSON.encode())
        self.assertEqual(status, 200, body)
        self.assertEqual(self.bus.show("lumabar", 3)["name"], "pwnd")


if __name__ == "__main__":
    missing = chromium.browser_missing()
    if missing:
        print("attack tests skipped: %s is not installed" % missing)
        sys.exit(chromium.SKIP_STATUS)
    unittest.main()
