"""The request log: one "[log]" record per answered site request, decoded as the application does."""
import http.client
import json
import os
import re
import socket
import tempfile
import time
import unittest

from servicetest import SOURCE, Service, curl, decode_log, post, post_and_restart


def whole_answer(data):
    """Whether `data` holds an answer's head and the body its Content-Length announces."""
    head, separator, body = data.partition(b"\r\n\r\n")
    length = re.search(rb"(?im)^content-length:[ \t]*(\d+)[ \t]*$", head)
    return bool(separator and length and len(body) >= int(length.group(1)))


class RequestLog(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        with open(os.path.join(cls.folder.name, "k.bin"), "wb") as f:
            f.write(b"k" * 1024)
        cls.s = Service(["-dashboard", ""]).started()
        post_and_restart(cls.s, "/api/reach", '{"enabled":1,"reach":0}')
        start = len(cls.s.output())
        post(cls.s, "/api/rootfolder/plain", json.dumps({"enabled": 1, "path": cls.folder.name}))
        index = cls.s.wait_line(r"^URLs: \[http://localhost:\d+\]$", start=start)
        line = cls.s.output()[index]
        cls.site = "http://127.0.0.1:" + line.rsplit(":", 1)[1].rstrip("]")

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()
        cls.folder.cleanup()

    def request(self, *args):
        start = len(self.s.output())
        curl(*args)
        index = self.s.wait_line(r"^\[log\]", start=start)
        return decode_log(self.s.output()[index][len("[log]"):])

    def test_records(self):
        entry = self.request("-A", "probe/1", "-H", "X-Request-Id: abc", self.site + "/k.bin?x=1&y=%41")
        self.assertEqual(entry["status"], "200")
        self.assertEqual(entry["bytes"], "1024")
        self.assertEqual(entry["path"], "/k.bin?x=1&y=%41")
        self.assertNotIn("method", entry)  # GET is 0: not on the wire
        self.assertNotIn("scheme", entry)
        self.assertEqual(entry["proto"], "HTTP/1.1")
        self.assertEqual(entry["user_agent"], "probe/1")
        self.assertEqual(entry["request_id"], "abc")
        self.assertRegex(entry["remote_address"], r"^127\.0\.0\.1:\d+$")
        self.assertRegex(entry["host"], r"^127\.0\.0\.1:\d+$")
        self.assertRegex(entry["elapsed_ui"], r"^\d+(\.\d+)?(ns|µs|ms|s)$")
        self.assertGreater(int(entry["elapsed"]), 0)
        self.assertLess(abs(int(entry["time_stamp"]) - time.time()), 60)

        cases = [
            (["-I"], "HEAD", "405"),
            (["-X", "PATCH"], "PATH", "405"),
            (["-X", "PROPFIND"], None, "405"),
            (["-X", "DELETE"], "DELETE", "405"),
        ]
        for args, method, status in cases:
            with self.subTest(args=args):
                entry = self.request(*args, self.site + "/k.bin")
                self.assertEqual(entry.get("method"), method)
                self.assertEqual(entry["status"], status)

        entry = self.request("-H", "X-Forwarded-For: 203.0.113.9, 10.0.0.1", self.site + "/missing")
        self.assertEqual((entry["status"], entry["remote_address"]), ("404", "203.0.113.9"))
        first = self.request(self.site + "/")["request_id"]
        second = self.request(self.site + "/")["request_id"]
        prefix, number = first.rsplit("-", 1)
        self.assertEqual(second, f"{prefix}-{int(number) + 1:06d}")

    def test_invalid_utf8_in_the_target_is_still_logged(self):
        start = len(self.s.output())
        host, port = self.site[len("http://"):].split(":")
        with socket.create_connection((host, int(port))) as raw:
            raw.sendall(b"GET /\xff\xfe.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            while raw.recv(4096):
                pass
        index = self.s.wait_line(r"^\[log\]", start=start)
        entry = decode_log(self.s.output()[index][len("[log]"):])
        self.assertEqual(entry["status"], "404")
        self.assertIn("\ufffd", entry["path"])

    def test_long_targets_are_counted_without_storing_them(self):
        # Any visitor can send long targets; each distinct one would otherwise keep its whole
        # text in the traffic counters, and every download of them, for the service's life.
        host, port = self.site[len("http://"):].split(":")
        connection = http.client.HTTPConnection(host, int(port), timeout=30)
        for n in range(200):
            connection.request("GET", f"/{n:04d}" + "x" * 60000)
            connection.getresponse().read()
        connection.request("GET", "/short-after-long")
        connection.getresponse().read()
        connection.close()
        status, body, _ = curl(self.s.admin("/health/stats/json"))
        self.assertEqual(status, 200)
        self.assertLess(len(body), 256 * 1024)
        events = json.loads(body)["events"]
        self.assertEqual([name for name in events if len(name) > 2048], [])
        self.assertGreaterEqual(events["middleware.path-overflow"], 200)
        self.assertIn("middleware.path[/short-after-long]", events)

    def test_answers_the_server_gives_itself_are_logged_once(self):
        host, port = self.site[len("http://"):].split(":")
        big_header = "X-Big: " + "h" * (70 * 1024) + "\r\n"
        cases = [
            # raw request, status, logged path
            (b"GET /a%00b HTTP/1.1\r\nHost: x\r\n\r\n", "400", "/a%00b"),
            (b"GET /k.bin HTTP/1.1\r\nHost: x\r\n" + big_header.encode() + b"\r\n", "431", "/k.bin"),
            (b"POST /k.bin HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n", "413", "/k.bin"),
            (b"NOT A REQUEST\r\n\r\n", "400", None),
        ]
        for raw_request, status, path in cases:
            with self.subTest(status=status, path=path):
                start = len(self.s.output())
                answer = b""
                with socket.create_connection((host, int(port))) as raw:
                    raw.sendall(raw_request)
                    try:
                        # Until the whole answer is in or the service closes: a connection it
                        # keeps open would otherwise be read until its idle time-out.
                        while not whole_answer(answer) and (chunk := raw.recv(65536)):
                            answer += chunk
                    except ConnectionResetError:
                        pass  # closed with part of an over-long header unread: the answer may be lost
                if answer:
                    self.assertTrue(answer.startswith(b"HTTP/1.1 " + status.encode()), answer[:40])
                index = self.s.wait_line(r"^\[log\]", start=start)
                entry = decode_log(self.s.output()[index][len("[log]"):])
                self.assertEqual(entry["status"], status)
                self.assertEqual(entry.get("path"), path)
                self.assertRegex(entry["remote_address"], r"^127\.0\.0\.1:\d+$")
                # Exactly one record: the next request's record is the very next one.
                self.assertEqual(self.request(self.site + "/k.bin")["status"], "200")
                self.assertEqual(sum(1 for l in self.s.output()[start:] if l.startswith("[log]")), 2)


if __name__ == "__main__":
    unittest.main()
