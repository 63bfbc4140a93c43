"""The main job as a person meets it: `make run`'s script publishes the default site, and a
real browser (headless Chromium) loads the site and the dashboard page."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from servicetest import BASE_ENV, BUILD, SOURCE, free_port

CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--virtual-time-budget=4000"]


def render(url, profile):
    """The page's DOM after its scripts ran."""
    done = subprocess.run(["chromium", *CHROMIUM_FLAGS, f"--user-data-dir={profile}", "--dump-dom", url],
                          capture_output=True, timeout=60)
    return done.stdout.decode("utf-8", "replace")


class MainJob(unittest.TestCase):
    def test_run_publishes_the_default_site_for_a_browser(self):
        if shutil.which("chromium") is None:
            self.skipTest("chromium is not installed (scripts/bootstrap installs it)")
        port = free_port()
        env = dict(BASE_ENV, PORT=str(port))
        run = subprocess.Popen([os.path.join(SOURCE, "scripts", "run"), BUILD, os.path.join(SOURCE, "sites", "default")],
                               stdout=subprocess.PIPE, text=True, env=env, start_new_session=True)
        try:
            # Without a display the script says why the service runs alone, in one line.
            self.assertIn("No display", run.stdout.readline())
            printed = {}
            deadline = time.monotonic() + 60
            while "Dashboard" not in printed and time.monotonic() < deadline:
                line = run.stdout.readline()
                if not line:
                    break
                match = re.match(r"^(Site|Dashboard):\s+(\S+)$", line.strip())
                if match:
                    printed[match.group(1)] = match.group(2)
            self.assertRegex(printed.get("Site", ""), rf"^http://.+:{port}$")
            self.assertRegex(printed.get("Dashboard", ""), r"^http://localhost:\d+/$")
            site = f"http://127.0.0.1:{port}/"
            with tempfile.TemporaryDirectory() as profile:
                self.assertIn("Your site is", render(site, profile))
                dashboard = render(printed["Dashboard"], profile)
            # The dashboard's script fetched the state and shows the published URL.
            self.assertIn(printed["Site"], dashboard)
            self.assertIn("Updated", dashboard)
        finally:
            os.killpg(run.pid, signal.SIGINT)
            run.wait(timeout=30)


if __name__ == "__main__":
    unittest.main()
