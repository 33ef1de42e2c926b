"""The controller tarball on a robot controller: unpacked into a controller
root (controller_root.py) whose standard library folder holds a double of
the controller's CAN library, with KELTO_CAN_BUS unset,
  - the tools reach the controller's bus through that library (what they
    send is recorded there), never a simulated bus;
  - kelto_sim refuses to edit a bus the tools would not use, and a
    simulated bus chosen with KELTO_CAN_BUS is used for a trial;
  - kelto_web, started by the tarball's init script with its defaults file,
    serves the page on the controller's address, says which bus it uses,
    and its scans and queries reach the double; stop ends it.

Environment (tests/controller/CMakeLists.txt sets it): KELTO_CPACK_CONFIG
(the cross build's CPackConfig.cmake), KELTO_CAN_DOUBLE (the double, built
for the target), KELTO_ARM_LIBC_ROOT (the target's C library), KELTO_WORK.
Exits 77 (skipped) with one line where the machine cannot make the root.
"""

import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import controller_root  # noqa: E402

WORK = os.environ.get("KELTO_WORK", "/tmp/kelto-controller-root")
PAGE = "http://%s:5809" % controller_root.ADDRESS

ROOT = None


def setUpModule():
    global ROOT
    ROOT, tarball = controller_root.example_root(WORK)
    try:
        ROOT.__enter__()
    except controller_root.Unavailable as e:
        print("skip: no controller root on this machine: %s" % e)
        sys.exit(77)
    os.makedirs(ROOT.path("opt"))
    subprocess.run(["tar", "-xzf", tarball, "-C", ROOT.path("opt")], check=True)
    os.symlink(os.path.basename(tarball)[:-len(".tar.gz")], ROOT.path("opt/kelto"))


def tearDownModule():
    if ROOT is not None:
        ROOT.__exit__()


def sent():
    """What the tools have sent on the controller's bus, one frame a line."""
    try:
        with open(ROOT.path("var/lib/can-double/sent")) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


class Tools(unittest.TestCase):
    def test_the_tools_reach_the_controllers_bus_with_the_variable_unset(self):
        cases = [
            ("kelto_lumabar scan", 0, '{"scan":[3,12]}'),
            ("kelto_torvexc scan", 0, '{"scan":[5]}'),
            ("kelto_lumabar 3 name", 0, '{"name":"Front"}'),
            ("kelto_lumabar 9 name", 10, '{"error":"ID not found on network"}'),
        ]
        for command, status, out in cases:
            with self.subTest(command=command):
                before = len(sent())
                run = ROOT.sh("/opt/kelto/bin/" + command)
                self.assertEqual((run.status, run.out), (status, out + "\n"), run.err)
                self.assertNotIn("simulated", run.err)
                if command == "kelto_lumabar 3 name":
                    self.assertEqual(sent()[before:], ["08073803#"])
        self.assertFalse(os.path.exists(ROOT.path("home/admin/.local")))

    def test_the_simulator_is_used_only_when_chosen(self):
        refused = ROOT.sh("/opt/kelto/bin/kelto_sim add lumabar 4")
        self.assertEqual(refused.status, 1)
        self.assertIn("the tools here use the controller's CAN bus, through "
                      "/usr/local/frc/lib/libFRC_NetworkCommunication.so", refused.out)
        before = sent()
        trial = ROOT.sh("export KELTO_CAN_BUS=sim:/tmp/trial\n"
                        "/opt/kelto/bin/kelto_sim add lumabar 4 name=Trial >/dev/null\n"
                        "/opt/kelto/bin/kelto_lumabar scan && /opt/kelto/bin/kelto_lumabar 4 name")
        self.assertEqual((trial.status, trial.out), (0, '{"scan":[4]}\n{"name":"Trial"}\n'),
                         trial.err)
        self.assertEqual(sent(), before)
        self.assertFalse(os.path.exists(ROOT.path("home/admin/.local")))


class Page(unittest.TestCase):
    """kelto_web as the tarball's init script starts it on the controller."""

    @classmethod
    def setUpClass(cls):
        install = ROOT.sh(
            "cp /opt/kelto/etc/init.d/kelto-web /etc/init.d/ && "
            "sed 's/^KELTO_WEB_LISTEN=.*/KELTO_WEB_LISTEN=%s:5809/' "
            "/opt/kelto/etc/default/kelto-web >/etc/default/kelto-web && "
            "/etc/init.d/kelto-web start" % controller_root.ADDRESS)
        assert install.status == 0, install
        with open(ROOT.path("etc/kelto-web/token")) as f:
            cls.headers = {"X-Kelto-Client": "controller test",
                           "Authorization": "Bearer " + f.read().strip()}

    @classmethod
    def tearDownClass(cls):
        ROOT.sh("/etc/init.d/kelto-web stop")

    def get(self, path):
        status, body = ROOT.fetch(PAGE + path, self.headers)
        return status, json.loads(body) if body.startswith("{") else body

    def test_the_server_says_it_uses_the_controllers_bus(self):
        with open(ROOT.path("var/log/kelto-web.log")) as f:
            log = f.read()
        bus = "the controller's CAN bus, through /usr/local/frc/lib/libFRC_NetworkCommunication.so"
        self.assertIn("serving %s/ (%s)" % (PAGE, bus), log)
        status, info = self.get("/api/info")
        self.assertEqual((status, info["bus"]), (200, bus))

    def test_scans_and_queries_through_the_page_reach_the_double(self):
        for path, result in [("/api/lumabar/scan", {"scan": [3, 12]}),
                             ("/api/torvexc/scan", {"scan": [5]}),
                             ("/api/lumabar/3/name", {"name": "Front"})]:
            with self.subTest(path=path):
                before = len(sent())
                status, doc = self.get(path)
                self.assertEqual((status, doc["result"]), (200, result), doc)
                if path.endswith("/name"):
                    self.assertEqual(sent()[before:], ["08073803#"])

    def test_a_request_without_the_token_is_refused(self):
        status, _ = ROOT.fetch(PAGE + "/api/lumabar/scan", {"X-Kelto-Client": "controller test"})
        self.assertEqual(status, 401)

    def test_status_tells_it_runs_and_stop_ends_it(self):
        running = ROOT.sh("/etc/init.d/kelto-web status")
        self.assertEqual(running.status, 0, running)
        stop = ROOT.sh("/etc/init.d/kelto-web stop && /etc/init.d/kelto-web status")
        self.assertEqual((stop.status, stop.out.splitlines()[-1]), (3, "kelto-web is not running"))
        self.assertEqual(ROOT.fetch(PAGE + "/api/info", self.headers)[0], 0)
        start = ROOT.sh("/etc/init.d/kelto-web start")
        self.assertEqual(start.status, 0, start)


if __name__ == "__main__":
    unittest.main()
