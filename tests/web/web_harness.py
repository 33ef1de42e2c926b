"""Runs kelto_web on a simulated bus of its own and talks to it over loopback.

    with Bus() as bus, WebServer(bus) as web:
        status, doc = web.get("/api/lumabar/scan")      # 200, {"ok": true, ...}
        status, doc = web.post("/api/torvexc/5/brake", {"value": 1})
        status, doc = web.upload("/api/hexcheck", "image.hex", data)

The server listens on 127.0.0.1 on a free port, so cases run side by side, and
keeps its state (update jobs, uploads) in the bus's directory unless told
otherwise; a second server on the same bus takes up the first one's jobs.
"""

import http.client
import json
import os
import re
import shlex
import signal
import socket
import subprocess
import sys
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

from harness import (BIN_DIR, RUNNER, SOURCE_DIR, Bus, command, gen_hex,  # noqa: E402  (re-exported)
                     program)

# Programs of a cross build run under KELTO_RUNNER, about twice as slow:
# every time limit here is that many times longer.
SLOW = 2 if RUNNER else 1

# Longest any request may take before the case is failed (seconds).
REQUEST_TIMEOUT = 60 * SLOW

# For the cases that run a firmware update: its supervisor is kelto_web
# started again through /proc/self/exe, a foreign program that the build
# machine cannot exec without a binfmt registration for the emulator.
needs_own_exec = unittest.skipIf(
    RUNNER, "an update's supervisor cannot be started under the emulator (no binfmt)")


def image(bus, name, *flags):
    """The bytes of an image made by gen_hex.py with `flags`, saved as bus.path(name)."""
    with open(gen_hex(bus.path(name), *flags), "rb") as f:
        return f.read()


def stand_in_tools(bus, scripts, real=()):
    """A tools directory for --tools in the bus's directory: each of `scripts`
    (program name -> shell script) as an executable stand-in, each name of
    `real` a link to the built program. Its path."""
    tools = bus.path("tools")
    os.mkdir(tools)
    for name, script in scripts.items():
        path = os.path.join(tools, name)
        with open(path, "w") as f:
            f.write(script)
        os.chmod(path, 0o700)
    for name in real:
        link_tool(name, os.path.join(tools, name))
    return tools


def contract_constant(name):
    """The value of `constexpr int NAME = N;` or of the status `NAME = N,` in
    src/common/contract.h, where the tools' facts are written once."""
    with open(os.path.join(SOURCE_DIR, "src", "common", "contract.h")) as f:
        text = f.read()
    return int(re.search(r"\b%s = (\d+)[;,]" % name, text).group(1))


# The built programs a server's --tools directory holds.
TOOLS = ("kelto_lumabar", "kelto_torvexc", "kelto_hexcheck", "kelto_watch")


def watch_tools(bus):
    """--tools for a server whose programs are the built ones, kelto_watch
    included: a watch then hears the devices of `bus`. Its path."""
    return stand_in_tools(bus, {}, real=TOOLS)


def misbehaving_watch_tools(bus, plan):
    """--tools for a server whose kelto_watch is misbehaving_watch.py
    following `plan` (that script says what it holds; the exit statuses are
    added from contract.h): a program that ignores SIGTERM or its SECONDS,
    floods its output, writes a huge log or stays quiet, as the real one does
    not. The other tools are the built ones. Its path."""
    with open(os.path.join(HERE, "misbehaving_watch.py")) as f:
        tools = stand_in_tools(bus, {"kelto_watch": f.read()}, real=TOOLS[:-1])
    plan = dict(plan, trouble_status=contract_constant("WATCH_TROUBLE"),
                nobody_status=contract_constant("NO_DEVICES"))
    with open(os.path.join(tools, "watch-plan.json"), "w") as f:
        json.dump(plan, f)
    return tools


def wait_for(predicate, what, limit=30):
    """Polls until predicate() holds; fails the case after `limit` s (a hang, not a timing)."""
    deadline = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("never happened: " + what)
        time.sleep(0.01)


def link_tool(name, path):
    """Makes `path` run the built program `name`: a link to it, or, for a
    program of another machine, a script that runs it under the emulator (a
    server under the emulator starts the tools with the build machine's
    exec, which cannot run them)."""
    if not RUNNER:
        os.symlink(program(name), path)
        return
    with open(path, "w") as f:
        f.write("#!/bin/sh\nexec %s \"$@\"\n" % shlex.join(command(program(name))))
    os.chmod(path, 0o700)


def tool_options(bus, options):
    """`options` for kelto_web, with --tools naming runnable tools in the bus's
    directory when the programs are another machine's and no --tools is given."""
    if not RUNNER or "--tools" in options:
        return list(options)
    tools = bus.path("emulated-tools")
    if not os.path.isdir(tools):
        os.mkdir(tools)
        for name in TOOLS:
            link_tool(name, os.path.join(tools, name))
    return [*options, "--tools", tools]


class Client:
    """Requests to a kelto_web listening on 127.0.0.1:`port`, started by
    whatever means (WebServer, an init script); with `token`, every request
    carries it (Authorization: Bearer)."""

    def __init__(self, port, token=None):
        self.port = port
        self.url = "http://127.0.0.1:%d" % port
        self.token = token

    def request(self, method, path, body=None, headers=None):
        """(HTTP status, JSON document or raw bytes when not JSON). Every request
        carries X-Kelto-Client, as the page's do, unless `headers` maps it to None."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=REQUEST_TIMEOUT)
        base = {"X-Kelto-Client": "test"}
        if self.token:
            base["Authorization"] = "Bearer " + self.token
        headers = {k: v for k, v in dict(base, **(headers or {})).items() if v is not None}
        try:
            conn.request(method, path, body=body, headers=headers)
            resp = conn.getresponse()
            data = resp.read()
        finally:
            conn.close()
        try:
            return resp.status, json.loads(data)
        except ValueError:
            return resp.status, data

    def headers_only(self, method, path, headers):
        """Sends the request line and headers only (a body they announce never
        follows) and reads the answer: (HTTP status, JSON document or bytes)."""
        lines = ["%s %s HTTP/1.1" % (method, path), "Host: 127.0.0.1:%d" % self.port,
                 "X-Kelto-Client: test", "Connection: close"]
        lines += ["%s: %s" % item for item in headers.items()]
        with socket.create_connection(("127.0.0.1", self.port), timeout=REQUEST_TIMEOUT) as s:
            s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        status = int(head.split(b" ")[1])
        try:
            return status, json.loads(body)
        except ValueError:
            return status, body

    def get(self, path):
        return self.request("GET", path)

    def post(self, path, doc):
        body = doc if isinstance(doc, (bytes, str)) else json.dumps(doc)
        return self.request("POST", path, body, {"Content-Type": "application/json"})

    def upload(self, path, filename, data, field="file", fields=None):
        """A multipart upload of `data` as `filename` (str, or bytes as they are
        sent), after the other `fields` ({"ids": "4,5"})."""
        boundary = uuid.uuid4().hex
        name = filename if isinstance(filename, bytes) else filename.encode()
        body = b"".join(b"--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n" % (
                            boundary.encode(), key.encode(), value.encode())
                        for key, value in (fields or {}).items())
        body += (b"--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
                 b"Content-Type: application/octet-stream\r\n\r\n" % (
                     boundary.encode(), field.encode(), name)
                 + data + b"\r\n--%s--\r\n" % boundary.encode())
        return self.request("POST", path, body,
                            {"Content-Type": "multipart/form-data; boundary=" + boundary})

    def wait_job(self, job_id, timeout=60 * SLOW):
        """Polls an update until done: (final document, [page seen at each poll])."""
        seen = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            status, doc = self.get("/api/jobs/" + job_id)
            if status != 200:
                raise AssertionError("job %s -> %d %r" % (job_id, status, doc))
            seen.append(doc["page"])
            if doc["state"] == "done":
                return doc, seen
            time.sleep(0.05)
        raise AssertionError("job %s not done after %d s" % (job_id, timeout))

    def wait_page(self, job_id, page, timeout=60 * SLOW):
        """Polls a running update until it has sent `page` pages; its document."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            status, doc = self.get("/api/jobs/" + job_id)
            if status != 200 or doc["state"] != "running":
                raise AssertionError("job %s -> %d %r" % (job_id, status, doc))
            if doc["page"] >= page:
                return doc
            time.sleep(0.02)
        raise AssertionError("job %s not at page %d after %d s" % (job_id, page, timeout))


class WebServer(Client):
    """kelto_web on `bus`, with extra command-line options; its state directory
    is `state_dir` (default: "web-state" in the bus's directory). With
    `own_group` it leads a process group of its own, which signal_group reaches."""

    def __init__(self, bus, *options, tmpdir=None, state_dir=None, own_group=False):
        env = dict(bus.env)
        if tmpdir:
            env["TMPDIR"] = tmpdir
        self.state_dir = state_dir or bus.path("web-state")
        self.proc = subprocess.Popen(command(program("kelto_web"), "--listen", "127.0.0.1:0",
                                             "--state-dir", self.state_dir,
                                             *tool_options(bus, options)),
                                     env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, start_new_session=own_group)
        line = self.proc.stdout.readline().decode()
        if "serving http://127.0.0.1:" not in line:
            self.proc.kill()
            raise AssertionError("kelto_web did not start: %r %r" % (line, self.proc.stderr.read()))
        Client.__init__(self, int(line.split("127.0.0.1:")[1].split("/")[0]))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        """SIGTERM, then the exit status (killed after 30 s, 60 s emulated)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=30 * SLOW)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode

    def kill(self):
        """SIGKILL, as a crash would end it."""
        self.proc.kill()
        return self.stop()

    def signal_group(self, sig):
        """`sig` to the server's whole process group (needs own_group)."""
        os.killpg(self.proc.pid, sig)

