"""The page's HTML as written: every element that is opened is closed, in
the order it was opened (a missing </section> would put the next section
inside it), no id is used twice, and every script, style sheet and icon the
page loads is one of the files the server embeds."""

import os
import re
import unittest
from html.parser import HTMLParser

SOURCE = os.environ.get("KELTO_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
PAGE = os.path.join(SOURCE, "web", "page")
VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source",
        "track", "wbr"}


class Markup(HTMLParser):
    def __init__(self):
        super().__init__()
        self.open, self.faults, self.ids, self.scripts, self.links = [], [], [], [], []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if "id" in attrs:
            self.ids.append(attrs["id"])
        if tag == "script" and "src" in attrs:
            self.scripts.append(attrs["src"])
        if tag == "link" and "href" in attrs:
            self.links.append(attrs["href"])
        if tag not in VOID:
            self.open.append((tag, self.getpos()[0]))

    def handle_endtag(self, tag):
        if not self.open or self.open[-1][0] != tag:
            self.faults.append("line %d: </%s> closes <%s> of line %d" % (
                (self.getpos()[0], tag) + (self.open[-1] if self.open else ("nothing", 0))))
            return
        self.open.pop()


def listed_files(variable):
    """The file names of web/CMakeLists.txt's list `variable`."""
    with open(os.path.join(SOURCE, "web", "CMakeLists.txt")) as f:
        listed = re.search(r"set\(%s\s([^)]*)\)" % variable, f.read())
    return {os.path.basename(name) for name in listed.group(1).split()}


def vendor_files():
    """The files the build embeds from Debian's packages (dygraphs)."""
    return listed_files("page_vendor_files")


def embedded_files():
    """The file names of web/CMakeLists.txt's page_files list and the vendor files."""
    return listed_files("page_files") | vendor_files()


class PageMarkup(unittest.TestCase):
    def setUp(self):
        self.markup = Markup()
        with open(os.path.join(PAGE, "index.html"), encoding="utf-8") as f:
            self.markup.feed(f.read())
        self.markup.close()

    def test_every_element_closes_in_order(self):
        self.assertEqual(self.markup.faults, [])
        self.assertEqual(self.markup.open, [], "left open")

    def test_ids_are_unique(self):
        ids = self.markup.ids
        self.assertEqual(sorted({i for i in ids if ids.count(i) > 1}), [])

    def test_the_page_loads_only_embedded_scripts(self):
        self.assertTrue(self.markup.scripts)
        self.assertLessEqual(set(self.markup.scripts), embedded_files())

    def test_the_page_links_only_embedded_files(self):
        self.assertIn("style.css", self.markup.links)
        self.assertLessEqual(set(self.markup.links), embedded_files())

    def test_the_check_sees_a_missing_end_tag(self):
        broken = Markup()
        broken.feed("<main><section><p>a</p>\n<section>b</section></main>")
        self.assertTrue(broken.faults)


if __name__ == "__main__":
    unittest.main()
