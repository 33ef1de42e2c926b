"""A robot controller for tests: a root folder shaped like the controller's,
whose standard library folder (usr/local/frc/lib) holds a double of the
controller's own CAN library (can_double.c), run where nothing leaves it.

    with ControllerRoot(work, libc_root, double, devices, ["10.12.34.2"]) as root:
        root.sh("tar -xzf /tmp/kelto.tar.gz -C /opt")  -> Run(status, out, err)
        root.fetch("http://10.12.34.2:5809/api/info", {"X-Kelto-Client": "test"})
                                                       -> (200, '{"bus":...}')
        root.path("var/lib/can-double/sent")           -> that file on this machine

The root holds the target's C library (the cross compiler's, from LIBC_ROOT/lib),
busybox (its shell and commands, a program of this machine), the double with
its rules file (var/lib/can-double/devices) and the folders a controller has.
Everything runs in a user, mount, network and pid namespace of the root's own
(unshare), with the root as `/` (chroot): ARM programs run under
qemu-arm-static through a binfmt_misc registration of that namespace alone
(a kernel of 6.7 or later), so a program of the root starts another, as on
the controller, and nothing outside the root is read or written by them. The
network has only loopback, with the given addresses (the controller's own).
The namespace's first process (this file, run with --hold) takes requests,
one JSON line each, on its standard input; it ends, and every process of the
root with it, when that closes.

Where a requirement is missing (qemu-arm-static, busybox, ip, unshare, a
kernel that gives a namespace its own binfmt_misc), ControllerRoot raises
Unavailable with one line saying why.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request
from collections import namedtuple

Run = namedtuple("Run", "status out err")

QEMU = "/usr/bin/qemu-arm-static"
# ELF, 32-bit, little-endian, ARM executables and shared objects.
ARM_MAGIC = b"\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00"
ARM_MASK = b"\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"

# A login shell of the controller's admin user: no KELTO_CAN_BUS.
CONTROLLER_ENV = {
    "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
    "HOME": "/home/admin", "USER": "admin", "LOGNAME": "admin", "SHELL": "/bin/sh",
}

FOLDERS = ["etc/init.d", "etc/default", "etc/rc0.d", "etc/rc5.d", "etc/rc6.d", "var/run",
           "var/log", "var/lib/can-double", "run/lock", "home/admin", "proc", "dev",
           "usr/local/frc/lib", "bin", "usr/bin", "usr/sbin", "sbin", "lib"]


# The double's bus as the documents show it (the example bus of doc/): lighting
# controllers 3 "Front" and 12, motor controller 5, each sending its presence
# frame every 100 ms.
EXAMPLE_RULES = """\
every 100 08072403#00
every 100 0807240C#00
every 100 02072405#00
answer 08073803#46726f6e74
"""
# The controller's address on the robot network (team 1234).
ADDRESS = "10.12.34.2"


class Unavailable(Exception):
    """The machine cannot make a controller root; the message says why."""


def make_tarball(cpack_config, out):
    """The build's tarball, made with cpack into `out`: its path."""
    subprocess.run(["cpack", "-G", "TGZ", "--config", cpack_config, "-B", out], check=True,
                   stdout=subprocess.DEVNULL)
    names = [n for n in os.listdir(out) if n.endswith(".tar.gz")]
    if len(names) != 1:
        raise RuntimeError("cpack made %r in %s" % (names, out))
    return os.path.join(out, names[0])


def example_root(work):
    """The cross build's tarball and a ControllerRoot (not yet entered) on the
    example bus, in `work`, from what the build gives its tests in the
    environment (KELTO_CPACK_CONFIG, KELTO_ARM_LIBC_ROOT, KELTO_CAN_DOUBLE):
    (root, tarball)."""
    tarball = make_tarball(os.environ["KELTO_CPACK_CONFIG"], os.path.join(work, "tarball"))
    root = ControllerRoot(work, os.environ["KELTO_ARM_LIBC_ROOT"], os.environ["KELTO_CAN_DOUBLE"],
                          EXAMPLE_RULES, [ADDRESS])
    return root, tarball


def missing_requirement():
    """Why this machine cannot make a root before trying (None: try)."""
    for program in (QEMU, "busybox", "ip", "unshare"):
        if shutil.which(program) is None:
            return "%s is missing (Debian: qemu-user-static, busybox-static, iproute2, " \
                   "util-linux)" % program
    return None


class ControllerRoot:
    def __init__(self, work, libc_root, double, devices, addresses):
        self.dir = os.path.join(work, "root")
        self.libc_root = libc_root
        self.double = double
        self.devices = devices
        self.addresses = addresses
        self.log = os.path.join(work, "holder.log")
        self.holder = None

    def path(self, relative):
        return os.path.join(self.dir, relative.lstrip("/"))

    # --- making the root ---------------------------------------------------------

    def _make(self):
        shutil.rmtree(self.dir, ignore_errors=True)
        for folder in FOLDERS:
            os.makedirs(self.path(folder), exist_ok=True)
        os.makedirs(self.path("tmp"))
        os.chmod(self.path("tmp"), 0o1777)
        libs = os.path.join(self.libc_root, "lib")
        for name in os.listdir(libs):
            if ".so" in name and not name.endswith(".a"):
                shutil.copy2(os.path.join(libs, name), self.path("lib"), follow_symlinks=False)
        busybox = shutil.which("busybox")
        shutil.copy2(busybox, self.path("bin/busybox"))
        applets = subprocess.run([busybox, "--list-full"], check=True, capture_output=True,
                                 text=True).stdout.split()
        for applet in applets:
            link = self.path(applet)
            if not os.path.lexists(link):
                os.makedirs(os.path.dirname(link), exist_ok=True)
                os.symlink("/bin/busybox", link)
        shutil.copy2(self.double, self.path("usr/local/frc/lib/libFRC_NetworkCommunication.so"))
        with open(self.path("var/lib/can-double/devices"), "w") as f:
            f.write(self.devices)

    # --- the holder, from outside --------------------------------------------------

    def __enter__(self):
        why = missing_requirement()
        if why:
            raise Unavailable(why)
        self._make()
        with open(self.log, "w") as log:
            self.holder = subprocess.Popen(
                ["unshare", "--user", "--map-root-user", "--mount", "--net", "--pid", "--fork",
                 "--kill-child", sys.executable, "-B", os.path.abspath(__file__), "--hold",
                 self.dir, *self.addresses],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, text=True)
        first = self.holder.stdout.readline()
        answer = json.loads(first) if first.startswith("{") else {"error": "the namespace did not start"}
        if "error" in answer:
            self.__exit__()
            with open(self.log) as log:
                said = log.read().strip().splitlines()
            raise Unavailable(answer["error"] + (": " + said[-1] if said else ""))
        return self

    def __exit__(self, *exc):
        if self.holder is None:
            return
        try:
            self.holder.stdin.close()
            self.holder.wait(timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            self.holder.kill()
            self.holder.wait()
        self.holder.stdout.close()
        self.holder = None

    def _ask(self, request):
        self.holder.stdin.write(json.dumps(request) + "\n")
        self.holder.stdin.flush()
        line = self.holder.stdout.readline()
        if not line:
            raise RuntimeError("the controller root's namespace ended; see " + self.log)
        return json.loads(line)

    def sh(self, script, env=None, timeout=300, cwd="/"):
        """Runs `script` with the root's /bin/sh in `cwd` of the root, with
        the controller's login environment and `env`."""
        a = self._ask({"op": "sh", "script": script, "env": dict(CONTROLLER_ENV, **(env or {})),
                       "timeout": timeout, "cwd": cwd})
        return Run(a["status"], a["out"], a["err"])

    def fetch(self, url, headers=None, method="GET", body=None, timeout=120):
        """An HTTP request on the root's network: (status, body)."""
        a = self._ask({"op": "fetch", "url": url, "headers": headers or {}, "method": method,
                       "body": body, "timeout": timeout})
        return a["status"], a["body"]


# --- the holder, inside the namespace ------------------------------------------------

def setup(root, addresses):
    """The namespace's own binfmt_misc with qemu-arm-static, its network, the
    root's /proc and /dev. An error message, or None."""
    binfmt = "/proc/sys/fs/binfmt_misc"
    if subprocess.run(["mount", "-t", "binfmt_misc", "binfmt_misc", binfmt]).returncode != 0:
        return "this kernel gives a user namespace no binfmt_misc of its own (Linux 6.7 or later)"
    rule = b":kelto-arm:M::" + ARM_MAGIC + b":" + ARM_MASK + b":" + QEMU.encode() + b":FP"
    with open(binfmt + "/register", "wb") as f:
        f.write(rule)
    commands = [["ip", "link", "set", "lo", "up"]]
    commands += [["ip", "addr", "add", a + "/32", "dev", "lo"] for a in addresses]
    commands += [["mount", "--rbind", "/dev", os.path.join(root, "dev")],
                 ["mount", "-t", "proc", "proc", os.path.join(root, "proc")]]
    for command in commands:
        done = subprocess.run(command, capture_output=True, text=True)
        if done.returncode != 0:
            return "%s: %s" % (" ".join(command), done.stderr.strip())
    return None


def reap():
    """Collects what the root's processes left: orphans come to this one."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def run_sh(root, request):
    def enter():
        os.chroot(root)
        os.chdir(request["cwd"])
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        try:
            # Files, not pipes: a server the script starts in the background
            # must not hold the answer back.
            status = subprocess.run(["/bin/sh", "-c", request["script"]], env=request["env"],
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                    preexec_fn=enter, timeout=request["timeout"]).returncode
        except subprocess.TimeoutExpired:
            status = -1
        except (OSError, subprocess.SubprocessError) as e:
            return {"status": -2, "out": "", "err": "cannot run the script: %s" % e}
        out.seek(0)
        err.seek(0)
        return {"status": status, "out": out.read().decode("utf-8", "replace"),
                "err": err.read().decode("utf-8", "replace")
                + ("" if status != -1 else "\n(stopped after %s s)" % request["timeout"])}


def run_fetch(request):
    body = request["body"].encode() if request["body"] is not None else None
    rq = urllib.request.Request(request["url"], data=body, headers=request["headers"],
                                method=request["method"])
    direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with direct.open(rq, timeout=request["timeout"]) as r:
            return {"status": r.status, "body": r.read().decode("utf-8", "replace")}
    except urllib.error.HTTPError as e:
        return {"status": e.code, "body": e.read().decode("utf-8", "replace")}
    except OSError as e:
        return {"status": 0, "body": str(e)}


def hold(root, addresses):
    why = setup(root, addresses)
    print(json.dumps({"error": why} if why else {"ready": True}), flush=True)
    if why:
        return 1
    for line in sys.stdin:
        request = json.loads(line)
        answer = run_sh(root, request) if request["op"] == "sh" else run_fetch(request)
        reap()
        print(json.dumps(answer), flush=True)
    return 0


if __name__ == "__main__" and sys.argv[1:2] == ["--hold"]:
    sys.exit(hold(sys.argv[2], sys.argv[3:]))
