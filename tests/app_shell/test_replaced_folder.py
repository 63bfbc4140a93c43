"""A folder that the person's own saved site names is replaced at its path while the
application is not running: the whole application, its real service and curl as the visitor.

The person publishes a folder and quits (the session keeps the site). Whoever can write the
folder's parent then puts a link to /etc, or another folder, at its place. At the next start
the restored site asks before publishing, naming the remembered folder and the one there now,
and until then no file of the new one is served on any port of the service.
"""
import os
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import test_app_shell as shell  # noqa: E402
from test_app_folder_and_refusals import admin_ports, state  # noqa: E402


def fetch(port, path):
    result = subprocess.run(["curl", "-s", "--max-time", "5", "-w", "\n%{http_code}", f"http://127.0.0.1:{port}{path}"],
                            capture_output=True)
    body, _, code = result.stdout.rpartition(b"\n")
    return int(code or 0), body


def service_ports():
    """Every TCP port a web-server service listens on (its sites and its administration)."""
    listing = subprocess.run(["ss", "-Hltnp"], capture_output=True, text=True, timeout=10).stdout
    return sorted({int(m.group(1)) for line in listing.splitlines() if "vesk.ostrel.ser" in line
                   for m in [re.search(r":(\d+)\s", line)] if m})


class ReplacedFolder(shell.ApplicationTestCase):
    def publish_and_quit(self):
        garden = self.folder("Garden", "<h1>garden</h1>\n")
        app = self.start("--serve", garden)
        title, _ = app.wait_for(r"title: Untitled — (http://\S+)", timeout=60)
        port = re.search(r":(\d+)/?$", title.group(1)).group(1)
        self.assertEqual(fetch(port, "/"), (200, b"<h1>garden</h1>\n"))
        self.action("terminate")
        self.assertEqual(app.process.wait(60), 0)
        return garden

    def assert_asked_and_nothing_served(self, garden, present, secrets):
        app = self.start()
        app.wait_for(r"startup: session restored 1 documents", timeout=60)
        question, _ = app.wait_for(r"folder question: (.+) in (\S+) replaced by (.+)$", timeout=60)
        self.assertEqual((question.group(1), question.group(3)), (garden, present))
        # The question names the folder it would publish (its text, like the trace line, names both).
        name = subprocess.run(["xdotool", "getwindowname", self.window("^Publish the folder")], env=self.env,
                              capture_output=True, text=True, timeout=10).stdout.strip()
        self.assertEqual(name, f"Publish the folder “{present}”?")
        # A site is published before its dashboard loads: by then the window shows no address,
        # the service has none either, and no port of it hands out a file of the folder now at
        # the place.
        app.wait_for(r"dashboard: loaded http://", timeout=90)
        self.assertEqual(app.count(r"title: Untitled — http"), 0)
        # The dashboard came from the service's administration port, which answers by now.
        admin = admin_ports()[0]
        self.assertNotIn("url", state(admin)["children"]["server"].get("values", {}))
        ports = service_ports()
        self.assertIn(admin, ports)
        for port in ports:
            for path, secret in secrets:
                status, body = fetch(port, path)
                self.assertFalse(status == 200 and body == secret, f"port {port} served {path}")
        self.assertEqual(app.count("folder question"), 1)
        self.action("terminate")
        self.assertEqual(app.process.wait(60), 0)

    def test_a_link_to_etc_in_the_folders_place_is_asked_about(self):
        garden = self.publish_and_quit()
        os.rename(garden, garden + ".old")
        os.symlink("/etc", garden)
        with open("/etc/hostname", "rb") as file:
            hostname = file.read()
        self.assert_asked_and_nothing_served(garden, "/etc", [("/hostname", hostname)])

    def test_another_folder_in_the_folders_place_is_asked_about(self):
        garden = self.publish_and_quit()
        os.rename(garden, garden + ".old")
        intruder = self.folder("Garden", "<h1>someone else's</h1>\n")
        self.assertEqual(intruder, garden)
        self.assert_asked_and_nothing_served(garden, garden, [("/", b"<h1>someone else's</h1>\n"),
                                                              ("/index.html", b"<h1>someone else's</h1>\n")])


if __name__ == "__main__":
    code = shell.in_own_namespace(__file__)
    if code is not None:
        sys.exit(code)
    unittest.main()
