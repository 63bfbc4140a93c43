"""Runs the real web-server service and talks to it with curl, as the application would."""
import base64
import os
import re
import signal
import socket
import subprocess
import threading
import time
import unittest
import warnings

warnings.simplefilter("ignore", ResourceWarning)

BUILD = os.environ.get("OSTREL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
SOURCE = os.environ.get("OSTREL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
BINARY = os.path.join(BUILD, "bin", "vesk.ostrel.service.webserver")
DASHBOARD = os.path.join(SOURCE, "sites", "dashboard")

# Only loopback: OutboundIP routes towards this literal address and sends nothing.
BASE_ENV = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "OSTREL_OUTBOUND_HOST": "127.0.0.1"}


NAMES = {1: "status", 2: "bytes", 3: "time_stamp", 4: "elapsed", 5: "method", 6: "scheme", 7: "host", 8: "path",
         9: "proto", 10: "remote_address", 11: "user_agent", 12: "request_id", 13: "elapsed_ui", 100: "panic"}
METHODS = {1: "HEAD", 2: "POST", 3: "PUT", 4: "PATH", 5: "DELETE", 6: "CONNECT", 7: "OPTIONS", 8: "TRACE"}


def describe_records(records):
    """The records one a line, as "METHOD path status host from address": what a failing
    count shows, so that a record from a stranger's request says whose it was."""
    return "\n".join(f"{r.get('method', 'GET')} {r.get('path', '')} {r.get('status', '')} {r.get('host', '')} "
                     f"from {r.get('remote_address', '')}" for r in records)


def decode_log(payload):
    """The LogEntry fields of one "[log]" payload, read from the wire format directly."""
    data, i, fields = base64.b64decode(payload, validate=True), 0, {}

    def varint():
        nonlocal i
        value, shift = 0, 0
        while True:
            byte = data[i]
            i += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if byte < 0x80:
                return value

    while i < len(data):
        key = varint()
        number, kind = key >> 3, key & 7
        if kind == 0:
            value = varint()
            fields[NAMES[number]] = METHODS.get(value, value) if number == 5 else str(value)
        elif kind == 2:
            length = varint()
            fields[NAMES[number]] = data[i:i + length].decode("utf-8")  # must be valid UTF-8
            i += length
        else:
            raise AssertionError(f"unexpected wire type {kind}")
    return fields


class Service:
    """One running service with its standard output collected line by line."""

    def __init__(self, args=(), env=None, prefix=(), cwd=None):
        environment = dict(BASE_ENV)
        environment.update(env or {})
        self.lines = []
        self.changed = threading.Condition()
        self.process = subprocess.Popen(
            list(prefix) + [BINARY] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=environment, cwd=cwd or BUILD)
        self.stderr_lines = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_errors, daemon=True).start()
        self.port = None

    def _read(self):
        for raw in self.process.stdout:
            with self.changed:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.lines.append(None)  # end of output
            self.changed.notify_all()

    def _read_errors(self):
        for raw in self.process.stderr:
            self.stderr_lines.append(raw.decode("utf-8", "replace"))

    def wait_line(self, pattern, timeout=5.0, start=0):
        """The index of the first line from `start` on that matches `pattern`."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for i in range(start, len(self.lines)):
                    if self.lines[i] is not None and regex.search(self.lines[i]):
                        return i
                left = deadline - time.monotonic()
                if left <= 0 or (self.lines and self.lines[-1] is None):
                    raise AssertionError(f"no line matching {pattern!r}; output:\n" + "\n".join(
                        l for l in self.lines if l is not None)[-4000:])
                self.changed.wait(left)

    def output(self):
        with self.changed:
            return [l for l in self.lines if l is not None]

    def log_records(self, start=0):
        """The site's request records (decoded) from output line `start` on."""
        return [decode_log(line[len("[log]"):]) for line in self.output()[start:] if line.startswith("[log]")]

    def count(self, pattern, start=0):
        regex = re.compile(pattern)
        return sum(1 for l in self.output()[start:] if regex.search(l))

    def started(self):
        self.wait_line(r"^\[admin\] http://localhost:\d+$")
        index = self.wait_line(r"^\[service\] port:")
        self.port = int(re.search(r"\d+$", self.output()[index]).group())
        return self

    def admin(self, path):
        return f"http://localhost:{self.port}{path}"

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        return self.process.wait(timeout=10)


def curl(*args, prefix=()):
    """Runs curl; returns (status, body, headers as lowercase dict)."""
    result = subprocess.run(list(prefix) + ["curl", "-sS", "-D", "/dev/stderr", "-o", "-", *args],
                            capture_output=True, timeout=30)
    status, headers = 0, {}
    for line in result.stderr.decode("latin-1").splitlines():
        if line.startswith("HTTP/"):
            status, headers = int(line.split()[1]), {}
        elif ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    return status, result.stdout, headers


def post(service, path, body, content_type="application/json", extra=()):
    args = ["-X", "POST", "--data-binary", body, *extra]
    if content_type is not None:
        args += ["-H", f"Content-Type: {content_type}"]
    return curl(*args, service.admin(path))


def post_and_restart(service, path, body):
    """Posts a change that asks for exactly one restart of the file listener, and waits until
    that restart has begun. Restart requests inside 50 ms join one restart, so two changes
    posted back to back may give one restart or two, and a listener opened by the first of
    two is closed again by the second: a test that makes several such changes makes them one
    at a time."""
    start = len(service.output())
    status = post(service, path, body)[0]
    service.wait_line(r"^Updates coalesced: \d+$", start=start)
    return status


def restart_requests(service):
    """How many restart requests the restarts so far have carried out."""
    return sum(int(l.rsplit(" ", 1)[1]) for l in service.output() if re.match(r"^Updates coalesced: \d+$", l))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def bookmark(path):
    """Bookmark data for `path` in the service's format."""
    info = os.stat(path)
    raw = path.encode()
    return (b"OSTRELBM" + (1).to_bytes(4, "little") + info.st_dev.to_bytes(8, "little") +
            info.st_ino.to_bytes(8, "little") + len(raw).to_bytes(4, "little") + raw)


def can_make_namespaces():
    if os.geteuid() != 0:
        return "network namespaces need root"
    probe = f"ostrel-probe-{os.getpid()}"
    made = subprocess.run(["ip", "netns", "add", probe], capture_output=True)
    if made.returncode != 0:
        return "ip netns add failed: " + made.stderr.decode().strip()
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return None


class Namespace:
    """A network namespace of this test's own, with only loopback up."""

    def __init__(self):
        self.name = f"ostrel-ws-{os.getpid()}-{int(time.monotonic() * 1000) % 100000}"
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        subprocess.run(["ip", "-n", self.name, "link", "set", "lo", "up"], check=True)

    @property
    def prefix(self):
        return ["ip", "netns", "exec", self.name]

    def close(self):
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)
