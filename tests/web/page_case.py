"""One page open in headless Chromium on kelto_web over a simulated bus of
its own, for a class of browser tests.

    class Table(PageCase):
        table_rows = 2                          # wait until the table shows 2 devices
        browser_logs = True                     # the console, for driver.get_log("browser")
        @classmethod
        def fill(cls, bus):                     # before the server starts
            bus.add("lumabar", 1, name="Front")
            bus.add("torvexc", 5)
        @classmethod
        def server_options(cls, bus):           # kelto_web's extra options
            return ["--token-file", bus.path("web.token")]
    # in the tests: self.bus, self.web, self.driver; ARTEFACTS for screenshots
    if __name__ == "__main__": page_case.main()

The bus, the server, the browser and its profile directory go away when the
class is done, also when its set-up fails half-way."""

import os
import shutil
import sys
import tempfile
import time
import unittest

import chromium
from web_harness import Bus, WebServer

try:
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    pass  # chromium.browser_missing() says so

ARTEFACTS = os.environ.get("KELTO_ARTEFACT_DIR") or tempfile.gettempdir()


def full_table(rows):
    """A wait condition: the device table has `rows` rows and none still reads."""
    def full(driver):
        found = driver.find_elements(By.CSS_SELECTOR, "#device-table tbody tr")
        return (len(found) == rows
                and not driver.find_elements(By.CSS_SELECTOR, "#device-table .spinner"))
    return full


class PageCase(unittest.TestCase):
    table_rows = None  # devices the full table shows once the page has loaded; None: not awaited
    browser_logs = False  # keep the browser's console for driver.get_log("browser")

    @classmethod
    def fill(cls, bus):
        """Puts the class's devices on the bus before the server starts."""

    @classmethod
    def server_options(cls, bus):
        """kelto_web's extra command-line options (a list), once the bus is filled."""
        return []

    @classmethod
    def browser_ready(cls):
        """Runs once the browser has started, before the page is loaded."""

    @classmethod
    def setUpClass(cls):
        cls.bus = Bus()
        cls.addClassCleanup(cls.bus.__exit__)
        cls.fill(cls.bus)
        cls.web = WebServer(cls.bus, *cls.server_options(cls.bus))
        cls.addClassCleanup(cls.web.stop)
        cls.profile = tempfile.mkdtemp(prefix="kelto-chromium-")
        cls.addClassCleanup(shutil.rmtree, cls.profile, True)
        cls.driver = chromium.start(cls.profile, logs=cls.browser_logs)
        cls.addClassCleanup(cls.driver.quit)
        os.makedirs(ARTEFACTS, exist_ok=True)
        cls.browser_ready()
        start = time.monotonic()
        cls.driver.get(cls.web.url + "/")
        if cls.table_rows is not None:
            WebDriverWait(cls.driver, chromium.WAIT).until(full_table(cls.table_rows))
        cls.load_seconds = time.monotonic() - start


def main():
    """unittest.main(), or one line and the skip status without a browser."""
    missing = chromium.browser_missing()
    if missing:
        print("browser tests skipped: %s is not installed" % missing)
        sys.exit(chromium.SKIP_STATUS)
    unittest.main()
