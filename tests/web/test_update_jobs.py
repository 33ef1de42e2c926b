"""Firmware updates that outlive kelto_web: each runs under a supervisor of
its own, in its own session, from a job directory in the state directory.
SIGTERM lets the running update finish before the server exits; after a
SIGKILL the update completes all the same and the next server reports it.
Job IDs are random and no API document shows a path of the server."""

import json
import os
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_harness import Bus, WebServer, image, program, stand_in_tools  # noqa: E402
from harness import hexcheck  # noqa: E402


def start_update(web, bus, ident, pages, name="img.hex"):
    """Uploads a fresh image of `pages` pages for Lumabar `ident`: the 202 document."""
    data = image(bus, name, "--pages", str(pages), "--seed", str(pages))
    status, job = web.upload("/api/lumabar/%d/firmware" % ident, name, data)
    if status != 202:
        raise AssertionError("update not started: %d %r" % (status, job))
    return job


def processes_with(text):
    """{pid: argument vector} of the processes whose command line holds `text`."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().decode(errors="replace").split("\0")[:-1]
        except OSError:
            continue
        if any(text in word for word in argv):
            found[int(pid)] = argv
    return found


class OutlivesTheServer(unittest.TestCase):
    def assert_flashed(self, bus, ident, name="img.hex"):
        shown = bus.show("lumabar", ident)
        self.assertEqual(shown["mode"], "app")
        self.assertEqual(shown["flash"]["crc32"], hexcheck(bus.path(name))["crc32"])

    def test_sigterm_to_the_servers_group_lets_the_update_finish_first(self):
        with Bus() as bus:
            bus.add("lumabar", 3)
            web = WebServer(bus, own_group=True)
            try:
                job = start_update(web, bus, 3, 60)
                web.wait_page(job["id"], 30)
                web.signal_group(signal.SIGTERM)  # as a terminal's Ctrl-C or a service stop
                self.assertEqual(web.proc.wait(timeout=60), 0)
                # Right at the server's exit the device runs the new image.
                self.assert_flashed(bus, 3)
            finally:
                web.stop()
            with WebServer(bus) as again:
                status, doc = again.get("/api/jobs/" + job["id"])
                self.assertEqual(status, 200, doc)
                self.assertEqual((doc["state"], doc["recovered"], doc["page"], doc["pages"]),
                                 ("done", True, 60, 60))
                self.assertTrue(doc["run"]["ok"], doc)

    def test_an_update_outlives_a_killed_server_which_the_next_one_reports(self):
        with Bus() as bus, tempfile.TemporaryDirectory() as tmp:
            bus.add("lumabar", 3)
            bus.add("lumabar", 4)
            web = WebServer(bus, tmpdir=tmp)
            job = start_update(web, bus, 3, 100)
            web.wait_page(job["id"], 5)
            web.kill()
            # What a server killed in the middle of POST /api/hexcheck leaves.
            stray = os.path.join(web.state_dir, "uploads", "upload-Ab12Cd.hex")
            with open(stray, "w") as f:
                f.write(":00000001FF\n")
            with WebServer(bus, tmpdir=tmp) as again:
                self.assertFalse(os.path.exists(stray))
                status, doc = again.get("/api/jobs/" + job["id"])
                self.assertEqual((status, doc["state"], doc["recovered"]), (200, "running", True))
                # The recovered update still holds the bus and its device.
                other = image(bus, "other.hex", "--pages", "2")
                for path in ("/api/lumabar/4/firmware", "/api/torvexc/firmware"):
                    status, refused = again.upload(path, "other.hex", other)
                    self.assertEqual(status, 409, refused)
                    self.assertIn("firmware update is already running", refused["error"])
                self.assertEqual(again.get("/api/lumabar/3/name")[0], 409)
                self.assertEqual(again.get("/api/lumabar/4/name")[0], 200)

                done, _ = again.wait_job(job["id"])
                self.assertTrue(done["run"]["ok"], done)
                self.assertEqual((done["recovered"], done["page"], done["pages"]), (True, 100, 100))
                self.assertIsNotNone(done["ended"])
                self.assert_flashed(bus, 3)
                job_dir = os.path.join(again.state_dir, "jobs", job["id"])
                self.assertFalse(os.path.exists(os.path.join(job_dir, "image.hex")))

                # The bus is free again: a new update starts and is listed first.
                second = again.upload("/api/lumabar/4/firmware", "other.hex", other)[1]
                self.assertTrue(again.wait_job(second["id"])[0]["run"]["ok"])
                listed = again.get("/api/jobs")[1]["jobs"]
                self.assertEqual([(j["id"], j["recovered"]) for j in listed],
                                 [(second["id"], False), (job["id"], True)])
            self.assertEqual(os.listdir(tmp), [])

    def test_the_supervisor_and_tool_are_out_of_the_servers_reach(self):
        with Bus() as bus, WebServer(bus) as web:
            bus.add("lumabar", 3)
            job = start_update(web, bus, 3, 40)
            web.wait_page(job["id"], 2)
            job_dir = os.path.join(os.path.realpath(web.state_dir), "jobs", job["id"])
            supervisors = [pid for pid, argv in processes_with(job["id"]).items()
                           if "--run-update" in argv]
            tools = [pid for pid, argv in processes_with(job_dir).items()
                     if argv[0].endswith("kelto_lumabar")]
            self.assertEqual((len(supervisors), len(tools)), (1, 1))
            supervisor, tool = supervisors[0], tools[0]
            self.assertEqual(os.getsid(supervisor), supervisor)  # a session of its own
            self.assertNotEqual(os.getsid(supervisor), os.getsid(web.proc.pid))
            self.assertEqual(os.getpgid(tool), tool)  # killed as a group at its time limit
            fds = {fd: os.readlink("/proc/%d/fd/%d" % (tool, fd)) for fd in (0, 1, 2)}
            self.assertEqual(fds, {0: "/dev/null", 1: os.path.join(job_dir, "stdout"),
                                   2: os.path.join(job_dir, "stderr")})
            for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
                os.kill(supervisor, sig)
                os.kill(tool, sig)
            os.kill(supervisor, signal.SIGPIPE)  # the tool writes to files: no SIGPIPE for it
            done, _ = web.wait_job(job["id"])
            self.assertTrue(done["run"]["ok"], done)
            self.assertEqual(bus.show("lumabar", 3)["mode"], "app")


class JobIds(unittest.TestCase):
    def test_ids_are_random_and_no_document_shows_a_server_path(self):
        with Bus() as bus, tempfile.TemporaryDirectory() as tmp, \
                WebServer(bus, tmpdir=tmp) as web:
            bus.add("lumabar", 3)
            docs, ids = [], []
            for _ in range(2):
                job = start_update(web, bus, 3, 2, name="front.hex")
                done, _ = web.wait_job(job["id"])
                self.assertEqual(done["run"]["args"], ["3", "firmware", "front.hex"])
                docs += [job, done]
                ids.append(job["id"])
            for ident in ids:
                self.assertRegex(ident, r"^[0-9a-f]{32,}$")
            same = sum(a == b for a, b in zip(*ids))
            self.assertLess(same, 12, ids)  # 2 of 32 digits agree on average
            docs.append(web.get("/api/jobs")[1])
            # The loader names the file it cannot read: the upload's name is shown.
            for path in ("/api/hexcheck", "/api/lumabar/3/firmware"):
                status, doc = web.upload(path, "notes.hex", b"not a hex file\n")
                self.assertEqual(status, 400, doc)
                self.assertIn("firmware file: notes.hex", doc["error"])
                docs.append(doc)
            for doc in docs:
                text = json.dumps(doc)
                for path in (web.state_dir, bus.dir, tmp, "/tmp"):
                    self.assertNotIn(path, text)
            for bad in ("1", "999", ids[0].upper(), ids[0][:-1], ids[0] + "0", "%2e%2e"):
                with self.subTest(id=bad):
                    self.assertEqual(web.get("/api/jobs/" + bad)[0], 404)


# A stand-in for kelto_lumabar's firmware command whose behaviour is picked
# by the device ID ($1); $3 is the image's path.
FAKE_UPDATER = r"""#!/bin/sh
case "$1" in
  1) printf 'Total pages: 2\n1\n'; kill -SEGV $$ ;;
  2) printf 'Can not open the firmware hexfile: %s\n' "$3" >&2; exit 26 ;;
  3) printf 'Total pages: 2\n'; exec >&- 2>&-; exec sleep 60 ;;
esac
"""


class FailedUpdates(unittest.TestCase):
    def test_the_supervisors_outcome_reaches_the_job(self):
        with Bus() as bus:
            tools = stand_in_tools(bus, {"kelto_lumabar": FAKE_UPDATER}, real=["kelto_hexcheck"])
            data = image(bus, "img.hex", "--pages", "2")
            with WebServer(bus, "--tools", tools, "--margin-ms", "300") as web:
                cases = [
                    # device, exit status, signal, timed out, (page, pages), words in the error
                    (1, None, 11, False, (1, 2), "signal 11"),
                    (2, 26, None, False, (0, 2), "Can not open the firmware hexfile: img.hex"),
                    (3, None, 9, True, (0, 2), "did not finish within"),
                ]
                for device, status, sig, timed_out, progress, words in cases:
                    with self.subTest(device=device):
                        code, job = web.upload("/api/lumabar/%d/firmware" % device, "img.hex",
                                               data)
                        self.assertEqual(code, 202, job)
                        done, _ = web.wait_job(job["id"])
                        run = done["run"]
                        self.assertEqual((run["exit_status"], run["signal"], run["timed_out"]),
                                         (status, sig, timed_out), run)
                        self.assertFalse(run["ok"])
                        self.assertEqual((done["page"], done["pages"]), progress)
                        self.assertIn(words, run["error"])
                        self.assertNotIn(web.state_dir, json.dumps(done))


def run_web(env, *options):
    """kelto_web with `options` until it serves: (process, its first line); the
    process has ended when the line is not the serving line."""
    p = subprocess.Popen([program("kelto_web"), "--listen", "127.0.0.1:0", *options], env=env,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = p.stdout.readline().decode()
    return p, line


def stop_web(p):
    """SIGTERM to a server of run_web: (exit status, standard error); killed
    (and the case failed) when it has not ended after 30 s."""
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
    try:
        _, err = p.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        raise AssertionError("kelto_web did not end on SIGTERM")
    return p.returncode, err.decode()


class StateDirectory(unittest.TestCase):
    def test_default_place_follows_xdg_then_home(self):
        with tempfile.TemporaryDirectory() as tmp:
            env = {k: v for k, v in os.environ.items() if k not in ("XDG_STATE_HOME", "HOME")}
            cases = [
                ({"XDG_STATE_HOME": tmp + "/xdg", "HOME": tmp + "/h1"}, tmp + "/xdg/kelto-web"),
                ({"HOME": tmp + "/h2"}, tmp + "/h2/.local/state/kelto-web"),
                ({"XDG_STATE_HOME": "relative", "HOME": tmp + "/h3"},
                 tmp + "/h3/.local/state/kelto-web"),
            ]
            for extra, want in cases:
                with self.subTest(env=extra):
                    p, line = run_web(dict(env, **extra))
                    self.assertIn("serving", line)
                    self.assertEqual(stop_web(p)[0], 0)
                    self.assertEqual(stat.S_IMODE(os.stat(want).st_mode), 0o700)
                    self.assertEqual(sorted(os.listdir(want)), ["jobs", "server.lock", "watch"])

    def test_a_directory_others_could_use_is_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            def made(name, mode, owner=None):
                path = os.path.join(tmp, name)
                os.mkdir(path, mode)
                os.chmod(path, mode)
                if owner is not None:
                    os.chown(path, owner, owner)
                return path
            cases = [
                (made("group", 0o770), "is writable by other users"),
                (made("world", 0o777), "is writable by other users"),
                (os.path.join(made("parent", 0o700), "file"), "is not a directory"),
            ]
            open(cases[-1][0], "w").close()
            if os.geteuid() == 0:
                cases.append((made("theirs", 0o700, owner=65534), "belongs to another user"))
                link = os.path.join(tmp, "link")
                os.symlink(made("target", 0o700), link)
                os.lchown(link, 65534, 65534)
                cases.append((link, "is a symbolic link of another user"))
            for path, words in cases:
                with self.subTest(words=words, path=path):
                    p, line = run_web(dict(os.environ), "--state-dir", path)
                    status, err = stop_web(p)
                    self.assertEqual((line, status), ("", 1))
                    self.assertIn("state directory %s %s" % (path, words), err)

    def test_sigterm_as_soon_as_it_serves_stops_it(self):
        with tempfile.TemporaryDirectory() as tmp:
            for attempt in range(50):  # the signal may come before it listens
                with self.subTest(attempt=attempt):
                    p, line = run_web(dict(os.environ), "--state-dir", tmp)
                    self.assertIn("serving", line)
                    self.assertEqual(stop_web(p)[0], 0)

    def test_one_server_per_state_directory(self):
        with Bus() as bus, WebServer(bus) as web:
            p, line = run_web(bus.env, "--state-dir", web.state_dir)
            status, err = stop_web(p)
            self.assertEqual((line, status), ("", 1))
            self.assertIn("another kelto_web uses the state directory", err)
            self.assertEqual(web.get("/api/jobs"), (200, {"jobs": []}))


if __name__ == "__main__":
    unittest.main()
