"""kelto_web under concurrent requests and misbehaving tools: one run per
device (409), one update on the bus (409), tools stopped at their time limit,
crashing or printing garbage, tools that cannot start (127), and uploads kept
out of /tmp and removed."""

import concurrent.futures
import os
import shutil
import stat
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_harness import Bus, WebServer, image, program, stand_in_tools  # noqa: E402


def at_once(calls):
    """Runs the zero-argument callables side by side; their results in order."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(calls)) as pool:
        return [f.result() for f in [pool.submit(c) for c in calls]]


class OneRunPerDevice(unittest.TestCase):
    def test_same_device_conflicts_other_devices_do_not(self):
        with Bus() as bus, WebServer(bus) as web:
            bus.add("torvexc", 5)
            bus.add("torvexc", 6)
            results = at_once([lambda: web.get("/api/torvexc/5/brake"),
                               lambda: (time.sleep(0.2), web.get("/api/torvexc/5/name"))[1],
                               lambda: (time.sleep(0.2), web.get("/api/torvexc/6/brake"))[1]])
            (s1, d1), (s2, d2), (s3, d3) = results
            self.assertEqual((s1, s3), (200, 200), (d1, d3))
            self.assertEqual(s2, 409, d2)
            self.assertIn("torvexc 5 is busy", d2["error"])
            # Released after the run: the same read goes through now.
            self.assertEqual(web.get("/api/torvexc/5/name")[0], 200)

    def test_bounded_burst_of_mixed_requests(self):
        with Bus() as bus, WebServer(bus) as web:
            for i in (1, 2, 3, 4):
                bus.add("lumabar", i, name="L%d" % i)
            paths = ["/api/lumabar/%d/name" % (1 + n % 4) for n in range(24)] + \
                    ["/api/lumabar/scan"] * 6
            results = at_once([lambda p=p: web.get(p) for p in paths])
            for (status, doc), path in zip(results, paths):
                self.assertIn(status, (200, 409), (path, doc))
                if status == 200 and path.endswith("name"):
                    self.assertEqual(doc["result"]["name"], "L" + path.split("/")[3])
            self.assertTrue(all(s == 200 for s, _ in results[24:]))  # scans address no device
            self.assertGreaterEqual(sum(s == 200 for s, _ in results[:24]), 4)
            self.assertEqual(web.get("/api/lumabar/4/name")[1]["result"], {"name": "L4"})


class OneUpdateOnTheBus(unittest.TestCase):
    def test_second_update_and_reads_of_the_updating_device_conflict(self):
        with Bus() as bus, WebServer(bus) as web:
            bus.add("lumabar", 3)
            bus.add("lumabar", 4)
            data = image(bus, "img.hex", "--pages", "12")
            status, job = web.upload("/api/lumabar/3/firmware", "img.hex", data)
            self.assertEqual(status, 202, job)
            status, doc = web.upload("/api/lumabar/4/firmware", "img.hex", data)
            self.assertEqual(status, 409, doc)
            self.assertIn("firmware update is already running", doc["error"])
            status, doc = web.upload("/api/torvexc/firmware", "img.hex", data)
            self.assertEqual(status, 409, doc)
            status, doc = web.get("/api/lumabar/3/name")
            self.assertEqual(status, 409, doc)
            self.assertEqual(web.get("/api/lumabar/4/name")[0], 200)
            done, _ = web.wait_job(job["id"])
            self.assertTrue(done["run"]["ok"], done)
            status, job = web.upload("/api/lumabar/4/firmware", "img.hex", data)
            self.assertEqual(status, 202, job)
            self.assertTrue(web.wait_job(job["id"])[0]["run"]["ok"])


class TimeLimits(unittest.TestCase):
    def test_recovery_without_a_device_is_stopped_and_frees_the_bus(self):
        with Bus() as bus, WebServer(bus, "--recovery-search-s", "1", "--margin-ms", "300") as web:
            data = image(bus, "img.hex", "--pages", "1")
            status, job = web.upload("/api/lumabar/firmware", "img.hex", data)
            self.assertEqual(status, 202, job)
            self.assertEqual(job["limit_ms"], 1000 + 200 + 70 + 1000 + 300)
            done, _ = web.wait_job(job["id"], timeout=30)
            run = done["run"]
            self.assertTrue(run["timed_out"], run)
            self.assertFalse(run["ok"])
            self.assertEqual(run["status_text"], "stopped at its time limit")
            self.assertIn("did not finish within 2570 ms", run["error"])
            self.assertGreaterEqual(run["ms"], 2570)
            bus.add("lumabar", 3)
            status, job = web.upload("/api/lumabar/3/firmware", "img.hex", data)
            self.assertEqual(status, 202, job)
            self.assertTrue(web.wait_job(job["id"])[0]["run"]["ok"])


# A stand-in for kelto_lumabar whose behaviour is picked by the device ID.
FAKE_TOOL = r"""#!/bin/sh
case "$1" in
  scan) printf '{"scan":[1,2,3,4,5,6]}\n' ;;
  1) kill -SEGV $$ ;;
  2) printf '\377\376 not json \200\n'; printf 'stack trace \377\n' >&2 ;;
  3) exec sleep 60 ;;
  4) exec >&- 2>&-; exec sleep 60 ;;
  5) printf '{"error":"Another update holds the bus"}\n'; exit 42 ;;
  6) printf 'x%.0s' $(seq 1 400000); exit 0 ;;
esac
"""


class MisbehavingTools(unittest.TestCase):
    def test_crash_garbage_hang_and_unknown_status(self):
        with Bus() as bus:
            tools = stand_in_tools(bus, {"kelto_lumabar": FAKE_TOOL})
            with WebServer(bus, "--tools", tools, "--margin-ms", "300") as web:
                results = at_once([lambda i=i: web.get("/api/lumabar/%d/name" % i)
                                   for i in range(1, 7)])
                (s1, crash), (s2, garbage), (s3, hang), (s4, closed), (s5, new), (s6, big) = results
                self.assertEqual((s1, crash["signal"], crash["exit_status"]), (502, 11, None))
                self.assertIn("signal 11", crash["error"])
                self.assertEqual((s2, garbage["exit_status"], garbage["result"]), (502, 0, None))
                self.assertIn("printed no JSON", garbage["error"])
                self.assertIn("\ufffd", garbage["stdout"])  # bad bytes replaced, not dropped
                for status, doc in ((s3, hang), (s4, closed)):
                    self.assertEqual(status, 504, doc)
                    self.assertTrue(doc["timed_out"])
                    self.assertIn("did not finish within 1600 ms", doc["error"])
                self.assertEqual((s5, new["exit_status"]), (502, 42))
                self.assertEqual(new["error"], "Another update holds the bus")
                self.assertEqual(new["status_text"], "the tool ended with status 42")
                self.assertEqual(s6, 502)
                self.assertLessEqual(len(big["stdout"]), 1 << 20)
                self.assertEqual(web.get("/api/lumabar/scan")[0], 200)
                status, doc = web.get("/api/info")  # no kelto_lumabar version: no JSON, still 200
                self.assertEqual((status, doc["library_version"]), (200, None))
                status, doc = web.upload("/api/hexcheck", "a.hex", b":00000001FF\n")
                self.assertEqual(status, 502)  # no kelto_hexcheck in the tools directory
                self.assertIn("No such file", doc["error"])


NOT_STARTED = "the tool could not be started: "
# What a run that ended with 127 without a word on standard error (an exec
# that failed where it could not be reported, as under qemu-user) is said to be.
SILENT_127 = NOT_STARTED + (
    "its program file could not be run on this machine (a missing file, or a program built for"
    " another machine: an ARM program runs on a PC only under qemu-arm, as qemu-arm -L ROOT"
    " PROGRAM, or through a binfmt registration of qemu-arm)")


def tools_without_their_libraries(bus):
    """A tools directory whose kelto_lumabar is a copy of the built one, where
    its run path ($ORIGIN/../lib/kelto) names no directory: the dynamic loader
    refuses to start it and ends it with 127. The other tools are the built
    ones. The server's environment must not name the libraries either."""
    tools = stand_in_tools(bus, {}, real=("kelto_torvexc", "kelto_hexcheck"))
    shutil.copy(program("kelto_lumabar"), os.path.join(tools, "kelto_lumabar"))
    bus.env.pop("LD_LIBRARY_PATH", None)  # the sanitizer build's, which would find them
    return tools


class ToolsThatCannotStart(unittest.TestCase):
    def test_a_missing_library_is_named_in_every_answer_and_in_the_update(self):
        with Bus() as bus:
            bus.add("lumabar", 3)
            tools = tools_without_their_libraries(bus)
            data = image(bus, "img.hex", "--pages", "2")
            with WebServer(bus, "--tools", tools) as web:
                status, doc = web.get("/api/lumabar/3/name")
                self.assertEqual((status, doc["exit_status"], doc["ok"]), (502, 127, False), doc)
                loader = doc["stderr"].strip().splitlines()[-1]
                self.assertRegex(loader, r"kelto_lumabar: error while loading shared libraries: "
                                         r"libFRC_NetworkCommunication\.so: cannot open")
                self.assertEqual(doc["status_text"], NOT_STARTED + loader)
                self.assertEqual(doc["error"], loader)
                self.assertEqual(web.get("/api/torvexc/scan")[1]["exit_status"], 12)  # it runs

                # The update: its bootloader check ends with 127 too ("failed"),
                # so the update goes on, and its tool cannot start either.
                status, job = web.upload("/api/lumabar/3/firmware", "img.hex", data)
                self.assertEqual(status, 202, job)
                self.assertEqual(job["bootcheck"], "failed")
                done, _ = web.wait_job(job["id"])
                self.assertEqual((done["outcome"], done["run"]["exit_status"]),
                                 ("tool_failed", 127), done)
                self.assertEqual(done["run"]["status_text"], NOT_STARTED + loader)
                self.assertTrue(done["outcome_words"].startswith(
                    "The update of Lumabar 3 failed (%s%s): " % (NOT_STARTED, loader)),
                    done["outcome_words"])
            self.assertEqual(bus.show("lumabar", 3)["flash"]["pages"], 0)

    def test_a_silent_127_gets_the_hint_for_a_program_of_another_machine(self):
        with Bus() as bus:
            tools = stand_in_tools(bus, {"kelto_hexcheck": "#!/bin/sh\nexit 127\n",
                                         "kelto_lumabar": "#!/bin/sh\nexit 127\n"})
            with WebServer(bus, "--tools", tools) as web:
                status, doc = web.upload("/api/hexcheck", "a.hex", b":00000001FF\n")
                self.assertEqual((status, doc["error"], doc["file"]), (502, SILENT_127, "a.hex"))
                status, doc = web.upload("/api/lumabar/3/firmware", "a.hex", b":00000001FF\n")
                self.assertEqual((status, doc["error"]), (502, SILENT_127))
                status, doc = web.get("/api/lumabar/3/serial")
                self.assertEqual((status, doc["exit_status"]), (502, 127))
                self.assertEqual((doc["status_text"], doc["error"]), (SILENT_127, SILENT_127))


# Every exit status kelto_lumabar and kelto_torvexc can end with: success, the
# codes of their error documents, 26 (a rejected image), 99 (a lighting
# command) and the CAN library's send statuses that `ID blink` ends with
# (-44086, -44088, -44089 as their low 8 bits).
TOOL_STATUSES = [0, 10, 11, 12, 13, 14, *range(20, 33), 99, 199, 200, 202]


def status_tool():
    """The script of a stand-in tool that ends with TOOL_STATUSES[ID - 1] for `ID name`."""
    cases = "".join("  %d) exit %d ;;\n" % (i + 1, code) for i, code in enumerate(TOOL_STATUSES))
    return "#!/bin/sh\nprintf '{\"error\":\"stand-in\"}\\n'\ncase \"$1\" in\n%sesac\n" % cases


class StatusWords(unittest.TestCase):
    def test_every_status_the_tools_end_with_has_words_of_its_own(self):
        with Bus() as bus:
            script = status_tool()
            tools = stand_in_tools(bus, {"kelto_lumabar": script, "kelto_torvexc": script})
            with WebServer(bus, "--tools", tools) as web:
                _, contract = web.get("/api/contract")
                for kind in ("lumabar", "torvexc"):
                    words = {}
                    for i, code in enumerate(TOOL_STATUSES):
                        _, doc = web.get("/api/%s/%d/name" % (kind, i + 1))
                        self.assertEqual(doc["exit_status"], code, doc)
                        self.assertNotIn("ended with status", doc["status_text"], code)
                        self.assertEqual(contract["statuses"][str(code)], doc["status_text"])
                        words[doc["status_text"]] = code
                    self.assertEqual(len(words), len(TOOL_STATUSES), words)


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class Uploads(unittest.TestCase):
    def test_uploads_stay_in_the_state_directory_and_go_when_their_run_ends(self):
        with Bus() as bus, tempfile.TemporaryDirectory() as tmp:
            bus.add("lumabar", 3)
            data = image(bus, "img.hex", "--pages", "30")
            web = WebServer(bus, tmpdir=tmp)
            uploads = os.path.join(web.state_dir, "uploads")
            jobs = os.path.join(web.state_dir, "jobs")
            try:
                self.assertEqual((mode(web.state_dir), mode(uploads)), (0o700, 0o700))
                status, doc = web.upload("/api/hexcheck", "img.hex", data)
                self.assertEqual(status, 200)
                self.assertEqual(os.listdir(uploads), [])
                status, job = web.upload("/api/lumabar/3/firmware", "img.hex", data)
                self.assertEqual(status, 202)
                self.assertEqual(os.listdir(uploads), [])  # moved into the job's directory
                job_dir = os.path.join(jobs, job["id"])
                self.assertEqual(mode(job_dir), 0o700)
                self.assertEqual(mode(os.path.join(job_dir, "image.hex")), 0o600)
                web.wait_page(job["id"], 1)
            finally:
                self.assertEqual(web.stop(), 0)  # once the update has ended
            self.assertEqual(os.listdir(tmp), [])  # nothing ever went to TMPDIR
            self.assertFalse(os.path.exists(os.path.join(job_dir, "image.hex")))
            self.assertFalse(os.path.exists(uploads))
            self.assertEqual(bus.show("lumabar", 3)["mode"], "app")


if __name__ == "__main__":
    unittest.main()
