"""The controller's init script (web/init/kelto-web) against a scratch root
(KELTO_WEB_ROOT): start, status, restart and stop of the built kelto_web on
a simulated bus, under /bin/sh and, where installed, busybox's sh (the
controller's). Checks the pid file, the log, that the page answers, that
`status` gives the LSB codes (0 running, 1 dead with a pid file, 3 stopped),
that stop leaves no server, and that a firmware update outlives a stop."""

import json
import os
import shlex
import shutil
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_harness import RUNNER, SLOW, Bus, Client, image, needs_own_exec, tool_options  # noqa: E402
from harness import SOURCE_DIR, hexcheck, program  # noqa: E402

SCRIPT = os.path.join(SOURCE_DIR, "web", "init", "kelto-web")
SHELLS = [["sh"]] + ([["busybox", "sh"]] if shutil.which("busybox") else [])
# Longest a run of the script may take (seconds): a start waits for the
# server, a stop for its exit.
SCRIPT_TIMEOUT = 60 * SLOW


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def gone(pid):
    """True when no process `pid` is left, or only its zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(") ", 1)[1].startswith("Z")
    except FileNotFoundError:
        return True


class InitScript(unittest.TestCase):
    def setUp(self):
        self.bus = Bus()
        self.bus.__enter__()
        self.addCleanup(self.bus.__exit__, None, None, None)
        self.root = self.bus.path("root")
        self.port = free_port()
        self.state_dir = os.path.join(self.root, "var/lib/kelto-web")
        self.write_defaults("127.0.0.1:%d" % self.port)
        self.pidfile = os.path.join(self.root, "var/run/kelto-web.pid")
        self.logfile = os.path.join(self.root, "var/log/kelto-web.log")
        self.shell = SHELLS[0]
        self.addCleanup(self.kill_left_server)

    def write_defaults(self, listen, bus_lines=None):
        os.makedirs(os.path.join(self.root, "etc/default"), exist_ok=True)
        options = tool_options(self.bus, [])
        with open(os.path.join(self.root, "etc/default/kelto-web"), "w") as f:
            f.write("KELTO_WEB_PROGRAM=%s\n" % shlex.quote(program("kelto_web")))
            f.write("KELTO_WEB_LISTEN=%s\n" % listen)
            f.write("KELTO_WEB_TOKEN_FILE=%s\n" % os.path.join(self.root, "etc/kelto-web/token"))
            f.write("KELTO_WEB_STATE_DIR=%s\n" % self.state_dir)
            f.write("KELTO_WEB_OPTIONS=%s\n" % shlex.quote(shlex.join(options)))
            f.write("KELTO_WEB_STOP_S=%d\n" % (10 * SLOW))
            f.write(bus_lines if bus_lines is not None else "KELTO_CAN_BUS=%s\nexport KELTO_CAN_BUS\n"
                    % shlex.quote(self.bus.env["KELTO_CAN_BUS"]))

    def kill_left_server(self):
        if os.path.exists(self.pidfile):
            pid = self.pid()
            if not gone(pid):
                os.kill(pid, 9)

    def script(self, action):
        """(exit status, standard output) of the init script's `action`."""
        env = dict(self.bus.env, KELTO_WEB_ROOT=self.root, KELTO_WEB_RUNNER=shlex.join(RUNNER))
        p = subprocess.run([*self.shell, SCRIPT, action], env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=SCRIPT_TIMEOUT)
        return p.returncode, (p.stdout + p.stderr).decode()

    def pid(self):
        with open(self.pidfile) as f:
            return int(f.read())

    def log(self):
        with open(self.logfile) as f:
            return f.read()

    def assert_page_answers(self):
        status, body = Client(self.port).get("/")
        self.assertEqual(status, 200)
        self.assertIn(b"<html", body.lower())

    def test_start_status_restart_stop(self):
        for shell in SHELLS:
            with self.subTest(shell=shell):
                self.shell = shell
                self.assertEqual(self.script("status")[0], 3)
                status, out = self.script("start")
                self.assertEqual(status, 0, out)
                first = self.pid()
                self.assertIn("serving http://127.0.0.1:%d/" % self.port, self.log())
                self.assert_page_answers()
                self.assertEqual(self.script("status"), (0, "kelto-web is running (pid %d)\n" % first))

                status, out = self.script("start")  # a second start keeps the server
                self.assertEqual((status, self.pid()), (0, first), out)
                self.assertIn("already running", out)

                status, out = self.script("restart")
                self.assertEqual(status, 0, out)
                self.assertNotEqual(self.pid(), first)
                self.assertTrue(gone(first))
                self.assert_page_answers()

                second = self.pid()
                status, out = self.script("stop")
                self.assertEqual(status, 0, out)
                self.assertFalse(os.path.exists(self.pidfile))
                self.assertTrue(gone(second))
                self.assertEqual(self.script("status")[0], 3)
                self.assertEqual(self.script("stop")[0], 0)  # stopping a stopped server

    def test_a_dead_servers_pid_file_is_status_1_and_start_replaces_it(self):
        dead = subprocess.Popen(["true"])
        dead.wait()
        os.makedirs(os.path.dirname(self.pidfile))
        with open(self.pidfile, "w") as f:
            f.write("%d\n" % dead.pid)
        self.assertEqual(self.script("status")[0], 1)
        status, out = self.script("start")
        self.assertEqual(status, 0, out)
        self.assertNotEqual(self.pid(), dead.pid)
        self.assert_page_answers()
        self.assertEqual(self.script("stop")[0], 0)

    def test_a_server_that_cannot_start_fails_the_start_with_its_line(self):
        self.write_defaults("192.0.2.1:%d" % self.port)  # TEST-NET-1: no address of this machine
        status, out = self.script("start")
        self.assertEqual(status, 1, out)
        self.assertIn("kelto_web: cannot listen on 192.0.2.1:%d" % self.port, out)
        self.assertFalse(os.path.exists(self.pidfile))
        self.assertEqual(self.script("status")[0], 3)

    def test_the_bus_is_the_defaults_files_not_the_callers(self):
        other = "sim:" + self.bus.path("other")
        cases = [("KELTO_CAN_BUS=%s\nexport KELTO_CAN_BUS\n" % other, "KELTO_CAN_BUS=" + other),
                 ("KELTO_CAN_BUS=%s\n" % other, "KELTO_CAN_BUS=" + other),  # exported all the same
                 ("", None)]  # unset: not the caller's variable
        for lines, bus in cases:
            with self.subTest(defaults=lines):
                self.write_defaults("127.0.0.1:%d" % self.port, lines)
                status, out = self.script("start")  # the caller's KELTO_CAN_BUS is the harness bus
                self.assertEqual(status, 0, out)
                with open(os.path.join(self.root, "etc/kelto-web/token")) as f:
                    status, info = Client(self.port, f.read().strip()).request("GET", "/api/info")
                self.assertEqual(status, 200, info)
                if bus:
                    self.assertEqual(info["bus"], bus)
                else:
                    self.assertNotIn(self.bus.env["KELTO_CAN_BUS"], info["bus"])
                self.assertEqual(self.script("stop")[0], 0)

    @needs_own_exec
    def test_an_update_outlives_a_stop(self):
        self.bus.add("torvexc", 5)
        data = image(self.bus, "img.hex", "--pages", "400", "--seed", "7")
        self.assertEqual(self.script("start")[0], 0)
        with open(os.path.join(self.root, "etc/kelto-web/token")) as f:
            web = Client(self.port, f.read().strip())
        status, job = web.upload("/api/torvexc/5/firmware", "img.hex", data)
        self.assertEqual(status, 202, job)
        web.wait_page(job["id"], 1)  # running: its supervisor has started
        server = self.pid()
        status, out = self.script("stop")
        self.assertEqual(status, 0, out)
        self.assertTrue(gone(server))
        outcome = os.path.join(self.state_dir, "jobs", job["id"], "outcome.json")
        deadline = time.monotonic() + 120 * SLOW
        while not os.path.exists(outcome) and time.monotonic() < deadline:
            time.sleep(0.2)
        with open(outcome) as f:
            self.assertEqual(json.load(f)["outcome"], "verified")
        crc = hexcheck(self.bus.path("img.hex"))["crc32"]
        self.assertEqual(self.bus.show("torvexc", 5)["flash"]["crc32"], crc)


if __name__ == "__main__":
    unittest.main()
