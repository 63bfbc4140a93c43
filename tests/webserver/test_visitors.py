"""Many visitors at once against the real service: a slow reader gets the whole file while a
stalled one is cut and logged as cut, a thousand kept-alive connections each get their turn, and
bursts of connections leave the service as small as it was."""
import json
import os
import resource
import selectors
import socket
import tempfile
import time
import unittest

from servicetest import Service, decode_log, post, post_and_restart

PATTERN = bytes(range(251))           # a prime length: a byte out of place shows
BIG = 24 << 20                         # far more than any socket buffers hold
SMALL = 1024
WRITE_TIMEOUT = 5.0                    # the service's


def pattern_at(offset, length):
    start = offset % len(PATTERN)
    repeats = (start + length) // len(PATTERN) + 1
    return (PATTERN * repeats)[start:start + length]


def raise_descriptor_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0] >= wanted


def publish(folder, prefix=()):
    service = Service(["-dashboard", ""], prefix=prefix).started()
    post_and_restart(service, "/api/reach", '{"enabled":1,"reach":0}')
    start = len(service.output())
    post(service, "/api/rootfolder/plain", json.dumps({"enabled": 1, "path": folder}))
    index = service.wait_line(r"^URLs: \[http://localhost:\d+\]$", start=start)
    return service, int(service.output()[index].rsplit(":", 1)[1].rstrip("]"))


def request(path):
    return f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode()


def read_head(conn, deadline):
    data = b""
    while b"\r\n\r\n" not in data:
        conn.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = conn.recv(4096)
        if not chunk:
            raise AssertionError(f"connection ended inside a head: {data!r}")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def log_records(service, path):
    return [decode_log(line[len("[log]"):]) for line in service.output()
            if line.startswith("[log]") and decode_log(line[len("[log]"):]).get("path") == path]


def pss_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    raise AssertionError("no Pss line")


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def wait_for(what, predicate, timeout):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class SlowAndStalledReaders(unittest.TestCase):
    def published_big_file(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        with open(os.path.join(folder.name, "big.bin"), "wb") as f:
            f.write(pattern_at(0, BIG))
        service, port = publish(folder.name)
        self.addCleanup(service.stop)
        return service, port

    def read_in_order(self, conn, received, until, what=""):
        """Reads the body from `received` up to `until` bytes, each byte where it belongs."""
        while received < until:
            chunk = conn.recv(1 << 20)
            self.assertTrue(chunk, f"cut after {received} bytes{what}")
            self.assertEqual(chunk, pattern_at(received, len(chunk)), f"bytes out of order at {received}")
            received += len(chunk)
        return received

    def test_a_slow_reader_gets_every_byte_while_a_stalled_one_is_cut(self):
        self.check_readers(*self.published_big_file())

    def test_a_reader_that_pauses_after_a_burst_keeps_its_answer(self):
        # A client that limits its own rate takes what its buffers hold at once, then takes
        # nothing until its average has caught up: longer than the write time-out, while its
        # average stays well above the slowest reading.
        service, port = self.published_big_file()
        conn = socket.create_connection(("127.0.0.1", port))
        self.addCleanup(conn.close)
        conn.sendall(request("/big.bin"))
        head, got = read_head(conn, time.monotonic() + 10)
        self.assertTrue(head.startswith("HTTP/1.1 200"), head)
        conn.settimeout(10)
        received = self.read_in_order(conn, len(got), 2 << 20)
        time.sleep(WRITE_TIMEOUT * 2)
        self.read_in_order(conn, received, BIG, " and a pause")
        wait_for("the reader's record", lambda: len(log_records(service, "/big.bin")) == 1, 10)
        record = log_records(service, "/big.bin")[0]
        self.assertEqual((record.get("status"), record.get("bytes")), ("200", str(BIG)))

    def connect(self, port):
        conn = socket.socket()
        # A small receive window, so the service's queue for this reader stays full.
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 << 10)
        conn.connect(("127.0.0.1", port))
        conn.sendall(request("/big.bin"))
        return conn

    def check_readers(self, service, port):
        # Bytes per second, and for how long: three write time-outs, each of which would have
        # cut the slow reader had the service timed the whole answer instead of each write.
        rate, seconds = 16 << 10, 3 * WRITE_TIMEOUT
        slow, stalled = self.connect(port), self.connect(port)
        start = time.monotonic()
        head, got = read_head(slow, start + 10)
        self.assertTrue(head.startswith("HTTP/1.1 200"), head)
        stalled_head, stalled_got = read_head(stalled, start + 10)
        self.assertTrue(stalled_head.startswith("HTTP/1.1 200"), stalled_head)
        # The stalled reader takes nothing more; the slow one 4 KiB every quarter second.
        received = len(got)
        self.assertEqual(got, pattern_at(0, received))
        stalled_record = None
        while time.monotonic() - start < seconds:
            time.sleep(max(0.0, start + received / rate - time.monotonic()))
            slow.settimeout(10)
            chunk = slow.recv(4096)
            self.assertTrue(chunk, f"the slow reader was cut after {received} bytes and "
                                   f"{time.monotonic() - start:.1f} s")
            self.assertEqual(chunk, pattern_at(received, len(chunk)), f"bytes out of order at {received}")
            received += len(chunk)
            if stalled_record is None:
                records = log_records(service, "/big.bin")
                stalled_record = records[0] if records else None
        self.assertGreater(received, rate * seconds * 0.8)
        # The stalled reader was cut at the time-out and its record says what it got.
        if stalled_record is None:
            index = service.wait_line(r"^\[log\]", timeout=WRITE_TIMEOUT * 2)
            stalled_record = decode_log(service.output()[index][len("[log]"):])
        stalled_body = len(stalled_got)
        stalled.settimeout(10)
        try:
            while chunk := stalled.recv(1 << 20):
                stalled_body += len(chunk)
        except ConnectionResetError:
            pass
        self.assertLess(stalled_body, BIG)
        self.assertEqual(int(stalled_record.get("bytes", "0")), stalled_body, stalled_record)
        # The slow reader is still being served; it takes the rest at full speed.
        slow.settimeout(30)
        self.read_in_order(slow, received, BIG)
        wait_for("the slow reader's record", lambda: len(log_records(service, "/big.bin")) == 2, 10)
        complete = log_records(service, "/big.bin")[1]
        self.assertEqual((complete.get("status"), complete.get("bytes")), ("200", str(BIG)))
        slow.close()
        stalled.close()


class KeptAliveConnections(unittest.TestCase):
    """Each connection keeps `depth` requests in flight and sends more as answers come: the
    service's one I/O thread is kept busy, and each connection's count of answers shows its
    share."""

    @classmethod
    def setUpClass(cls):
        if not raise_descriptor_limit(2200):
            raise unittest.SkipTest("too few descriptors allowed")
        cls.folder = tempfile.TemporaryDirectory()
        with open(os.path.join(cls.folder.name, "k.bin"), "wb") as f:
            f.write(b"k" * SMALL)
        # One CPU: one I/O thread.
        cpu = min(os.sched_getaffinity(0))
        cls.s, cls.port = publish(cls.folder.name, prefix=["taskset", "-c", str(cpu)])

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()
        cls.folder.cleanup()

    def run_clients(self, count, depth, seconds):
        batch = request("/k.bin") * depth
        selector = selectors.DefaultSelector()
        answers, outstanding, pending, connections = [0] * count, [depth] * count, [b""] * count, []
        try:
            for i in range(count):
                conn = socket.socket()
                conn.connect(("127.0.0.1", self.port))
                conn.setblocking(False)
                connections.append(conn)
            # Everyone asks together, as clients that arrive at once do.
            for i, conn in enumerate(connections):
                conn.sendall(batch)
                selector.register(conn, selectors.EVENT_READ, i)
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                for key, _ in selector.select(timeout=0.1):
                    i = key.data
                    data = key.fileobj.recv(1 << 16)
                    if not data:
                        raise AssertionError(f"connection {i} was closed after {answers[i]} answers")
                    whole, pending[i] = self.whole_answers(pending[i] + data)
                    answers[i] += whole
                    outstanding[i] -= whole
                    if outstanding[i] == 0:
                        key.fileobj.sendall(batch)
                        outstanding[i] = depth
        finally:
            selector.close()
            for conn in connections:
                conn.close()
        return answers

    @staticmethod
    def whole_answers(buffered):
        """(complete answers at the start of `buffered`, what is left)."""
        count = 0
        while True:
            end = buffered.find(b"\r\n\r\n")
            if end < 0 or len(buffered) < end + 4 + SMALL:
                return count, buffered
            buffered = buffered[end + 4 + SMALL:]
            count += 1

    def test_every_connection_gets_its_share(self):
        # (connections, requests in flight on each, seconds)
        for count, depth, seconds in ((200, 8, 3.0), (1000, 4, 5.0)):
            with self.subTest(connections=count, depth=depth):
                answers = self.run_clients(count, depth, seconds)
                ordered = sorted(answers)
                median = ordered[count // 2]
                self.assertGreater(median, 2 * depth, f"too few answers to compare: {ordered[:5]} … {ordered[-5:]}")
                # Every connection was answered, and none got less than a third of the typical share.
                self.assertGreaterEqual(ordered[0], median / 3,
                                        f"answers per connection: least {ordered[:10]}, median {median}, "
                                        f"most {ordered[-3:]}")


class DescriptorsRunOut(unittest.TestCase):
    def test_connections_left_waiting_for_descriptors_are_served_once_some_close(self):
        # Each I/O thread (one a CPU) makes its poller's three descriptors when it is first
        # given a connection: a burst of several connections a CPU has made them all before the
        # free descriptors are counted.
        cpus = len(os.sched_getaffinity(0))
        limit = 64 + 8 * cpus
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "k.bin"), "wb") as f:
                f.write(b"k" * SMALL)
            service, port = publish(folder, prefix=["prlimit", f"--nofile={limit}"])
            held, waiting = [], []
            try:
                Bursts.burst(port, 4 * cpus)
                free = limit - descriptors(service.process.pid)
                # More connections than the service has descriptors left: the last ones stay
                # in the listener's backlog, each with its request sent.
                for i in range(free + 8):
                    conn = socket.create_connection(("127.0.0.1", port))
                    conn.sendall(request("/k.bin"))
                    (held if i < free - 4 else waiting).append(conn)
                for conn in held:
                    read_head(conn, time.monotonic() + 10)
                # Descriptors come free; no new connection arrives to wake the service.
                for conn in held:
                    conn.close()
                held = []
                # Each is answered (those accepted while descriptors were short may be told
                # the file could not be opened).
                deadline = time.monotonic() + 15
                for i, conn in enumerate(waiting):
                    try:
                        head, _ = read_head(conn, deadline)
                    except socket.timeout:
                        self.fail(f"connection {i} of {len(waiting)} left waiting was never answered")
                    self.assertRegex(head, r"^HTTP/1\.1 (200|500) ", f"connection {i}")
            finally:
                for conn in held + waiting:
                    conn.close()
                service.stop()


class IdleFootprint(unittest.TestCase):
    def test_a_published_site_maps_no_library_only_a_router_needs(self):
        # Speaking to a router takes an HTTP client library with TLS, Kerberos and LDAP behind
        # it: over a mebibyte in every process that maps them, for a site on loopback that
        # never opens a router port.
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "k.bin"), "wb") as f:
                f.write(b"k" * SMALL)
            service, port = publish(folder)
            try:
                Bursts.burst(port, 1)
                with open(f"/proc/{service.process.pid}/maps") as f:
                    mapped = {line.split()[-1].rsplit("/", 1)[-1] for line in f if "/" in line}
                for library in ("libcurl", "libgnutls", "libldap", "libkrb5", "libssh2"):
                    with self.subTest(library=library):
                        self.assertFalse([m for m in mapped if m.startswith(library + ".") or
                                          m.startswith(library + "-")], sorted(mapped))
            finally:
                service.stop()


class Bursts(unittest.TestCase):
    def test_bursts_of_connections_leave_the_idle_footprint(self):
        if not raise_descriptor_limit(2200):
            self.skipTest("too few descriptors allowed")
        count, bursts = 2000, 4
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "k.bin"), "wb") as f:
                f.write(b"k" * SMALL)
            service, port = publish(folder)
            try:
                pid = service.process.pid
                # A first small round settles what every served request makes once.
                self.burst(port, 20)
                idle_descriptors = descriptors(pid)
                idle = pss_kib(pid)
                for _ in range(bursts):
                    self.burst(port, count)
                    wait_for("the connections to close", lambda: descriptors(pid) <= idle_descriptors, 20)
                after = pss_kib(pid)
                # The memory every connection took is back, all but what the event loop keeps
                # for each socket it has seen and what the allocator keeps per thread.
                self.assertLessEqual(after, 2 * idle + 8 * 1024,
                                     f"PSS {idle} KiB idle, {after} KiB after {bursts} bursts of {count} connections")
            finally:
                service.stop()

    @staticmethod
    def burst(port, count):
        """`count` connections open at once, each answered once, then all closed."""
        connections = []
        try:
            for _ in range(count):
                conn = socket.socket()
                conn.connect(("127.0.0.1", port))
                conn.sendall(request("/k.bin"))
                connections.append(conn)
            for conn in connections:
                conn.settimeout(20)
                data = b""
                while len(data) < SMALL or b"\r\n\r\n" not in data or \
                        len(data.partition(b"\r\n\r\n")[2]) < SMALL:
                    chunk = conn.recv(1 << 16)
                    if not chunk:
                        raise AssertionError("a connection of the burst was closed unanswered")
                    data += chunk
        finally:
            for conn in connections:
                conn.close()


if __name__ == "__main__":
    unittest.main()
