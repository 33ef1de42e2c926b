"""service_check.py against the unit in packaging/deb and against faulty
copies of it: the shipped unit passes, and each fault is named.

    service_check_test.py SOURCE_DIR
"""

import os
import re
import stat
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import service_check  # noqa: E402

SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))

# (what is wrong, unit line pattern, replacement, a word the fault's line holds)
FAULTS = [
    ("default kill mode kills the update", r"^KillMode=process$", "", "KillMode"),
    ("whole group killed", r"^KillMode=process$", "KillMode=control-group", "KillMode"),
    ("program not in the package", r"^ExecStart=/usr/bin/", "ExecStart=/usr/local/bin/", "ExecStart"),
    ("options not passed", r" \$KELTO_WEB_OPTIONS$", "", "KELTO_WEB_OPTIONS"),
    ("state elsewhere", r"--state-dir /var/lib/kelto-web", "--state-dir /tmp/kw", "state"),
    ("no options file", r"^EnvironmentFile=.*$", "", "EnvironmentFile"),
    ("another options file", r"^EnvironmentFile=.*$", "EnvironmentFile=/etc/kelto-web.conf",
     "EnvironmentFile"),
    ("no CAN sockets", r" AF_CAN", "", "AF_CAN"),
    ("may gain privileges", r"^NoNewPrivileges=yes$", "", "NoNewPrivileges"),
    ("system writable", r"^ProtectSystem=strict$", "ProtectSystem=full", "ProtectSystem"),
    ("no state directory", r"^StateDirectory=kelto-web$", "", "StateDirectory"),
]


class ServiceCheck(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="kelto-unit-")
        self.root = self.tmp.name
        with open(os.path.join(SOURCE_DIR, "packaging/deb/kelto-web.service")) as f:
            self.unit = f.read()
        program = self.put("usr/bin/kelto_web", "#!/bin/sh\n")
        os.chmod(program, os.stat(program).st_mode | stat.S_IXUSR)
        self.put("etc/default/kelto-web", "")

    def tearDown(self):
        self.tmp.cleanup()

    def put(self, rel, text):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_the_shipped_unit_passes(self):
        self.put(service_check.UNIT, self.unit)
        self.assertEqual(service_check.problems(self.root), [])

    def test_each_fault_is_named(self):
        for what, pattern, replacement, word in FAULTS:
            with self.subTest(fault=what):
                changed = re.sub(pattern, replacement, self.unit, count=1, flags=re.M)
                self.assertNotEqual(changed, self.unit, "pattern not in the unit: " + pattern)
                self.put(service_check.UNIT, changed)
                found = service_check.problems(self.root)
                self.assertEqual(len(found), 1, found)
                self.assertIn(word, found[0])

    def test_missing_files_of_the_package_are_named(self):
        self.put(service_check.UNIT, self.unit)
        os.remove(os.path.join(self.root, "etc/default/kelto-web"))
        self.assertEqual(service_check.problems(self.root),
                         ["/etc/default/kelto-web is not in the package"])
        os.remove(os.path.join(self.root, service_check.UNIT))
        self.assertEqual(service_check.problems(self.root), ["no " + service_check.UNIT])

    def test_continued_lines_and_comments(self):
        unit = service_check.parse_unit(
            "# a comment\n[Service]\nExecStart=/usr/bin/kelto_web \\\n  --listen x\n"
            "; KillMode=none\nEnvironment=A=1\nEnvironment=B=2\n")
        self.assertEqual(unit, {("Service", "ExecStart"): ["/usr/bin/kelto_web --listen x"],
                                ("Service", "Environment"): ["A=1", "B=2"]})


if __name__ == "__main__":
    unittest.main()
