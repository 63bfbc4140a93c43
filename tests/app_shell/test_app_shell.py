"""The whole application as a person meets it, on an X server of its own (Xvfb), with a
session bus of its own and, as root, in a network namespace of its own (only loopback), so
the domain client finds no router and nothing leaves the machine.

One run: Ostrel starts with a site for a temporary folder; its controllers come up in order
and it asks for the domain once; the site serves the folder and a request shows in the log
pane; a second start hands another folder over, and the activity window follows the new
main document. Quitting with both documents and the activity window open, and starting
again, brings all of it back. Pictures of the window (light and dark) go to the build tree.

A second run walks the window as a person does, by the keyboard, under a window manager
(openbox): the application's windows open beside the site window; a folder is chosen in the
file dialog by typed keys, its file is then served, and Undo and Redo take the change back
and forth; log rows selected by keys go to the clipboard with Ctrl+C; a saved site closes
with Ctrl+W and stops answering; every shortcut the menus show runs without ambiguity; Tab
goes round the application's own windows, which close by Escape or Ctrl+W; and once the last
site has closed, the network window still makes a site, a new start shows one, and Ctrl+Q
quits.
Another run opens five sites and finds their dashboards in one web-engine renderer process.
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
    """Runs `script` again inside an empty network namespace with loopback up, as root."""
    if os.environ.get(NAMESPACE_MARK) or os.geteuid() != 0 or not shutil.which("unshare"):
        return None
    env = dict(os.environ, **{NAMESPACE_MARK: "1"})
    return subprocess.call(["unshare", "-n", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                            sys.executable, os.path.abspath(script)] + sys.argv[1:], env=env)


def renderers(pid):
    """The web-engine renderer processes below the process `pid`."""
    found, todo = [], [pid]
    while todo:
        parent = todo.pop()
        for entry in os.listdir("/proc"):
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
                if int(fields[1]) != parent:
                    continue
                todo.append(int(entry))
                with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                    if b"--type=renderer" in cmdline.read():
                        found.append(int(entry))
            except (OSError, ValueError, IndexError):
                continue
    return found


class Display:
    """Xvfb on a display number it picks itself. It keeps running as it is when the last client
    leaves (-noreset): by default it would reset then, and a program connecting during the
    reset (the application started again right after quitting, on a busy machine) waits for
    the server's greeting forever."""

    def __init__(self):
        read, write = os.pipe()
        self.process = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-noreset", "-screen", "0", "1400x900x24",
                                         "-nolisten", "tcp"],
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
                    running = self.process.poll() is None
                    state = "still running" if running else f"ended with {self.process.returncode}"
                    raise AssertionError(f"no line matching {pattern!r} after {timeout} s (the program is {state}); "
                                         "it said:\n" + "\n".join(self.lines[-60:]) +
                                         (self.stacks() if running else ""))
                self.changed.wait(remaining)

    def stacks(self):
        """Where each thread of the running program is, for the log of a run that waited in vain."""
        if not shutil.which("gdb"):
            return ""
        try:
            found = subprocess.run(["gdb", "-p", str(self.process.pid), "-batch", "-ex", "thread apply all bt"],
                                   capture_output=True, text=True, timeout=120)
        except subprocess.TimeoutExpired:
            return "\n(gdb did not answer)"
        return "\nits threads:\n" + found.stdout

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
class ApplicationTestCase(unittest.TestCase):
    """A home, a display and a session bus of the test's own, and the runs it starts."""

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
            # The widget file dialog a person types into, whatever the desktop would offer.
            "QT_QPA_PLATFORMTHEME": "",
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

    def action(self, name, timeout=60):
        """An action of the running instance, as `gapplication action` sends it. gdbus types the
        arguments by asking the object first; when a busy application is slow to answer that, it
        sends them untyped and the call is refused (and does nothing), so it is asked again."""
        deadline = time.monotonic() + timeout
        while True:
            call = subprocess.run(["gdbus", "call", "--session", "--dest", "vesk.ostrel", "--object-path", "/vesk/ostrel",
                                   "--method", "org.freedesktop.Application.ActivateAction", name, "[]", "{}"],
                                  env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=30)
            if call.returncode == 0:
                return
            if "UnknownMethod" not in call.stderr or time.monotonic() > deadline:
                raise AssertionError(f"action {name}: {call.stderr.strip()}")
            time.sleep(0.5)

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


class WholeApplication(ApplicationTestCase):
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
        # The picture shows the dashboards as a person sees them once they have loaded.
        _, loaded = again.wait_for(r"dashboard: loaded http://", timeout=60)
        again.wait_for(r"dashboard: loaded http://", timeout=60, after=loaded + 1)
        self.screenshot("^Untitled\\*? .*localhost", os.path.join(SCREENSHOTS, "application-dark.png"))
        self.action("terminate")
        self.assertEqual(again.process.wait(60), 0)
        print(f"\nrequest in the log pane after {shown_after:.2f} s; network status: {status.group(1)}")

    # ---- the person's walk ----

    def keys(self, *keys):
        """Keys pressed on whatever window has the keyboard, as the keyboard sends them."""
        subprocess.run(["xdotool", "key", "--clearmodifiers", "--delay", "60"] + list(keys), env=self.env, check=True,
                       timeout=30)

    def activate(self, window):
        subprocess.run(["xdotool", "windowactivate", "--sync", window], env=self.env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)

    def geometry(self, window):
        shell = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], env=self.env, capture_output=True,
                               text=True, check=True, timeout=10).stdout
        values = dict(line.split("=", 1) for line in shell.split())
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def gone(self, title, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title], env=self.env,
                                   capture_output=True, text=True, timeout=10).stdout.split()
            if not found:
                return True
            time.sleep(0.1)
        return False

    def page(self, port):
        return subprocess.run(["curl", "-sS", "--max-time", "5", f"http://127.0.0.1:{port}/"], capture_output=True,
                              text=True)

    def wait_for_page(self, port, text, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            answer = self.page(port)
            if answer.stdout == text or time.monotonic() > deadline:
                return answer.stdout
            time.sleep(0.2)

    def tab_to(self, app, name, key="Tab", limit=40):
        """Presses Tab (or `key`) until the window says the focus is on the control `name`."""
        for _ in range(limit):
            marker = len(app.lines)
            self.keys(key)
            focus, _ = app.wait_for(r"focus: (\S*)", after=marker, timeout=15)
            if focus.group(1) == name:
                return
        self.fail(f"{key} never reached {name}")

    def answer_file_dialog(self, title, path):
        """Types `path` into the file dialog named `title` and presses Return until it closes."""
        dialog = self.window(title)
        self.activate(dialog)
        self.keys("ctrl+a")  # the name the dialog proposes goes
        subprocess.run(["xdotool", "type", "--delay", "20", path], env=self.env, check=True, timeout=60)
        for _ in range(3):
            self.keys("Return")
            if self.gone(title, timeout=5):
                return
        self.fail(f"the dialog {title!r} stayed open")

    def test_a_person_walks_the_window_by_keys(self):
        if not shutil.which("openbox"):
            self.skipTest("openbox is missing (scripts/bootstrap installs it)")
        manager = subprocess.Popen(["openbox", "--sm-disable"], env=self.env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(manager.wait, 10)
        self.addCleanup(manager.terminate)
        # The manager owns the screen before the first window maps.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and "window id" not in subprocess.run(
                ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env, capture_output=True, text=True).stdout:
            time.sleep(0.1)
        garden = self.folder("Garden", "<h1>the garden site</h1>\n")
        orchard = self.folder("Orchard", "<h1>the orchard site</h1>\n")
        meadow = self.folder("Meadow", "<h1>the meadow site</h1>\n")
        app = self.start("--serve", garden)
        title, _ = app.wait_for(r"title: Untitled — (http://\S+)", timeout=60)
        port = re.search(r":(\d+)/?$", title.group(1)).group(1)
        self.assertEqual(self.wait_for_page(port, "<h1>the garden site</h1>\n"), "<h1>the garden site</h1>\n")
        shortcuts = [re.match(r".*menu: shortcut (\S+) (.*)$", line).groups() for line in app.lines
                     if "menu: shortcut" in line]

        # The application's windows open beside the site window, each a step further down.
        site = self.window("^Untitled\\*? .*localhost")
        subprocess.run(["xdotool", "windowsize", "--sync", site, "700", "520"], env=self.env, check=True, timeout=20)
        subprocess.run(["xdotool", "windowmove", "--sync", site, "40", "90"], env=self.env, check=True, timeout=20)
        self.activate(site)
        placed = []
        for keys, name in ((["ctrl+alt+a"], "^Activity$"), (["ctrl+alt+n"], "^Network$"), (["alt+e", "e"], "Preferences$")):
            self.activate(site)
            self.keys(*keys)
            placed.append(self.geometry(self.window(name)))
        sx, sy, sw, sh = self.geometry(site)
        for index, (x, y, w, h) in enumerate(placed):
            self.assertGreaterEqual(x, sx + sw, f"window {index} covers the site window: {placed} beside {(sx, sy, sw, sh)}")
            self.assertLessEqual(x + w, 1400)
            self.assertLessEqual(y + h, 900)
            self.assertLess(abs(y - (sy + 32 * index)), 40, f"window {index} is not beside the site window: {placed}")
        self.assertEqual(len({(x, y) for x, y, _, _ in placed}), 3, f"windows on top of one another: {placed}")

        # Choose… by the keyboard, the folder typed into the dialog: the site serves it.
        self.activate(site)
        self.tab_to(app, "chooseButton")
        self.keys("space")
        self.answer_file_dialog("Choose the Folder to Publish", orchard)
        self.assertEqual(self.wait_for_page(port, "<h1>the orchard site</h1>\n"), "<h1>the orchard site</h1>\n")
        # The change is one step of Undo, and Redo brings it back.
        self.activate(site)
        self.keys("ctrl+z")
        self.assertEqual(self.wait_for_page(port, "<h1>the garden site</h1>\n"), "<h1>the garden site</h1>\n")
        self.keys("ctrl+shift+z")
        self.assertEqual(self.wait_for_page(port, "<h1>the orchard site</h1>\n"), "<h1>the orchard site</h1>\n")

        # Two log rows selected by keys, copied with Ctrl+C, read from the clipboard.
        app.wait_for(r"log pane: ([3-9]|\d\d+) requests in Untitled", timeout=30)
        # Backwards from the options, the log comes first.
        self.tab_to(app, "tableView", key="shift+Tab")
        self.keys("Down", "shift+Down")
        self.keys("ctrl+c")
        deadline = time.monotonic() + 15
        while True:
            clip = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=self.env, capture_output=True,
                                  text=True, timeout=10).stdout
            rows = [line for line in clip.splitlines() if "GET" in line]
            if len(rows) == 2 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(len(rows), 2, f"the clipboard holds {clip!r}")
        os.makedirs(SCREENSHOTS, exist_ok=True)
        self.screenshot("^Untitled\\*? .*localhost", os.path.join(SCREENSHOTS, "walk-site-window.png"))

        # A second site, saved through the save dialog, closes with Ctrl+W and stops answering.
        marker = len(app.lines)
        self.assertEqual(self.start("--serve", meadow).process.wait(30), 0)
        title, _ = app.wait_for(r"title: Untitled 2 — (http://\S+)", timeout=60, after=marker)
        second_port = re.search(r":(\d+)/?$", title.group(1)).group(1)
        self.assertEqual(self.wait_for_page(second_port, "<h1>the meadow site</h1>\n"), "<h1>the meadow site</h1>\n")
        self.activate(self.window("^Untitled 2\\*? .*localhost"))
        self.keys("ctrl+s")
        self.answer_file_dialog("Save", os.path.join(self.home.name, "Meadow.ostrel"))
        app.wait_for(r"title: Meadow — http://", timeout=30, after=marker)
        self.activate(self.window("^Meadow .*localhost"))
        self.keys("ctrl+w")
        self.assertTrue(self.gone("^Meadow .*localhost"), "the saved site's window stayed open")
        deadline = time.monotonic() + 30
        while self.page(second_port).returncode == 0 and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertNotEqual(self.page(second_port).returncode, 0, "the closed site still answers")
        self.assertEqual(self.page(port).stdout, "<h1>the orchard site</h1>\n")

        # Every shortcut the menus show, pressed on the site window: none is ambiguous.
        # (Quitting, new, open and save are walked above or ask questions; browsing would
        # start a browser.)
        skipped = {"Quit Ostrel", "Close", "New Site", "Open…", "Save", "Save As…", "Browse Site"}
        named = {"Del": "Delete", ",": "comma", ".": "period", "PgUp": "Prior", "PgDown": "Next"}
        pressed = 0
        for sequence, item in shortcuts:
            if item in skipped:
                continue
            parts = sequence.split("+") if sequence != "+" else ["plus"]
            key = "+".join([part.lower() for part in parts[:-1]] + [named.get(parts[-1], parts[-1].lower())])
            self.activate(site)
            self.keys(key)
            self.keys("Escape")
            pressed += 1
        self.assertGreaterEqual(pressed, 10, shortcuts)
        self.activate(site)
        self.keys("ctrl+z")  # a last key, so every earlier one has been handled
        self.assertEqual(app.count("Ambiguous shortcut overload"), 0,
                         [line for line in app.lines if "Ambiguous" in line])

        # The application's own windows by keys: Tab goes on past the network window's
        # addresses to Refresh, Alt+R refreshes, and Escape or Ctrl+W closes each of them.
        for keys, name in ((["ctrl+alt+a"], "^Activity$"), (["ctrl+alt+n"], "^Network$"), (["alt+e", "e"], "Preferences$")):
            for close in ("Escape", "ctrl+w"):
                self.activate(site)
                self.keys(*keys)
                self.activate(self.window(name))
                if name == "^Network$" and close == "Escape":
                    app.wait_for(r"network: status Unable", timeout=60)  # the first run has ended
                    self.tab_to(app, "interfacesTable")
                    self.tab_to(app, "refreshButton")
                    marker = len(app.lines)
                    self.keys("alt+r")
                    app.wait_for(r"network: status $", after=marker, timeout=30)
                self.keys(close)
                self.assertTrue(self.gone(name), f"{close} left {name} open")

        # The last site closes while the network window is open: that window still has the
        # application's commands. Ctrl+N there makes a site; a start of Ostrel with no site
        # window brings one; Ctrl+Q there quits.
        self.activate(site)
        self.keys("ctrl+s")
        self.answer_file_dialog("Save", os.path.join(self.home.name, "Orchard.ostrel"))
        site = self.window("^Orchard .*localhost")
        self.activate(site)
        self.keys("ctrl+alt+n")
        network = self.window("^Network$")
        self.activate(site)
        self.keys("ctrl+w")
        self.assertTrue(self.gone("^Orchard .*localhost"), "the last site's window stayed open")
        self.activate(network)
        marker = len(app.lines)
        self.keys("ctrl+n")
        app.wait_for(r"title: Untitled( \d+)? — http://", after=marker, timeout=60)
        self.activate(self.window("^Untitled.*localhost"))
        self.keys("ctrl+w")
        self.assertTrue(self.gone("^Untitled.*localhost"), "the new site's window stayed open")
        marker = len(app.lines)
        self.assertEqual(self.start().process.wait(30), 0)
        app.wait_for(r"title: Untitled( \d+)? — http://", after=marker, timeout=60)
        self.window("^Untitled.*localhost")
        self.activate(network)
        self.keys("ctrl+q")
        self.assertEqual(app.process.wait(60), 0)

    def test_five_sites_share_one_web_engine_renderer(self):
        """Every dashboard runs in one renderer process: five sites cost one, not five."""
        folders = [self.folder(f"Site{i}", f"<p>site {i}</p>\n") for i in range(5)]
        app = self.start("--serve", *folders)
        # Every window's dashboard has loaded from its own service (one page each).
        deadline = time.monotonic() + 90
        loaded = set()
        while len(loaded) < 5 and time.monotonic() < deadline:
            with app.changed:
                loaded = {m.group(1) for line in app.lines if (m := re.search(r"dashboard: loaded (http://\S+)", line))}
                app.changed.wait(0.5)
        self.assertEqual(len(loaded), 5, f"dashboards loaded: {sorted(loaded)}")
        self.assertEqual(len(renderers(app.process.pid)), 1)
        self.action("terminate")
        self.assertEqual(app.process.wait(60), 0)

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
