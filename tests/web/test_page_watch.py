"""The page's Watch view in real headless Chromium against kelto_web: Start
runs the bus watch, and a device's dropout appears as it happens (its row
says it is silent and the dropout table gets a row, named from the device
table, whose length comes when the device is back); a status change is
marked on its row, the bus load is plotted, axe-core finds the view
accessible, Stop ends the watch with its words, and nothing breaks the
page's security policy.

kelto_watch is the built program on the page's simulated bus: the dropout
is kelto_sim's fault silent_ms, the status change a kelto_sim set. A
screenshot of the view during the silence goes to build/watch-view.png. Where Chromium, its
driver or Selenium is missing the whole file is skipped (exit status 77)."""

import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_harness import BIN_DIR, SLOW, watch_tools  # noqa: E402
import page_case  # noqa: E402
from chromium import WAIT  # noqa: E402
from page_case import ARTEFACTS  # noqa: E402
from test_page_axe import AXE, AxeCase  # noqa: E402

try:
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    pass  # page_case.main() says so

# Once the page hears both devices, TorvexC 7 ("Arm") reports status 3 and
# Lumabar 3 ("Front") is unplugged for SILENT_MS: long enough for the view
# to be looked at, checked and photographed while it lasts.
SILENT_MS = 8000 * SLOW
PERIOD_MS = 50  # Lumabar 3's presence period
SCREENSHOT = os.path.join(os.path.dirname(BIN_DIR) if BIN_DIR else ARTEFACTS, "watch-view.png")


class WatchView(AxeCase):
    table_rows = 2  # the names the view shows come from the device table

    @classmethod
    def fill(cls, bus):
        bus.add("lumabar", 3, name="Front", period_ms=PERIOD_MS)
        bus.add("torvexc", 7, name="Arm", period_ms=20)

    @classmethod
    def server_options(cls, bus):
        return ["--tools", watch_tools(bus)]

    def wait_until(self, what, condition):
        return WebDriverWait(self.driver, WAIT).until(lambda d: condition(), what)

    def rows_label(self):
        return self.find("#watch-devices").get_attribute("aria-label")

    def notes(self):
        """The titles of the device rows' marks, read at once (the chart redraws them
        as lines come)."""
        return self.driver.execute_script(
            "return [...document.querySelectorAll('#watch-devices .dygraph-annotation')]"
            ".map((n) => n.title)")

    def dropout_cells(self):
        """The cells of Lumabar 3's dropout row, read at once."""
        return self.driver.execute_script(
            "return [...document.querySelectorAll('#watch-dropouts tr[data-device=lumabar-3] td')]"
            ".map((td) => td.innerText.trim())")

    def test_a_dropout_appears_as_it_happens(self):
        section = self.find("#watch")
        self.driver.execute_script("arguments[0].scrollIntoView()", section)
        self.find("#watch-start").click()
        self.wait_until("both devices heard", lambda: self.rows_label().count(": heard") == 2)
        self.assertTrue(self.find("#watch-start").get_attribute("disabled"))
        # A few seconds of bus load on the chart first, for the screenshot.
        self.wait_until("the bus load plotted",
                        lambda: "bus load" in self.find("#watch-bus-legend").text)
        time.sleep(2)
        self.bus.set("torvexc", 7, status=3)
        self.bus.sim("fault", "lumabar", "3", "silent_ms=%d" % SILENT_MS)
        # The dropout while it lasts: the row says silent, the table has its row.
        self.wait_until("the dropout shown", lambda: len(self.dropout_cells()) == 4)
        device, name, start, length = self.dropout_cells()
        self.assertEqual((name, length), ("Front", "silent"))
        self.assertRegex(start, r"^\d+\.\d\d s$")
        self.assertTrue(device.endswith(" 3"), device)
        self.wait_until("its row silent", lambda: "3 (Front): silent" in self.rows_label())
        self.assertIn("7 (Arm): heard", self.rows_label())
        self.wait_until("the status change marked", lambda: "status 0 → 3" in self.notes())
        if os.path.exists(AXE):  # axe-core from npm (scripts/test.sh)
            self.axe("watch-silent", "#watch")
        os.makedirs(os.path.dirname(SCREENSHOT), exist_ok=True)
        self.find("#watch").screenshot(SCREENSHOT)
        self.assertEqual(self.dropout_cells()[3], "silent", "the silence ended before the "
                         "screenshot: SILENT_MS is too short for this machine")
        # Its end: the length from its last frame before the silence to its first after.
        self.wait_until("the dropout's length", lambda: self.dropout_cells()[3] != "silent")
        gap = re.fullmatch(r"(\d+) ms", self.dropout_cells()[3])
        self.assertTrue(gap, self.dropout_cells())
        self.assertTrue(SILENT_MS <= int(gap.group(1)) <= SILENT_MS + 2 * PERIOD_MS, gap.group(0))
        self.wait_until("heard again", lambda: "3 (Front): heard" in self.rows_label())
        self.assertTrue(self.driver.find_elements(By.CSS_SELECTOR, "#watch-bus canvas"))
        self.assertIn("bus load", self.find("#watch-bus-legend").text)
        # A reload draws the watch again from its start, and follows it on.
        ended = self.dropout_cells()
        self.driver.refresh()
        self.wait_until("the watch drawn again", lambda: self.dropout_cells() == ended)
        self.wait_until("both devices heard", lambda: self.rows_label().count(": heard") == 2)
        self.assertIn("Watching since", self.find("#watch-state").text)
        self.driver.execute_script("arguments[0].scrollIntoView()", self.find("#watch"))
        if os.path.exists(AXE):
            self.axe("watch", "#watch")
        self.find("#watch-stop").click()
        self.wait_until("the end shown", lambda: "The watch ended (stopped)"
                        in self.find("#watch-state").text)
        self.assertFalse(self.find("#watch-start").get_attribute("disabled"))
        self.assertEqual(self.console_errors(), [])

if __name__ == "__main__":
    page_case.main()
