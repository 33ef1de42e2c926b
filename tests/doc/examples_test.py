"""Every checked example of the README, doc/*.md and the manual pages, run
on the example bus; the manual pages' EXIT STATUS against the statuses the
programs end with; and the relative links of the Markdown documents.

A checked example is a fenced block tagged `console` in Markdown, or a
.nf/.fi block in a manual page's EXAMPLES whose first line starts with "$ ":

    $ kelto_torvexc 5 BRAKE            the command line (shell words, no shell;
                                       NAME=VALUE words first set the environment)
    {"error":"Unrecognized command"}   its standard output, line by line
    [exit 30]                          its exit status, when not 0

Standard error is not compared. The programs are kelto_* of KELTO_BIN_DIR
(under KELTO_RUNNER in a cross build), scripts/*.py of the source tree, and
the build machine's objcopy and truncate (binutils, coreutils), with which an
example makes an image from a binary. Each document gets a fresh simulated
bus, the example bus below, and a directory of its own in which its examples
run in order; the directory holds image.hex, an image of two pages
(scripts/gen_hex.py --pages 2), which an example may replace, and fw.bin, a
binary of 100 bytes (0 to 99). A failing example is reported with its
document, its line and the difference.

doc/deploy.md, the guide to the controller, is run instead in a
controller-shaped root of the cross build (tests/controller/controller_root.py,
its bus a double of the controller's CAN library with the example bus's
devices): every ```sh block must end with status 0, every ```console example
prints what it shows, each line run by the root's shell, all in order. A block
after the line "<!-- on the build machine -->" runs on this machine instead,
in a folder holding build-arm/ with the tarball, where `scp ... admin@HOST:DIR`
copies into the root and `ssh admin@HOST` logs in (the blocks after it are
typed on the controller). Outside a cross build for ARM that test is skipped.
"""

import difflib
import glob
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from collections import namedtuple

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "controller"))
import controller_root  # noqa: E402
import harness  # noqa: E402

SOURCE = harness.SOURCE_DIR

# The example bus: lighting controllers 3 "Front" (firmware 2.3) and 12,
# motor controller 5 with brake 1. README.md and doc/commands.md show these
# very lines.
EXAMPLE_BUS = [
    "kelto_sim add lumabar 3 name=Front firmware=2.3",
    "kelto_sim add lumabar 12",
    "kelto_sim add torvexc 5 brake=1",
]

# Documents that must hold checked examples (a mistyped fence tag would
# otherwise leave a document unchecked without a word).
MUST_HAVE_EXAMPLES = [
    "README.md", "doc/commands.md", "doc/simulator.md", "doc/socketcan.md",
    "doc/man/kelto_lumabar.1", "doc/man/kelto_torvexc.1", "doc/man/kelto_hexcheck.1",
    "doc/man/kelto_sim.1",
]

Example = namedtuple("Example", "line command out status")

# The programs of the build machine an example may run besides ours.
SYSTEM_PROGRAMS = ("objcopy", "truncate")

# The binary of 100 bytes in each document's directory: its size is no
# multiple of 16, as a firmware built as a raw binary often is.
EXAMPLE_BINARY = bytes(range(100))

FENCE = re.compile(r"^```(\S*)\s*$")
EXIT = re.compile(r"^\[exit (\d+)\]$")
ENV_WORD = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*=")
ROFF_ESCAPE = re.compile(r"\\(\(..|.)")
ROFF_CHARS = {"-": "-", "e": "\\", "\\": "\\", "&": "", "(dq": '"'}


# The guide whose examples run on the controller (DeployGuide), not on the example bus.
CONTROLLER_GUIDE = "doc/deploy.md"


def documents():
    """Paths, relative to the source tree, of every document with examples."""
    found = ["README.md"]
    for pattern in ("doc/*.md", "doc/man/*.1"):
        found += sorted(os.path.relpath(p, SOURCE) for p in glob.glob(os.path.join(SOURCE, pattern)))
    return found


def example_documents():
    """The documents whose examples run on the example bus."""
    return [name for name in documents() if name != CONTROLLER_GUIDE]


def block_examples(lines):
    """[(line number, text)] of one checked block -> [Example]."""
    examples = []
    for number, text in lines:
        if text.startswith("$ "):
            examples.append(Example(number, text[2:], [], 0))
        elif not examples:
            raise ValueError("line %d: output before the first $ line of its block" % number)
        elif EXIT.match(text):
            examples[-1] = examples[-1]._replace(status=int(EXIT.match(text).group(1)))
        else:
            examples[-1].out.append(text)
    return examples


def console_blocks(text):
    """[[Example] of each ```console block], in order."""
    blocks, block = [], None
    for number, line in enumerate(text.splitlines(), 1):
        fence = FENCE.match(line)
        if fence and block is None:
            block = [] if fence.group(1) == "console" else False
        elif fence:
            if block:
                blocks.append(block_examples(block))
            block = None
        elif block is not False and block is not None:
            block.append((number, line))
    if block is not None:
        raise ValueError("a fenced block is not closed")
    return blocks


def markdown_examples(text):
    """The examples of every ```console block, in order."""
    return [example for block in console_blocks(text) for example in block]


def unroff(text, number):
    """A line of no-fill text with its roff escapes resolved."""
    def one(m):
        if m.group(1) not in ROFF_CHARS:
            raise ValueError("line %d: roff escape \\%s in an example" % (number, m.group(1)))
        return ROFF_CHARS[m.group(1)]
    return ROFF_ESCAPE.sub(one, text)


def man_examples(text):
    """The examples of every .nf block of EXAMPLES whose first line is a $ line.
    A line ending in a lone backslash continues on the next."""
    examples, block, section, carried = [], None, None, None
    for number, line in enumerate(text.splitlines(), 1):
        if line.startswith(".SH "):
            section = line[4:].strip('"')
        elif section != "EXAMPLES":
            continue
        elif line == ".nf":
            block = []
        elif line == ".fi":
            if block and block[0][1].startswith("$ "):
                examples += block_examples(block)
            block = None
        elif block is not None:
            start, head = carried or (number, "")
            if line.endswith("\\") and not line.endswith("\\\\"):
                carried = (start, head + line[:-1])
                continue
            carried = None
            block.append((start, unroff(head + line, start)))
    return examples


def document_examples(name):
    with open(os.path.join(SOURCE, name), encoding="utf-8") as f:
        text = f.read()
    return man_examples(text) if name.endswith(".1") else markdown_examples(text)


def argv_of(words):
    """Shell words without their environment words -> the argument vector."""
    name = words[0] if words else ""
    if re.fullmatch(r"kelto_\w+", name):
        exe = harness.program(name)
        if not os.path.isfile(exe):
            raise ValueError("%s is not built" % name)
        return harness.command(exe, *words[1:])
    if re.fullmatch(r"scripts/\w+\.py", name):
        return [sys.executable, os.path.join(SOURCE, name), *words[1:]]
    if name in SYSTEM_PROGRAMS:
        return words
    raise ValueError("%r is no program of the examples (kelto_*, scripts/*.py, %s)"
                     % (name, ", ".join(SYSTEM_PROGRAMS)))


def run_line(bus, line):
    """Runs one command line in the bus's directory: (exit status, standard output)."""
    words = shlex.split(line)
    env = dict(bus.env)
    while words and ENV_WORD.match(words[0]):
        key, value = words.pop(0).split("=", 1)
        env[key] = value
    p = subprocess.run(argv_of(words), cwd=bus.dir, env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=harness.RUN_TIMEOUT)
    return p.returncode, p.stdout.decode("utf-8", "replace")


def expected_out(example):
    return "".join(line + "\n" for line in example.out)


def difference(name, example, status, out):
    """The failure message of one example."""
    want = expected_out(example)
    lines = ["%s:%d: $ %s" % (name, example.line, example.command)]
    if status != example.status:
        lines.append("  exit status %d; the document says %d" % (status, example.status))
    if out != want:
        lines += ["  " + d for d in difflib.unified_diff(
            want.splitlines(), out.splitlines(), "document", "program", lineterm="")]
    return "\n".join(lines)


def example_bus(bus):
    for line in EXAMPLE_BUS:
        bus.sim(*shlex.split(line)[1:])
    harness.gen_hex(bus.path("image.hex"), "--pages", "2")
    with open(bus.path("fw.bin"), "wb") as f:
        f.write(EXAMPLE_BINARY)


def check_document(name):
    """Runs a document's examples in order on a fresh example bus: [failure messages]."""
    try:
        examples = document_examples(name)
    except ValueError as e:
        return ["%s: %s" % (name, e)]
    failures = []
    with harness.Bus() as bus:
        example_bus(bus)
        for example in examples:
            try:
                status, out = run_line(bus, example.command)
            except (ValueError, OSError, subprocess.TimeoutExpired) as e:
                failures.append("%s:%d: $ %s\n  %s" % (name, example.line, example.command, e))
                continue
            if (status, out) != (example.status, expected_out(example)):
                failures.append(difference(name, example, status, out))
    return failures


# --- links ----------------------------------------------------------------------

LINK = re.compile(r"\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#+ (.*)$", re.M)


def anchor(heading):
    """A heading's anchor as Markdown renderers make it: "The update lock" -> "the-update-lock"."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def broken_links(name):
    """The relative links of a Markdown document whose file or heading is missing."""
    with open(os.path.join(SOURCE, name), encoding="utf-8") as f:
        text = f.read()
    broken = []
    for target in LINK.findall(text):
        if re.match(r"[a-z]+:", target):
            continue  # http:, https:, mailto:
        path, _, fragment = target.partition("#")
        file = os.path.normpath(os.path.join(SOURCE, os.path.dirname(name), path)) if path else \
            os.path.join(SOURCE, name)
        if not os.path.exists(file):
            broken.append(target)
        elif fragment:
            with open(file, encoding="utf-8") as f:
                if fragment not in {anchor(h) for h in HEADING.findall(f.read())}:
                    broken.append(target)
    return broken


# --- exit statuses ------------------------------------------------------------

def second_update(bus, tool):
    """An update while another of the same kind holds the update lock: a
    recovery update, which on a bus without a bootloader searches for ever,
    holds it; the second names a missing file, so it ends at once either way
    (26 when it got the lock)."""
    first = None
    deadline = time.monotonic() + harness.RUN_TIMEOUT
    try:
        while True:
            if first is None or first[0].poll() is not None:
                if first is not None:
                    harness.Bus.finish(first)
                first = bus.start(tool, "firmware", bus.path("image.hex"))
            result = run_line(bus, "%s firmware missing.hex" % tool)
            if result[0] == 32 or time.monotonic() > deadline:
                return result
            time.sleep(0.05)
    finally:
        if first is not None:
            first[0].kill()
            harness.Bus.finish(first)


def taken_address(bus, program):
    """kelto_web told to listen on a port that another socket listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        return run_line(bus, "%s --listen 127.0.0.1:%d" % (program, s.getsockname()[1]))


LB_DEVICES = ("lumabar 3", "lumabar 12", "lumabar 7 mute=1")
TC_DEVICES = ("torvexc 5", "torvexc 9", "torvexc 7 mute=1")

def empty_image(bus, program):
    """kelto_hexcheck on an image of no page: only the end-of-file record."""
    with open(bus.path("empty.hex"), "w") as f:
        f.write(":00000001FF\n")
    return run_line(bus, program + " empty.hex")


def watch_bus_error(bus, program):
    """kelto_watch while the bus counts a receive error."""
    bus.sim("fault", "bus", "rx_errors=1", "at=200")
    return run_line(bus, program + " 1.5")


def watch_no_stream(bus, program):
    """kelto_watch on a bus the CAN library cannot open."""
    return run_line(bus, "KELTO_CAN_BUS=nowhere:x %s 1" % program)


# Per program, a command line for each exit status it has: (status,
# arguments or a function of (bus, program), devices on the case's bus).
STATUS_CASES = {
    "kelto_lumabar": [
        (0, "3 serial"), (10, "9 serial"), (12, "scan", ()), (13, "7 serial"),
        (14, "3 id 12"), (20, ""), (21, "nope"), (22, "reset"), (23, "60 serial"),
        (24, "list 3 12"), (25, "3 showrgb x 0 0"), (26, "3 firmware missing.hex"), (27, "3 serial 1"),
        (28, "3 blink"), (29, "firmware a.hex b.hex"), (30, "3 Serial"),
        (31, "3 name NineBytes"), (32, second_update), (99, "3 reset"),
    ],
    "kelto_torvexc": [
        (0, "5 brake"), (10, "8 brake"), (12, "scan", ()), (13, "7 brake"),
        (14, "5 id 9"), (20, ""), (21, "nope"), (22, "abc brake"), (23, "60 brake"),
        (24, "5 brake 1 2"), (25, "5 brake x"), (26, "5 firmware missing.hex"),
        (27, "5 serial 1"), (28, "5 blink"), (29, "firmware a.hex b.hex"), (30, "5 BRAKE"),
        (31, "5 name NineBytes"), (32, second_update),
    ],
    "kelto_hexcheck": [(0, "image.hex"), (1, "missing.hex"), (2, ""), (3, empty_image)],
    "kelto_sim": [(0, "list"), (1, "show lumabar 40"), (2, "bogus")],
    "kelto_watch": [(0, "1"), (1, watch_bus_error), (2, "--bogus"), (3, "--replay missing.log"),
                    (4, watch_no_stream), (12, "1", ())],
    "kelto_web": [(0, "--help"), (1, taken_address), (2, "--bogus")],
}


def status_cases():
    """[(program, status, arguments, devices)] of the programs that are built."""
    cases = []
    for program, rows in STATUS_CASES.items():
        if not os.path.isfile(harness.program(program)):
            continue  # kelto_web without libmicrohttpd
        devices = LB_DEVICES if program == "kelto_lumabar" else TC_DEVICES
        cases += [(program, row[0], row[1], row[2] if len(row) > 2 else devices) for row in rows]
    return cases


def run_status_case(case):
    program, _, args, devices = case
    with harness.Bus() as bus:
        for device in devices:
            bus.sim("add", *device.split())
        harness.gen_hex(bus.path("image.hex"), "--pages", "2")
        if callable(args):
            return args(bus, program)
        return run_line(bus, ("%s %s" % (program, args)).strip())


def section(text, title, start):
    """The lines of the section `title` (begun by `start` + title) up to the next of its level."""
    head = "\n%s%s\n" % (start, title)
    if head not in text:
        raise AssertionError("no section %r" % title)
    return text.split(head, 1)[1].split("\n" + start, 1)[0]


def man_statuses(program):
    with open(os.path.join(SOURCE, "doc", "man", program + ".1"), encoding="utf-8") as f:
        body = section(f.read(), "EXIT STATUS", ".SH ")
    return {int(n) for n in re.findall(r"^\.B (\d+)$", body, re.M)}


def table_statuses(document, title):
    with open(os.path.join(SOURCE, document), encoding="utf-8") as f:
        body = section(f.read(), title, "## ")
    return {int(n) for n in re.findall(r"^\| (\d+) \|", body, re.M)}


# --- the guide to the controller -------------------------------------------------

BUILD_MACHINE = "<!-- on the build machine -->"
Block = namedtuple("Block", "line kind build_machine lines")


def guide_blocks(text):
    """The ```sh and ```console blocks, in order: Block(line of the fence, tag,
    whether the line before the fence is BUILD_MACHINE, [(line number, text)])."""
    blocks, block, previous = [], None, ""
    for number, line in enumerate(text.splitlines(), 1):
        fence = FENCE.match(line)
        if block is None and fence:
            block = Block(number, fence.group(1), previous == BUILD_MACHINE, [])
        elif fence:
            if block.kind in ("sh", "console"):
                blocks.append(block)
            block = None
        elif block is not None:
            block.lines.append((number, line))
        previous = line.strip()
    if block is not None:
        raise ValueError("a fenced block is not closed")
    return blocks


# The build machine's scp and ssh, for the controller at @HOST@ alone: scp
# copies into the root, ssh with no command logs in (it does nothing: the
# blocks after it run in the root).
STAND_INS = {
    "scp": """#!/bin/sh
for last; do :; done
case "$last" in
  admin@@HOST@:/*) dest="@ROOT@/${last#*:}" ;;
  *) echo "scp: only admin@@HOST@:/DIR is reachable here, not $last" >&2; exit 1 ;;
esac
n=1
for source; do [ $n -lt $# ] && { cp "$source" "$dest" || exit 1; }; n=$((n + 1)); done
""",
    "ssh": """#!/bin/sh
[ $# -eq 1 ] && [ "$1" = admin@@HOST@ ] && exit 0
echo "ssh: only a login as admin@@HOST@ is possible here" >&2
exit 1
""",
}


def build_machine(work, tarball, root):
    """The build machine's folder, with build-arm/ holding the tarball, and
    its environment with the stand-ins of scp and ssh first on PATH."""
    folder = os.path.join(work, "build-machine")
    os.makedirs(os.path.join(folder, "build-arm"))
    os.symlink(tarball, os.path.join(folder, "build-arm", os.path.basename(tarball)))
    tools = os.path.join(work, "stand-ins")
    os.makedirs(tools)
    for name, text in STAND_INS.items():
        with open(os.path.join(tools, name), "w") as f:
            f.write(text.replace("@HOST@", controller_root.ADDRESS).replace("@ROOT@", root.dir))
        os.chmod(os.path.join(tools, name), 0o755)
    return folder, dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"])


def run_guide(name, root, folder, env):
    """Runs the guide's blocks in order: [failure messages]."""
    with open(os.path.join(SOURCE, name), encoding="utf-8") as f:
        blocks = guide_blocks(f.read())
    failures = []
    for block in blocks:
        script = "\n".join(text for _, text in block.lines)
        if block.kind == "sh" and block.build_machine:
            p = subprocess.run(["sh", "-e", "-c", script], cwd=folder, env=env, capture_output=True,
                               text=True, timeout=harness.RUN_TIMEOUT)
            run = controller_root.Run(p.returncode, p.stdout, p.stderr)
        elif block.kind == "sh":
            run = root.sh("set -e\n" + script)
        else:
            for example in block_examples(block.lines):
                run = root.sh(example.command)
                if (run.status, run.out) != (example.status, expected_out(example)):
                    failures.append(difference(name, example, run.status, run.out) +
                                    "\n  standard error: " + run.err.strip())
            continue
        if run.status != 0:
            failures.append("%s:%d: the block ended with status %d\n%s" % (
                name, block.line, run.status, (run.out + run.err).strip()))
    return failures


# --- the tests ------------------------------------------------------------------

RESULTS = {}
STATUS_RESULTS = []


def setUpModule():
    harness.check_bin_dir()
    names = example_documents()
    RESULTS.update(zip(names, harness.parallel(check_document, names)))
    cases = status_cases()
    STATUS_RESULTS.extend(zip(cases, harness.parallel(run_status_case, cases)))


class DocumentExamples(unittest.TestCase):
    def test_every_example_prints_what_its_document_says(self):
        for name, result in RESULTS.items():
            with self.subTest(document=name):
                if isinstance(result, Exception):
                    raise result
                if result:
                    self.fail("\n" + "\n\n".join(result))

    def test_the_reference_documents_hold_checked_examples(self):
        for name in MUST_HAVE_EXAMPLES:
            with self.subTest(document=name):
                self.assertTrue(document_examples(name), "no checked example")

    def test_the_example_bus_is_the_one_the_documents_show(self):
        for name in ("README.md", "doc/commands.md"):
            with open(os.path.join(SOURCE, name), encoding="utf-8") as f:
                lines = f.read().splitlines()
            for line in EXAMPLE_BUS:
                with self.subTest(document=name, line=line):
                    self.assertIn(line, lines)


class DeployGuide(unittest.TestCase):
    """The guide to the controller, on a controller root of the cross build."""

    def test_every_block_of_the_guide_runs_on_the_controller(self):
        if not os.environ.get("KELTO_CPACK_CONFIG"):
            self.skipTest("the guide runs on a controller root of the arm build")
        work = tempfile.mkdtemp(prefix="kelto-deploy-guide-")
        self.addCleanup(shutil.rmtree, work, True)
        root, tarball = controller_root.example_root(work)
        try:
            root.__enter__()
        except controller_root.Unavailable as e:
            self.skipTest("no controller root on this machine: %s" % e)
        self.addCleanup(root.__exit__)
        folder, env = build_machine(work, tarball, root)
        failures = run_guide(CONTROLLER_GUIDE, root, folder, env)
        if failures:
            self.fail("\n" + "\n\n".join(failures))
        # Nothing was left running: the guide ends with a stop.
        self.assertNotEqual(root.sh("/etc/init.d/kelto-web status").status, 0)

    def test_blocks_of_the_guide(self):
        text = ("```sh\nmkdir -p /opt\n```\n<!-- on the build machine -->\n```sh\nscp a b\n```\n"
                "```\ntree\n```\n```console\n$ kelto_lumabar scan\n{}\n```\n")
        self.assertEqual(guide_blocks(text), [
            Block(1, "sh", False, [(2, "mkdir -p /opt")]),
            Block(5, "sh", True, [(6, "scp a b")]),
            Block(11, "console", False, [(12, "$ kelto_lumabar scan"), (13, "{}")])])


class Links(unittest.TestCase):
    def test_every_link_of_the_markdown_documents_resolves(self):
        for name in documents():
            if name.endswith(".md"):
                with self.subTest(document=name):
                    self.assertEqual(broken_links(name), [])


class ParsingExamples(unittest.TestCase):
    def test_markdown_blocks(self):
        text = ("```sh\n$ not run\n```\n"
                "```console\n$ kelto_lumabar scan\n{\"scan\":[3]}\n$ kelto_lumabar 3 reset\n"
                "[exit 99]\n```\n")
        self.assertEqual(markdown_examples(text), [
            Example(5, "kelto_lumabar scan", ['{"scan":[3]}'], 0),
            Example(7, "kelto_lumabar 3 reset", [], 99)])

    def test_manual_page_blocks(self):
        text = ('.SH DESCRIPTION\n.nf\n$ not run\n.fi\n.SH EXAMPLES\n.nf\nkelto_web\n.fi\n'
                '.nf\n$ kelto_sim trace \\-\\-clear\n{"a":1,\\\n"b":2}\n[exit 1]\n.fi\n')
        self.assertEqual(man_examples(text), [
            Example(10, "kelto_sim trace --clear", ['{"a":1,"b":2}'], 1)])

    def test_malformed_blocks_are_refused(self):
        for text in ("```console\n{}\n```\n", "```console\n$ kelto_sim list\n"):
            with self.subTest(text=text), self.assertRaises(ValueError):
                markdown_examples(text)
        with self.assertRaises(ValueError):
            man_examples(".SH EXAMPLES\n.nf\n$ kelto_sim \\fBlist\n.fi\n")


class ExitStatusPages(unittest.TestCase):
    def test_every_status_case_ends_with_its_status(self):
        for (program, status, args, _), result in STATUS_RESULTS:
            with self.subTest(program=program, status=status):
                if isinstance(result, Exception):
                    raise result
                self.assertEqual(result[0], status, "%s %s printed %r" % (
                    program, getattr(args, "__name__", args), result[1]))

    def test_each_manual_page_lists_exactly_its_programs_statuses(self):
        wanted = {}
        for (program, status, _, _), _ in STATUS_RESULTS:
            wanted.setdefault(program, set()).add(status)
        for program, statuses in wanted.items():
            with self.subTest(program=program):
                self.assertEqual(man_statuses(program), statuses)

    def test_the_exit_status_table_lists_both_tools_statuses(self):
        tools = {status for (program, status, _, _), _ in STATUS_RESULTS
                 if program in ("kelto_lumabar", "kelto_torvexc")}
        self.assertEqual(table_statuses("doc/commands.md", "Exit status"), tools)


if __name__ == "__main__":
    unittest.main()
