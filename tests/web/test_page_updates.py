"""The page's updates in real headless Chromium: an update says "finished"
only once the device came back, with the versions read; a batch of ticked
devices shows one bar per device; a device found in its bootloader gets a row
of its own, and an update by ID is then refused with the server's words and a
way to the recovery form; and the page as the README shows it, a bus of both
kinds with a batch update finished.

Screenshots (update-verified.png, update-refused.png, web.png) go to
KELTO_ARTEFACT_DIR; docs/ holds copies of these three. Where Chromium, its
driver or Selenium is missing the whole file is skipped (exit status 77)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_harness import gen_hex  # noqa: E402
from harness import hexcheck  # noqa: E402
import page_case  # noqa: E402
from chromium import WAIT  # noqa: E402
from page_case import ARTEFACTS, PageCase  # noqa: E402

try:
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    pass  # page_case.main() says so

LUMABARS = {3: "1.3", 4: "1.4"}  # ID: firmware


class UpdatePage(PageCase):
    """The page loaded with the class's devices, an image of 4 pages at hand."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.image = gen_hex(cls.bus.path("page.hex"), "--pages", "4", "--seed", "3")
        WebDriverWait(cls.driver, WAIT).until(
            lambda d: "%d devices found" % cls.devices in d.find_element(By.ID, "scan-state").text)

    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def wait_text(self, css, predicate):
        WebDriverWait(self.driver, WAIT).until(lambda d: predicate(self.find(css).text))
        return self.find(css).text

    def open(self, ident):
        self.find("#row-lumabar-%d button.open" % ident).click()
        self.wait_text("#detail-title", lambda t: ("%d" % ident) in t)

    def flash(self, box):
        self.find(box + ".fw-file").send_keys(self.image)
        self.wait_text(box + ".fw-check", lambda t: hexcheck(self.image)["crc32"] in t)
        self.find(box + ".fw-flash").click()
        self.find(box + ".fw-confirm").click()
        return self.wait_text(box + ".fw-outcome", lambda t: t != "")

    def shot(self, name):
        self.driver.save_screenshot(os.path.join(ARTEFACTS, name))


class PageUpdates(UpdatePage):
    devices = len(LUMABARS)

    @classmethod
    def fill(cls, bus):
        for ident, firmware in LUMABARS.items():
            bus.add("lumabar", ident, firmware=firmware, hardware="2.0", bootloader="1.1")

    def test_1_a_verified_update_shows_finished_with_the_versions_read(self):
        self.open(3)
        outcome = self.flash("#detail-firmware ")
        self.assertIn("Update finished: 4 of 4 pages", outcome)
        self.assertIn("Lumabar 3 is back with firmware 1.3 (hardware 2.0, bootloader 1.1)",
                      outcome)
        self.assertIn("ok", self.find("#detail-firmware .fw-outcome").get_attribute("class"))
        self.shot("update-verified.png")

    def test_2_a_batch_of_ticked_devices_has_a_bar_per_device(self):
        for ident in LUMABARS:
            self.find("#row-lumabar-%d .batch-tick" % ident).click()
        self.assertEqual(self.find("#batch-target").text, "Lumabar 3, 4")
        outcome = self.flash("#batch-firmware ")
        self.assertIn("Batch finished", outcome)
        bars = self.driver.find_elements(By.CSS_SELECTOR, "#batch-firmware .batch-progress")
        self.assertEqual([(b.get_attribute("value"), b.get_attribute("max")) for b in bars],
                         [("4", "4"), ("4", "4")])
        texts = [t.text for t in self.driver.find_elements(
            By.CSS_SELECTOR, "#batch-firmware .batch-progress-text")]
        self.assertEqual([("Lumabar %d is back" % i) in t for i, t in zip(LUMABARS, texts)],
                         [True, True], texts)

    def test_3_a_device_in_its_bootloader_has_a_row_and_refuses_updates(self):
        self.bus.add("lumabar", 9, mode="bootloader", firmware="2.3")
        self.find("#refresh").click()
        row = self.wait_text("#boot-lumabar", lambda t: "in bootloader" in t)
        self.assertIn("in bootloader — recover", row)
        self.assertIn("2.3", row)
        self.open(4)
        outcome = self.flash("#detail-firmware ")
        self.assertEqual(outcome, "Not started: A Lumabar sits in its bootloader (firmware 2.3); "
                                  "it would take these pages too. Recover it first with the "
                                  "recovery form. Recovery form")
        self.shot("update-refused.png")
        self.find("#detail-firmware .to-recovery").click()
        self.assertEqual(self.find("#recovery-kind").get_attribute("value"), "lumabar")
        self.assertEqual(self.bus.show("lumabar", 9)["flash"]["pages"], 0)


# The bus of the page the README and doc/web.md show (docs/web.png): kind, ID,
# name and versions; serials are the simulator's own (LB000001, TC000005, ...).
SHOWN_BUS = [
    ("lumabar", 1, "Front", "2.3"), ("lumabar", 2, "Rear", "2.3"), ("lumabar", 3, "Left", "2.1"),
    ("lumabar", 4, "Right", "2.1"), ("torvexc", 5, "Arm", "1.7"), ("torvexc", 6, "Wrist", "1.7"),
    ("torvexc", 7, "Intake", "1.6"), ("torvexc", 8, "Climber", "1.6"),
]
SHOWN_BATCH = [5, 6]  # the motor controllers ticked and updated


class ShownPage(UpdatePage):
    devices = len(SHOWN_BUS)

    @classmethod
    def fill(cls, bus):
        for kind, ident, name, firmware in SHOWN_BUS:
            bus.add(kind, ident, name=name, firmware=firmware)

    def test_a_bus_of_both_kinds_and_a_finished_batch_update(self):
        rows = [[cell.text for cell in row.find_elements(By.TAG_NAME, "td")][:4]
                for row in self.driver.find_elements(By.CSS_SELECTOR, "#device-table tbody tr")]
        self.assertEqual(rows, [[{"lumabar": "Lumabar", "torvexc": "TorvexC"}[kind], str(ident),
                                 name, "%s%06d" % ("LB" if kind == "lumabar" else "TC", ident)]
                                for kind, ident, name, _ in SHOWN_BUS])
        for ident in SHOWN_BATCH:
            self.find("#row-torvexc-%d .batch-tick" % ident).click()
        self.assertEqual(self.find("#batch-target").text, "TorvexC 5, 6")
        outcome = self.flash("#batch-firmware ")
        self.assertIn("Batch finished", outcome)
        texts = [t.text for t in self.driver.find_elements(
            By.CSS_SELECTOR, "#batch-firmware .batch-progress-text")]
        self.assertEqual([("TorvexC %d is back with firmware 1.7" % i) in t
                          for i, t in zip(SHOWN_BATCH, texts)], [True, True], texts)
        crc = hexcheck(self.image)["crc32"]
        self.assertEqual([self.bus.show("torvexc", i)["flash"]["crc32"] for i in (5, 6, 7)],
                         [crc, crc, "00000000"])
        self.shot("web.png")


if __name__ == "__main__":
    page_case.main()
