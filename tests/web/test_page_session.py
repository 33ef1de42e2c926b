"""The page's login in Chromium, seen from another service of the same host.

A browser sends a host's cookies to every port of that host. So, in a
network namespace the test makes (192.0.2.1, TEST-NET-1, on its loopback
device), kelto_web serves the page with a token file on one port and a small
HTTP service of the test's own on another port of the same address records
the Cookie header the browser sends it. After a log-in through the page's
token form that header must hold the session's ID and never the token; after
the page's "Log out" that ID opens the API no more, and the browser no longer
sends it.

The browser, its driver and every request of the test run inside the
namespace (from threads that entered it). Skipped with one line (exit status
77) without Chromium, its driver or Selenium, or when not run as root or
without `ip`."""

import http.client
import http.server
import json
import os
import re
import shutil
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_harness import Bus  # noqa: E402
from page_case import ARTEFACTS, full_table  # noqa: E402
from test_gate import (NETNS, NS_ADDRESS, TIMEOUT, in_namespace, make_namespace,  # noqa: E402
                       namespace_missing, start_server, stop_server)
import chromium  # noqa: E402
from chromium import WAIT  # noqa: E402

try:
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    pass  # chromium.browser_missing() says so

SESSION_COOKIE = re.compile(r"(?:^|; )kelto_session=([0-9a-f]{32})(?:;|$)")


class CookieRecorder(http.server.BaseHTTPRequestHandler):
    """Another HTTP service of the host: records each request's Cookie header."""

    cookies = []  # the Cookie header of each request, "" for none

    def do_GET(self):
        self.cookies.append(self.headers.get("Cookie", ""))
        body = b"<!doctype html><title>another service</title><p>recorded"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@unittest.skipIf(namespace_missing(), "network namespace cases need root and ip")
class CookieOnAnotherPort(unittest.TestCase):
    RUN = ("ip", "netns", "exec", NETNS)

    @classmethod
    def setUpClass(cls):
        make_namespace(cls)
        cls.bus = Bus()
        cls.addClassCleanup(cls.bus.__exit__)
        cls.bus.add("lumabar", 3, name="Front")
        cls.token_file = cls.bus.path("web.token")
        cls.server, cls.port = start_server(
            cls.bus, ["--listen", NS_ADDRESS + ":0", "--token-file", cls.token_file,
                      "--state-dir", cls.bus.path("state")], cls.RUN)
        cls.addClassCleanup(stop_server, cls.server)
        with open(cls.token_file) as f:
            cls.token = f.read().strip()
        cls.recorder = in_namespace(
            lambda: http.server.ThreadingHTTPServer((NS_ADDRESS, 0), CookieRecorder))
        threading.Thread(target=cls.recorder.serve_forever, daemon=True).start()
        cls.addClassCleanup(cls.recorder.server_close)
        cls.addClassCleanup(cls.recorder.shutdown)
        cls.profile = tempfile.mkdtemp(prefix="kelto-chromium-")
        cls.addClassCleanup(shutil.rmtree, cls.profile, True)

    def api_status(self, session):
        """GET /api/contract with the session's cookie, from inside the namespace."""
        def run():
            conn = http.client.HTTPConnection(NS_ADDRESS, self.port, timeout=TIMEOUT)
            try:
                conn.request("GET", "/api/contract", headers={
                    "X-Kelto-Client": "test", "Cookie": "kelto_session=" + session})
                resp = conn.getresponse()
                json.loads(resp.read())
                return resp.status
            finally:
                conn.close()
        return in_namespace(run)

    def visit_other_service(self, driver):
        """The browser opens the other service: the Cookie header it sent there
        (the same with each request)."""
        CookieRecorder.cookies.clear()
        driver.get("http://%s:%d/" % (NS_ADDRESS, self.recorder.server_address[1]))
        WebDriverWait(driver, WAIT).until(lambda d: "recorded" in d.page_source)
        sent = set(CookieRecorder.cookies)  # the page's, and its icon's
        self.assertEqual(len(sent), 1, CookieRecorder.cookies)
        return sent.pop()

    def log_in(self, driver):
        driver.get("http://%s:%d/" % (NS_ADDRESS, self.port))
        wait = WebDriverWait(driver, WAIT)
        wait.until(lambda d: d.find_element(By.ID, "login").is_displayed())
        driver.find_element(By.ID, "token-input").send_keys(self.token)
        driver.find_element(By.CSS_SELECTOR, "#login-form button").click()
        wait.until(full_table(1))

    def browse(self):
        """The browser's part, inside the namespace."""
        driver = chromium.start(self.profile)
        try:
            self.log_in(driver)
            sent = self.visit_other_service(driver)
            self.assertNotIn(self.token, sent)
            found = SESSION_COOKIE.search(sent)
            self.assertTrue(found, "no session cookie in %r" % sent)
            session = found.group(1)
            self.assertEqual(self.api_status(session), 200)
            driver.get("http://%s:%d/" % (NS_ADDRESS, self.port))
            WebDriverWait(driver, WAIT).until(full_table(1))
            WebDriverWait(driver, WAIT).until(
                lambda d: d.find_element(By.ID, "logout").is_displayed())
            driver.find_element(By.ID, "logout").click()
            # The page loads again, at the token form.
            WebDriverWait(driver, WAIT, ignored_exceptions=[StaleElementReferenceException]).until(
                lambda d: d.find_element(By.ID, "login").is_displayed())
            os.makedirs(ARTEFACTS, exist_ok=True)
            driver.save_screenshot(os.path.join(ARTEFACTS, "logged-out.png"))
            self.assertFalse(driver.find_element(By.ID, "logout").is_displayed())
            self.assertEqual(self.api_status(session), 401)
            self.assertNotIn("kelto_session=", self.visit_other_service(driver))
        finally:
            driver.quit()

    def test_another_port_sees_the_session_never_the_token_and_logout_ends_it(self):
        in_namespace(self.browse)


def main():
    missing = chromium.browser_missing() or namespace_missing()
    if missing:
        print("session browser test skipped: %s" % missing)
        sys.exit(chromium.SKIP_STATUS)
    unittest.main()


if __name__ == "__main__":
    main()
