"""kelto_web's backup and restore (GET /api/backup, POST /api/restore) on
simulated buses: the backup document of a mixed bus, a dry run that changes
nothing, a restore whose writes are read back, a replaced and a missing
device, hostile bodies that are refused before anything runs, and names that
cannot be written back as they were; and the words the contract gives the
page for settings and lighting values."""

import concurrent.futures
import datetime
import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_harness import Bus, WebServer  # noqa: E402

SETTINGS = ["brake", "fault_time", "fault_voltage", "inverted", "limit_enabled",
            "limit_forward", "limit_reverse", "potentiometer"]
# The order in which a restore reports a motor controller's settings: the tool's.
TOOL_ORDER = ["potentiometer", "brake", "limit_enabled", "limit_forward", "limit_reverse",
              "fault_voltage", "fault_time", "inverted"]
IDENTITY = ["name", "serial", "firmware", "bootloader", "hardware"]
TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")


def saved(kind, ident, name, serial, settings=None, versions="1.0", missing=(), not_kept=()):
    """A device as the backup holds it."""
    return {"kind": kind, "id": ident, "name": name, "serial": serial, "firmware": versions,
            "bootloader": versions, "hardware": versions, "settings": settings or {},
            "missing": list(missing), "not_kept": list(not_kept)}


def motor(**values):
    """The eight settings: 0 but for `values`."""
    return dict(dict.fromkeys(SETTINGS, 0), **values)


def fields_of(report, kind, ident):
    """{field: its entry} of one device of a restore report, and the device's entry."""
    device = next(d for d in report["devices"] if (d["kind"], d["id"]) == (kind, ident))
    return {f["field"]: f for f in device["fields"]}, device


class Backup(unittest.TestCase):
    def test_backup_of_a_mixed_bus(self):
        with Bus() as bus:
            bus.add("lumabar", 3, name="Front", serial="LB000003")
            bus.add("lumabar", 12, name="Muted", serial="LB000012", mute=1)
            bus.add("lumabar", 20, name="Rear", serial="LB000020", firmware="2.3",
                    bootloader="1.4")
            bus.add("torvexc", 5, name="Arm", serial="TC000005", brake=1, fault_time=42,
                    inverted=1)
            bus.add("torvexc", 9, name="Wrist", serial="TC000009", mute=1)
            with WebServer(bus) as web:
                before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
                status, doc = web.get("/api/backup")
                after = datetime.datetime.now(datetime.timezone.utc)
        self.assertEqual(status, 200, doc)
        stamp = doc.pop("time")
        self.assertRegex(stamp, TIME)
        taken = datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%SZ").replace(
            tzinfo=datetime.timezone.utc)
        self.assertTrue(before <= taken <= after, (before, stamp, after))
        muted_motor = dict.fromkeys(SETTINGS)
        self.assertEqual(doc, {"devices": [
            saved("lumabar", 3, "Front", "LB000003"),
            saved("lumabar", 12, None, None, versions=None, missing=IDENTITY),
            {**saved("lumabar", 20, "Rear", "LB000020"), "firmware": "2.3", "bootloader": "1.4"},
            saved("torvexc", 5, "Arm", "TC000005", motor(brake=1, fault_time=42, inverted=1)),
            saved("torvexc", 9, None, None, muted_motor, versions=None,
                  missing=IDENTITY + ["settings." + s for s in TOOL_ORDER]),
        ]})

    def test_backup_of_a_bus_without_one_kind_and_of_an_empty_bus(self):
        with Bus() as bus, WebServer(bus) as web:
            status, doc = web.get("/api/backup")
            self.assertEqual((status, doc["devices"]), (200, []), doc)
            bus.add("torvexc", 5, name="Arm", serial="TC000005")
            status, doc = web.get("/api/backup")
            self.assertEqual(status, 200, doc)
            self.assertEqual(doc["devices"], [saved("torvexc", 5, "Arm", "TC000005", motor())])


class Restore(unittest.TestCase):
    """One bus: Front (lumabar 3), Arm (torvexc 5) and Wrist (torvexc 9); each
    case starts from the backup of that bus and its state."""

    @classmethod
    def setUpClass(cls):
        cls.bus = Bus()
        cls.bus.add("lumabar", 3, name="Front", serial="LB000003")
        cls.bus.add("torvexc", 5, name="Arm", serial="TC000005", brake=1, fault_time=42)
        cls.bus.add("torvexc", 9, name="Wrist", serial="TC000009", inverted=1)
        cls.web = WebServer(cls.bus)
        status, cls.backup = cls.web.get("/api/backup")
        assert status == 200, cls.backup

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()
        cls.bus.__exit__()

    def setUp(self):
        self.put_back()

    def put_back(self):
        self.bus.set("lumabar", 3, name="Front", serial="LB000003")
        self.bus.set("torvexc", 5, name="Arm", serial="TC000005", **motor(brake=1, fault_time=42))
        self.bus.set("torvexc", 9, name="Wrist", serial="TC000009", **motor(inverted=1))

    def state(self):
        return {key: self.bus.show(*key) for key in
                (("lumabar", 3), ("torvexc", 5), ("torvexc", 9))}

    def restore(self, doc, dry_run):
        status, report = self.web.post("/api/restore", dict(doc, dry_run=dry_run))
        self.assertEqual(status, 200, report)
        self.assertEqual(report["dry_run"], dry_run)
        return report

    def change_the_bus(self):
        """Three fields away from the backup: a name and two settings."""
        self.bus.set("lumabar", 3, name="Moved")
        self.bus.set("torvexc", 5, brake=0, fault_voltage=7)

    def test_dry_run_shows_each_difference_and_changes_nothing(self):
        self.change_the_bus()
        before = self.state()
        report = self.restore(self.backup, True)
        self.assertEqual(self.state(), before)
        lumabar, device = fields_of(report, "lumabar", 3)
        self.assertEqual((device["status"], device["serial"]),
                         ("present", {"saved": "LB000003", "current": "LB000003"}))
        self.assertEqual(lumabar, {"name": {"field": "name", "saved": "Front", "current": "Moved",
                                            "differs": True}})
        arm, _ = fields_of(report, "torvexc", 5)
        self.assertEqual(list(arm), ["name"] + TOOL_ORDER)
        differing = {f: (e["saved"], e["current"]) for f, e in arm.items() if e["differs"]}
        self.assertEqual(differing, {"brake": (1, 0), "fault_voltage": (0, 7)})
        self.assertEqual(arm["fault_time"], {"field": "fault_time", "saved": 42, "current": 42,
                                             "differs": False})
        wrist, _ = fields_of(report, "torvexc", 9)
        self.assertFalse(any(e["differs"] for e in wrist.values()))
        self.assertTrue(all("result" not in e for d in report["devices"] for e in d["fields"]))
        self.assertEqual(report["counts"]["differ"], 3)
        self.assertTrue(report["ok"])

    def test_restore_writes_what_differs_and_reads_it_back(self):
        self.change_the_bus()
        report = self.restore(self.backup, False)
        self.assertTrue(report["ok"], report)
        self.assertEqual(self.bus.show("lumabar", 3)["name"], "Front")
        arm = self.bus.show("torvexc", 5)
        self.assertEqual({s: arm[s] for s in SETTINGS}, motor(brake=1, fault_time=42))
        lumabar, _ = fields_of(report, "lumabar", 3)
        self.assertEqual(lumabar["name"], {"field": "name", "saved": "Front", "current": "Moved",
                                           "differs": True, "result": "written",
                                           "read_back": "Front"})
        fields, _ = fields_of(report, "torvexc", 5)
        results = {f: e["result"] for f, e in fields.items()}
        self.assertEqual(results, dict(dict.fromkeys(["name"] + SETTINGS, "unchanged"),
                                       brake="written", fault_voltage="written"))
        self.assertEqual((fields["brake"]["read_back"], fields["fault_voltage"]["read_back"]),
                         (1, 0))
        self.assertEqual((report["counts"]["written"], report["counts"]["failed"]), (3, 0))
        # Done again, there is nothing left to write.
        again = self.restore(self.backup, False)
        self.assertEqual((again["counts"]["written"], again["counts"]["unchanged"]), (0, 19))

    def test_a_replacement_gets_the_saved_values_and_a_missing_device_is_reported(self):
        # Wrist's controller was swapped for a new one with factory settings.
        self.bus.set("torvexc", 9, name="", serial="TC000099", inverted=0)
        doc = dict(self.backup)
        doc["devices"] = self.backup["devices"] + [
            saved("lumabar", 40, "Gone", "LB000040")]
        report = self.restore(doc, False)
        wrist, device = fields_of(report, "torvexc", 9)
        self.assertEqual((device["status"], device["serial"]),
                         ("replacement", {"saved": "TC000009", "current": "TC000099"}))
        self.assertEqual((wrist["name"]["result"], wrist["inverted"]["result"]),
                         ("written", "written"))
        shown = self.bus.show("torvexc", 9)
        self.assertEqual((shown["name"], shown["inverted"], shown["serial"]),
                         ("Wrist", 1, "TC000099"))
        gone, device = fields_of(report, "lumabar", 40)
        self.assertEqual((device["status"], device["serial"]),
                         ("missing", {"saved": "LB000040", "current": None}))
        self.assertEqual(gone["name"], {"field": "name", "saved": "Gone", "current": None,
                                        "differs": None, "result": "skipped"})
        counts = report["counts"]
        self.assertEqual((counts["present"], counts["replacement"], counts["missing"]), (2, 1, 1))
        self.assertTrue(report["ok"])

    def test_fields_the_backup_did_not_get_are_left_alone(self):
        doc = {"devices": [{"kind": "torvexc", "id": 5, "name": None,
                            "settings": {"brake": None, "fault_time": 9}}]}
        self.bus.set("torvexc", 5, name="Other", brake=0)
        report = self.restore(doc, False)
        fields, _ = fields_of(report, "torvexc", 5)
        self.assertEqual({f: e["result"] for f, e in fields.items()},
                         {"name": "skipped", "brake": "skipped", "fault_time": "written"})
        shown = self.bus.show("torvexc", 5)
        self.assertEqual((shown["name"], shown["brake"], shown["fault_time"]), ("Other", 0, 9))

    def test_a_write_that_reads_back_otherwise_fails_with_the_tools_words(self):
        # The device stops answering after the listing: its write is not read back.
        self.bus.set("torvexc", 5, brake=0)
        self.bus.set("torvexc", 9, lose_replies=100)
        doc = {"devices": [{"kind": "torvexc", "id": 9, "settings": {"brake": 1}},
                           {"kind": "torvexc", "id": 5, "settings": {"brake": 1}}]}
        try:
            status, report = self.web.post("/api/restore", doc)
        finally:
            self.bus.set("torvexc", 9, lose_replies=0)
        self.assertEqual(status, 200, report)
        self.assertFalse(report["ok"])
        fields, _ = fields_of(report, "torvexc", 9)
        self.assertEqual(fields["brake"]["current"], None)  # the listing got no answer either
        self.assertEqual(fields["brake"]["result"], "failed")
        self.assertTrue(fields["brake"]["error"])
        arm, _ = fields_of(report, "torvexc", 5)
        self.assertEqual(arm["brake"]["result"], "written")  # the others are still done
        self.assertEqual(self.bus.show("torvexc", 5)["brake"], 1)

    def test_a_restore_and_another_request_never_use_one_device_at_once(self):
        self.bus.set("torvexc", 5, **motor(potentiometer=3, inverted=1))
        doc = {"devices": [{"kind": "torvexc", "id": 5, "settings": motor(brake=1)}]}
        refused = 0
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            restoring = pool.submit(self.web.post, "/api/restore", doc)
            while not restoring.done():
                status, read = self.web.get("/api/torvexc/5/brake")
                self.assertIn(status, (200, 409), read)
                refused += status == 409
            status, report = restoring.result()
        self.assertEqual(status, 200, report)
        fields, _ = fields_of(report, "torvexc", 5)
        busy = [f for f in fields.values() if "busy" in f.get("error", "")]
        # Either the reads were turned away while the restore held the device,
        # or the restore found it held by a read and wrote nothing to it.
        self.assertTrue(refused or len(busy) == 3, (refused, report))
        if refused:
            self.assertEqual(report["counts"]["written"], 3)

    def test_hostile_bodies_are_refused_and_change_nothing(self):
        arm = {"kind": "torvexc", "id": 5, "name": "Changed", "settings": {"brake": 0}}
        good = {"devices": [arm]}

        def with_device(**changes):
            return {"devices": [dict(arm, **changes)]}

        deep = []
        for _ in range(40):
            deep = [deep]
        cases = [
            ("not an object", [arm], "a JSON object is needed"),
            ("devices missing", {"time": "x"}, "devices: a list"),
            ("devices an object", {"devices": {"5": arm}}, "devices: a list"),
            ("too many devices", {"devices": [arm] * 119}, "at most 118 devices"),
            ("unknown top field", dict(good, extra=1), "does not take"),
            ("dry_run a string", dict(good, dry_run="yes"), "dry_run: true or false"),
            ("time a number", dict(good, time=5), "time: a string or null"),
            ("device a list", {"devices": [[5]]}, "devices[0]: an object is needed"),
            ("unknown kind", with_device(kind="sparkmax"), "devices[0].kind: one of"),
            ("kind missing", {"devices": [{"id": 5}]}, "devices[0].kind"),
            ("ID 0", with_device(id=0), "devices[0].id: an integer from 1 to 59"),
            ("ID 60", with_device(id=60), "devices[0].id: an integer from 1 to 59"),
            ("ID a string", with_device(id="5"), "got a string"),
            ("ID a fraction", with_device(id=5.5), "got a fraction"),
            ("ID huge", with_device(id=2 ** 64), "devices[0].id"),
            ("name of 9 bytes", with_device(name="ABCDEFGHI"), "at most 8 bytes"),
            ("name of 5 letters, 10 bytes", with_device(name="ÄÖÜäö"), "got 10"),
            ("name with a newline", with_device(name="Arm\n"), "control characters"),
            ("name a number", with_device(name=5), "devices[0].name: a string or null"),
            ("unknown setting", with_device(settings={"turbo": 1}), "does not have"),
            ("setting 255", with_device(settings={"brake": 255}), "255 reads as no answer"),
            ("setting -1", with_device(settings={"brake": -1}), "from 0 to 254"),
            ("setting a string", with_device(settings={"brake": "1"}), "got a string"),
            ("setting true", with_device(settings={"brake": True}), "got true or false"),
            ("settings a list", with_device(settings=[1]), "settings: an object"),
            ("lighting with settings", {"devices": [{"kind": "lumabar", "id": 3,
                                                      "settings": {"brake": 1}}]},
             "a lighting controller has no settings"),
            ("serial too long", with_device(serial="S" * 65), "serial: at most 64 bytes"),
            ("missing not a list", with_device(missing="name"), "missing: a list"),
            ("unknown device field", with_device(colour="red"), "does not take"),
            ("same device twice", {"devices": [arm, arm]}, "listed twice"),
            ("a bad device after a good one", {"devices": [arm, dict(arm, id=9, name=7)]},
             "devices[1].name"),
            ("nested too deep", dict(good, time=deep), "nests deeper"),
            ("not JSON", b"{devices", "not valid JSON"),
        ]
        before = self.state()
        for what, body, words in cases:
            with self.subTest(what):
                status, doc = self.web.post("/api/restore", body)
                self.assertEqual(status, 400, doc)
                self.assertIn(words, doc["error"])
        huge = json.dumps(good).encode() + b" " * (128 * 1024)
        status, doc = self.web.post("/api/restore", huge)
        self.assertEqual(status, 413, doc)
        self.assertEqual(self.state(), before)
        # Beyond the 16 KiB of other requests, a restore body is taken.
        padded = json.dumps(dict(good, dry_run=True)).encode() + b" " * (40 * 1024)
        status, doc = self.web.post("/api/restore", padded)
        self.assertEqual(status, 200, doc)
        self.assertEqual(self.state(), before)

    def test_a_full_bus_backup_fits_the_restore_body(self):
        devices = [saved(kind, ident, "ABCDEFGH", "SERIAL%02d" % ident,
                         motor(brake=254) if kind == "torvexc" else None, versions="255.255",
                         missing=["settings.potentiometer"])
                   for kind in ("lumabar", "torvexc") for ident in range(1, 60)]
        body = json.dumps({"devices": devices, "time": "2026-12-13T08:30:00Z", "dry_run": True},
                          indent=2)
        status, report = self.web.post("/api/restore", body)
        self.assertEqual(status, 200, report)
        self.assertEqual(report["counts"]["missing"], 118 - 3)


class NamesThatAreNotText(unittest.TestCase):
    """Device names whose bytes are not UTF-8, which the tools print with
    U+FFFD for each such byte, or that hold a control character."""

    def test_a_backup_with_such_names_restores_on_the_server_that_made_it(self):
        with Bus() as bus:
            bus.add("lumabar", 3, name=b"Arm\xff\xfe", serial="LB000003")  # 9 bytes as printed
            bus.add("lumabar", 4, name=b"\xc3", serial="LB000004")  # fits, but is not what it was
            bus.add("torvexc", 5, name=b"a\x01b", serial="TC000005", brake=1)
            bus.add("torvexc", 6, name="Wrist", serial="TC000006", inverted=1)
            with WebServer(bus) as web:
                status, backup = web.get("/api/backup")
                self.assertEqual(status, 200, backup)
                bus.set("torvexc", 5, brake=0)
                bus.set("torvexc", 6, name="Moved", inverted=0)
                bus.set("lumabar", 4, name="Other")
                status, report = web.post("/api/restore", dict(backup, dry_run=False))
                self.assertEqual(status, 200, report)
                self.assertTrue(report["ok"], report)
                kept = {(d["kind"], d["id"]): (d["name"], d.get("not_kept"), d["missing"])
                        for d in backup["devices"]}
                self.assertEqual(kept, {("lumabar", 3): (None, ["name"], []),
                                        ("lumabar", 4): (None, ["name"], []),
                                        ("torvexc", 5): (None, ["name"], []),
                                        ("torvexc", 6): ("Wrist", [], [])})
                self.assertEqual(report["counts"]["written"], 3, report)
                self.assertEqual(bus.show("torvexc", 5)["brake"], 1)
                self.assertEqual(bus.show("torvexc", 6)["name"], "Wrist")
                self.assertEqual(bus.show("torvexc", 6)["inverted"], 1)
                # A name the backup did not keep is left as the bus has it, and said to be.
                self.assertEqual(bus.show("lumabar", 4)["name"], "Other")
                for kind, ident in (("lumabar", 3), ("lumabar", 4), ("torvexc", 5)):
                    fields, _ = fields_of(report, kind, ident)
                    self.assertEqual((fields["name"]["saved"], fields["name"]["result"]),
                                     (None, "skipped"), (kind, ident))


class ContractWords(unittest.TestCase):
    def test_every_setting_has_its_words_and_every_lighting_value_its_label(self):
        with Bus() as bus, WebServer(bus) as web:
            status, doc = web.get("/api/contract")
        self.assertEqual(status, 200)
        torvexc, lumabar = doc["kinds"]["torvexc"], doc["kinds"]["lumabar"]
        self.assertEqual(sorted(torvexc["setting_words"]), sorted(torvexc["settings"]))
        on_off = sorted(s for s, w in torvexc["setting_words"].items() if w["on_off"])
        self.assertEqual(on_off, ["brake", "inverted", "limit_enabled", "limit_forward",
                                  "limit_reverse"])
        self.assertTrue(all(w["meaning"] for w in torvexc["setting_words"].values()))
        labels = lumabar["lighting_labels"]
        self.assertEqual({c["command"]: len(labels[c["command"]]) for c in lumabar["lighting"]},
                         {c["command"]: c["values"] for c in lumabar["lighting"]})
        self.assertEqual(labels["showrgb"], ["red", "green", "blue"])
        self.assertEqual(labels["writeregister"][0], "register")
        self.assertEqual(labels["showregister"], ["register"])
        self.assertEqual((lumabar["setting_words"], torvexc["lighting_labels"]), ({}, {}))


if __name__ == "__main__":
    unittest.main()
