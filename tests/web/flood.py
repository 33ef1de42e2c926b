"""Floods of requests to a kelto_web on 127.0.0.1, and what they cost it.

    with Sampler(web.proc.pid) as seen:
        answers = flood(web.port, [scan_request(...)] * 2000, workers=500)
    seen.tools, seen.rss_kb, seen.threads     # the peaks while the flood ran
    count(answers)                             # {200: 1990, 503: 10}

Each request is a connection of its own from a loopback source address
(127.0.0.2 on, at most PER_SOURCE workers each, below the server's limit of
connections from one address), so that a flood of hundreds of connections is
all served; every request goes to 127.0.0.1. Bounded in count and time: a
fixed list of requests, each with a socket timeout.
"""

import collections
import os
import socket
import threading
import time
import uuid

PER_SOURCE = 40  # workers per source address (the server keeps 48 from one)
TIMEOUT = 60  # seconds a request may take before it counts as lost
SAMPLE_EVERY = 0.005  # seconds between two looks at the server


def request_bytes(port, method, path, headers=(), body=b""):
    """One HTTP/1.1 request that asks the server to close the connection after it."""
    lines = ["%s %s HTTP/1.1" % (method, path), "Host: 127.0.0.1:%d" % port,
             "X-Kelto-Client: flood", "Connection: close"]
    if body:
        lines.append("Content-Length: %d" % len(body))
    lines += ["%s: %s" % h for h in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def get(port, path):
    return request_bytes(port, "GET", path)


def upload(port, path, data, name="image.hex"):
    """A multipart upload of `data` as the field "file"."""
    boundary = uuid.uuid4().hex
    body = (b"--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
            b"Content-Type: application/octet-stream\r\n\r\n" % (boundary.encode(), name.encode())
            + data + b"\r\n--%s--\r\n" % boundary.encode())
    return request_bytes(port, "POST", path,
                         [("Content-Type", "multipart/form-data; boundary=" + boundary)], body)


def exchange(port, data, source):
    """Sends `data` from `source` and reads the answer: its status, 0 when the
    connection was reset or closed before a status line came."""
    answer = b""
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.settimeout(TIMEOUT)
            s.bind((source, 0))
            s.connect(("127.0.0.1", port))
            try:
                s.sendall(data)
            except OSError:
                pass  # answered (and closed) before the body was all sent: read what came
            while chunk := s.recv(65536):
                answer += chunk
    except OSError:
        pass
    parts = answer.split(b" ", 2)
    return int(parts[1]) if answer.startswith(b"HTTP/1.") and len(parts) > 2 else 0


def flood(port, requests, workers):
    """Sends `requests` (bytes each) with `workers` connections at once:
    each answer's status, in the order of `requests`."""
    statuses = [None] * len(requests)
    lock = threading.Lock()
    todo = iter(range(len(requests)))

    def work(source):
        while True:
            with lock:
                i = next(todo, None)
            if i is None:
                return
            statuses[i] = exchange(port, requests[i], source)

    threads = [threading.Thread(target=work, args=("127.0.0.%d" % (2 + n // PER_SOURCE),))
               for n in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return statuses


def count(statuses):
    """{status: how many}."""
    return dict(sorted(collections.Counter(statuses).items()))


def status_of(pid):
    """(VmRSS kB, VmHWM kB, threads) of process `pid`."""
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM", "Threads"):
                values[key] = int(rest.split()[0])
    return values["VmRSS"], values["VmHWM"], values["Threads"]


# Under AddressSanitizer every thread and freed block costs more (41 to 49 MB
# for an upload flood that takes 10 to 18 MB without it).
SANITIZED_MEMORY = 3


def memory_factor(pid):
    """What a memory bound of the process is multiplied by: SANITIZED_MEMORY
    when it runs with AddressSanitizer (the sanitizer build), else 1."""
    with open("/proc/%d/maps" % pid) as f:
        return SANITIZED_MEMORY if "libasan" in f.read() else 1


def children_of(pid):
    """The pids whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        # pid (comm) state ppid ...: comm may hold spaces and parentheses.
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            found.append(int(entry))
    return found


class Sampler:
    """Looks at the server every SAMPLE_EVERY seconds while in use: the most
    child processes (its tool runs), resident memory and threads it had."""

    def __init__(self, pid):
        self.pid = pid
        self.tools = 0
        self.rss_kb = 0
        self.threads = 0
        self.rss_before_kb = status_of(pid)[0]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        while not self._stop.is_set():
            try:
                rss, _, threads = status_of(self.pid)
            except (OSError, KeyError):
                return
            self.tools = max(self.tools, len(children_of(self.pid)))
            self.rss_kb = max(self.rss_kb, rss)
            self.threads = max(self.threads, threads)
            time.sleep(SAMPLE_EVERY)

    def __enter__(self):
        try:  # the kernel's peak of resident memory starts again from now
            with open("/proc/%d/clear_refs" % self.pid, "w") as f:
                f.write("5")
        except OSError:
            pass
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        # The kernel's own peak of resident memory, which no sample can miss.
        self.rss_kb = max(self.rss_kb, status_of(self.pid)[1])
