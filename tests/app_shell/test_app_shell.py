"""The whole application as a person meets it, on an X server of its own (Xvfb), with a
session bus of its own and, as root, in a network namespace of its own (only loopback), so
the domain client finds no router and nothing leaves the machine.

One run: Ostrel starts with a site for a temporary folder; its controllers come up in order
and it asks for the domain once; the site serves the folder and a request shows in the log
pane; a second start hands another folder over, and the activity window follows the new
main document. Quitting with both documents and the activity window open, and starting
again, brings all of it back. Pictures of the window (light and dark) go to the build tree.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BUILD = os.path.abspath(os.environ.get("OSTREL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build")))
OSTREL = os.path.join(BUILD, "bin", "Ostrel")
GRAB = os.path.join(BUILD, "apptests", "grab_window")
SOURCE = os.path.abspath(os.environ.get("OSTREL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../..")))
PORTAL = os.path.join(SOURCE, "tests", "ui", "fake_portal.py")
SCREENSHOTS = os.path.join(BUILD, "apptests", "screenshots")
NAMESPACE_MARK = "OSTREL_APP_SHELL_NAMESPACE"

STARTUP_ORDER = [
    "startup: power controller",
    "startup: document controller",
    "startup: activity window controller",
    "startup: network window controller",
    "startup: network controller",
    "startup: ostrelDomain binding",
    "startup: preferences window controller",
    "startup: keepAwakeActive binding",
    "startup: software updater",
]


def in_own_namespace(script=__file__):
    """Runs `script` (this file) again inside an empty network namespace with loopback up, as root."""
    if os.environ.get(NAMESPACE_MARK) or os.geteuid() != 0 or not shutil.which("unshare"):
        return None
    env = dict(os.environ, **{NAMESPACE_MARK: "1"})
    return subprocess.call(["unshare", "-n", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                            sys.executable, os.path.abspath(script)] + sys.argv[1:], env=env)


class Display:
    """Xvfb on a display number it picks itself."""

    def __init__(self):
        read, write = os.pipe()
        self.process = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1400x900x24", "-nolisten", "tcp"],
                                        pass_fds=(write,), stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as numbers:
            self.name = ":" + numbers.readline().strip()

    def close(self):
        self.process.terminate()
        self.process.wait(10)


class SessionBus:
    def __init__(self):
        self.process = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                        stdout=subprocess.PIPE, text=True)
        self.address = self.process.stdout.readline().strip()

    def close(self):
        self.process.terminate()
        self.process.wait(10)


class Application:
    """One run of Ostrel with its trace lines (standard error) collected."""

    def __init__(self, env, args=(), program=None):
        self.lines = []
        self.changed = threading.Condition()
        self.process = subprocess.Popen((program or [OSTREL]) + list(args), env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stderr:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()

    def wait_for(self, pattern, timeout=30, after=0):
        """The first match of `pattern` among the lines from index `after` on, and its index."""
        expression = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for index in range(after, len(self.lines)):
                    match = expression.search(self.lines[index])
                    if match:
                        return match, index
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    state = "still running" if self.process.poll() is None else f"ended with {self.process.returncode}"
                    raise AssertionError(f"no line matching {pattern!r} (the program is {state}); it said:\n" +
                                         "\n".join(self.lines[-60:]))
                self.changed.wait(remaining)

    def count(self, pattern):
        with self.changed:
            return sum(1 for line in self.lines if re.search(pattern, line))

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(30)


@unittest.skipUnless(os.path.exists(OSTREL), "the application is not built")
@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("dbus-daemon") and shutil.which("xdotool") and shutil.which("curl"),
                     "Xvfb, dbus-daemon, xdotool or curl is missing")
class WholeApplication(unittest.TestCase):
    def setUp(self):
        if not os.environ.get(NAMESPACE_MARK):
            self.skipTest("needs a network namespace of its own (root and unshare), so the domain client reaches nothing")
        self.home = tempfile.TemporaryDirectory()
        self.display = Display()
        self.bus = SessionBus()
        self.runs = []
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home.name,
            "XDG_CONFIG_HOME": os.path.join(self.home.name, "config"),
            "XDG_DATA_HOME": os.path.join(self.home.name, "data"),
            "XDG_CACHE_HOME": os.path.join(self.home.name, "cache"),
            "DISPLAY": self.display.name,
            "DBUS_SESSION_BUS_ADDRESS": self.bus.address,
            # No login manager here: keeping awake fails quietly instead of reaching the host's.
            "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + os.path.join(self.home.name, "no-system-bus"),
            "QT_QPA_PLATFORM": "xcb",
            "QT_LOGGING_RULES": "ostrel.*.info=true",
            "QTWEBENGINE_DISABLE_SANDBOX": "1",
        }

    def tearDown(self):
        for run in self.runs:
            run.stop()
        self.bus.close()
        self.display.close()
        self.home.cleanup()

    def start(self, *args, program=None):
        run = Application(self.env, args, program)
        self.runs.append(run)
        return run

    def folder(self, name, text):
        path = os.path.join(self.home.name, name)
        os.makedirs(path)
        with open(os.path.join(path, "index.html"), "w") as page:
            page.write(text)
        return path

    def action(self, name):
        """An action of the running instance, as `gapplication action` sends it."""
        subprocess.run(["gdbus", "call", "--session", "--dest", "vesk.ostrel", "--object-path", "/vesk/ostrel",
                        "--method", "org.freedesktop.Application.ActivateAction", name, "[]", "{}"],
                       env=self.env, check=True, stdout=subprocess.DEVNULL, timeout=20)

    def window(self, title, timeout=30):
        """The X window whose name matches `title`, once the X server shows it (the application
        logs a title a moment before the server has it)."""
        deadline = time.monotonic() + timeout
        while True:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title], env=self.env,
                                   capture_output=True, text=True, timeout=10).stdout.split()
            if found or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertTrue(found, f"no visible window named {title!r}")
        return found[0]

    def focus(self, title):
        """Gives the window the keyboard focus, as a click on it would (there is no window manager)."""
        subprocess.run(["xdotool", "windowfocus", "--sync", self.window(title)], env=self.env,
                       check=True, stdout=subprocess.DEVNULL, timeout=20)

    def screenshot(self, title, path):
        subprocess.run([GRAB, self.window(title), path], env=self.env, check=True, timeout=30)

    def test_starts_serves_follows_the_main_document_and_comes_back(self):
        first = self.folder("Garden", "<h1>the garden site</h1>\n")
        second = self.folder("Orchard", "<h1>the orchard site</h1>\n")
        app = self.start("--serve", first)

        # The controllers come up in the order the application depends on, then one refresh.
        indices = [app.wait_for(re.escape(step))[1] for step in STARTUP_ORDER]
        self.assertEqual(indices, sorted(indices))
        _, refreshed = app.wait_for("launched: domain refresh")
        self.assertGreater(refreshed, indices[-1])
        # Without a router the domain client fails, and the network window says why.
        status, _ = app.wait_for(r"network: status (Unable .*)", timeout=60, after=refreshed)

        # The site serves the folder.
        title, _ = app.wait_for(r"title: Untitled — (http://\S+)", timeout=30)
        port = re.search(r":(\d+)/?$", title.group(1)).group(1)
        asked = time.monotonic()
        page = subprocess.run(["curl", "-sS", "--max-time", "10", f"http://127.0.0.1:{port}/"],
                              capture_output=True, text=True)
        self.assertEqual(page.stdout, "<h1>the garden site</h1>\n")
        # The request shows in the log pane (about a tenth of a second here; the time is printed,
        # not asserted, since a busy machine may take longer).
        app.wait_for(r"log pane: [1-9]\d* requests in Untitled", timeout=30)
        shown_after = time.monotonic() - asked
        os.makedirs(SCREENSHOTS, exist_ok=True)
        self.screenshot("^Untitled\\*? .*localhost", os.path.join(SCREENSHOTS, "application-light.png"))

        # The activity window follows the main document: a second start hands over a folder.
        self.focus("^Untitled\\*? .*localhost")
        self.action("showActivity")
        app.wait_for(r"activity window: shows Untitled with [1-9]\d* activities")
        marker = len(app.lines)
        helper = self.start("--serve", second)
        self.assertEqual(helper.process.wait(30), 0)
        app.wait_for(r"title: Untitled 2 — http://", timeout=30, after=marker)
        self.focus("^Untitled 2\\*? .*localhost")
        app.wait_for(r"activity window: shows Untitled 2 with [1-9]\d* activities", timeout=30, after=marker)
        self.assertEqual(app.count("launched: domain refresh"), 1)
        # A refresh of the network controller starts with an empty status: one run only.
        self.assertEqual(app.count(r"network: status $"), 1)

        # Quit with two documents and the activity window open; everything comes back.
        self.action("terminate")
        self.assertEqual(app.process.wait(60), 0)
        self.assertEqual(app.count("terminate: session saved 2 documents"), 1)
        # The desktop now prefers dark: the portal says so before the second start.
        portal = subprocess.Popen(["/usr/bin/python3", PORTAL, "1"], env=self.env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(portal.wait, 10)
        self.addCleanup(portal.stdin.close)
        self.assertEqual(portal.stdout.readline().strip(), "ready")
        again = self.start()
        again.wait_for(r"startup: session restored 2 documents", timeout=60)
        again.wait_for(r"startup: window shown VeskActivityWindowController")
        again.wait_for(r"title: Untitled — http://")
        again.wait_for(r"title: Untitled 2 — http://")
        again.wait_for("launched: domain refresh")
        self.assertEqual(again.count("launched: domain refresh"), 1)
        self.screenshot("^Untitled\\*? .*localhost", os.path.join(SCREENSHOTS, "application-dark.png"))
        self.action("terminate")
        self.assertEqual(again.process.wait(60), 0)
        print(f"\nrequest in the log pane after {shown_after:.2f} s; network status: {status.group(1)}")

    def test_make_run_starts_the_application_with_a_site_for_the_folder(self):
        folder = self.folder("Meadow", "<p>meadow</p>\n")
        run = self.start(BUILD, folder, program=[os.path.join(SOURCE, "scripts", "run")])
        title, _ = run.wait_for(r"title: Untitled — (http://\S+)", timeout=60)
        port = re.search(r":(\d+)/?$", title.group(1)).group(1)
        page = subprocess.run(["curl", "-sS", "--max-time", "10", f"http://127.0.0.1:{port}/"], capture_output=True, text=True)
        self.assertEqual(page.stdout, "<p>meadow</p>\n")
        self.action("terminate")
        self.assertEqual(run.process.wait(60), 0)


if __name__ == "__main__":
    code = in_own_namespace()
    if code is not None:
        sys.exit(code)
    unittest.main()
