"""Every view of the page under axe-core, in real headless Chromium against
kelto_web on a simulated bus: the device table (also with a device in its
bootloader), a lighting controller's and a motor controller's device view
after an update, the batch panel after a batch, the backup panel with a
restore preview, the recovery panel, the whole page, and the token form of a
server that asks for its token (then a log-in through it, and the header
with its "Log out"). Any critical or
serious violation fails its view, printed with the elements it was found on.
The page loads as modules, leaves none of its names on `window`, and logs no
console error (the token form's own 401 answers aside).

axe-core is a test-only tool from npm: scripts/test.sh installs it into the
build tree (build/npm), and KELTO_AXE_CORE names its axe.min.js. Where it or
Chromium, its driver or Selenium is missing the whole file is skipped with
one line (exit status 77)."""

import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_harness import gen_hex  # noqa: E402
import chromium  # noqa: E402
from chromium import WAIT  # noqa: E402
from page_case import ARTEFACTS, PageCase, full_table  # noqa: E402
from test_page_markup import vendor_files  # noqa: E402

try:
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    pass  # chromium.browser_missing() says so

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("KELTO_SOURCE_DIR") or os.path.join(HERE, "..", "..")
AXE = os.environ.get("KELTO_AXE_CORE") or os.path.join(
    SOURCE, "build", "npm", "node_modules", "axe-core", "axe.min.js")
FAILING = ("critical", "serious")

DEVICES = [("lumabar", 1, "Front"), ("lumabar", 2, "Rear"), ("torvexc", 5, "Arm"),
           ("torvexc", 6, "Wrist")]

# axe.run(context) over the page in the browser; its violations, each with
# the elements it was found on.
RUN_AXE = """
const [include, done] = arguments;
axe.run({include: include.map((css) => [css])}, {resultTypes: ["violations"]})
  .then((r) => done(r.violations.map((v) => ({
     id: v.id, impact: v.impact, help: v.help,
     nodes: v.nodes.map((n) => ({target: n.target.join(" "), html: n.html,
                                 summary: n.failureSummary}))}))))
  .catch((e) => done({error: String(e)}));
"""


def readable(violations):
    """One paragraph per violation: impact, rule, what it asks, each element."""
    lines = []
    for v in violations:
        lines.append("[%s] %s: %s (%d element%s)" % (v["impact"], v["id"], v["help"],
                                                     len(v["nodes"]),
                                                     "" if len(v["nodes"]) == 1 else "s"))
        for n in v["nodes"]:
            lines.append("    %s  %s" % (n["target"], n["html"][:160]))
            fix = (n["summary"] or "").splitlines()
            if len(fix) > 1:
                lines.append("      " + fix[1].strip())
    return "\n".join(lines)


def page_names():
    """The names the page's scripts declare at their top level."""
    names = set()
    page = os.path.join(SOURCE, "web", "page")
    for file in os.listdir(page):
        if file.endswith(".js"):
            with open(os.path.join(page, file), encoding="utf-8") as f:
                names.update(re.findall(
                    r"^(?:export\s+)?(?:async\s+)?(?:function\s*\*?|const|let|var|class)\s+"
                    r"([A-Za-z_$][\w$]*)", f.read(), re.M))
    return sorted(names)


class AxeCase(PageCase):
    browser_logs = True

    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def finds(self, css):
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def wait(self, condition):
        return WebDriverWait(self.driver, WAIT).until(lambda d: condition())

    def wait_text(self, css, predicate):
        self.wait(lambda: predicate(self.find(css).text))
        return self.find(css).text

    def axe(self, view, *include):
        """Runs axe-core over the elements `include` names; fails on a critical
        or serious violation, and prints every violation it found."""
        if not self.driver.execute_script("return typeof axe !== 'undefined'"):
            with open(AXE, encoding="utf-8") as f:
                self.driver.execute_cdp_cmd("Runtime.evaluate", {"expression": f.read()})
        self.driver.set_script_timeout(WAIT)
        found = self.driver.execute_async_script(RUN_AXE, list(include))
        self.assertNotIn("error", found if isinstance(found, dict) else {}, found)
        self.driver.save_screenshot(os.path.join(ARTEFACTS, "axe-%s.png" % view))
        print("\naxe, %s: %s" % (view, readable(found) or "no violations"), file=sys.stderr)
        failing = [v for v in found if v["impact"] in FAILING]
        if failing:
            self.fail("%s: critical or serious violations\n%s" % (view, readable(failing)))

    def console_errors(self):
        """The browser's console errors since the last look."""
        return [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]


class Views(AxeCase):
    """The cases run in order on one page."""

    table_rows = len(DEVICES)

    @classmethod
    def fill(cls, bus):
        for kind, ident, name in DEVICES:
            bus.add(kind, ident, name=name)
        bus.set("torvexc", 5, brake=1)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.image = gen_hex(cls.bus.path("axe.hex"), "--pages", "2", "--seed", "5")

    def open(self, kind, ident):
        self.find("#row-%s-%d button.open" % (kind, ident)).click()
        self.wait_text("#detail-title", lambda t: (" %d" % ident) in t)

    def flash(self, box, outcome):
        self.find(box + " .fw-file").send_keys(self.image)
        self.wait(lambda: self.find(box + " .fw-flash").is_enabled())
        self.find(box + " .fw-flash").click()
        self.find(box + " .fw-confirm").click()
        return self.wait_text(box + " .fw-outcome", lambda t: outcome in t)

    def test_1_the_page_loads_as_modules_without_globals_or_console_errors(self):
        scripts = self.driver.execute_script(
            "return [...document.scripts].map((s) => [s.type, s.getAttribute('src')])")
        self.assertTrue(scripts)
        # Modules, but for the libraries the build takes from Debian (dygraphs).
        own = [(t, src) for t, src in scripts if src not in vendor_files()]
        self.assertEqual([t for t, _ in own], ["module"] * len(own), scripts)
        # A name a classic script declared would be seen from here, unless
        # a blank page has it too (an element's id is, through window's
        # named access: not counted).
        names = page_names()
        self.assertIn("api", names)
        seen = "return [%s].filter((n) => n)" % ",".join(
            "(typeof %s === 'undefined' || %s instanceof Element ? null : '%s')" % (n, n, n)
            for n in names)
        leaked = self.driver.execute_script(seen)
        page = self.driver.current_window_handle
        self.driver.switch_to.new_window("tab")
        try:
            blank = self.driver.execute_script(seen)
        finally:
            self.driver.close()
            self.driver.switch_to.window(page)
        self.assertEqual(sorted(set(leaked) - set(blank)), [])
        self.assertEqual(self.console_errors(), [])

    def test_2_the_device_table(self):
        self.axe("table", "header", "#device-table", "footer")

    def test_3_a_lighting_controllers_device_view_after_an_update(self):
        self.open("lumabar", 1)
        self.flash("#detail-firmware", "Update finished")
        self.axe("lighting-controller", "#detail")

    def test_4_a_motor_controllers_device_view(self):
        self.open("torvexc", 5)
        self.wait(lambda: not self.finds("#settings-table .spinner")
                  and self.find("#setting-brake .value").text == "1")
        self.axe("motor-controller", "#detail")

    def test_5_the_batch_panel_after_a_batch(self):
        for ident in (1, 2):
            self.find("#row-lumabar-%d .batch-tick" % ident).click()
        self.wait_text("#batch-target", lambda t: t == "Lumabar 1, 2")
        self.flash("#batch-firmware", "Batch finished")
        self.axe("batch", "#batch")

    def test_6_the_backup_panel_and_a_restore_preview(self):
        self.axe("backup", "#backup")
        _, doc = self.web.get("/api/backup")
        doc["devices"][0]["name"] = "Moved"
        path = self.bus.path("axe-backup.json")
        with open(path, "w") as f:
            json.dump(doc, f)
        self.find("#restore-file").send_keys(path)
        self.wait(lambda: self.find("#restore-confirm").is_displayed())
        self.assertEqual(self.find("#restore-confirm").text, "Write 1 change")
        self.axe("restore-preview", "#backup")
        self.find("#restore-cancel").click()

    def test_7_the_recovery_panel(self):
        self.axe("recovery", "#recovery")

    def test_8a_the_table_with_a_device_in_its_bootloader(self):
        self.bus.add("lumabar", 9, mode="bootloader")
        self.find("#refresh").click()
        self.wait_text("#boot-lumabar", lambda t: "in bootloader" in t)
        self.wait(lambda: full_table(len(DEVICES) + 1)(self.driver))
        self.axe("table-bootloader", "header", "#device-table")

    def test_8b_the_whole_page_with_a_device_open(self):
        self.open("torvexc", 6)
        self.wait(lambda: not self.finds("#settings-table .spinner"))
        self.axe("page", "html")

    def test_9_no_console_error_in_any_view(self):
        self.assertEqual(self.console_errors(), [])


class TokenForm(AxeCase):
    """A server that asks for its token shows the token form first."""

    @classmethod
    def server_options(cls, bus):
        return ["--token-file", bus.path("web.token")]

    @classmethod
    def fill(cls, bus):
        # Both kinds: a kind nobody answers for lists as 502 ("No devices found"), which
        # Chromium logs in the console, whenever it comes.
        bus.add("lumabar", 3, name="Front")
        bus.add("torvexc", 5, name="Arm")

    def test_the_token_form_then_a_log_in(self):
        self.wait(lambda: self.find("#login").is_displayed())
        self.axe("login", "#login")
        with open(self.bus.path("web.token")) as f:
            self.find("#token-input").send_keys(f.read().strip())
        self.find("#login-form button").click()
        self.wait(lambda: full_table(2)(self.driver))
        self.assertFalse(self.find("#login").is_displayed())
        self.assertEqual(self.find("#row-lumabar-3 .name").text, "Front")
        self.wait(lambda: self.find("#logout").is_displayed())
        self.axe("logged-in", "header")
        # Only the requests before the log-in were refused, each with 401.
        errors = self.console_errors()
        self.assertTrue(errors)
        self.assertEqual([e["message"] for e in errors if "401" not in e["message"]], [])


def main():
    """unittest.main(), or one line and the skip status without a browser or axe-core."""
    missing = chromium.browser_missing()
    if not missing and not os.path.isfile(AXE):
        missing = "axe-core (%s; scripts/test.sh installs it with npm)" % AXE
    if missing:
        print("accessibility test skipped: %s is not installed" % missing)
        sys.exit(chromium.SKIP_STATUS)
    unittest.main()


if __name__ == "__main__":
    main()
