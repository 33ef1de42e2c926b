"""kelto_web's listings (GET /api/KIND/list, GET /api/KIND/ID/list): the
tools' documents for a bus of answering, muted and reply-losing devices and
for an empty one; listings that claim no device; requests that share one
running listing; and the firmware update of the kind that runs meanwhile."""

import concurrent.futures
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_harness import Bus, WebServer, image, program, stand_in_tools, wait_for  # noqa: E402
from harness import TORVEXC_PRESENCE  # noqa: E402

SETTINGS = ["brake", "fault_time", "fault_voltage", "inverted", "limit_enabled",
            "limit_forward", "limit_reverse", "potentiometer"]
WINDOW_MS = {"lumabar": 200, "torvexc": 1000}


def entry(ident, name, serial, versions="1.0", settings=None, status=0):
    """A device of a listing as the tool prints it, without its health's counts."""
    doc = {"id": ident, "name": name, "serial": serial,
           "firmware": versions, "hardware": versions, "bootloader": versions,
           "health": {"status": status}}
    if settings is not None:
        doc["settings"] = settings
    return doc


def counts_apart(result, kind):
    """The listing with each health's frames and rate checked and taken out:
    the simulated devices send a presence frame every 50 ms (20 a second);
    a busy machine's late polls may miss some, never add any."""
    for device in result["list"]:
        health = device["health"]
        frames, rate = health.pop("frames"), health.pop("per_second")
        assert 1 <= frames <= WINDOW_MS[kind] // 50 + 1, device
        assert 1 <= rate <= 25, device
    return result


class Documents(unittest.TestCase):
    """Each listing runs the tool once and returns what it printed."""

    @classmethod
    def setUpClass(cls):
        cls.bus = Bus()
        cls.bus.add("lumabar", 3, name="Front", serial="LB000003")
        cls.bus.add("lumabar", 12, name="Muted", serial="LB000012", mute=1)
        cls.bus.add("lumabar", 20, name="Lossy", serial="LB000020", lose_replies=2)
        cls.bus.add("torvexc", 5, name="Arm", serial="TX000005", brake=1, fault_time=42)
        cls.bus.add("torvexc", 9, name="Wrist", serial="TX000009", mute=1, status=3)
        cls.web = WebServer(cls.bus)

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()
        cls.bus.__exit__()

    def listed(self, path, kind):
        status, doc = self.web.get(path)
        self.assertEqual(status, 200, doc)
        self.assertEqual((doc["ok"], doc["exit_status"], doc["shared"], doc["update_running"]),
                         (True, 0, False, None), doc)
        self.assertNotIn("error", doc)
        return counts_apart(doc["result"], kind)

    def test_lighting_controllers_answering_muted_and_losing_answers(self):
        result = self.listed("/api/lumabar/list", "lumabar")
        lossy = self.bus.show("lumabar", 20)
        self.assertEqual(lossy["lose_replies"], 0)  # both lost answers were the listing's
        self.assertEqual(result, {"list": [
            entry(3, "Front", "LB000003"),
            entry(12, None, None, None),
            entry(20, None, None, "1.0")]})

    def test_motor_controllers_with_their_settings(self):
        result = self.listed("/api/torvexc/list", "torvexc")
        settings = dict.fromkeys(SETTINGS, 0)
        self.assertEqual(result, {"list": [
            entry(5, "Arm", "TX000005", settings=dict(settings, brake=1, fault_time=42)),
            entry(9, None, None, None, dict.fromkeys(SETTINGS), status=3)]})

    def test_one_device_and_the_tools_arguments(self):
        status, doc = self.web.get("/api/torvexc/5/list")
        self.assertEqual((status, doc["tool"], doc["args"]), (200, "kelto_torvexc", ["list", "5"]))
        self.assertEqual([d["id"] for d in doc["result"]["list"]], [5])
        self.assertEqual(self.web.get("/api/lumabar/list")[1]["args"], ["list"])

    def test_a_device_not_heard_is_10(self):
        status, doc = self.web.get("/api/torvexc/7/list")
        self.assertEqual(status, 502, doc)
        self.assertEqual((doc["ok"], doc["exit_status"], doc["error"], doc["result"]),
                         (False, 10, "ID not found on network",
                          {"error": "ID not found on network"}))

    def test_requests_refused_before_any_run(self):
        for method, path, status, words in [
                ("GET", "/api/torvexc/60/list", 400, "1 to 59"),
                ("GET", "/api/torvexc/5x/list", 400, "1 to 59"),
                ("GET", "/api/motor/list", 404, "unknown device kind"),
                ("POST", "/api/torvexc/list", 400, "read with GET"),
                ("POST", "/api/torvexc/5/list", 400, "cannot be written")]:
            got, doc = (self.web.get(path) if method == "GET" else self.web.post(path, {}))
            self.assertEqual(got, status, (path, doc))
            self.assertIn(words, doc["error"], path)


class EmptyBus(unittest.TestCase):
    def test_no_device_heard_is_12(self):
        with Bus() as bus, WebServer(bus) as web:
            bus.add("torvexc", 5)  # the other kind
            status, doc = web.get("/api/lumabar/list")
            self.assertEqual(status, 502, doc)
            self.assertEqual((doc["exit_status"], doc["error"], doc["result"], doc["status_text"]),
                             (12, "No devices found", {"error": "No devices found"},
                              "no devices found on the bus"))


# A stand-in kelto_lumabar: `list` counts its run in list.count and answers
# once the file "release" exists; `ID blink` says it has started (holding its
# device) and waits for "release-blink"; then, and for every other command,
# the real tool runs.
STAND_IN = """#!/bin/sh
dir=$(dirname "$0")
if [ "$1" = list ]; then
    echo run >> "$dir/list.count"
    n=0
    while [ ! -e "$dir/release" ] && [ $n -lt 3000 ]; do sleep 0.01; n=$((n + 1)); done
    echo '{"list":[{"id":3,"run":'$(wc -l < "$dir/list.count")'}]}'
    exit 0
fi
if [ "$2" = blink ]; then
    touch "$dir/blink.started"
    while [ ! -e "$dir/release-blink" ]; do sleep 0.01; done
fi
exec %s "$@"
"""


class SharedRuns(unittest.TestCase):
    def setUp(self):
        self.bus = Bus()
        self.bus.add("lumabar", 3, name="Front")
        self.tools = stand_in_tools(self.bus, {"kelto_lumabar": STAND_IN % program("kelto_lumabar")},
                                    real=("kelto_hexcheck", "kelto_torvexc"))
        self.web = WebServer(self.bus, "--tools", self.tools)
        self.pool = concurrent.futures.ThreadPoolExecutor(max_workers=4)

    def tearDown(self):
        self.release("release")
        self.release("release-blink")
        self.pool.shutdown()
        self.web.stop()
        self.bus.__exit__()

    def path(self, name):
        return os.path.join(self.tools, name)

    def runs(self):
        try:
            with open(self.path("list.count")) as f:
                return len(f.readlines())
        except FileNotFoundError:
            return 0

    def release(self, name):
        open(self.path(name), "w").close()

    def hold(self, name):
        if os.path.exists(self.path(name)):
            os.unlink(self.path(name))

    def test_a_request_during_a_listing_gets_its_report_without_a_process(self):
        # The second request must reach the server before the first run ends:
        # it is given a moment, and a try where it came late (and so ran on
        # its own, as it should) is made again.
        for _ in range(5):
            self.hold("release")
            before = self.runs()
            first = self.pool.submit(self.web.get, "/api/lumabar/list")
            wait_for(lambda: self.runs() == before + 1, "the first listing started")
            second = self.pool.submit(self.web.get, "/api/lumabar/list")
            time.sleep(0.5)
            self.release("release")
            (s1, d1), (s2, d2) = first.result(), second.result()
            self.assertEqual((s1, s2), (200, 200), (d1, d2))
            self.assertFalse(d1["shared"])
            if d2["shared"]:
                self.assertEqual(self.runs(), before + 1)
                self.assertEqual(d2["result"], d1["result"])
                self.assertEqual({k: v for k, v in d2.items() if k != "shared"},
                                 {k: v for k, v in d1.items() if k != "shared"})
                return
            self.assertEqual(self.runs(), before + 2)
        self.fail("no request ever shared a running listing")

    def test_listings_and_device_requests_do_not_hold_each_other(self):
        self.hold("release")
        listing = self.pool.submit(self.web.get, "/api/lumabar/list")
        wait_for(lambda: self.runs() == 1, "the listing started")
        # The listed device is free while the listing runs...
        status, doc = self.web.get("/api/lumabar/3/name")
        self.assertEqual((status, doc["result"]), (200, {"name": "Front"}), doc)
        self.release("release")
        self.assertEqual(listing.result()[0], 200)
        # ...and a listing runs while the device is busy (a held blink).
        self.hold("release-blink")
        blink = self.pool.submit(self.web.post, "/api/lumabar/3/blink", {"seconds": 1})
        wait_for(lambda: os.path.exists(self.path("blink.started")), "the blink started")
        self.assertEqual(self.web.get("/api/lumabar/3/name")[0], 409)
        status, doc = self.web.get("/api/lumabar/list")
        self.assertEqual(status, 200, doc)
        self.release("release-blink")
        self.assertEqual(blink.result()[0], 200)


class SharedOnTheBus(unittest.TestCase):
    def test_two_requests_at_once_put_one_listings_frames_on_the_bus(self):
        with Bus() as bus, WebServer(bus) as web:
            bus.add("torvexc", 5, name="Arm")
            bus.clear_trace()
            self.assertEqual(web.get("/api/torvexc/list")[0], 200)
            alone = len(bus.sent(TORVEXC_PRESENCE))  # one listing's queries and answers
            self.assertGreater(alone, 0)
            with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
                for _ in range(5):  # a try where one request came after the run is made again
                    bus.clear_trace()
                    pair = [pool.submit(web.get, "/api/torvexc/list") for _ in range(2)]
                    docs = [f.result()[1] for f in pair]
                    if any(d["shared"] for d in docs):
                        break
            self.assertEqual(sorted(d["shared"] for d in docs), [False, True])
            self.assertEqual(docs[0]["result"], docs[1]["result"])
            self.assertEqual(len(bus.sent(TORVEXC_PRESENCE)), alone)


class DuringAnUpdate(unittest.TestCase):
    def test_the_listing_says_which_device_is_being_updated(self):
        with Bus() as bus, WebServer(bus) as web:
            bus.add("lumabar", 3, name="Front")
            bus.add("lumabar", 4, name="Rear")
            data = image(bus, "img.hex", "--pages", "60")
            status, job = web.upload("/api/lumabar/3/firmware", "img.hex", data)
            self.assertEqual(status, 202, job)
            web.wait_page(job["id"], 1)
            status, doc = web.get("/api/lumabar/list")
            self.assertEqual(status, 200, doc)
            self.assertEqual(doc["update_running"], {"job": job["id"], "id": 3})
            self.assertEqual([d["id"] for d in doc["result"]["list"]], [4])  # 3 is in its bootloader
            self.assertIsNone(web.get("/api/torvexc/list")[1]["update_running"])
            self.assertTrue(web.wait_job(job["id"])[0]["run"]["ok"])
            self.assertIsNone(web.get("/api/lumabar/list")[1]["update_running"])


if __name__ == "__main__":
    unittest.main()
