"""The page's backup and restore and its words for settings and lighting, in
real headless Chromium against kelto_web on a simulated bus: Save
configuration downloads the backup as a file; that file, chosen for a
restore, shows the differences from the bus and changes nothing until
confirmed, then each field's result; the motor settings with their meanings
and on/off switches; the lighting values labelled; a name over 8 bytes
refused, not cut; a name that a restore could not write back named when saving.

Screenshots (restore-preview.png among them) go to KELTO_ARTEFACT_DIR. Where
Chromium, its driver or Selenium is missing the whole file is skipped with
one line (exit status 77)."""

import json
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page_case  # noqa: E402
from chromium import WAIT  # noqa: E402
from page_case import ARTEFACTS, PageCase, full_table  # noqa: E402

try:
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    pass  # page_case.main() says so

DEVICES = [("lumabar", 1, "Front"), ("lumabar", 2, "Rear"), ("torvexc", 5, "Arm"),
           ("torvexc", 6, "Wrist")]
FILE_NAME = re.compile(r"^kelto-backup-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ\.json$")


class BackupPage(PageCase):
    """The cases run in order on one page: test_1 saves the backup that the
    restore cases read."""

    table_rows = len(DEVICES)
    full = staticmethod(full_table(table_rows))
    saved = None

    @classmethod
    def fill(cls, bus):
        for kind, ident, name in DEVICES:
            bus.add(kind, ident, name=name, serial="SN%06d" % ident)
        bus.set("torvexc", 5, brake=1, fault_time=42)

    @classmethod
    def browser_ready(cls):
        cls.downloads = tempfile.mkdtemp(prefix="kelto-downloads-")
        cls.addClassCleanup(shutil.rmtree, cls.downloads, True)
        cls.driver.execute_cdp_cmd("Page.setDownloadBehavior",
                                   {"behavior": "allow", "downloadPath": cls.downloads})

    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def finds(self, css):
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def wait(self, condition):
        return WebDriverWait(self.driver, WAIT).until(lambda d: condition())

    def wait_text(self, css, predicate):
        self.wait(lambda: predicate(self.find(css).text))
        return self.find(css).text

    def open(self, kind, ident):
        self.find("#row-%s-%d button.open" % (kind, ident)).click()
        self.wait_text("#detail-title", lambda t: (" %d" % ident) in t)

    def rows(self, css):
        """{(kind, id, field): [cell texts]} of a restore table's rows."""
        return {(r.get_attribute("data-kind"), int(r.get_attribute("data-id")),
                 r.get_attribute("data-field")): [c.text for c in r.find_elements(By.TAG_NAME, "td")]
                for r in self.finds(css + " tbody tr")}

    def backup_file(self):
        """The downloaded backup's name, once it is wholly written."""
        def done():
            files = [f for f in os.listdir(self.downloads) if not f.endswith(".crdownload")]
            return files[0] if files else None
        return self.wait(done)

    def test_1_save_configuration_downloads_the_backup(self):
        self.find("#backup-save").click()
        name = self.backup_file()
        self.assertRegex(name, FILE_NAME)
        with open(os.path.join(self.downloads, name)) as f:
            doc = json.load(f)
        self.assertEqual(name, "kelto-backup-%s.json" % doc["time"].replace(":", "-"))
        _, now = self.web.get("/api/backup")
        self.assertEqual(doc["devices"], now["devices"])
        self.assertEqual([(d["kind"], d["id"], d["name"]) for d in doc["devices"]], DEVICES)
        self.assertEqual(doc["devices"][2]["settings"]["fault_time"], 42)
        self.wait_text("#backup-message", lambda t: name in t)
        type(self).saved = os.path.join(self.downloads, name)

    def test_2_restore_previews_the_differences_then_writes_them(self):
        self.assertTrue(self.saved, "test_1 saved no backup")
        self.bus.set("lumabar", 1, name="Moved")
        self.bus.set("torvexc", 5, brake=0)
        before = {(k, i): self.bus.show(k, i) for k, i, _ in DEVICES}
        self.find("#restore-file").send_keys(self.saved)
        self.wait(lambda: self.finds("#restore-preview tbody tr"))
        differing = {key: cells[3:5] for key, cells in self.rows("#restore-preview").items()
                     if "differs" in cells[5]}
        self.assertEqual(differing, {("lumabar", 1, "name"): ["Front", "Moved"],
                                     ("torvexc", 5, "brake"): ["1", "0"]})
        self.assertEqual(len(self.finds("#restore-preview tr.differs")), 2)
        confirm = self.find("#restore-confirm")
        self.assertEqual((confirm.is_displayed(), confirm.text), (True, "Write 2 changes"))
        # Only the differences show until the fields that are the same are asked for.
        shown = [r for r in self.finds("#restore-preview tbody tr") if r.is_displayed()]
        self.assertEqual(len(shown), 2)
        self.driver.save_screenshot(os.path.join(ARTEFACTS, "restore-preview.png"))
        toggle = self.find("#restore-same-box")
        self.assertEqual(toggle.text, "Show the 18 fields that are the same")
        toggle.click()
        shown = [r for r in self.finds("#restore-preview tbody tr") if r.is_displayed()]
        self.assertEqual(len(shown), 20)
        self.assertEqual({(k, i): self.bus.show(k, i) for k, i, _ in DEVICES}, before)

        confirm.click()
        self.wait(lambda: self.finds("#restore-result tbody tr"))
        results = {key: cells[5] for key, cells in self.rows("#restore-result").items()}
        self.assertEqual({k: r for k, r in results.items() if r != "unchanged"},
                         {("lumabar", 1, "name"): "written", ("torvexc", 5, "brake"): "written"})
        self.assertIn("2 written", self.find("#backup-message").text)
        self.assertEqual(self.bus.show("lumabar", 1)["name"], "Front")
        self.assertEqual(self.bus.show("torvexc", 5)["brake"], 1)
        self.driver.save_screenshot(os.path.join(ARTEFACTS, "restore-result.png"))
        self.wait(lambda: self.full(self.driver)
                  and self.find("#row-lumabar-1 .name").text == "Front")

    def test_3_a_file_that_is_not_a_backup_is_refused(self):
        path = os.path.join(self.downloads, "other.json")
        with open(path, "w") as f:
            json.dump({"devices": [{"kind": "torvexc", "id": 70}]}, f)
        self.find("#restore-file").send_keys(path)
        text = self.wait_text("#backup-message", lambda t: t.startswith("Not restorable"))
        self.assertIn("devices[0].id: an integer from 1 to 59", text)
        self.assertFalse(self.finds("#restore-preview tr"))
        self.assertFalse(self.find("#restore-confirm").is_displayed())

    def test_4_settings_have_their_meaning_and_on_off_switches(self):
        _, contract = self.web.get("/api/contract")
        words = contract["kinds"]["torvexc"]["setting_words"]
        self.open("torvexc", 5)
        self.wait(lambda: not self.finds("#settings-table .spinner")
                  and self.find("#setting-brake .value").text == "1")
        for name, w in words.items():
            row = "#setting-%s " % name
            self.assertIn(w["meaning"], self.find(row + ".setting-meaning").text)
            kind = self.find(row + "input").get_attribute("type")
            self.assertEqual(kind, "checkbox" if w["on_off"] else "number", name)
        self.assertTrue(self.find("#setting-brake input").is_selected())
        self.assertFalse(self.find("#setting-inverted input").is_selected())
        self.find("#setting-brake input").click()  # off
        self.find("#setting-brake button").click()
        self.wait_text("#detail-message", lambda t: "brake read back as 0" in t)
        self.assertEqual(self.bus.show("torvexc", 5)["brake"], 0)
        self.find("#setting-inverted input").click()  # on
        self.find("#setting-inverted button").click()
        self.wait_text("#detail-message", lambda t: "inverted read back as 1" in t)
        self.assertEqual(self.bus.show("torvexc", 5)["inverted"], 1)
        self.assertTrue(self.find("#setting-inverted input").is_selected())
        self.driver.save_screenshot(os.path.join(ARTEFACTS, "labelled-settings.png"))

    def test_5_lighting_values_are_labelled(self):
        _, contract = self.web.get("/api/contract")
        labels = contract["kinds"]["lumabar"]["lighting_labels"]
        self.open("lumabar", 2)
        for command, names in labels.items():
            if command == "showrgb":
                continue
            shown = [s.text for s in self.finds("#light-%s ~ .value-label" % command)]
            self.assertEqual(shown, names, command)
        self.assertEqual([s.text for s in self.finds("#light-writeregister ~ .value-label")],
                         ["register", "value 1", "value 2", "value 3", "value 4"])
        self.assertEqual(self.find("#color-label").text, "Colour (red, green, blue)")
        self.driver.save_screenshot(os.path.join(ARTEFACTS, "labelled-lighting.png"))

    def test_6_a_name_over_eight_bytes_is_refused_not_cut(self):
        self.open("lumabar", 2)
        box = self.find("#rename-input")
        box.clear()
        box.send_keys("Röntgen1")  # 8 letters, 9 bytes
        self.assertEqual(box.get_attribute("value"), "Röntgen1")
        text = self.wait_text("#detail-message", lambda t: "at most 8 bytes" in t)
        self.assertIn("this one has 9", text)
        self.assertFalse(self.find("#rename-button").is_enabled())
        box.send_keys("\n")
        self.assertEqual(self.bus.show("lumabar", 2)["name"], "Rear")
        box.send_keys("\b\b")  # "Röntge": 7 bytes
        self.wait(lambda: self.find("#rename-button").is_enabled())
        self.find("#rename-button").click()
        self.wait_text("#row-lumabar-2 .name", lambda t: t == "Röntge")
        self.assertEqual(self.bus.show("lumabar", 2)["name"], "Röntge")

    def test_7_a_name_a_restore_could_not_write_back_is_said_when_saving(self):
        self.bus.add("lumabar", 3, name=b"Arm\xff\xfe", serial="SN000003")  # not UTF-8
        try:
            self.find("#backup-save").click()
            text = self.wait_text("#backup-message", lambda t: "not kept" in t)
            self.assertIn("1 of them hold a value a restore could not write back", text)
            self.assertIn("error", self.find("#backup-message").get_attribute("class"))
        finally:
            self.bus.sim("remove", "lumabar", "3")


if __name__ == "__main__":
    page_case.main()
