"""The exported request log, made from the real service's "[log]" records: strict common log
format lines, one per request, English month names under a German locale, and the proposed
file name."""
import base64
import calendar
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "webserver"))
from servicetest import BUILD, Service, curl, decode_log, describe_records, post, post_and_restart  # noqa: E402

TOOL = os.path.join(BUILD, "apptests", "log_export_tool")
HOST = "export.test"  # the Host of this test's requests, which tells its records from others'

MONTHS = "Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec"
# client, identity, user, [time], "request", status, bytes; nothing unescaped inside quotes.
LINE = re.compile(r'^(?P<client>[0-9A-Fa-f.:]+|-) - - '
                  r'\[(?P<time>\d{2}/(?:' + MONTHS + r')/\d{4}:\d{2}:\d{2}:\d{2} [+-]\d{4})\] '
                  r'"(?P<method>[A-Z]+) (?P<path>(?:[^"\\\x00-\x1f\x7f]|\\x[0-9a-f]{2})*) '
                  r'(?P<proto>[^"\\ \x00-\x1f\x7f]+)" (?P<status>\d{3}) (?P<bytes>\d+)$')


def field(number, payload):
    """The wire form of a text field: added after a record, it overrides the earlier value."""
    data = payload.encode()
    return bytes([number << 3 | 2, len(data)]) + data


def german_locale(folder):
    """Compiles de_DE.UTF-8 into `folder` (used through LOCPATH); None when it can't."""
    if not shutil.which("localedef"):
        return None
    result = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", os.path.join(folder, "de_DE.UTF-8")],
                            capture_output=True)
    # localedef warns (exit 1) on some locales yet writes them; the check is the folder.
    return folder if os.path.isdir(os.path.join(folder, "de_DE.UTF-8")) else None


class ExportedLog(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.site = os.path.join(cls.folder.name, "Summer Photos.site")
        os.mkdir(cls.site)
        with open(os.path.join(cls.site, "index.html"), "w") as f:
            f.write("<p>hello</p>")
        cls.s = Service(["-dashboard", ""]).started()
        # The reach first: its restart is over before the folder starts the listener for good.
        post_and_restart(cls.s, "/api/reach", '{"enabled":1,"reach":0}')
        start = len(cls.s.output())
        post(cls.s, "/api/rootfolder/plain", json.dumps({"enabled": 1, "path": cls.site}))
        index = cls.s.wait_line(r"^URLs: \[http://localhost:\d+\]$", start=start)
        line = cls.s.output()[index]
        cls.port = int(line.rsplit(":", 1)[1].rstrip("]"))

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()
        cls.folder.cleanup()

    def records(self, requests):
        """The "[log]" payloads of the requests, one each. Only requests with this test's Host
        count: while other tests run beside this one, a client of theirs may reach this site,
        whose port the system picked from the same free ports that they pick theirs from."""
        start = len(self.s.output())
        for request in requests:
            request()
        deadline = time.monotonic() + 10
        while True:
            lines = [l[len("[log]"):] for l in self.s.output()[start:] if l.startswith("[log]")]
            payloads = [p for p in lines if decode_log(p).get("host") == HOST]
            if len(payloads) >= len(requests) or time.monotonic() > deadline:
                self.strangers = [decode_log(p) for p in lines if p not in payloads]
                return payloads
            time.sleep(0.02)

    def raw(self, target):
        def send():
            with socket.create_connection(("127.0.0.1", self.port)) as connection:
                connection.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: " + HOST.encode() + b"\r\nConnection: close\r\n\r\n")
                while connection.recv(4096):
                    pass
        return send

    def export(self, payloads, environment):
        output = os.path.join(self.folder.name, "out.log")
        result = subprocess.run([TOOL, output, self.site], input="\n".join(payloads) + "\n", capture_output=True,
                                text=True, env=environment, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(output, "rb") as f:
            return result.stdout.strip(), result.stderr, f.read().decode("utf-8")

    def test_export(self):
        site = f"http://127.0.0.1:{self.port}"
        payloads = self.records([
            lambda: curl("-H", "Host: " + HOST, site + "/index.html"),
            lambda: curl("-H", "Host: " + HOST, "-A", 'agent "quoted" \\ back', site + "/missing?q=1"),
            lambda: curl("-H", "Host: " + HOST, "-I", site + "/"),
            self.raw(b'/a"b.html'),  # a quote in the target, as the service receives it
        ])
        self.assertEqual(len(payloads), 4, describe_records([decode_log(p) for p in payloads] + self.strangers))
        # A real record whose path holds a quote and a line feed.
        forged = base64.b64decode(payloads[0]) + field(8, '/x"\n127.0.0.1 - - [01/Jan/2000:00:00:00 +0000] "GET /')
        payloads.append(base64.b64encode(forged).decode())
        payloads.append("not base64!")

        with tempfile.TemporaryDirectory() as locales:
            locpath = german_locale(locales)
            if locpath is None:
                self.skipTest("localedef cannot build de_DE.UTF-8 here")
            environment = {"PATH": os.environ.get("PATH", ""), "LOCPATH": locpath, "LC_ALL": "de_DE.UTF-8",
                           "TZ": "XYZ-01:00"}
            # The locale is in force: the C library names a month in German with it.
            probe = subprocess.run(["date", "-d", "2024-03-01", "+%B"], env=environment, capture_output=True, text=True)
            self.assertEqual(probe.stdout.strip(), "März")
            name, errors, text = self.export(payloads, environment)

        self.assertIn("undecodable 1", errors)
        lines = text.split("\n")
        self.assertEqual(lines[-1], "")  # every line ends with a line feed
        lines = lines[:-1]
        self.assertEqual(len(lines), 5)  # one line per record, the forged one too
        matches = [LINE.match(line) for line in lines]
        for line, match in zip(lines, matches):
            self.assertIsNotNone(match, line)
            self.assertEqual(match["client"], "127.0.0.1")
            self.assertEqual(match["proto"], "HTTP/1.1")
            stamp = time.strptime(match["time"][:-6], "%d/%b/%Y:%H:%M:%S")  # English names only
            self.assertEqual(match["time"][-5:], "+0100")
            self.assertLess(abs(calendar.timegm(stamp) - 3600 - time.time()), 120)

        self.assertEqual([(m["method"], m["path"], m["status"]) for m in matches[:4]], [
            ("GET", "/index.html", "200"), ("GET", "/missing?q=1", "404"), ("HEAD", "/", "405"),
            ("GET", "/a\\x22b.html", "404")])
        self.assertEqual(matches[0]["bytes"], str(len("<p>hello</p>")))
        self.assertEqual(matches[4]["path"], '/x\\x22\\x0a127.0.0.1 - - [01/Jan/2000:00:00:00 +0000] \\x22GET /')

        # The folder's name without its extension, then the local time stamp.
        self.assertRegex(name, r"^Summer Photos \d{8}T\d{6}\.log$")


if __name__ == "__main__":
    unittest.main()
