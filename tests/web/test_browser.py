"""The page in real headless Chromium against kelto_web on a simulated bus
with four devices of each kind: the table fills in, a rename, a motor
setting read back, a firmware update whose progress bar reaches 100 %, and
the tool's own message for a device removed mid-session; and the notice of an
update that a killed server had started.

Screenshots go to KELTO_ARTEFACT_DIR. Where Chromium, its driver or Selenium
is missing the whole file is skipped with one line (exit status 77)."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_harness import Bus, WebServer, gen_hex, image  # noqa: E402
from harness import hexcheck  # noqa: E402
import chromium  # noqa: E402
import page_case  # noqa: E402
from chromium import WAIT  # noqa: E402
from page_case import ARTEFACTS, PageCase, full_table  # noqa: E402

try:
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    pass  # page_case.main() says so

LUMABARS = {1: "Front", 2: "Rear", 3: "Left", 4: "Right"}
TORVEXCS = {5: "Arm", 6: "Wrist", 7: "Intake", 8: "Climber"}


class Page(PageCase):
    table_rows = len(LUMABARS) + len(TORVEXCS)

    @classmethod
    def fill(cls, bus):
        for ident, name in LUMABARS.items():
            bus.add("lumabar", ident, name=name, serial="LB%06d" % ident)
        for ident, name in TORVEXCS.items():
            bus.add("torvexc", ident, name=name, serial="TX%06d" % ident, brake=1)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        print("\npage load to a full table of %d devices: %.2f s"
              % (cls.table_rows, cls.load_seconds), file=sys.stderr)

    def wait_full_table(self):
        WebDriverWait(self.driver, WAIT).until(full_table(self.table_rows))

    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def wait_text(self, css, predicate):
        WebDriverWait(self.driver, WAIT).until(lambda d: predicate(self.find(css).text))
        return self.find(css).text

    def open(self, kind, ident):
        self.find("#row-%s-%d button.open" % (kind, ident)).click()
        self.wait_text("#detail-title", lambda t: ("%d" % ident) in t)

    def shot(self, name):
        path = os.path.join(ARTEFACTS, name)
        self.driver.save_screenshot(path)
        return path

    def run(self, result=None):
        # A failed case leaves a screenshot of the page as it was.
        before = len(result.failures) + len(result.errors) if result else 0
        outcome = super().run(result)
        if result and len(result.failures) + len(result.errors) > before:
            self.shot("failed-%s.png" % self._testMethodName)
        return outcome

    def test_1_table_lists_every_device_with_its_identity(self):
        for kind, devices in (("lumabar", LUMABARS), ("torvexc", TORVEXCS)):
            for ident, name in devices.items():
                row = "#row-%s-%d" % (kind, ident)
                self.assertEqual(self.find(row + " .name").text, name)
                self.assertEqual(self.find(row + " .serial").text,
                                 ("LB" if kind == "lumabar" else "TX") + "%06d" % ident)
                self.assertEqual(self.find(row + " .firmware").text,
                                 self.bus.show(kind, ident)["firmware"])
        self.assertIn("8 devices found", self.find("#scan-state").text)
        self.assertEqual(self.find("#bus").text, "KELTO_CAN_BUS=" + self.bus.env["KELTO_CAN_BUS"])
        self.assertRegex(self.find("#lib-version").text, r"^\d+\.\d+\.\d+$")
        self.shot("device-table.png")

    def test_2_rename_shows_the_new_name(self):
        self.open("lumabar", 2)
        box = self.find("#rename-input")
        box.clear()
        box.send_keys("Back Bar")
        self.find("#rename-button").click()
        self.wait_text("#row-lumabar-2 .name", lambda t: t == "Back Bar")
        self.assertIn("Back Bar", self.find("#detail-message").text)
        self.assertEqual(self.bus.show("lumabar", 2)["name"], "Back Bar")

    def test_3_motor_setting_is_read_back(self):
        self.open("torvexc", 6)
        self.wait_text("#setting-brake .value", lambda t: t == "1")
        self.wait_text("#setting-scan .value", lambda t: t.isdigit())
        field = self.find("#setting-fault_time input")
        field.send_keys("42")
        self.find("#setting-fault_time button").click()
        self.wait_text("#detail-message", lambda t: "read back as 42" in t)
        self.assertEqual(self.find("#setting-fault_time .value").text, "42")
        self.assertEqual(self.bus.show("torvexc", 6)["fault_time"], 42)

    def test_4_firmware_update_reaches_100_percent(self):
        path = gen_hex(self.bus.path("page.hex"), "--pages", "12", "--seed", "7")
        want = hexcheck(path)
        self.open("lumabar", 3)
        box = "#detail-firmware "
        self.find(box + ".fw-file").send_keys(path)
        self.wait_text(box + ".fw-check", lambda t: want["crc32"] in t)
        self.assertIn("12 pages, 0x%04X to 0x%04X" % (want["first_page_address"],
                                                      want["last_page_address"] + 63),
                      self.find(box + ".fw-check").text)
        self.find(box + ".fw-flash").click()
        self.find(box + ".fw-confirm").click()
        # Another device opened meanwhile: back on this one, the update is still followed.
        self.open("lumabar", 1)
        self.assertEqual(self.find(box + ".fw-check").text, "Choose an Intel HEX image.")
        self.open("lumabar", 3)
        outcome = self.wait_text(box + ".fw-outcome", lambda t: t != "")
        self.assertIn("Update finished: 12 of 12 pages", outcome)
        bar = self.find(box + ".fw-progress")
        self.assertEqual((bar.get_attribute("value"), bar.get_attribute("max")), ("12", "12"))
        self.assertIn("(100 %)", self.find(box + ".fw-progress-text").text)
        self.shot("firmware-update.png")
        self.assertEqual(self.bus.show("lumabar", 3)["flash"]["crc32"], want["crc32"])

    def test_5_lighting_rows_are_the_servers_commands(self):
        _, contract = self.web.get("/api/contract")
        self.open("lumabar", 1)
        for command in contract["kinds"]["lumabar"]["lighting"]:
            if command["command"] == "showrgb":
                continue  # the colour picker
            inputs = self.driver.find_elements(
                By.CSS_SELECTOR, "#light-%s ~ input" % command["command"])
            self.assertEqual(len(inputs), command["values"], command)
        boxes = self.driver.find_elements(By.CSS_SELECTOR, "#light-fade ~ input")
        for box, value in zip(boxes, ("7", "9")):
            box.clear()
            box.send_keys(value)
        self.find("#light-fade").click()
        self.wait_text("#detail-message", lambda t: "fade sent (7, 9)" in t)
        self.assertEqual(self.bus.show("lumabar", 1)["led"]["fade"], [7, 9])

    def test_6_removed_device_shows_the_tools_message(self):
        self.bus.sim("remove", "lumabar", "4")
        self.open("lumabar", 4)
        self.find("#blink-button").click()
        text = self.wait_text("#detail-message", lambda t: "exit status" in t)
        self.assertIn("ID not found on network (exit status 10: the device is not on the bus)",
                      text)
        self.shot("removed-device.png")


class RecoveredNotice(unittest.TestCase):
    def test_an_update_of_a_killed_server_is_shown_above_the_table(self):
        with Bus() as bus:
            bus.add("lumabar", 3, name="Front")
            web = WebServer(bus)
            data = image(bus, "img.hex", "--pages", "30")
            status, job = web.upload("/api/lumabar/3/firmware", "img.hex", data)
            self.assertEqual(status, 202, job)
            web.wait_page(job["id"], 2)
            web.kill()
            profile = tempfile.mkdtemp(prefix="kelto-chromium-")
            driver = chromium.start(profile)
            try:
                with WebServer(bus) as again:
                    driver.get(again.url + "/")
                    line = "#recovered-jobs p[data-job='%s']" % job["id"]
                    WebDriverWait(driver, WAIT).until(
                        lambda d: "finished" in d.find_element(By.CSS_SELECTOR, line).text)
                    self.assertEqual(driver.find_element(By.CSS_SELECTOR, line).text,
                                     "An update of Lumabar 3 started before the server "
                                     "restarted: finished")
                    os.makedirs(ARTEFACTS, exist_ok=True)
                    driver.save_screenshot(os.path.join(ARTEFACTS, "recovered-update.png"))
            finally:
                driver.quit()
                shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    page_case.main()
