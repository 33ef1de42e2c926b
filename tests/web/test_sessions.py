"""kelto_web's login on the wire, over real sockets on 127.0.0.0/8: the page
gets a session in its cookie, never the token (a browser sends a host's
cookies to every port of that host); a session ends at its expiry, at a
logout, and when the token file changes; wrong tokens are slowed per client
address (clients bind 127.0.0.2, .3, ... as their source); and a token file
that another user or a folder others may write controls is refused at the
start with one line.

The cases that give a file to another user need root; they are skipped with
one line otherwise."""

import http.client
import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_harness import REQUEST_TIMEOUT, SLOW, Bus, WebServer, program  # noqa: E402

SESSION = re.compile(r"^kelto_session=([0-9a-f]{32}); HttpOnly; SameSite=Strict; Path=/; "
                     r"Max-Age=(\d+)$")
CLEARED = "%s=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0"
# Seconds a changed token file or an ended session may take to be noticed
# (1 s after a change; 3 s for the expiry case): twice that and more.
TOKEN_CHANGE_WAIT = 8 * SLOW
NOBODY = 65534
BURST = 5  # wrong tokens an address may send before it waits
LONGEST_WAIT = 10  # seconds, after a burst


def call(port, method, path, headers=(), body=None, source="127.0.0.1"):
    """A request from `source` as the page makes it: (status, [(header, value)], document)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=REQUEST_TIMEOUT,
                                      source_address=(source, 0))
    try:
        base = {"X-Kelto-Client": "test"}
        if body is not None:
            base["Content-Type"] = "application/json"
            body = json.dumps(body)
        conn.request(method, path, body=body, headers=dict(base, **dict(headers)))
        resp = conn.getresponse()
        return resp.status, resp.getheaders(), json.loads(resp.read())
    finally:
        conn.close()


def cookies_set(headers):
    return [v for k, v in headers if k.lower() == "set-cookie"]


def with_session(session):
    return [("Cookie", "kelto_session=" + session)]


def bearer(token):
    return [("Authorization", "Bearer " + token)]


def write_token(path, token, mode=0o600):
    """A new file holding `token` put in place of `path`, as an editor saves it."""
    with open(path + ".new", "w") as f:
        f.write(token + "\n")
    os.chmod(path + ".new", mode)
    os.replace(path + ".new", path)


def stop_with_stderr(web):
    """Stops the server: what it printed on standard error."""
    web.proc.send_signal(signal.SIGTERM)
    _, err = web.proc.communicate(timeout=30 * SLOW)
    return err.decode()


class TokenServer(unittest.TestCase):
    """A server on 127.0.0.1 with a token file of the test's own."""

    OPTIONS = ()
    TOKEN = "0123456789abcdef0123456789abcdef"

    def setUp(self):
        self.bus = Bus()
        self.addCleanup(self.bus.__exit__)
        self.token_file = self.bus.path("web.token")
        write_token(self.token_file, self.TOKEN)
        self.web = WebServer(self.bus, "--token-file", self.token_file, *self.OPTIONS)
        self.addCleanup(self.web.stop)

    def call(self, method, path, headers=(), body=None, source="127.0.0.1"):
        return call(self.web.port, method, path, headers, body, source)

    def login(self, token=None, source="127.0.0.1"):
        """Logs in: the session's ID and its Max-Age; fails on anything but 200."""
        status, headers, doc = self.call("POST", "/api/login", (),
                                         {"token": token or self.TOKEN}, source)
        self.assertEqual((status, doc), (200, {"token_needed": True}))
        cookies = cookies_set(headers)
        found = SESSION.match(cookies[0])
        self.assertTrue(found, cookies)
        return found.group(1), int(found.group(2))

    def status(self, headers, source="127.0.0.1"):
        return self.call("GET", "/api/contract", headers, source=source)[0]

    def wait_until_refused(self, session):
        """Polls with the session's cookie (which never counts as a wrong
        token) until it is refused; the seconds that took."""
        start = time.monotonic()
        while time.monotonic() - start < TOKEN_CHANGE_WAIT:
            if self.status(with_session(session)) == 401:
                return time.monotonic() - start
            time.sleep(0.05)
        self.fail("the session still opens the API after %d s" % TOKEN_CHANGE_WAIT)


class Login(TokenServer):
    def test_the_cookie_holds_a_session_never_the_token(self):
        status, headers, doc = self.call("POST", "/api/login", (), {"token": self.TOKEN})
        self.assertEqual((status, doc), (200, {"token_needed": True}))
        for name, value in headers:
            self.assertNotIn(self.TOKEN, value, name)
        cookies = cookies_set(headers)
        found = SESSION.match(cookies[0])
        self.assertTrue(found, cookies)
        self.assertEqual(int(found.group(2)), 12 * 3600)
        self.assertEqual(cookies[1:], [CLEARED % "kelto_token"])  # an earlier server's cookie
        session = found.group(1)
        cases = [
            (with_session(session), 200),
            ([("Cookie", "a=1; kelto_session=%s; b=2" % session)], 200),
            ([("Cookie", "kelto_token=" + self.TOKEN)], 401),  # the token as a cookie: no more
            ([("Cookie", "kelto_session=" + self.TOKEN)], 401),
            (with_session(session.upper()), 401),
            ([], 401),
            (bearer(self.TOKEN), 200),
        ]
        for headers, want in cases:
            with self.subTest(headers=headers):
                self.assertEqual(self.status(headers), want)
        self.assertEqual(self.call("GET", "/api/session", with_session(session))[2],
                         {"token_needed": True, "session": True})
        self.assertEqual(self.call("GET", "/api/session")[2],
                         {"token_needed": True, "session": False})

    def test_logout_ends_its_session_only_and_clears_the_cookie(self):
        first, _ = self.login()
        second, _ = self.login()
        self.assertNotEqual(first, second)
        status, headers, doc = self.call("POST", "/api/logout", with_session(first), {})
        self.assertEqual((status, doc), (200, {"session_ended": True}))
        self.assertEqual(cookies_set(headers), [CLEARED % "kelto_session", CLEARED % "kelto_token"])
        self.assertEqual(self.status(with_session(first)), 401)
        self.assertEqual(self.status(with_session(second)), 200)
        self.assertEqual(self.call("POST", "/api/logout", with_session(first), {})[2],
                         {"session_ended": False})
        # The logout is behind the rest of the gate all the same.
        status, _, doc = self.call("POST", "/api/logout",
                                   with_session(second) + [("X-Kelto-Client", "")], {})
        self.assertEqual(status, 403, doc)
        self.assertEqual(self.status(with_session(second)), 200)

    def test_past_64_sessions_the_oldest_ends(self):
        sessions = [self.login()[0] for _ in range(66)]
        self.assertEqual([self.status(with_session(s)) for s in sessions[:3]], [401, 401, 200])
        self.assertEqual(self.status(with_session(sessions[-1])), 200)


class Expiry(TokenServer):
    OPTIONS = ("--session-s", "3")

    def test_a_session_ends_at_its_max_age(self):
        before = time.monotonic()
        session, max_age = self.login()
        self.assertEqual(max_age, 3)
        self.assertEqual(self.status(with_session(session)), 200)
        self.wait_until_refused(session)
        self.assertGreaterEqual(time.monotonic() - before, 3 - 0.1)  # not before its end
        self.assertEqual(self.call("GET", "/api/session", with_session(session))[2]["session"],
                         False)
        self.assertEqual(self.status(bearer(self.TOKEN)), 200)

    def test_the_session_length_is_an_option_from_1_s_to_a_week(self):
        for value in ("0", "604801", "x", "-1"):
            with self.subTest(value=value):
                p = subprocess.run([program("kelto_web"), "--session-s", value],
                                   capture_output=True, timeout=30 * SLOW)
                self.assertEqual(p.returncode, 2)
                self.assertIn(b"bad option --session-s", p.stderr)


class TokenChange(TokenServer):
    NEW = "fedcba9876543210fedcba9876543210"

    def test_a_new_token_file_ends_every_session_and_its_token_is_taken(self):
        session, _ = self.login()
        self.assertEqual(self.status(bearer(self.TOKEN)), 200)
        write_token(self.token_file, self.NEW)
        self.wait_until_refused(session)
        self.assertEqual(self.status(bearer(self.TOKEN)), 401)
        self.assertEqual(self.status(bearer(self.NEW)), 200)
        session, _ = self.login(self.NEW)
        self.assertEqual(self.status(with_session(session)), 200)
        # Rewritten in place (the same file), it changes all the same.
        with open(self.token_file, "w") as f:
            f.write(self.TOKEN + "\n")
        self.wait_until_refused(session)
        self.assertEqual(self.status(bearer(self.TOKEN), source="127.0.0.2"), 200)
        self.assertEqual(self.status(bearer(self.NEW), source="127.0.0.2"), 401)
        self.assertIn("token file %s changed" % self.token_file, stop_with_stderr(self.web))

    def test_a_token_file_that_breaks_a_rule_takes_no_token_until_mended(self):
        session, _ = self.login()
        os.chmod(self.token_file, 0o644)
        self.wait_until_refused(session)
        self.assertEqual(self.status(bearer(self.TOKEN)), 401)
        status, _, doc = self.call("POST", "/api/login", (), {"token": self.TOKEN})
        self.assertEqual(status, 401, doc)
        os.chmod(self.token_file, 0o600)
        # The file is looked at again at the first use a second after the
        # last (a wrong token while it was broken would count as a guess).
        time.sleep(1.2)
        self.assertEqual(self.status(bearer(self.TOKEN), source="127.0.0.2"), 200)
        err = stop_with_stderr(self.web)
        self.assertIn("may be read or written by others; chmod 600 it", err)
        self.assertNotIn(self.TOKEN, err)


class WrongTokens(TokenServer):
    def test_an_address_gets_five_wrong_tokens_then_waits_and_others_go_on(self):
        session, _ = self.login(source="127.0.0.2")
        start = time.monotonic()
        answers = [self.call("POST", "/api/login", (), {"token": "%032x" % i}, "127.0.0.2")
                   for i in range(40)]
        seconds = time.monotonic() - start
        statuses = [a[0] for a in answers]
        print("\n40 wrong logins from one address in %.2f s: %d looked at (401), %d refused "
              "(429)" % (seconds, statuses.count(401), statuses.count(429)), file=sys.stderr)
        self.assertEqual(statuses, [401] * BURST + [429] * (40 - BURST))
        for status, headers, doc in answers[BURST:]:
            wait = int(dict(headers)["Retry-After"])
            self.assertTrue(1 <= wait <= LONGEST_WAIT, wait)
            self.assertIn("too many wrong tokens from this address", doc["error"])
        # Refused before its token is looked at: the right one too, as a
        # login or as Bearer; its live session goes on.
        status, headers, _ = self.call("POST", "/api/login", (), {"token": self.TOKEN},
                                       "127.0.0.2")
        self.assertEqual((status, cookies_set(headers)), (429, []))
        self.assertEqual(self.status(bearer(self.TOKEN), "127.0.0.2"), 429)
        self.assertEqual(self.status(with_session(session), "127.0.0.2"), 200)
        # Other addresses are not slowed.
        self.login(source="127.0.0.3")
        self.assertEqual(self.status(bearer(self.TOKEN), "127.0.0.3"), 200)

    def test_wrong_bearer_tokens_count_too_and_asking_without_one_does_not(self):
        for _ in range(20):
            self.assertEqual(self.status([], "127.0.0.4"), 401)
            self.assertEqual(self.status(with_session("0" * 32), "127.0.0.4"), 401)
        self.assertEqual(self.status(bearer(self.TOKEN), "127.0.0.4"), 200)
        statuses = [self.status(bearer("%032x" % i), "127.0.0.5") for i in range(BURST + 2)]
        self.assertEqual(statuses, [401] * BURST + [429, 429])
        status, headers, _ = self.call("POST", "/api/login", (), {"token": "wrong"}, "127.0.0.5")
        self.assertEqual(status, 429)
        self.assertIn("Retry-After", dict(headers))


def run_server(bus, token_file):
    """kelto_web with `token_file`: (exit status or None while it serves, standard error)."""
    p = subprocess.Popen([program("kelto_web"), "--listen", "127.0.0.1:0", "--token-file",
                          token_file, "--state-dir", bus.path("state")], env=bus.env,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = p.stdout.readline().decode()
    if "serving http://" in line:
        p.send_signal(signal.SIGTERM)
        _, err = p.communicate(timeout=30 * SLOW)
        return None, err.decode()
    _, err = p.communicate(timeout=30 * SLOW)
    return p.returncode, err.decode()


class TokenFileRules(unittest.TestCase):
    """A token file the server's user does not alone control is refused at
    the start, with one line that says what to fix."""

    TOKEN = "0123456789abcdef0123456789abcdef\n"

    def setUp(self):
        self.bus = Bus()
        self.addCleanup(self.bus.__exit__)

    def folder(self, name, mode, owner=None):
        path = self.bus.path(name)
        os.mkdir(path)
        os.chmod(path, mode)
        if owner is not None:
            os.chown(path, owner, owner)
        return path

    def token(self, path, mode=0o600, owner=None):
        with open(path, "w") as f:
            f.write(self.TOKEN)
        os.chmod(path, mode)
        if owner is not None:
            os.chown(path, owner, owner)
        return path

    def check(self, cases):
        for name, path, words in cases:
            with self.subTest(name):
                status, err = run_server(self.bus, path)
                if words is None:
                    self.assertEqual(status, None, err)
                    continue
                self.assertEqual(status, 1, err)
                lines = err.splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertIn(words, lines[0])

    def test_links_modes_and_open_folders(self):
        own = self.token(self.bus.path("own.token"))
        os.symlink(own, self.bus.path("link.token"))
        sticky = self.folder("sticky", 0o1777)
        self.check([
            ("own", own, None),
            ("a link to it", self.bus.path("link.token"), "symbolic link"),
            ("group may write", self.token(self.bus.path("g.token"), 0o620), "chmod 600"),
            ("others may read", self.token(self.bus.path("o.token"), 0o604), "chmod 600"),
            ("in a folder anyone may write",
             self.token(os.path.join(self.folder("open", 0o777), "t")), "chmod go-w"),
            ("in a sticky folder, as /tmp", self.token(os.path.join(sticky, "t")), None),
        ])

    @unittest.skipIf(os.geteuid() != 0, "giving a file to another user needs root")
    def test_files_and_folders_of_another_user(self):
        sticky = self.folder("sticky", 0o1777)
        theirs = self.folder("theirs", 0o755, NOBODY)
        self.check([
            ("another user's, in a folder anyone may write to",
             self.token(os.path.join(sticky, "t"), owner=NOBODY), "chown it"),
            ("in another user's folder", self.token(os.path.join(theirs, "t")),
             "belongs to another user"),
        ])


if __name__ == "__main__":
    unittest.main()
