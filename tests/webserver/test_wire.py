"""The site's answers on the wire, byte for byte: remembered files, ranges, conditions, errors,
Digest, one connection kept alive, pipelined requests, and files changed on disk."""
import email.utils
import hashlib
import json
import os
import re
import socket
import tempfile
import time
import unittest

from servicetest import Service, describe_records, post, post_and_restart

SMALL = bytes(range(32, 127)) * 20                        # kept in memory once settled
LARGE = bytes((i * 7) % 256 for i in range(100000))      # kept as an open descriptor
SETTLE = 2.2  # seconds: files younger than the service's settle time are read from disk


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def read_answer(conn, head_only):
    """One answer from `conn`: (head lines, body); the Date value reads "<date>"."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            raise AssertionError(f"connection ended inside a head: {data!r}")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    lines = [re.sub(r"^Date: .*", "Date: <date>", line) for line in lines]
    length = 0
    for line in lines:
        if line.lower().startswith("content-length:"):
            length = int(line.split(":", 1)[1])
    if head_only:
        length = 0
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            raise AssertionError("connection ended inside a body")
        rest += chunk
    return lines, rest[:length], rest[length:]


class Wire(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.dir = cls.folder.name
        for name, data in (("small.txt", SMALL), ("large.bin", LARGE)):
            with open(os.path.join(cls.dir, name), "wb") as f:
                f.write(data)
        os.mkdir(os.path.join(cls.dir, "sub"))
        cls.s = Service(["-dashboard", ""]).started()
        post_and_restart(cls.s, "/api/reach", '{"enabled":1,"reach":0}')
        start = len(cls.s.output())
        post(cls.s, "/api/rootfolder/plain", json.dumps({"enabled": 1, "path": cls.dir}))
        index = cls.s.wait_line(r"^URLs: \[http://localhost:\d+\]$", start=start)
        cls.port = int(cls.s.output()[index].rsplit(":", 1)[1].rstrip("]"))
        # Until the files are older than the settle time every answer comes from disk; the
        # answers from memory and from kept descriptors are the ones to check.
        deadline = time.monotonic() + 30
        while time.time() - os.stat(os.path.join(cls.dir, "large.bin")).st_ctime < SETTLE:
            if time.monotonic() > deadline:
                raise AssertionError("the files never became older than the settle time")
            time.sleep(0.1)

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()
        cls.folder.cleanup()

    def modified(self, name):
        return email.utils.formatdate(os.stat(os.path.join(self.dir, name)).st_mtime, usegmt=True)

    def cases(self):
        """(name, request, head lines, body) for answers that must stay exactly as they are."""
        small_lm, large_lm = self.modified("small.txt"), self.modified("large.bin")
        text = "Content-Type: text/plain; charset=utf-8"
        binary = "Content-Type: application/octet-stream"

        def get(path, *fields, version="1.1"):
            return (f"GET {path} HTTP/{version}\r\nHost: x\r\n" + "".join(f + "\r\n" for f in fields) +
                    "\r\n").encode()

        return [
            ("small", get("/small.txt"),
             ["HTTP/1.1 200 OK", f"Last-Modified: {small_lm}", text, "Accept-Ranges: bytes", "Date: <date>",
              f"Content-Length: {len(SMALL)}"], SMALL),
            ("small range", get("/small.txt", "Range: bytes=2-5"),
             ["HTTP/1.1 206 Partial Content", f"Last-Modified: {small_lm}", text, "Accept-Ranges: bytes",
              f"Content-Range: bytes 2-5/{len(SMALL)}", "Date: <date>", "Content-Length: 4"], SMALL[2:6]),
            ("small unsatisfiable range", get("/small.txt", "Range: bytes=5000-"),
             ["HTTP/1.1 416 Requested Range Not Satisfiable", f"Last-Modified: {small_lm}",
              f"Content-Range: bytes */{len(SMALL)}", text, "X-Content-Type-Options: nosniff", "Date: <date>",
              "Content-Length: 36"], b"416 Requested Range Not Satisfiable\n"),
            ("HEAD", b"HEAD /small.txt HTTP/1.1\r\nHost: x\r\n\r\n",
             ["HTTP/1.1 405 Method Not Allowed", "Allow: GET", text, "X-Content-Type-Options: nosniff",
              "Date: <date>", "Content-Length: 23"], b""),
            ("not modified", get("/small.txt", f"If-Modified-Since: {small_lm}"),
             ["HTTP/1.1 304 Not Modified", f"Last-Modified: {small_lm}", "Date: <date>"], b""),
            ("missing", get("/missing"),
             ["HTTP/1.1 404 Not Found", text, "X-Content-Type-Options: nosniff", "Date: <date>",
              "Content-Length: 19"], b"404 page not found\n"),
            ("large", get("/large.bin"),
             ["HTTP/1.1 200 OK", f"Last-Modified: {large_lm}", binary, "Accept-Ranges: bytes", "Date: <date>",
              f"Content-Length: {len(LARGE)}"], LARGE),
            ("large suffix range", get("/large.bin", "Range: bytes=-10"),
             ["HTTP/1.1 206 Partial Content", f"Last-Modified: {large_lm}", binary, "Accept-Ranges: bytes",
              f"Content-Range: bytes {len(LARGE) - 10}-{len(LARGE) - 1}/{len(LARGE)}", "Date: <date>",
              "Content-Length: 10"], LARGE[-10:]),
            ("folder redirect", get("/sub"),
             ["HTTP/1.1 301 Moved Permanently", "Location: sub/", "Content-Type: text/html; charset=utf-8",
              "Date: <date>", "Content-Length: 39"], b'<a href="sub/">Moved Permanently</a>.\n\n'),
        ]

    def exchange(self, conn, request):
        conn.sendall(request)
        lines, body, rest = read_answer(conn, request.startswith(b"HEAD"))
        self.assertEqual(rest, b"")
        return lines, body

    def count_logged(self, start, expected, clients=None):
        """Checks that the output from line `start` on holds `expected` records of this test's
        requests. Only those count: while other tests run beside this one, a client of theirs
        may reach this site, whose port the system picked from the same free ports that they
        pick theirs from (and then give up, as the port is taken). This test's requests are
        those with its Host, or those from the client addresses in `clients` where a request
        may have no Host at all."""
        def own():
            if clients is not None:
                return [r for r in self.s.log_records(start) if r.get("remote_address") in clients]
            return [r for r in self.s.log_records(start) if r.get("host") == "x"]

        deadline = time.monotonic() + 10
        while len(own()) < expected and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.2)  # a surplus line would show by now
        self.assertEqual(len(own()), expected, describe_records(self.s.log_records(start)))

    def test_answers_are_exact_on_fresh_kept_alive_and_pipelined_connections(self):
        cases = self.cases()
        logged = len(self.s.output())
        sent = 0
        # Twice each on its own connection: the first answer may fill what the second uses.
        for name, request, head, body in cases:
            for round_ in range(2):
                with self.subTest(case=name, round=round_), socket.create_connection(("127.0.0.1", self.port)) as c:
                    self.assertEqual(self.exchange(c, request), (head, body))
                    sent += 1
        # One connection for all, each request sent once the answer before was read and the
        # server had time to wait for the next one.
        with socket.create_connection(("127.0.0.1", self.port)) as c:
            for pause in (0, 0.05):
                for name, request, head, body in cases:
                    with self.subTest(case=name, kept_alive=pause):
                        self.assertEqual(self.exchange(c, request), (head, body))
                        sent += 1
                        time.sleep(pause)
        # All in one write: the answers come back in order.
        with socket.create_connection(("127.0.0.1", self.port)) as c:
            c.sendall(b"".join(request for _, request, _, _ in cases))
            rest = b""
            for name, request, head, body in cases:
                with self.subTest(case=name, pipelined=True):
                    conn = _Buffered(c, rest)
                    lines, got, rest = read_answer(conn, request.startswith(b"HEAD"))
                    self.assertEqual((lines, got), (head, body))
                    sent += 1
        # HTTP/1.0 without keep-alive: the answer says the connection ends, and it does.
        with socket.create_connection(("127.0.0.1", self.port)) as c:
            request = b"GET /small.txt HTTP/1.0\r\nHost: x\r\n\r\n"
            lines, body = self.exchange(c, request)
            self.assertEqual(lines[-1], "Connection: close")
            self.assertEqual(body, SMALL)
            self.assertEqual(c.recv(1), b"")
            sent += 1
        self.count_logged(logged, sent)

    def test_requests_at_the_edges_of_http_1_1_get_the_answer_it_prescribes(self):
        small_lm = self.modified("small.txt")
        cases = [
            # name, request, status line, the rest of the answer's head lines or None
            ("no Host", b"GET /small.txt HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", None),
            ("two Host fields", b"GET /small.txt HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
             "HTTP/1.1 400 Bad Request", None),
            ("HTTP/1.0 needs no Host", b"GET /small.txt HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", None),
            ("request line without a version", b"GET / \r\n\r\n", "HTTP/1.1 400 Bad Request", None),
            ("request line with a cut version", b"GET / H\r\n\r\n", "HTTP/1.1 400 Bad Request", None),
            ("HTTP/2.0 on this wire", b"GET /small.txt HTTP/2.0\r\nHost: x\r\n\r\n",
             "HTTP/1.1 505 HTTP Version Not Supported", None),
            ("empty lines before the request line", b"\r\n\n\r\nGET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n",
             "HTTP/1.1 200 OK", None),
            ("If-None-Match: * on an existing file", b"GET /small.txt HTTP/1.1\r\nHost: x\r\nIf-None-Match: *\r\n\r\n",
             "HTTP/1.1 304 Not Modified", [f"Last-Modified: {small_lm}", "Date: <date>"]),
            ("If-None-Match: * on a missing file", b"GET /nothing HTTP/1.1\r\nHost: x\r\nIf-None-Match: *\r\n\r\n",
             "HTTP/1.1 404 Not Found", None),
            ("POST", b"POST /small.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab",
             "HTTP/1.1 405 Method Not Allowed", None),
            # The body never comes: answered once the read time-out has passed.
            ("a declared body that never comes", b"GET /small.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n",
             "HTTP/1.1 408 Request Timeout", None),
        ]
        logged = len(self.s.output())
        clients = set()
        for name, request, status, rest in cases:
            with self.subTest(case=name), socket.create_connection(("127.0.0.1", self.port), timeout=15) as c:
                clients.add("%s:%d" % c.getsockname()[:2])
                c.sendall(request)
                lines, _, _ = read_answer(c, request.startswith(b"HEAD"))
                self.assertEqual(lines[0], status)
                if rest is not None:
                    self.assertEqual(lines[1:], rest)
        # Each of them is one record in the request log, like any other answer.
        self.count_logged(logged, len(cases), clients)

    def test_digest_answers_the_same_bytes_once_authorised(self):
        _, request, head, body = self.cases()[0]
        realm, user, passphrase = "wire", "visitor", "secret words"
        ha1 = md5(f"{user}:{realm}:{passphrase}")
        post(self.s, "/api/password", json.dumps({"enabled": 1, "realm": realm, "users": {user: ha1}}))
        try:
            with socket.create_connection(("127.0.0.1", self.port)) as c:
                deadline = time.monotonic() + 10
                while True:
                    lines, _ = self.exchange(c, request)
                    if lines[0] == "HTTP/1.1 401 Unauthorized" or time.monotonic() > deadline:
                        break
                    time.sleep(0.05)
                self.assertEqual(lines[0], "HTTP/1.1 401 Unauthorized")
                challenge = next(l for l in lines if l.startswith("Www-Authenticate: ") or
                                 l.startswith("WWW-Authenticate: "))
                nonce = re.search(r'nonce="([^"]+)"', challenge).group(1)
                self.assertIn(f'realm="{realm}"', challenge)
                response = md5(f"{ha1}:{nonce}:{md5('GET:/small.txt')}")
                authorised = request.replace(
                    b"\r\n\r\n", (f'\r\nAuthorization: Digest username="{user}", realm="{realm}", '
                                  f'nonce="{nonce}", uri="/small.txt", response="{response}", '
                                  'algorithm=MD5\r\n\r\n').encode())
                for _ in range(2):
                    self.assertEqual(self.exchange(c, authorised), (head, body))
                wrong = authorised.replace(response.encode(), md5("wrong").encode())
                self.assertEqual(self.exchange(c, wrong)[0][0], "HTTP/1.1 401 Unauthorized")
        finally:
            post(self.s, "/api/password", '{"enabled":0}')

    def test_files_changed_on_disk_are_answered_fresh(self):
        def fetch(path):
            with socket.create_connection(("127.0.0.1", self.port)) as c:
                return self.exchange(c, f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())

        cases = [
            ("small.txt", "rewritten in place", SMALL.upper()),
            ("small.txt", "replaced by rename", SMALL[::-1]),
            ("large.bin", "rewritten in place", LARGE[::-1]),
            ("large.bin", "replaced by rename", LARGE[1:] + LARGE[:1]),
            ("large.bin", "grown", LARGE + b"tail"),
            ("small.txt", "shrunk", SMALL[:10]),
        ]
        for name, how, data in cases:
            with self.subTest(file=name, change=how):
                path = os.path.join(self.dir, name)
                # Remembered first: settled, then asked for twice.
                deadline = time.monotonic() + 30
                while time.time() - os.stat(path).st_ctime < SETTLE and time.monotonic() < deadline:
                    time.sleep(0.1)
                before = open(path, "rb").read()
                for _ in range(2):
                    self.assertEqual(fetch("/" + name)[1], before)
                if how == "replaced by rename":
                    with open(path + ".new", "wb") as f:
                        f.write(data)
                    os.rename(path + ".new", path)
                else:
                    with open(path, "r+b" if how == "rewritten in place" else "wb") as f:
                        f.write(data)
                lines, body = fetch("/" + name)
                self.assertEqual(lines[0], "HTTP/1.1 200 OK")
                self.assertIn(f"Content-Length: {len(data)}", lines)
                self.assertEqual(body, data)
        os.remove(os.path.join(self.dir, "small.txt"))
        self.assertEqual(fetch("/small.txt")[0][0], "HTTP/1.1 404 Not Found")
        for name, data in (("small.txt", SMALL), ("large.bin", LARGE)):
            with open(os.path.join(self.dir, name), "wb") as f:
                f.write(data)


class _Buffered:
    """A socket whose first receive returns bytes already read."""

    def __init__(self, conn, pending):
        self.conn, self.pending = conn, pending

    def recv(self, size):
        if self.pending:
            data, self.pending = self.pending, b""
            return data
        return self.conn.recv(size)


if __name__ == "__main__":
    unittest.main()
