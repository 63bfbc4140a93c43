"""A site document made elsewhere names a folder: the whole application, with the real
service it launches and curl as the visitor.

A document that this person saved names a folder of theirs. Copied and edited with Python's
plistlib to point at /etc (as anyone could send it), it opens with the folder turned off
and a question; until the person answers, /etc/hostname is not served. Pressing Publish in
the real dialog publishes it. A picture of the question goes to the build tree.
"""
import glob
import os
import plistlib
import re
import struct
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "webserver")]
import test_app_shell as shell  # noqa: E402
from servicetest import bookmark as bookmark_of, free_port  # noqa: E402


def craft(saved, folder, port):
    """The saved document with its folder replaced by `folder` (the signature, if any, left as
    it was) and a fixed local port."""
    with open(saved, "rb") as f:
        archive = plistlib.load(f)
    objects, top = archive["$objects"], archive["$top"]
    old = objects[top["rootFolderSet.path"].data]
    data = old["NS.data"] if isinstance(old, dict) else old
    length = struct.unpack_from("<I", data, 28)[0]
    new = bookmark_of(folder) + data[32 + length:]
    if isinstance(old, dict):
        old["NS.data"] = new
    else:
        objects[top["rootFolderSet.path"].data] = new
    objects.append(port)
    top["localPortSet.port"] = plistlib.UID(len(objects) - 1)
    objects.append(1)
    top["localPortSet.enabled"] = plistlib.UID(len(objects) - 1)
    return plistlib.dumps(archive, fmt=plistlib.FMT_BINARY, sort_keys=False)


def fetch(port, path):
    result = subprocess.run(["curl", "-s", "--max-time", "5", "-w", "\n%{http_code}", f"http://127.0.0.1:{port}{path}"],
                            capture_output=True)
    body, _, code = result.stdout.rpartition(b"\n")
    return int(code or 0), body


class ForeignFolder(shell.ApplicationTestCase):
    def test_a_document_naming_etc_asks_before_publishing_it(self):
        hostname = open("/etc/hostname", "rb").read()
        garden = self.folder("Garden", "<h1>garden</h1>\n")
        # A document this person saved: the untitled site kept when the application quits.
        first = self.start("--serve", garden)
        first.wait_for(r"title: Untitled — http://", timeout=60)
        self.action("terminate")
        self.assertEqual(first.process.wait(60), 0)
        saved = [p for p in glob.glob(os.path.join(self.env["XDG_DATA_HOME"], "**", "*"), recursive=True)
                 if os.path.isfile(p) and open(p, "rb").read(8) == b"bplist00"]
        self.assertEqual(len(saved), 1, saved)

        port = free_port()
        crafted = os.path.join(self.home.name, "crafted.ostrel")
        with open(crafted, "wb") as f:
            f.write(craft(saved[0], "/etc", port))
        os.chmod(crafted, 0o600)

        # The kept site comes back beside it; the crafted one asks.
        app = self.start(crafted)
        question, _ = app.wait_for(r"folder question: (\S+) in crafted", timeout=60)
        self.assertEqual(question.group(1), "/etc")
        self.assertEqual(app.count("folder question"), 1, "the site saved here opens without a question")
        app.wait_for(r"title: crafted", timeout=30)
        status, body = fetch(port, "/hostname")
        self.assertNotEqual(status, 200, "published before the person agreed")
        self.assertNotEqual(body, hostname)
        # Without a window manager nothing keeps the question above the windows that came later.
        subprocess.run(["xdotool", "windowraise", self.window("^Publish the folder")], env=self.env, check=True, timeout=20)
        os.makedirs(shell.SCREENSHOTS, exist_ok=True)
        self.screenshot("^Publish the folder", os.path.join(shell.SCREENSHOTS, "foreign-folder-question.png"))

        # The person presses Publish in the real dialog.
        self.focus("^Publish the folder")
        subprocess.run(["xdotool", "key", "--clearmodifiers", "alt+p"], env=self.env, check=True, timeout=20)
        app.wait_for(r"folder answer: publish", timeout=30)
        deadline = time.monotonic() + 30
        while True:
            status, body = fetch(port, "/hostname")
            if status == 200 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual((status, body), (200, hostname))
        self.action("terminate")
        self.assertEqual(app.process.wait(60), 0)


if __name__ == "__main__":
    code = shell.in_own_namespace(__file__)
    if code is not None:
        sys.exit(code)
    unittest.main()
