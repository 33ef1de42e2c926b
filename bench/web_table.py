#!/usr/bin/python3
"""How long the page takes to fill its device table, and what reading the
whole bus costs in CPU, for 2, 8, 24 and 48 devices (half lighting, half
motor controllers, IDs from 1 in each kind, names and serials set) on a
fresh simulated bus per size.

  page: kelto_web (tests/web/web_harness.py) and Debian's headless Chromium
        (tests/web/chromium.py); from navigation start until every row is
        present and no .spinner is left in #device-table (the condition of
        tests/web/test_browser.py), RUNS loads; also the CPU time (user+sys)
        of kelto_web and the tools it ran during one load.
  cpu:  the CPU time (user+sys, from wait4) of the tool runs that read the
        whole bus: "before" = scan + name + serial + versions per device,
        and the 8 settings per motor controller (the device view); "after"
        = one `list` run per kind (skipped while the tools have no `list`).

  bench/web_table.py [--bin build/bin] [--runs 5] [--cpu-runs 3] [--sizes 2,8,24,48]
  -> devices  page s median (spread)  page CPU ms  reads CPU ms before  after
           2      1.26 (1.23-1.29)           30                   27     26
          48      1.42 (1.33-1.43)           40                  813     35
     then one JSON object with every figure on standard output.
"""
import argparse
import concurrent.futures
import json
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS_WEB = os.path.join(os.path.dirname(HERE), "tests", "web")

# The CPU figures' tool runs at once (the page runs about as many).
PARALLEL_RUNS = 16
# Longest one page load may take (seconds).
LOAD_LIMIT = 300

# Resolves with performance.now() (ms since navigation start) once the table
# holds `arguments[0]` rows and no spinner; watched with a MutationObserver.
FULL_TABLE_SCRIPT = """
const want = arguments[0], done = arguments[arguments.length - 1];
const table = document.getElementById("device-table");
const full = () => table.querySelectorAll("tbody tr").length === want &&
                   !table.querySelector(".spinner");
if (full()) return done(performance.now());
const watch = new MutationObserver(() => {
  if (full()) { watch.disconnect(); done(performance.now()); }
});
watch.observe(table, {childList: true, subtree: true, attributes: true});
"""


def setup_imports(bindir):
    """web_harness reads KELTO_BIN_DIR when imported."""
    os.environ["KELTO_BIN_DIR"] = bindir
    sys.path.insert(0, TESTS_WEB)
    global web_harness, chromium
    import web_harness  # noqa: F401
    import chromium  # noqa: F401


def fill_bus(bus, devices):
    """devices/2 of each kind, IDs 1..devices/2; [(kind, id)]."""
    added = []
    for kind, prefix in (("lumabar", "LB"), ("torvexc", "TX")):
        for ident in range(1, devices // 2 + 1):
            bus.add(kind, ident, name="%s%d" % (kind[:3], ident), serial="%s%06d" % (prefix, ident))
            added.append((kind, ident))
    return added


def spread(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values),
            "runs": values}


def cpu_seconds_of(pid):
    """utime + stime of `pid` and of its children it has reaped, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = sum(int(fields[i]) for i in (11, 12, 13, 14))  # utime stime cutime cstime
    return ticks / os.sysconf("SC_CLK_TCK")


def page_loads(bus, web, devices, runs):
    """[(seconds to a full table, CPU seconds of kelto_web and its tools)] of `runs` loads."""
    profile = tempfile.mkdtemp(prefix="kelto-bench-chromium-", dir=bus.dir)
    driver = chromium.start(profile)
    driver.set_script_timeout(LOAD_LIMIT)
    results = []
    try:
        for _ in range(runs):
            driver.get("about:blank")
            cpu = cpu_seconds_of(web.proc.pid)
            driver.get(web.url + "/")
            ms = driver.execute_async_script(FULL_TABLE_SCRIPT, devices)
            # The server's tools of this load have ended once the table is full.
            results.append((round(ms / 1000, 3), cpu_seconds_of(web.proc.pid) - cpu))
            errors = driver.execute_script(
                "return document.querySelectorAll('#device-table td.error').length")
            if errors:
                print("  warning: %d cells show an error" % errors, file=sys.stderr)
    finally:
        driver.quit()
    return results


def run_cpu(bus, argv):
    """(exit status, user+sys seconds) of one tool run."""
    exe = web_harness.program(argv[0])
    devnull = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
               (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]
    pid = os.posix_spawn(exe, argv, bus.env, file_actions=devnull)
    _, status, usage = os.wait4(pid, 0)
    return os.waitstatus_to_exitcode(status), usage.ru_utime + usage.ru_stime


def before_runs(added, settings):
    """The page's tool runs before `list`: a scan per kind, then per device."""
    argvs = [["kelto_lumabar", "scan"], ["kelto_torvexc", "scan"]]
    for kind, ident in added:
        reads = ["name", "serial", "versions"] + (settings if kind == "torvexc" else [])
        argvs += [["kelto_" + kind, str(ident), what] for what in reads]
    return argvs


def cpu_of(bus, argvs):
    """CPU seconds of all `argvs` run PARALLEL_RUNS at a time; a failed run ends the bench."""
    with concurrent.futures.ThreadPoolExecutor(PARALLEL_RUNS) as pool:
        outcomes = list(pool.map(lambda a: run_cpu(bus, a), argvs))
    for argv, (status, _) in zip(argvs, outcomes):
        if status != 0:
            sys.exit("%s -> exit status %d" % (" ".join(argv), status))
    return sum(cpu for _, cpu in outcomes)


def has_list(bus):
    """Whether the tools know `list` (an empty bus: 12, "No devices found")."""
    return all(run_cpu(bus, ["kelto_" + kind, "list"])[0] == 12 for kind in ("lumabar", "torvexc"))


def measure(devices, runs, cpu_runs):
    settings = None
    with web_harness.Bus() as bus:
        listing = has_list(bus)
        added = fill_bus(bus, devices)
        with web_harness.WebServer(bus) as web:
            settings = web.get("/api/contract")[1]["kinds"]["torvexc"]["settings"]
            loads = page_loads(bus, web, devices, runs)
        before = [cpu_of(bus, before_runs(added, settings)) for _ in range(cpu_runs)]
        after = [cpu_of(bus, [["kelto_lumabar", "list"], ["kelto_torvexc", "list"]])
                 for _ in range(cpu_runs)] if listing else None
    return {"devices": devices,
            "page_s": spread([s for s, _ in loads]),
            "page_cpu_ms": spread([round(c * 1000) for _, c in loads]),
            "reads_cpu_ms_before": spread([round(c * 1000) for c in before]),
            "reads_cpu_ms_after": spread([round(c * 1000) for c in after]) if after else None}


def line(row):
    page, after = row["page_s"], row["reads_cpu_ms_after"]
    return "%7d  %8.2f (%.2f-%.2f)  %11d  %19d  %5s" % (
        row["devices"], page["median"], page["min"], page["max"], row["page_cpu_ms"]["median"],
        row["reads_cpu_ms_before"]["median"], after["median"] if after else "-")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin", default=os.path.join(HERE, "..", "build", "bin"))
    parser.add_argument("--runs", type=int, default=5, help="page loads per size")
    parser.add_argument("--cpu-runs", type=int, default=3, help="reads of the bus per size")
    parser.add_argument("--sizes", default="2,8,24,48", help="device counts, even")
    args = parser.parse_args()
    setup_imports(os.path.abspath(args.bin))
    missing = chromium.browser_missing()
    if missing:
        sys.exit("the page benchmark needs %s" % missing)
    print("devices  page s median (spread)  page CPU ms  reads CPU ms before  after",
          file=sys.stderr)
    rows = []
    for devices in [int(n) for n in args.sizes.split(",")]:
        rows.append(measure(devices, args.runs, args.cpu_runs))
        print(line(rows[-1]), file=sys.stderr)
    print(json.dumps({"runs": args.runs, "cpu_runs": args.cpu_runs, "sizes": rows}))


if __name__ == "__main__":
    main()
