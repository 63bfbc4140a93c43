"""`make run` without a display: the script reads the service's output while a client sends
requests as fast as it can, and accounts for every request when it stops."""
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from servicetest import BASE_ENV, BUILD, SOURCE, curl, free_port


class RunScript(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="ostrel-run-site-")
        with open(os.path.join(self.folder, "index.html"), "w") as f:
            f.write("<h1>Home</h1>\n")
        self.port = free_port()
        self.run_script = subprocess.Popen([os.path.join(SOURCE, "scripts", "run"), BUILD, self.folder],
                                           stdout=subprocess.PIPE, text=True, env=dict(BASE_ENV, PORT=str(self.port)),
                                           start_new_session=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def tearDown(self):
        if self.run_script.poll() is None:
            os.killpg(self.run_script.pid, signal.SIGKILL)
        self.run_script.wait(timeout=30)
        self.run_script.stdout.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def _read(self):
        for line in self.run_script.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next_line(self, pattern, timeout=60):
        """The first line (from here on) that matches `pattern`, and the lines before it."""
        deadline = time.monotonic() + timeout
        seen = []
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                line = None
            if line is None:
                self.fail(f"no line matching {pattern!r}; printed:\n" + "\n".join(seen))
            match = re.search(pattern, line)
            if match:
                return match, seen
            seen.append(line)

    def answered(self, admin):
        """The requests the site has answered, by the service's own counters."""
        status, body, _ = curl(admin + "health/stats/json?prefix=middleware.&top=1")
        self.assertEqual(status, 200)
        events = json.loads(body)["events"]
        return sum(events.get(f"middleware.{c}", 0) for c in ("1xx", "2xx", "3xx", "4xx", "5xx"))

    def test_every_request_is_accounted_for_at_full_speed(self):
        if shutil.which("wrk") is None:
            self.skipTest("wrk is not installed (scripts/bootstrap installs it)")
        admin = self.next_line(r"^Dashboard:\s+(\S+)$")[0].group(1)
        self.next_line(r"^Press Ctrl-C to stop\.$")
        # As fast as the client can ask, for a bounded time: the script has to keep up with the
        # service's "[log]" lines, one per request, or the service waits on its output.
        wrk = subprocess.run(["wrk", "-t2", "-c32", "-d3s", f"http://127.0.0.1:{self.port}/"],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(wrk.returncode, 0, wrk.stderr)
        sent = int(re.search(r"(\d+) requests in", wrk.stdout).group(1))
        self.assertGreater(sent, 0, wrk.stdout)
        # Requests cut off at the end of the run may still be finishing: wait until the count rests.
        answered, deadline = -1, time.monotonic() + 30
        while time.monotonic() < deadline:
            now = self.answered(admin)
            if now == answered:
                break
            answered = now
            time.sleep(0.2)
        self.assertGreaterEqual(answered, sent)

        # Ctrl-C, as a terminal sends it to the whole group: the service ends, and the script
        # counts every "[log]" line it printed.
        os.killpg(self.run_script.pid, signal.SIGINT)
        match, _ = self.next_line(r"^The site answered (\d+) requests\.$")
        self.assertEqual(int(match.group(1)), answered)
        self.assertEqual(self.run_script.wait(timeout=30), 0)


if __name__ == "__main__":
    unittest.main()
