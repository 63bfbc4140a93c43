"""The whole application, as in test_app_shell.py, where a person loses a folder or hands it
something it can't take.

- A second start that hands over a folder that does not exist, or a file that is no site
  document, ends with a failure and says why on standard error (naming the file).
- The served folder is moved: the site goes on serving it and the document follows it, so the
  saved session names the new place. Then it is removed: the service reports it as an error of
  the folder option (what the dashboard shows) and the saved document still names it, also
  after quitting and starting again.
"""
import json
import os
import plistlib
import re
import shutil
import subprocess
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_app_shell as shell  # noqa: E402


def admin_ports():
    """The loopback ports on which a web-server service answers /api/state."""
    listing = subprocess.run(["ss", "-Hltnp"], capture_output=True, text=True, timeout=10).stdout
    ports = []
    for line in listing.splitlines():
        if "vesk.ostrel.ser" not in line:
            continue
        match = re.search(r"(?:127\.0\.0\.1|\[::1\]|\*|0\.0\.0\.0|\[::\]):(\d+)\s", line)
        if match:
            ports.append(int(match.group(1)))
    found = []
    for port in ports:
        try:
            request = urllib.request.Request(f"http://127.0.0.1:{port}/api/state", headers={"Accept": "application/json"})
            with urllib.request.urlopen(request, timeout=5) as reply:
                if json.load(reply).get("name") == "ostrel":
                    found.append(port)
        except (OSError, ValueError):
            pass
    return found


def state(port):
    request = urllib.request.Request(f"http://127.0.0.1:{port}/api/state", headers={"Accept": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as reply:
        return json.load(reply)


def folder_errors(snapshot):
    server = snapshot.get("children", {}).get("server", {})
    return [error["message"] for error in server.get("errors", []) if error.get("option") == "path"]


def bookmarked_paths(document):
    """The folder paths named by the bookmark data in a saved document."""
    with open(document, "rb") as file:
        archive = plistlib.load(file)
    paths = []
    for item in archive["$objects"]:
        if isinstance(item, bytes) and item.startswith(b"OSTRELBM"):
            paths.append(item)
    return paths


class FolderAndRefusals(shell.WholeApplication):
    # The inherited walks belong to test_app_shell.py and run there.
    test_starts_serves_follows_the_main_document_and_comes_back = None
    test_make_run_starts_the_application_with_a_site_for_the_folder = None
    test_a_person_walks_the_window_by_keys = None

    def wait(self, condition, what, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            value = condition()
            if value:
                return value
            if time.monotonic() > deadline:
                self.fail(f"gave up waiting for {what}")
            time.sleep(0.2)

    def autosaved(self):
        folder = os.path.join(self.env["XDG_DATA_HOME"], "vesk", "Ostrel", "Autosave")
        return [os.path.join(folder, name) for name in os.listdir(folder)] if os.path.isdir(folder) else []

    def test_a_second_start_says_why_it_was_refused(self):
        first = self.folder("Garden", "<h1>garden</h1>\n")
        app = self.start("--serve", first)
        app.wait_for(r"title: Untitled — http://", timeout=60)
        notes = os.path.join(self.home.name, "notes.txt")
        with open(notes, "w") as file:
            file.write("shopping: bread, tea\n")
        cases = [
            (["--serve", os.path.join(self.home.name, "missing", "folder")], [os.path.join("missing", "folder")]),
            ([notes], ["notes.txt", "not an Ostrel site document"]),
            (["--serve", notes], ["notes.txt", "it is not a folder."]),
        ]
        for arguments, words in cases:
            helper = subprocess.run([shell.OSTREL] + arguments, env=self.env, capture_output=True, text=True, timeout=60)
            self.assertNotEqual(helper.returncode, 0, arguments)
            for word in words:
                self.assertIn(word, helper.stderr, arguments)
            self.assertNotIn("did not answer", helper.stderr)
        self.action("terminate")
        self.assertEqual(app.process.wait(60), 0)

    def test_a_moved_folder_is_followed_and_a_removed_one_is_reported_and_kept(self):
        garden = self.folder("Garden", "<h1>garden</h1>\n")
        moved = os.path.join(self.home.name, "Moved Garden")
        app = self.start("--serve", garden)
        title, _ = app.wait_for(r"title: Untitled — (http://\S+)", timeout=60)
        port = re.search(r":(\d+)/?$", title.group(1)).group(1)
        admin = self.wait(admin_ports, "the service's administration port")[0]
        self.assertEqual(folder_errors(state(admin)), [])

        def page():
            return subprocess.run(["curl", "-sS", "--max-time", "10", f"http://127.0.0.1:{port}/"],
                                  capture_output=True, text=True).stdout

        # Moved: still served, and the document follows (the service's report goes away).
        os.rename(garden, moved)
        self.assertEqual(page(), "<h1>garden</h1>\n")
        app.wait_for("folder: followed to " + re.escape(moved), timeout=30)
        self.wait(lambda: not folder_errors(state(admin)), "the service taking the new place", timeout=30)
        self.assertEqual(page(), "<h1>garden</h1>\n")

        # Removed: reported as an error of the folder option, which the dashboard lists.
        shutil.rmtree(moved)
        errors = self.wait(lambda: folder_errors(state(admin)), "the report of the removal", timeout=30)
        self.assertIn(moved, errors[0])
        self.assertIn("no longer exists", errors[0])

        # Quit: the kept document names the folder that is gone, and again after a restart.
        for run in range(2):
            self.action("terminate")
            self.assertEqual(app.process.wait(60), 0)
            documents = self.autosaved()
            self.assertEqual(len(documents), 1)
            self.assertTrue(any(moved.encode() in data for data in bookmarked_paths(documents[0])),
                            f"run {run}: the document lost the folder's path")
            if run == 0:
                app = self.start()
                app.wait_for(r"startup: session restored 1 documents", timeout=60)
                app.wait_for(r"title: Untitled", timeout=60)


if __name__ == "__main__":
    code = shell.in_own_namespace(__file__)
    if code is not None:
        sys.exit(code)
    unittest.main()
