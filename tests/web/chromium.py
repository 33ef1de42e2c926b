"""Debian's headless Chromium under Selenium, for the tests that drive a page.

    missing = browser_missing()      # None, or what is not installed ("/usr/bin/chromium")
    driver = start(profile_dir)      # a fresh browser using that profile directory
    driver = start(profile_dir, ["--host-resolver-rules=MAP a.example 127.0.0.2"], logs=True)
    driver.get_log("performance")    # with logs=True: the DevTools network events so far

A test file whose browser is missing prints one line and exits with
SKIP_STATUS, which ctest reports as skipped."""

import os
import shutil

SKIP_STATUS = 77
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
# Seconds any one thing on a page may take; twice that when the server runs
# under an emulator (KELTO_RUNNER, a cross build).
WAIT = 120 if os.environ.get("KELTO_RUNNER") else 60

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
except ImportError:
    webdriver = None

# Without the background-networking flags Chromium waits on the closed network.
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
         "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--no-proxy-server",
         "--disable-dev-shm-usage", "--window-size=1400,1100"]


def browser_missing():
    """The first of Selenium, Chromium and its driver that is not installed, or None."""
    if webdriver is None:
        return "python3-selenium"
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.access(path, os.X_OK):
            return path
    return None


def start(profile, extra_flags=(), logs=False):
    """A Chromium using the directory `profile`; with `logs`, its console
    ("browser") and DevTools network events ("performance") are kept for
    driver.get_log()."""
    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for flag in FLAGS + list(extra_flags) + ["--user-data-dir=" + profile]:
        opts.add_argument(flag)
    if logs:
        opts.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=opts)
    driver.set_page_load_timeout(WAIT)
    return driver
