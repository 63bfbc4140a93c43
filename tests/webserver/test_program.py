"""The program: its first lines, flags, fatal start-ups, and the orderly shutdown."""
import base64
import os
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from servicetest import BASE_ENV, BINARY, DASHBOARD, Service, curl, bookmark, post, post_and_restart


class StartUp(unittest.TestCase):
    def test_facts_come_first_in_order_then_the_admin_line(self):
        s = Service(["-dashboard", DASHBOARD], env={}).started()
        try:
            lines = s.output()
            keys = [l.split(":", 1)[0] for l in lines[:6]]
            self.assertEqual(keys, ["[service] port", "[service] pid", "[service] uid", "[service] gid",
                                    "[service] euid", "[service] egid"])
            self.assertEqual(lines[1], f"[service] pid:{s.process.pid}")
            env_lines = [l for l in lines[6:] if l.startswith("[service] env:")]
            self.assertEqual(sorted(env_lines), sorted(f"[service] env:{k}={v}" for k, v in BASE_ENV.items()))
            self.assertEqual(lines[6 + len(env_lines)], f"[admin] http://localhost:{s.port}")
            status, body, _ = curl(s.admin("/"))
            self.assertEqual(status, 200)
            self.assertIn(b'<script src="dashboard.js">', body)
            status, script, _ = curl(s.admin("/dashboard.js"))
            self.assertEqual(status, 200)
            self.assertIn(b"externalDidUpdateState", script)
            # The start-up itself announces no state change, nor does the first look at the
            # (absent) folder, due a second after the start.
            time.sleep(1.5)
            self.assertEqual(s.count(r"^\[state\] change$"), 0)
        finally:
            s.stop()

    def test_line_ends_inside_values_are_escaped(self):
        # The application's reader ends a line at each of these, so a value holding one would
        # otherwise forge a line of its own.
        forged = "a\u2028[service] port:1\u2029[log]AA\u0085[state] change\x0b[admin]\x0cx\ry"
        s = Service(["-dashboard", ""], env={"FORGED": forged}).started()
        try:
            line = next(l for l in s.output() if l.startswith("[service] env:FORGED="))
            self.assertEqual(line, "[service] env:FORGED=a\\u2028[service] port:1\\u2029[log]AA\\u0085"
                                   "[state] change\\v[admin]\\fx\\ry")
            for l in s.output():
                self.assertFalse(set(l) & set("\x0b\x0c\r\u0085\u2028\u2029"), repr(l))
        finally:
            s.stop()

    def test_command_line(self):
        cases = [
            (["-h"], 0, "Usage of"),
            (["--help"], 0, "-adminport int"),
            (["-bogus"], 2, "flag provided but not defined: -bogus"),
            (["-adminport", "x"], 2, 'invalid value "x" for flag -adminport'),
            (["-adminport"], 2, "flag needs an argument: -adminport"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                done = subprocess.run([BINARY, *args], capture_output=True, env=BASE_ENV, timeout=10)
                self.assertEqual(done.returncode, status)
                self.assertIn(text, done.stderr.decode())
                self.assertIn("b64 bookmark to administrator dashboard directory", done.stderr.decode())
                self.assertEqual(done.stdout, b"")

    def test_fatal_start_ups(self):
        with socket.socket() as busy, tempfile.NamedTemporaryFile() as file:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            port = busy.getsockname()[1]
            cases = [
                (["-adminport", str(port)], r"^log: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d Could not create port to listen on: ", False),
                (["-dashboard", "/nonexistent/dashboard"], r"Dashboard path must be exist: stat /nonexistent/dashboard: ", True),
                (["-dashboard", file.name], r"Dashboard path must be a directory: " + file.name, True),
                (["-dashboardbookmark", "%%%"], r"Malformed dashboard bookmark encoding: illegal base64 data at input byte 0", True),
                (["-dashboardbookmark", base64.b64encode(b"not a bookmark").decode()], r"Unable to resolve dashboard bookmark: ", True),
            ]
            for args, message, facts_first in cases:
                with self.subTest(args=args):
                    s = Service(args)
                    self.assertEqual(s.process.wait(timeout=10), 1)
                    s.wait_line(message)
                    self.assertEqual(s.count(r"^\[service\] port:"), 1 if facts_first else 0)
                    self.assertEqual(s.count(r"^\[admin\]"), 0)

    def test_dashboard_from_a_bookmark_and_no_dashboard(self):
        data = base64.b64encode(bookmark(os.path.abspath(DASHBOARD))).decode()
        s = Service(["-dashboard", "", "-dashboardbookmark", data]).started()
        try:
            self.assertEqual(curl(s.admin("/index.html"))[0], 200)
        finally:
            s.stop()
        s = Service(["-dashboard", ""]).started()
        try:
            self.assertEqual(curl(s.admin("/"))[0], 404)
            self.assertEqual(curl(s.admin("/health/stats"))[0], 200)
            self.assertEqual(curl("-X", "POST", s.admin("/health/stats"))[0], 405)
        finally:
            s.stop()


class Shutdown(unittest.TestCase):
    def test_interrupt_lets_a_download_finish_then_ends_in_order(self):
        with tempfile.TemporaryDirectory() as folder:
            size = 48 * 1024 * 1024
            with open(os.path.join(folder, "big.bin"), "wb") as f:
                f.write(os.urandom(size))
            s = Service(["-dashboard", ""]).started()
            post_and_restart(s, "/api/reach", '{"enabled":1,"reach":0}')
            start = len(s.output())
            post(s, "/api/rootfolder/plain", f'{{"enabled":1,"path":"{folder}"}}')
            index = s.wait_line(r"^URLs: \[http://localhost:\d+\]$", start=start)
            site = int(s.output()[index].rsplit(":", 1)[1].rstrip("]"))
            download = subprocess.Popen(["curl", "-sS", "--limit-rate", "24M", "-o", "-", "-w", "%{http_code}",
                                         f"http://127.0.0.1:{site}/big.bin"], stdout=subprocess.PIPE)
            # The interrupt comes once the download is under way: a connection still waiting
            # to be accepted would be reset when the listener closes.
            first = download.stdout.read(1 << 16)
            s.process.send_signal(signal.SIGINT)
            interrupted = time.monotonic()
            rest, _ = download.communicate(timeout=30)
            body = first + rest
            downloaded = time.monotonic()
            self.assertEqual(body[-3:], b"200")
            self.assertEqual(len(body) - 3, size)
            self.assertEqual(s.process.wait(timeout=30), 0)
            # The download outlasted the interrupt by far more than kernel buffers hold, and
            # still arrived whole: the service waited for it.
            self.assertGreater(downloaded - interrupted, 1.0)
            lines = s.output()
            steps = ["File server is shutting down...", "File server stopped", "Admin server is shutting down...",
                     "Admin server stopped", "[admin]", "Goodbye"]
            found = [next(i for i, l in enumerate(lines) if l.endswith(step)) for step in steps]
            self.assertEqual(found, sorted(found))
            self.assertEqual(lines[found[4]], "[admin]")
            self.assertRegex(lines[found[0]], r"^log: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d File server is shutting down\.\.\.$")

    def test_interrupt_cancels_a_pending_restart(self):
        with tempfile.TemporaryDirectory() as folder:
            s = Service(["-dashboard", ""]).started()
            post(s, "/api/rootfolder/plain", f'{{"enabled":1,"path":"{folder}"}}')
            s.wait_line(r"^URLs: \[")
            post(s, "/api/localport", '{"enabled":1,"port":1}')  # a restart is now 50 ms away
            s.process.send_signal(signal.SIGINT)
            self.assertEqual(s.process.wait(timeout=30), 0)
            lines = s.output()
            shutting = next(i for i, l in enumerate(lines) if l.endswith("File server is shutting down..."))
            self.assertFalse([l for l in lines[shutting:] if l.startswith("Updates coalesced")])

    def test_terminate_ends_at_once(self):
        s = Service(["-dashboard", ""]).started()
        self.assertEqual(s.stop(signal.SIGTERM), -signal.SIGTERM)
        self.assertEqual(s.count(r"^\[admin\]$"), 0)
        self.assertEqual(s.count(r"Goodbye"), 0)


if __name__ == "__main__":
    unittest.main()
