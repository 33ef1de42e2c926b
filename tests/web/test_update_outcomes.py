"""What an update's job says once the tool has ended: the supervisor lists the
device again, so "verified" means it answered on its ID with the versions
read; a device that did not come back, a refused image and a tool that failed
are failures with words saying what to do. Before an update by ID (or a
batch) the server's bootloader check refuses to send pages that a device
sitting in its bootloader would take too. A batch updates its devices one
after another and stops at the first that is not verified."""

import fcntl
import os
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_harness import Bus, WebServer, image  # noqa: E402
from harness import hexcheck  # noqa: E402

BLANK_FLASH = "00000000"
# The versions of the device a recovery finds in its bootloader, which its
# bootloader gives and its application answers with once it is back.
FLASHED = {"bootloader": "1.5", "firmware": "1.7", "hardware": "1.1"}


def flashed_with(bus, kind, ident, name):
    """Whether the device's flash holds the image bus.path(name)."""
    return bus.show(kind, ident)["flash"]["crc32"] == hexcheck(bus.path(name))["crc32"]


def upload_batch(web, kind, ids, name, data):
    """POST /api/KIND/firmware-batch with the image and the field "ids"."""
    boundary = uuid.uuid4().hex.encode()
    body = (b"--%s\r\nContent-Disposition: form-data; name=\"ids\"\r\n\r\n%s\r\n" % (
                boundary, ids.encode())
            + b"--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
              b"Content-Type: application/octet-stream\r\n\r\n" % (boundary, name.encode())
            + data + b"\r\n--%s--\r\n" % boundary)
    return web.request("POST", "/api/%s/firmware-batch" % kind, body,
                       {"Content-Type": "multipart/form-data; boundary=" + boundary.decode()})


def wait_device_page(web, job_id, index, page, timeout=60):
    """Polls a running batch until its device `index` has sent `page` pages."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        status, doc = web.get("/api/jobs/" + job_id)
        if status != 200 or doc["done"]:
            raise AssertionError("job %s -> %d %r" % (job_id, status, doc))
        if doc["devices"][index]["page"] >= page:
            return doc
        time.sleep(0.02)
    raise AssertionError("device %d of job %s not at page %d" % (index, job_id, page))


class UpdateOutcomes(unittest.TestCase):
    def test_an_update_is_verified_with_the_versions_read_back(self):
        with Bus() as bus, WebServer(bus) as web:
            bus.add("torvexc", 5, firmware="2.3", hardware="1.1", bootloader="1.5")
            data = image(bus, "img.hex", "--pages", "3")
            status, job = web.upload("/api/torvexc/5/firmware", "img.hex", data)
            self.assertEqual(status, 202, job)
            self.assertEqual((job["done"], job["outcome"], job["bootcheck"]),
                             (False, None, "clear"))
            done, _ = web.wait_job(job["id"])
            self.assertEqual((done["done"], done["outcome"]), (True, "verified"), done)
            self.assertEqual(done["versions"],
                             {"firmware": "2.3", "hardware": "1.1", "bootloader": "1.5"})
            self.assertIn("TorvexC 5 is back with firmware 2.3", done["outcome_words"])
            self.assertTrue(done["run"]["ok"])  # the tool's own report is kept as it was
            self.assertTrue(flashed_with(bus, "torvexc", 5, "img.hex"))

    def test_a_device_removed_mid_update_is_not_back_and_said_as_a_failure(self):
        with Bus() as bus, WebServer(bus) as web:
            bus.add("lumabar", 3)
            data = image(bus, "img.hex", "--pages", "60")
            status, job = web.upload("/api/lumabar/3/firmware", "img.hex", data)
            self.assertEqual(status, 202, job)
            web.wait_page(job["id"], 5)
            bus.sim("remove", "lumabar", "3")
            done, _ = web.wait_job(job["id"])
            self.assertEqual(done["outcome"], "not_back", done)
            self.assertIsNone(done["versions"])
            self.assertIn("did not come back", done["outcome_words"])
            self.assertIn("recovery form", done["outcome_words"])
            self.assertTrue(done["run"]["ok"])  # the open-loop tool never noticed

    def test_the_tools_own_failures_name_their_outcome(self):
        with Bus() as bus, WebServer(bus) as web:
            bus.add("lumabar", 3)
            data = image(bus, "img.hex", "--pages", "2")
            status, job = web.upload("/api/lumabar/8/firmware", "img.hex", data)  # not there
            self.assertEqual(status, 202, job)
            done, _ = web.wait_job(job["id"])
            self.assertEqual((done["outcome"], done["run"]["exit_status"]), ("tool_failed", 10))
            self.assertIn("The update of Lumabar 8 failed", done["outcome_words"])
            # The tools' own update lock held by another program (a tool run by hand):
            # the bootloader check ends with 32, and the update is refused.
            lock = os.path.join(bus.dir, "bus", "update-1b07.lock")
            with open(lock, "a") as held:
                fcntl.flock(held, fcntl.LOCK_EX)
                status, refused = web.upload("/api/lumabar/3/firmware", "img.hex", data)
            self.assertEqual(status, 409, refused)
            self.assertIn("another firmware update", refused["error"])


class BootloaderGuard(unittest.TestCase):
    def test_a_device_in_its_bootloader_refuses_updates_by_id_and_batches(self):
        with Bus() as bus, WebServer(bus) as web:
            bus.add("lumabar", 3)
            bus.add("lumabar", 4)
            bus.add("lumabar", 9, mode="bootloader", firmware="2.3")
            bus.add("torvexc", 5)
            data = image(bus, "img.hex", "--pages", "2")
            for status, refused in (web.upload("/api/lumabar/3/firmware", "img.hex", data),
                                    upload_batch(web, "lumabar", "3,4", "img.hex", data)):
                self.assertEqual(status, 409, refused)
                self.assertEqual(refused["error"],
                                 "A Lumabar sits in its bootloader (firmware 2.3); it would take "
                                 "these pages too. Recover it first with the recovery form.")
                self.assertEqual(refused["bootcheck"]["bootcheck"], "found")
            self.assertEqual(web.get("/api/jobs")[1], {"jobs": []})
            for ident in (3, 4, 9):
                self.assertEqual(bus.show("lumabar", ident)["flash"]["crc32"], BLANK_FLASH)
            status, found = web.get("/api/lumabar/bootcheck")
            self.assertEqual((status, found["result"]["bootcheck"]), (200, "found"), found)
            # The other kind is not concerned.
            status, clear = web.get("/api/torvexc/bootcheck")
            self.assertEqual((status, clear["result"]), (200, {"bootcheck": "clear"}), clear)

    def test_a_device_at_id_0_leaves_the_bus_unchecked_and_the_job_says_so(self):
        with Bus() as bus, WebServer(bus) as web:
            bus.add("lumabar", 3)
            bus.add("lumabar", 0)
            data = image(bus, "img.hex", "--pages", "2")
            status, job = web.upload("/api/lumabar/3/firmware", "img.hex", data)
            self.assertEqual(status, 202, job)
            self.assertEqual(job["bootcheck"], "unchecked")
            self.assertEqual(web.wait_job(job["id"])[0]["outcome"], "verified")

    def test_the_check_waits_for_a_running_update(self):
        with Bus() as bus, WebServer(bus) as web:
            bus.add("lumabar", 3)
            data = image(bus, "img.hex", "--pages", "40")
            job = web.upload("/api/lumabar/3/firmware", "img.hex", data)[1]
            web.wait_page(job["id"], 2)
            status, refused = web.get("/api/lumabar/bootcheck")
            self.assertEqual(status, 409, refused)
            self.assertIn("firmware update is already running", refused["error"])
            web.wait_job(job["id"])
            self.assertEqual(web.get("/api/lumabar/bootcheck")[0], 200)


class BatchUpdates(unittest.TestCase):
    def test_a_batch_of_two_is_verified_device_by_device(self):
        with Bus() as bus, WebServer(bus) as web:
            bus.add("lumabar", 4, firmware="1.4")
            bus.add("lumabar", 5, firmware="1.5")
            data = image(bus, "img.hex", "--pages", "3")
            status, job = upload_batch(web, "lumabar", "5, 4", "img.hex", data)
            self.assertEqual(status, 202, job)
            self.assertEqual(job["batch"], [5, 4])
            done, _ = web.wait_job(job["id"])
            self.assertEqual(done["outcome"], "verified", done)
            self.assertEqual([(d["id"], d["outcome"], d["versions"]["firmware"], d["page"],
                               d["pages"]) for d in done["devices"]],
                             [(5, "verified", "1.5", 3, 3), (4, "verified", "1.4", 3, 3)])
            self.assertEqual(done["run"]["args"], ["4", "firmware", "img.hex"])  # the last run
            for ident in (4, 5):
                self.assertTrue(flashed_with(bus, "lumabar", ident, "img.hex"))

    def test_a_batch_stops_at_the_first_device_that_does_not_come_back(self):
        with Bus() as bus, WebServer(bus) as web:
            bus.add("lumabar", 4)
            bus.add("lumabar", 5)
            data = image(bus, "img.hex", "--pages", "60")
            job = upload_batch(web, "lumabar", "4,5", "img.hex", data)[1]
            running = wait_device_page(web, job["id"], 0, 5)
            self.assertEqual([d["outcome"] for d in running["devices"]], [None, None])
            bus.sim("remove", "lumabar", "4")
            done, _ = web.wait_job(job["id"])
            self.assertEqual(done["outcome"], "not_back", done)
            self.assertEqual([d["outcome"] for d in done["devices"]], ["not_back", "skipped"])
            self.assertIn("were not updated", done["outcome_words"])
            self.assertEqual(done["devices"][1]["page"], 0)
            self.assertEqual(bus.show("lumabar", 5)["flash"]["crc32"], BLANK_FLASH)

    def test_bad_id_lists_are_refused_before_anything_runs(self):
        with Bus() as bus, WebServer(bus) as web:
            data = image(bus, "img.hex", "--pages", "2")
            cases = [("", "field \"ids\""), ("4,4", "4 is given twice"),
                     ("4,60", "\"60\" is not a device ID"), ("4,,5", "\"\" is not"),
                     ("0", "\"0\" is not"), ("x", "\"x\" is not")]
            for ids, words in cases:
                with self.subTest(ids=ids):
                    status, refused = upload_batch(web, "lumabar", ids, "img.hex", data)
                    self.assertEqual(status, 400, refused)
                    self.assertIn(words, refused["error"])
            status, refused = upload_batch(web, "lumabar", ",".join(map(str, range(1, 60))),
                                           "img.hex", b"not a hex file\n")
            self.assertEqual(status, 400, refused)  # 59 IDs pass; the image does not
            self.assertIn("Error in firmware file", refused["error"])


class RecoveryForm(unittest.TestCase):
    def test_the_recovery_form_names_the_device_that_came_back(self):
        with Bus() as bus, WebServer(bus) as web:
            bus.add("lumabar", 3)
            bus.add("lumabar", 7, mode="bootloader", firmware="1.7")
            data = image(bus, "img.hex", "--pages", "2")
            status, job = web.upload("/api/lumabar/firmware", "img.hex", data)
            self.assertEqual(status, 202, job)
            self.assertIsNone(job["bootcheck"])  # it looks for that very device
            done, _ = web.wait_job(job["id"])
            self.assertEqual(done["outcome"], "verified", done)
            self.assertEqual([(d["id"], d["versions"]["firmware"]) for d in done["came_back"]],
                             [(7, "1.7")])
            self.assertEqual(done["outcome_words"], "Lumabar 7 came back after the recovery.")
            self.assertTrue(flashed_with(bus, "lumabar", 7, "img.hex"))

    def test_a_recovery_holds_every_device_of_its_kind_while_it_runs(self):
        with Bus() as bus, WebServer(bus) as web:
            bus.add("lumabar", 3, name="Front")
            bus.add("lumabar", 7, mode="bootloader", **FLASHED)
            bus.add("torvexc", 5)
            data = image(bus, "img.hex", "--pages", "40")
            status, job = web.upload("/api/lumabar/firmware", "img.hex", data)
            self.assertEqual(status, 202, job)
            web.wait_page(job["id"], 1)
            # Another client moves a device of the kind to an ID nobody used: refused, as
            # any write or read of a claimed device is; the other kind and the listings go on.
            for method, path, body in (("POST", "/api/lumabar/3/id", {"new_id": 25}),
                                       ("POST", "/api/lumabar/3/name", {"value": "Rear"}),
                                       ("GET", "/api/lumabar/25/name", None)):
                with self.subTest(path=path):
                    status, doc = (web.post(path, body) if body else web.get(path))
                    self.assertEqual(status, 409, doc)
                    self.assertIn("is busy with another request", doc["error"])
            self.assertEqual(web.get("/api/torvexc/5/brake")[0], 200)
            status, listed = web.get("/api/lumabar/list")
            self.assertEqual((status, listed["update_running"]), (200, {"job": job["id"], "id": None}))
            done, _ = web.wait_job(job["id"])
            self.assertEqual(done["outcome"], "verified", done)
            self.assertEqual([d["id"] for d in done["came_back"]], [7])
            self.assertEqual(done["outcome_words"], "Lumabar 7 came back after the recovery.")
            self.assertEqual(bus.show("lumabar", 3)["name"], "Front")
            self.assertEqual(web.post("/api/lumabar/3/id", {"new_id": 25})[0], 200)

    def test_a_device_that_appears_but_is_not_the_flashed_one_never_verifies_it(self):
        # While the recovery flashes Lumabar 7, it is taken off the bus (or not), and
        # another Lumabar appears at 25 with the given versions.
        cases = [
            ("another device, the flashed one gone", True, {}, "not_back", []),
            ("one with the same versions beside it", False, FLASHED, "unknown", [7, 25]),
            ("its bootloader and hardware, another firmware, the flashed one gone", True,
             dict(FLASHED, firmware="2.0"), "unknown", []),
        ]
        for what, gone, versions, outcome, came_back in cases:
            with self.subTest(what), Bus() as bus, WebServer(bus) as web:
                bus.add("lumabar", 3)
                bus.add("lumabar", 7, mode="bootloader", **FLASHED)
                data = image(bus, "img.hex", "--pages", "30")
                status, job = web.upload("/api/lumabar/firmware", "img.hex", data)
                self.assertEqual(status, 202, job)
                web.wait_page(job["id"], 2)
                if gone:
                    bus.sim("remove", "lumabar", "7")
                bus.add("lumabar", 25, **versions)
                done, _ = web.wait_job(job["id"])
                self.assertEqual(done["outcome"], outcome, done)
                self.assertEqual([d["id"] for d in done["came_back"]], came_back)
                if outcome == "unknown":
                    self.assertIn("cannot be told", done["outcome_words"])
                    self.assertIn("25", done["outcome_words"])


if __name__ == "__main__":
    unittest.main()
