"""The programs as installed files: the version query through the driver
library (found next to the program, or missing), and the link functions the
platform libraries expect in the programs' dynamic symbol tables."""

import os
import shutil
import socket
import subprocess
import unittest

import harness
from harness import Scenarios

TOOLS = ["kelto_lumabar", "kelto_torvexc"]
LINK_FUNCTIONS = ["NumericArrayResize", "RTSetCleanupProc", "EDVR_CreateReference"]
S = Scenarios()


def version_doc(text):
    return b'{"version":"%s"}\n' % text.encode()


for _tool in TOOLS:
    for _word in (["version", "VERSION", "Version"] if _tool == "kelto_torvexc" else ["version"]):
        S.add(("version", _tool, _word), lambda bus, t=_tool, w=_word: bus.run(t, w))


def without_driver(tool):
    """The tool copied into DIR/bin with only the CAN library in DIR/lib/kelto:
    the driver library cannot be found by its bare name."""
    def run(bus):
        bin_dir, lib_dir = bus.path("tree/bin"), bus.path("tree/lib/kelto")
        os.makedirs(bin_dir)
        os.makedirs(lib_dir)
        exe = shutil.copy(harness.program(tool), bin_dir)
        shutil.copy(os.path.join(harness.LIB_DIR, "libFRC_NetworkCommunication.so"), lib_dir)
        env = {k: v for k, v in bus.env.items() if k != "LD_LIBRARY_PATH"}
        return bus.run_file(exe, "version", env=env), os.listdir(lib_dir)
    return run


for _tool in TOOLS:
    S.add(("no driver", _tool), without_driver(_tool))

# "version" is a form of its own only alone.
S.add("lumabar VERSION", lambda bus: bus.run("kelto_lumabar", "VERSION"))


class Version(unittest.TestCase):
    def test_version_prints_the_driver_librarys_text(self):
        expected = version_doc(harness.project_version())
        for key in [k for k in S.cases if k[0] == "version"]:
            with self.subTest(tool=key[1], word=key[2]):
                r = S[key]
                self.assertEqual((r.status, r.out, r.err), (0, expected, b""))

    def test_version_without_the_driver_library_is_minus_one(self):
        for tool in TOOLS:
            with self.subTest(tool=tool):
                r, libs = S[("no driver", tool)]
                self.assertEqual(libs, ["libFRC_NetworkCommunication.so"])
                self.assertEqual((r.status, r.out), (0, version_doc("-1")))

    def test_lighting_tool_words_are_case_sensitive(self):
        r = S["lumabar VERSION"]
        self.assertEqual(r.status, 21)


# --help and -h alone print the usage text and end with 0; with other
# arguments, or in another case, they are what they were before.
HELP_PROGRAMS = TOOLS + ["kelto_hexcheck"]
for _program in HELP_PROGRAMS:
    for _args in (["--help"], ["-h"], ["--help", "x"], ["--HELP"]):
        S.add(("help", _program) + tuple(_args),
              lambda bus, p=_program, a=_args: bus.run(p, *a))


def embedded_bus(bus):
    """kelto_lumabar scan with KELTO_CAN_BUS unset, on a fresh home's bus:
    empty, then with a device added by kelto_sim."""
    env = {k: v for k, v in bus.env.items() if k != "KELTO_CAN_BUS"}
    env["XDG_STATE_HOME"] = bus.path("state")
    empty = bus.run_file(harness.program("kelto_lumabar"), "scan", env=env)
    added = bus.run_file(harness.program("kelto_sim"), "add", "lumabar", "3", env=env)
    return empty, added, bus.run_file(harness.program("kelto_lumabar"), "scan", env=env)


if not harness.CAN_BUS:  # the embedded bus is a simulated one
    S.add("embedded bus", embedded_bus)


class Help(unittest.TestCase):
    def test_help_alone_prints_the_usage_and_ends_with_0(self):
        for program in HELP_PROGRAMS:
            for word in ("--help", "-h"):
                with self.subTest(program=program, word=word):
                    r = S[("help", program, word)]
                    self.assertEqual((r.status, r.err), (0, b""))
                    self.assertTrue(r.out.startswith(b"usage: " + program.encode() + b" "))
                    self.assertIn(b"man " + program.encode(), r.out)

    def test_help_among_other_arguments_is_what_it_was(self):
        cases = {("kelto_lumabar", "--help", "x"): 30, ("kelto_torvexc", "--help", "x"): 30,
                 ("kelto_lumabar", "--HELP"): 21, ("kelto_torvexc", "--HELP"): 21,
                 ("kelto_hexcheck", "--help", "x"): 2, ("kelto_hexcheck", "--HELP"): 1}
        for (program, *args), status in cases.items():
            with self.subTest(program=program, args=args):
                self.assertEqual(S[("help", program) + tuple(args)].status, status)

    def test_the_usage_names_every_command(self):
        lumabar = S[("help", "kelto_lumabar", "--help")].out
        for word in (b"scan", b"list", b"bootcheck", b"version", b"showrgb", b"writeregister",
                     b"showregister", b"cycle", b"fade", b"reset", b"firmware"):
            self.assertIn(word, lumabar)
        torvexc = S[("help", "kelto_torvexc", "--help")].out
        for word in (b"brake", b"fault_time", b"inverted", b"potentiometer", b"list"):
            self.assertIn(word, torvexc)


@unittest.skipIf(harness.CAN_BUS, "the embedded bus is the simulated one only")
class EmbeddedBus(unittest.TestCase):
    def test_an_empty_embedded_bus_says_where_it_is(self):
        empty, added, found = S["embedded bus"]
        self.assertEqual((empty.status, empty.out),
                         (12, harness.tool_error("kelto_lumabar", 12)))
        self.assertRegex(empty.err.decode(), r"^kelto: the simulated bus in /\S+/state/kelto has "
                         r"no devices \(KELTO_CAN_BUS is unset, and no controller's "
                         r"libFRC_NetworkCommunication\.so is in /usr/local/frc/lib, /usr/lib or "
                         r"/lib\); for a CAN interface set "
                         r"KELTO_CAN_BUS=socketcan:can0, or add simulated devices with "
                         r"'kelto_sim add KIND ID'\n$")
        self.assertEqual(added.status, 0)
        self.assertEqual((found.status, found.out, found.err), (0, b'{"scan":[3]}\n', b""))


def bad_bus(tool, *args, value="bogus"):
    def run(bus):
        env = dict(bus.env, KELTO_CAN_BUS=value)
        return bus.run_file(harness.program(tool), *args, env=env)
    return run


BAD_BUS = [("kelto_lumabar", ["scan"], 12, harness.tool_error("kelto_lumabar", 12)),
           ("kelto_torvexc", ["5", "brake"], 10, harness.tool_error("kelto_torvexc", 10))]
for _tool, _args, _, _ in BAD_BUS:
    S.add(("bad bus", _tool), bad_bus(_tool, *_args))

def kernel_can_error():
    """None when this kernel opens CAN sockets, else the text of why not."""
    try:
        socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW).close()
        return None
    except OSError as e:
        return e.strerror


# A missing interface: where the kernel has no CAN, that is what the line says
# (advice to add a virtual interface would fail there).
if kernel_can_error() is None:
    NO_INTERFACE = (b'kelto: socketcan: no network interface "nosuch0"; plug in the adapter and '
                    b"check 'ip link show', or for a virtual bus: 'ip link add dev nosuch0 type "
                    b"vcan'")
else:
    NO_INTERFACE = (b'kelto: socketcan: no network interface "nosuch0", and this kernel has no '
                    b"CAN support (" + kernel_can_error().encode() + b"); load it with "
                    b"'modprobe can-raw' ('modprobe vcan' too for a virtual bus), or use a "
                    b"kernel built with CAN")

# CAN interfaces that cannot be used, on any machine: KELTO_CAN_BUS -> the one line.
BAD_INTERFACES = [
    ("socketcan:", b'kelto: KELTO_CAN_BUS="socketcan:" names no bus; use sim:PATH or '
                   b"socketcan:IFACE, or leave it unset for the controller's own bus (elsewhere the "
                   b"embedded simulated bus)"),
    ("socketcan:" + "c" * 16, b'kelto: socketcan: "' + b"c" * 16 + b'": the interface name is '
                             b"longer than 15 bytes; use KELTO_CAN_BUS=socketcan:IFACE, for "
                             b"example socketcan:can0"),
    ("socketcan:can/0", b'kelto: socketcan: "can/0": an interface name holds no \'/\', \':\', '
                        b"blank or control character; use KELTO_CAN_BUS=socketcan:IFACE, for "
                        b"example socketcan:can0"),
    ("socketcan:can 0", b'kelto: socketcan: "can 0": an interface name holds no \'/\', \':\', '
                        b"blank or control character; use KELTO_CAN_BUS=socketcan:IFACE, for "
                        b"example socketcan:can0"),
    ("socketcan:lo", b'kelto: socketcan: "lo" is not a CAN interface; name one that \'ip link '
                     b"show type can' or 'ip link show type vcan' lists"),
    ("socketcan:nosuch0", NO_INTERFACE),
]
for _value, _ in BAD_INTERFACES:
    S.add(("bad interface", _value), bad_bus("kelto_lumabar", "5", "name", value=_value))


class BusSelection(unittest.TestCase):
    def test_unknown_bus_fails_every_call_and_names_the_value_once(self):
        for tool, args, status, out in BAD_BUS:
            with self.subTest(tool=tool):
                r = S[("bad bus", tool)]
                self.assertEqual((r.status, r.out), (status, out))
                named = [line for line in r.err.splitlines() if b'"bogus"' in line]
                self.assertEqual(len(named), 1, r.err)

    def test_unusable_can_interface_gives_one_line_and_the_silent_bus_result(self):
        for value, line in BAD_INTERFACES:
            with self.subTest(value=value):
                r = S[("bad interface", value)]
                self.assertEqual((r.status, r.out, r.err),
                                 (10, b'{"error":"ID not found on network"}\n',
                                  line + b"\nstatus: -44089\n"))


class LinkFunctions(unittest.TestCase):
    def test_exported_unmangled_from_both_tools(self):
        for tool in TOOLS:
            with self.subTest(tool=tool):
                out = subprocess.run([harness.NM, "-D", "--defined-only", harness.program(tool)],
                                     check=True, stdout=subprocess.PIPE, text=True).stdout
                symbols = {line.split()[-1]: line.split()[-2] for line in out.splitlines()
                           if len(line.split()) == 3}
                for name in LINK_FUNCTIONS:
                    self.assertEqual(symbols.get(name), "T", name)


def setUpModule():
    harness.check_bin_dir()
    S.run_all()


if __name__ == "__main__":
    unittest.main()
