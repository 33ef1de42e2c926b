"""The page's device table from the listings, in real headless Chromium
against kelto_web on a simulated bus: every device of both kinds with its
Health, the hint for a device that drops presence frames, "no answer" for a
muted device that stays listed, and a motor controller's settings read with
one request; and the notice of a device that is being updated.

Screenshots go to KELTO_ARTEFACT_DIR. Where Chromium, its driver or Selenium
is missing the whole file is skipped with one line (exit status 77)."""

import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_harness import Bus, WebServer, image, needs_own_exec  # noqa: E402
import chromium  # noqa: E402
import page_case  # noqa: E402
from chromium import WAIT  # noqa: E402
from page_case import ARTEFACTS, PageCase, full_table  # noqa: E402

try:
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    pass  # page_case.main() says so

LUMABARS = {1: "Front", 2: "Muted", 3: "Left"}
TORVEXCS = {5: "Arm", 6: "Slow", 7: "Intake"}
MUTED = ("lumabar", 2)
SLOW = ("torvexc", 6)  # presence every 400 ms instead of 50
IDENTITY = ("name", "serial", "firmware", "bootloader", "hardware")
DROPS = "drops presence frames — check its wiring and the bus termination"


class ListedTable(PageCase):
    table_rows = len(LUMABARS) + len(TORVEXCS)
    full = staticmethod(full_table(table_rows))

    @classmethod
    def fill(cls, bus):
        for ident, name in LUMABARS.items():
            bus.add("lumabar", ident, name=name, serial="LB%06d" % ident)
        for ident, name in TORVEXCS.items():
            bus.add("torvexc", ident, name=name, serial="TX%06d" % ident, brake=1,
                    fault_time=ident * 10)
        bus.set(*MUTED, mute=1)
        bus.set(*SLOW, period_ms=400)

    def cell(self, kind, ident, what):
        return self.driver.find_element(By.CSS_SELECTOR, "#row-%s-%d .%s" % (kind, ident, what))

    def test_every_device_of_both_kinds_with_its_health(self):
        headers = [th.text for th in self.driver.find_elements(By.CSS_SELECTOR,
                                                               "#device-table th")]
        self.assertIn("Health", headers)
        for kind, devices in (("lumabar", LUMABARS), ("torvexc", TORVEXCS)):
            for ident, name in devices.items():
                health = self.cell(kind, ident, "health").text
                self.assertRegex(health, r"^\d+/s, status 0", (kind, ident))
                if (kind, ident) not in (MUTED, SLOW):
                    self.assertEqual(self.cell(kind, ident, "name").text, name)
                    self.assertNotIn(DROPS, health, (kind, ident))
        self.driver.save_screenshot(os.path.join(ARTEFACTS, "listed-table.png"))

    def test_a_device_with_a_low_presence_rate_gets_the_hint(self):
        health = self.cell(*SLOW, "health").text
        self.assertIn(DROPS, health)
        slow = int(re.match(r"(\d+)/s", health).group(1))
        fast = int(re.match(r"(\d+)/s", self.cell("torvexc", 5, "health").text).group(1))
        self.assertLess(slow * 2, fast)
        self.assertEqual(self.cell(*SLOW, "name").text, TORVEXCS[SLOW[1]])  # it answers

    def test_a_muted_device_stays_listed_with_no_answer(self):
        for what in IDENTITY:
            self.assertEqual(self.cell(*MUTED, what).text, "no answer", what)
        self.assertRegex(self.cell(*MUTED, "health").text, r"^\d+/s, status 0")
        self.assertEqual(self.cell(*MUTED, "id").text, "2")

    def test_the_device_view_reads_all_settings_in_one_request(self):
        d = self.driver
        d.execute_script("performance.clearResourceTimings()")
        d.find_element(By.CSS_SELECTOR, "#row-torvexc-7 button.open").click()
        WebDriverWait(d, WAIT).until(
            lambda d: not d.find_elements(By.CSS_SELECTOR, "#settings-table .spinner")
            and d.find_element(By.CSS_SELECTOR, "#setting-brake .value").text == "1")
        _, contract = self.web.get("/api/contract")
        shown = self.bus.show("torvexc", 7)
        for name in contract["kinds"]["torvexc"]["settings"]:
            self.assertEqual(d.find_element(By.CSS_SELECTOR, "#setting-%s .value" % name).text,
                             str(shown[name]), name)
        self.assertEqual(d.find_element(By.CSS_SELECTOR, "#setting-scan .value").text, "0")
        requests = d.execute_script(
            "return performance.getEntriesByType('resource').map((e) => e.name)"
            ".filter((n) => n.includes('/api/'))")
        self.assertEqual([r.split("/api/", 1)[1] for r in requests], ["torvexc/7/list"])
        d.save_screenshot(os.path.join(ARTEFACTS, "listed-settings.png"))


@needs_own_exec
class UpdateNotice(unittest.TestCase):
    def test_a_device_being_updated_is_named_above_the_table(self):
        with Bus() as bus, WebServer(bus) as web:
            bus.add("lumabar", 3, name="Front")
            bus.add("lumabar", 4, name="Rear")
            status, job = web.upload("/api/lumabar/3/firmware", "img.hex",
                                     image(bus, "img.hex", "--pages", "60"))
            self.assertEqual(status, 202, job)
            web.wait_page(job["id"], 1)
            profile = tempfile.mkdtemp(prefix="kelto-chromium-")
            driver = chromium.start(profile)
            try:
                driver.get(web.url + "/")
                WebDriverWait(driver, WAIT).until(
                    lambda d: d.find_elements(By.CSS_SELECTOR, "#row-lumabar-4 .health")
                    and not d.find_elements(By.CSS_SELECTOR, "#device-table .spinner"))
                self.assertEqual(driver.find_element(By.ID, "update-lumabar").text,
                                 "Lumabar 3 is being updated; it is listed again when the "
                                 "update ends.")
                self.assertFalse(driver.find_elements(By.ID, "row-lumabar-3"))
                driver.save_screenshot(os.path.join(ARTEFACTS, "listed-during-update.png"))
                self.assertTrue(web.wait_job(job["id"])[0]["run"]["ok"])
                driver.find_element(By.ID, "refresh").click()
                WebDriverWait(driver, WAIT).until(
                    lambda d: d.find_elements(By.CSS_SELECTOR, "#row-lumabar-3 .health")
                    and not d.find_elements(By.CSS_SELECTOR, "#device-table .spinner"))
                self.assertEqual(driver.find_element(By.ID, "update-lumabar").text, "")
            finally:
                driver.quit()
                shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    page_case.main()
