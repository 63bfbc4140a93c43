"""The start of the whole application with sites for two folders, on an X server and session
bus of the test's own (same harness as test_app_shell): both sites are published, and answer,
before the first dashboard makes its web view, so the web engine's start (which holds the
main thread for most of a second) never delays a site; the dashboards then load their pages.
"""
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_app_shell as shell  # noqa: E402


class Start(shell.ApplicationTestCase):
    def test_sites_are_published_before_the_web_engine_starts(self):
        folders = [self.folder(f"Start{i}", f"<p>start {i}</p>\n") for i in range(2)]
        app = self.start("--serve", *folders)
        # Both dashboards load from their own services in the end.
        deadline = time.monotonic() + 90
        loaded = set()
        with app.changed:
            while len(loaded) < 2 and time.monotonic() < deadline:
                loaded = {m.group(1) for line in app.lines if (m := re.search(r"dashboard: loaded (http://\S+)", line))}
                app.changed.wait(0.5)
        self.assertEqual(len(loaded), 2, f"dashboards loaded: {sorted(loaded)}")

        _, made = app.wait_for(r"dashboard: web view made")
        published = {}
        for index, line in enumerate(app.lines):
            m = re.search(r"title: (Untitled(?: 2)?) — http://[^:/]+:(\d+)", line)
            if m and m.group(1) not in published:
                published[m.group(1)] = (index, int(m.group(2)))
        self.assertEqual(sorted(published), ["Untitled", "Untitled 2"], app.lines)
        for title, (index, port) in published.items():
            self.assertLess(index, made, f"{title} was published only after the first web view was made:\n" +
                            "\n".join(app.lines))
            page = subprocess.run(["curl", "-sS", "--max-time", "10", f"http://127.0.0.1:{port}/"],
                                  capture_output=True, text=True)
            self.assertRegex(page.stdout, r"<p>start [01]</p>")
        self.action("terminate")
        self.assertEqual(app.process.wait(60), 0)


if __name__ == "__main__":
    code = shell.in_own_namespace(__file__)
    if code is not None:
        sys.exit(code)
    unittest.main()
