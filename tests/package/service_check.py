"""Checks the kelto-web.service unit of an unpacked .deb against the rest of
the package: what it starts is there, where its options come from, and that
a stop leaves a firmware update's supervisor alone.

    service_check.py ROOT   (ROOT: the package unpacked with dpkg -x)
    -> "ok: ..." lines; "FAIL: ..." lines and exit status 1 on a fault
"""

import os
import shlex
import sys

UNIT = "usr/lib/systemd/system/kelto-web.service"
DEFAULTS = "/etc/default/kelto-web"


def parse_unit(text):
    """{(section, key): [values in order]} of a unit file; comments, blank
    lines and continuation lines ending in a backslash as systemd reads them."""
    entries, section, pending = {}, None, ""
    for raw in text.splitlines():
        line = pending + raw.strip()
        pending = ""
        if line.endswith("\\"):
            pending = line[:-1].rstrip() + " "
            continue
        if not line or line[0] in "#;":
            continue
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1]
        elif "=" in line:
            key, value = line.split("=", 1)
            entries.setdefault((section, key.strip()), []).append(value.strip())
    return entries


def problems(root):
    """The faults of the unit in root, as a list of lines (empty: none)."""
    path = os.path.join(root, UNIT)
    if not os.path.isfile(path):
        return ["no " + UNIT]
    with open(path) as f:
        unit = parse_unit(f.read())

    def one(section, key):
        values = unit.get((section, key), [])
        return values[-1] if values else None

    found = []
    exec_start = shlex.split(one("Service", "ExecStart") or "")
    program = exec_start[0].lstrip("-@:+!") if exec_start else ""
    if not program.startswith("/") or not os.access(root + program, os.X_OK):
        found.append("ExecStart runs %r, not a program of the package" % program)
    if "$KELTO_WEB_OPTIONS" not in exec_start:
        found.append("ExecStart does not pass $KELTO_WEB_OPTIONS: %s" % exec_start)
    if exec_start[1:3] != ["--state-dir", "/var/lib/kelto-web"]:
        found.append("ExecStart does not keep the state in /var/lib/kelto-web: %s" % exec_start)
    if one("Service", "StateDirectory") != "kelto-web":
        found.append("StateDirectory is not kelto-web")
    env_files = [v.lstrip("-") for v in unit.get(("Service", "EnvironmentFile"), [])]
    if env_files != [DEFAULTS]:
        found.append("EnvironmentFile is %s, not %s" % (env_files, DEFAULTS))
    elif not os.path.isfile(root + DEFAULTS):
        found.append(DEFAULTS + " is not in the package")
    # The default (control-group) would kill an update's supervisor on stop.
    if one("Service", "KillMode") != "process":
        found.append("KillMode is %s, not process" % one("Service", "KillMode"))
    families = (one("Service", "RestrictAddressFamilies") or "").split()
    for family in ("AF_INET", "AF_CAN", "AF_NETLINK", "AF_UNIX"):
        if family not in families:
            found.append("RestrictAddressFamilies lacks " + family)
    for key in ("NoNewPrivileges", "ProtectHome", "PrivateTmp"):
        if one("Service", key) != "yes":
            found.append(key + " is not yes")
    if one("Service", "ProtectSystem") != "strict":
        found.append("ProtectSystem is not strict")
    if one("Install", "WantedBy") != "multi-user.target":
        found.append("not wanted by multi-user.target")
    return found


def main():
    found = problems(sys.argv[1])
    for line in found:
        print("FAIL: kelto-web.service: " + line)
    if not found:
        print("ok: kelto-web.service starts the packaged kelto_web with %s, KillMode=process"
              % DEFAULTS)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
