"""The controller's init script (web/init/kelto-web) against a scratch root
(KELTO_WEB_ROOT): start, status, restart and stop of the built kelto_web on
a simulated bus, under /bin/sh and, where installed, busybox's sh (the
controller's). Checks the pid file, the log, that the page answers, that
`status` gives the LSB codes (0 running, 1 dead with a pid file, 3 stopped),
that stop leaves no server, and that a firmware update outlives a stop.

And what it must not be fooled by: a pid file naming another process (a
shell whose command names the program, a kernel thread, another
configuration's server, an update's supervisor), two starts at once, a
start killed while it held the lock, a log that is a symbolic link; and that
a server that is killed or keeps exiting is started again."""

import json
import os
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_harness import (RUNNER, SLOW, Bus, Client, WebServer, image, needs_own_exec,  # noqa: E402
                         tool_options)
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
    except (FileNotFoundError, ProcessLookupError):  # gone before, or while, it was read
        return True


def arguments(pid):
    """The argument vector of process `pid` ([] for a kernel thread or one
    that has ended)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().decode(errors="replace").split("\0")[:-1]
    except (FileNotFoundError, ProcessLookupError):
        return []


def kernel_thread():
    """The pid of a kernel thread (no executable, no arguments), or None."""
    for pid in sorted(int(n) for n in os.listdir("/proc") if n.isdigit()):
        try:
            os.readlink("/proc/%d/exe" % pid)
        except FileNotFoundError:
            if not arguments(pid) and not gone(pid) and pid != os.getpid():
                return pid
        except OSError:
            pass
    return None


def until(condition, what, timeout=30 * SLOW):
    """Polls `condition` (every 0.1 s) until it gives a true value, which it
    returns; fails the case with `what` after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("after %d s: %s" % (timeout, what))
        time.sleep(0.1)


# Stand-ins for the program, shell scripts run without the emulator: one that
# says it serves and exits 3 a fifth of a second later, and one that never
# says anything.
CRASHING = '#!/bin/sh\necho "kelto_web: serving http://127.0.0.1:1/"\nsleep 0.2\nexit 3\n'
SILENT = "#!/bin/sh\nwhile :; do sleep 1; done\n"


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

    def write_defaults(self, listen, bus_lines=None, program_file=None, stop_s=10 * SLOW):
        os.makedirs(os.path.join(self.root, "etc/default"), exist_ok=True)
        options = tool_options(self.bus, [])
        with open(os.path.join(self.root, "etc/default/kelto-web"), "w") as f:
            f.write("KELTO_WEB_PROGRAM=%s\n" % shlex.quote(program_file or program("kelto_web")))
            f.write("KELTO_WEB_LISTEN=%s\n" % listen)
            f.write("KELTO_WEB_TOKEN_FILE=%s\n" % os.path.join(self.root, "etc/kelto-web/token"))
            f.write("KELTO_WEB_STATE_DIR=%s\n" % self.state_dir)
            f.write("KELTO_WEB_OPTIONS=%s\n" % shlex.quote(shlex.join(options)))
            f.write("KELTO_WEB_STOP_S=%d\n" % stop_s)
            f.write(bus_lines if bus_lines is not None else "KELTO_CAN_BUS=%s\nexport KELTO_CAN_BUS\n"
                    % shlex.quote(self.bus.env["KELTO_CAN_BUS"]))

    def kill_left_server(self):
        """SIGKILL to whatever of this root is left: the script's supervisors
        first (else they would start their servers again), then the rest."""
        for kind in ("supervisor", "server", "update", "other"):
            for pid in self.ours(kind):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    continue
                until(lambda: gone(pid), "pid %d outlived SIGKILL" % pid)

    def ours(self, kind=None):
        """The pids of the live processes of this root, of one `kind`:
        "supervisor" (the script's, `sh kelto-web respawn PIDFILE`), "server"
        (kelto_web --listen), "update" (kelto_web --run-update) or "other"."""
        found = []
        for pid in (int(n) for n in os.listdir("/proc") if n.isdigit()):
            args = arguments(pid)
            if gone(pid) or not any(self.root in a for a in args):
                continue
            what = ("supervisor" if "respawn" in args else "update" if "--run-update" in args
                    else "server" if "--listen" in args else "other")
            if kind in (None, what):
                found.append(pid)
        return found

    def environment(self, runner=None):
        return dict(self.bus.env, KELTO_WEB_ROOT=self.root,
                    KELTO_WEB_RUNNER=shlex.join(RUNNER) if runner is None else runner)

    def script(self, action, runner=None):
        """(exit status, standard output and error) of the init script's
        `action`, its program under `runner` (default: the build's)."""
        p = subprocess.run([*self.shell, SCRIPT, action], env=self.environment(runner),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=SCRIPT_TIMEOUT)
        return p.returncode, (p.stdout + p.stderr).decode()

    def scripts_at_once(self, action, count=2):
        """[(exit status, output)] of `count` runs of `action` started together."""
        runs = [subprocess.Popen([*self.shell, SCRIPT, action], env=self.environment(),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT) for _ in range(count)]
        outs = [r.communicate(timeout=SCRIPT_TIMEOUT)[0].decode() for r in runs]
        return [(r.returncode, out) for r, out in zip(runs, outs)]

    def stand_in(self, text):
        """A program file holding `text` (a shell script), in the bus's folder."""
        path = self.bus.path("stand-in-%d" % len(os.listdir(self.bus.path(""))))
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
        return path

    def write_pid(self, pid):
        os.makedirs(os.path.dirname(self.pidfile), exist_ok=True)
        with open(self.pidfile, "w") as f:
            f.write("%d\n" % pid)

    def pid(self):
        with open(self.pidfile) as f:
            return int(f.read())

    def log(self):
        with open(self.logfile) as f:
            return f.read()

    def remove_log(self):
        if os.path.exists(self.logfile):
            os.remove(self.logfile)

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
                self.assertEqual(self.ours("supervisor"), [first])
                self.assertEqual(len(self.ours("server")), 1)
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
                self.assertEqual(self.ours(), [])
                self.assertEqual(self.script("status")[0], 3)
                self.assertEqual(self.script("stop")[0], 0)  # stopping a stopped server

    def test_a_dead_servers_pid_file_is_status_1_and_start_replaces_it(self):
        dead = subprocess.Popen(["true"])
        dead.wait()
        self.write_pid(dead.pid)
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
        self.assertEqual(self.ours(), [])  # no supervisor left trying again

    def test_a_pid_file_naming_another_process_is_removed_and_that_process_left_alone(self):
        foreign = subprocess.Popen(["sh", "-c", "sleep 600; : " + program("kelto_web")],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   start_new_session=True)
        self.addCleanup(foreign.wait)
        self.addCleanup(os.killpg, foreign.pid, signal.SIGKILL)
        other = WebServer(self.bus, state_dir=self.bus.path("other-state"))
        self.addCleanup(other.stop)
        cases = [("a shell whose command names the program", foreign.pid, "another program"),
                 ("another configuration's server", other.proc.pid, "another program")]
        thread = kernel_thread()
        if thread:
            cases.append(("a kernel thread", thread, "a kernel thread"))
        for shell in SHELLS:
            for name, pid, words in cases:
                with self.subTest(shell=shell, process=name):
                    self.shell = shell
                    self.write_pid(pid)
                    status, out = self.script("status")
                    self.assertEqual(status, 1, out)
                    status, out = self.script("stop")
                    self.assertEqual(status, 0, out)
                    self.assertIn("kelto-web is not running", out)
                    self.assertIn("pid %d, %s" % (pid, words), out)
                    self.assertFalse(os.path.exists(self.pidfile))

                    self.write_pid(pid)
                    status, out = self.script("start")
                    self.assertEqual(status, 0, out)
                    self.assertIn("pid %d, %s" % (pid, words), out)
                    self.assertIn("kelto-web started", out)
                    self.assertEqual(self.ours("supervisor"), [self.pid()])
                    self.assert_page_answers()
                    self.assertEqual(self.script("stop")[0], 0)
                    self.assertEqual(self.ours(), [])
                    self.assertFalse(gone(pid))
        self.assertEqual(other.get("/")[0], 200)

    def test_two_starts_at_once_make_one_server_and_two_stops_end_it(self):
        for shell in SHELLS:
            with self.subTest(shell=shell):
                self.shell = shell
                runs = self.scripts_at_once("start")
                self.assertEqual([status for status, _ in runs], [0, 0], runs)
                said = sorted("already running" in out for _, out in runs)
                self.assertEqual(said, [False, True], runs)
                self.assertEqual(self.ours("supervisor"), [self.pid()])
                self.assertEqual(len(self.ours("server")), 1)
                self.assert_page_answers()

                runs = self.scripts_at_once("stop")
                self.assertEqual([status for status, _ in runs], [0, 0], runs)
                said = sorted("kelto-web stopped" in out for _, out in runs)
                self.assertEqual(said, [False, True], runs)
                self.assertEqual(self.ours(), [])

    def test_a_start_killed_while_it_held_the_lock_does_not_block_the_next(self):
        silent = self.stand_in(SILENT)  # the start waits for it to serve, holding the lock
        for shell in SHELLS:
            with self.subTest(shell=shell):
                self.shell = shell
                self.write_defaults("127.0.0.1:%d" % self.port, program_file=silent)
                start = subprocess.Popen([*shell, SCRIPT, "start"], env=self.environment(""),
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
                until(lambda: self.ours("server"), "the stand-in did not start")
                start.kill()
                start.wait()
                self.kill_left_server()
                self.write_defaults("127.0.0.1:%d" % self.port)
                status, out = self.script("start")
                self.assertEqual(status, 0, out)
                self.assertIn("pid %d ended holding" % start.pid, out)
                self.assert_page_answers()
                self.assertEqual(self.script("stop")[0], 0)

    def test_a_log_that_is_a_link_is_not_written_through(self):
        os.makedirs(os.path.dirname(self.logfile))
        kept = self.bus.path("kept")
        for shell in SHELLS:
            for target, text in ((kept, "kept as it is\n"), (self.bus.path("missing"), None)):
                with self.subTest(shell=shell, target=target):
                    self.shell = shell
                    if text is not None:
                        with open(target, "w") as f:
                            f.write(text)
                    os.symlink(target, self.logfile)
                    try:
                        status, out = self.script("start")
                    finally:
                        os.unlink(self.logfile)
                    self.assertEqual(status, 1, out)
                    self.assertIn("%s is a symbolic link" % self.logfile, out)
                    if text is None:
                        self.assertFalse(os.path.exists(target))
                    else:
                        with open(target) as f:
                            self.assertEqual(f.read(), text)
                    self.assertEqual(self.ours(), [])
                    self.assertFalse(os.path.exists(self.pidfile))

    def test_a_killed_server_is_started_again(self):
        for shell in SHELLS:
            with self.subTest(shell=shell):
                self.shell = shell
                self.remove_log()
                self.assertEqual(self.script("start")[0], 0)
                supervisor = self.pid()
                for wait in (1, 2):  # the wait before a restart doubles
                    [server] = self.ours("server")
                    os.kill(server, signal.SIGKILL)
                    until(lambda: self.ours("server") not in ([], [server]),
                          "no server after %d was killed" % server)
                    until(lambda: "again in %d s" % wait in self.log(), "no restart logged")
                    until(self.page_answers, "the restarted server does not answer")
                self.assertEqual(self.script("status"),
                                 (0, "kelto-web is running (pid %d)\n" % supervisor))
                self.assertIn("kelto_web exited (status 137)", self.log())
                status, out = self.script("stop")
                self.assertEqual(status, 0, out)
                self.assertEqual(self.ours(), [])
                self.assertTrue(self.log().rstrip().endswith("stopped"))

    def test_a_server_that_keeps_exiting_waits_longer_each_time(self):
        crashing = self.stand_in(CRASHING)
        self.write_defaults("127.0.0.1:%d" % self.port, program_file=crashing)
        for shell in SHELLS:
            with self.subTest(shell=shell):
                self.shell = shell
                self.remove_log()
                status, out = self.script("start", runner="")
                self.assertEqual(status, 0, out)
                until(lambda: "again in 4 s" in self.log(), "no third restart")
                waits = [int(line.split("again in ")[1].split()[0]) for line in
                         self.log().splitlines() if "kelto_web exited (status 3)" in line]
                self.assertEqual(waits[-3:], [1, 2, 4])
                status, out = self.script("status", runner="")  # within the 4 s wait
                self.assertEqual(status, 0, out)
                self.assertIn("its server has exited: it starts again", out)
                status, out = self.script("stop", runner="")
                self.assertEqual(status, 0, out)
                self.assertEqual(self.ours(), [])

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

    def start_update(self, pages):
        """Starts the server and a firmware update of motor controller 5 with
        an image of `pages` pages and waits until it runs: (the job's id, the
        update's supervisor)."""
        self.bus.add("torvexc", 5)
        data = image(self.bus, "img.hex", "--pages", str(pages), "--seed", "7")
        self.assertEqual(self.script("start")[0], 0)
        with open(os.path.join(self.root, "etc/kelto-web/token")) as f:
            web = Client(self.port, f.read().strip())
        status, job = web.upload("/api/torvexc/5/firmware", "img.hex", data)
        self.assertEqual(status, 202, job)
        web.wait_page(job["id"], 1)  # running: its supervisor has started
        [update] = self.ours("update")
        return job["id"], update

    def assert_update_verified(self, job_id):
        outcome = os.path.join(self.state_dir, "jobs", job_id, "outcome.json")
        until(lambda: os.path.exists(outcome), "the update did not end", 120 * SLOW)
        with open(outcome) as f:
            self.assertEqual(json.load(f)["outcome"], "verified")
        crc = hexcheck(self.bus.path("img.hex"))["crc32"]
        self.assertEqual(self.bus.show("torvexc", 5)["flash"]["crc32"], crc)

    @needs_own_exec
    def test_an_update_outlives_a_stop(self):
        job_id, _ = self.start_update(400)
        [server] = self.ours("server")
        status, out = self.script("stop")
        self.assertEqual(status, 0, out)
        self.assertTrue(gone(server))
        self.assert_update_verified(job_id)

    @needs_own_exec
    def test_a_pid_file_naming_an_update_never_signals_it(self):
        """The supervisor killed, its server left running, and the pid file
        naming the update's supervisor: start and stop end that server and
        leave the update alone. A server waits for the updates on SIGTERM: a
        short KELTO_WEB_STOP_S, and an update that outlasts two of them."""
        self.write_defaults("127.0.0.1:%d" % self.port, stop_s=2 * SLOW)
        job_id, update = self.start_update(200)
        for action in ("start", "stop"):
            with self.subTest(action=action):
                [server] = self.ours("server")
                for pid in self.ours("supervisor"):
                    os.kill(pid, signal.SIGKILL)
                    until(lambda: gone(pid), "the supervisor outlived SIGKILL")
                self.write_pid(update)
                status, out = self.script("status")
                self.assertNotIn("pid %d" % update, out)
                status, out = self.script(action)
                self.assertEqual(status, 0, out)
                self.assertIn("pid %d, a firmware update's supervisor (left running)" % update, out)
                self.assertTrue(gone(server))
                self.assertFalse(gone(update))
        self.assertEqual(self.ours("supervisor") + self.ours("server"), [])
        self.assert_update_verified(job_id)

    def page_answers(self):
        try:
            return Client(self.port).get("/")[0] == 200
        except OSError:
            return False


if __name__ == "__main__":
    unittest.main()
