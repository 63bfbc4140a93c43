"""The real dashboard page in a real browser (headless Chromium) against the real web-server
service while a test client keeps its site busy."""
import http.client
import json
import os
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "webserver"))
from servicetest import SOURCE, Namespace, Service, can_make_namespaces, curl, free_port, post  # noqa: E402
from cdp import Browser, console_errors  # noqa: E402

PATHS = ["/", "/about.html", "/style.css", "/missing.html"]


class TrafficClient(threading.Thread):
    """Requests the site's pages one after another over one keep-alive connection."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.stopped = threading.Event()
        self.answers = {}

    def run(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
        count = 0
        while not self.stopped.is_set():
            path = PATHS[count % len(PATHS)] if count % 7 else "/"
            count += 1
            try:
                connection.request("GET", path)
                reply = connection.getresponse()
                reply.read()
                self.answers[reply.status] = self.answers.get(reply.status, 0) + 1
            except (OSError, http.client.HTTPException):
                connection.close()
                connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
            # A steady few dozen requests a second: traffic, not a benchmark, and light enough
            # that the browser keeps up beside it on a crowded machine.
            self.stopped.wait(0.02)
        connection.close()


class DashboardPage(unittest.TestCase):
    def setUp(self):
        if shutil.which("chromium") is None:
            self.skipTest("chromium is not installed (scripts/bootstrap installs it)")
        self.site = tempfile.mkdtemp(prefix="ostrel-dashboard-site-")
        for name, text in {"index.html": "<h1>Home</h1>", "about.html": "<h1>About</h1>", "style.css": "h1 {}"}.items():
            with open(os.path.join(self.site, name), "w") as f:
                f.write(text)
        self.profile = tempfile.mkdtemp(prefix="ostrel-dashboard-browser-")
        self.service = Service(["-dashboard", os.path.join(SOURCE, "sites", "dashboard")]).started()
        self.port = free_port()
        for path, body in [("/api/rootfolder/plain", {"enabled": 1, "path": self.site}),
                           ("/api/localport", {"enabled": 1, "port": self.port}),
                           ("/api/reach", {"enabled": 1, "reach": 0})]:
            self.assertEqual(post(self.service, path, json.dumps(body))[0], 200, path)
        deadline = time.monotonic() + 10
        while not self.site_url() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(self.site_url(), "the site was not published")
        self.client = None
        self.browser = None

    def tearDown(self):
        if self.browser:
            self.browser.close()
        if self.client:
            self.client.stopped.set()
            self.client.join(timeout=10)
        if hasattr(self, "service"):
            self.service.stop()
        shutil.rmtree(self.site, ignore_errors=True)
        shutil.rmtree(self.profile, ignore_errors=True)

    def site_url(self):
        status, body, _ = curl("-H", "Accept: application/json", self.service.admin("/api/state"))
        return json.loads(body).get("values", {}).get("url", "") if status == 200 else ""

    def open_dashboard(self, domains=()):
        """Loads the dashboard in a fresh browser; the page's session once it has loaded."""
        self.browser = Browser(self.profile)
        page = self.browser.open_page()
        for domain in ("Runtime.enable", "Log.enable", "Page.enable", *domains):
            self.browser.send(domain, session=page)
        self.browser.send("Page.navigate", {"url": self.service.admin("/")}, page)
        self.browser.wait_event("Page.loadEventFired")
        return page

    def wait_for(self, page, expression, timeout=30):
        deadline = time.monotonic() + timeout
        while not self.browser.evaluate(page, expression) and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.browser.evaluate(page, expression)

    def test_shows_the_site_and_its_live_traffic_without_errors(self):
        # The browser starts before the traffic, so a crowded machine is not also busy with
        # requests while the browser comes up.
        page = self.open_dashboard()
        self.client = TrafficClient(self.port)
        self.client.start()
        loaded = time.monotonic()

        latest = "Number(document.getElementById('chart-requests').dataset.latest)"
        # A second or two on an idle machine (the page samples once a second); the time is
        # printed, and a crowded machine gets a longer deadline rather than a failure.
        while self.browser.evaluate(page, latest) <= 0 and time.monotonic() - loaded < 30:
            time.sleep(0.1)
        self.assertGreater(self.browser.evaluate(page, latest), 0, "no request rate within 30 s")
        print(f"\nrequest rate shown {time.monotonic() - loaded:.1f} s after the page loaded")
        self.assertGreater(self.browser.evaluate(page, "Number(document.getElementById('chart-bytes').dataset.latest)"), 0)
        self.assertTrue(self.browser.evaluate(page, "document.querySelector('#chart-requests .line').getAttribute('d')"))

        url = self.site_url()
        shown = self.browser.evaluate(page, "[...document.querySelectorAll('#addresses a')].map(a => a.href)")
        self.assertIn(url.rstrip("/") + "/", shown)
        self.assertEqual(self.browser.evaluate(page, "document.getElementById('headline').textContent"), "Your site is published")
        self.assertEqual(self.browser.evaluate(page, "document.getElementById('reach').textContent"), "This computer only")
        self.assertTrue(self.browser.evaluate(page, "document.getElementById('problems').hidden"))
        # Answers and paths count what the client asked for, the missing page among them (the
        # client may not have asked for it yet when the first rate was shown).
        count_classes = ("Object.fromEntries([...document.querySelectorAll('#status-classes li')].map("
                         "li => [li.querySelector('.name').textContent,"
                         " Number(li.querySelector('.number').textContent.replace(/\\D/g, ''))]))")
        self.wait_for(page, f"(c => c['2xx'] > 0 && c['4xx'] > 0)({count_classes})")
        classes = self.browser.evaluate(page, count_classes)
        self.assertGreater(classes["2xx"], 0)
        self.assertGreater(classes["4xx"], 0)
        self.assertEqual(classes["5xx"], 0)
        # With few requests so far the busiest path may still be tied; it pulls ahead as they add up.
        shown_paths = "[...document.querySelectorAll('#paths .path')].map(p => p.textContent)"
        self.wait_for(page, f"(p => p.length == {len(PATHS)} && p[0] == '/')({shown_paths})")
        paths = self.browser.evaluate(page, shown_paths)
        self.assertEqual(sorted(paths), sorted(PATHS))
        self.assertEqual(paths[0], "/", "the busiest path comes first")

        # The host name's expiry comes only from the application: a date and the days left, or
        # "—" when it has none.
        expiry = "document.getElementById('host-expiry').textContent"
        self.assertEqual(self.browser.evaluate(page, expiry), "—")
        told = self.browser.evaluate(page, "externalHostNameExpires(Math.floor(Date.now() / 1000) + 3 * 86400 + 3600), " + expiry)
        self.assertTrue(told.endswith(" (in 3 days)") and len(told) > len(" (in 3 days)"), told)
        self.assertEqual(self.browser.evaluate(page, "externalHostNameExpires(0), " + expiry), "—")

        # Without the application the browser's colour scheme decides.
        self.assertEqual(self.browser.evaluate(page, "document.documentElement.dataset.appearance"), "light")
        self.browser.send("Emulation.setEmulatedMedia", {"features": [{"name": "prefers-color-scheme", "value": "dark"}]}, page)
        self.assertTrue(self.wait_for(page, "document.documentElement.dataset.appearance == 'dark'"))

        self.assertEqual(console_errors(self.browser.events), [])


    def test_downloads_only_the_busiest_paths(self):
        # Thirty paths, the n-th asked for n times: the page shows the eight busiest and should
        # not have to download the other twenty-two to find them.
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        for n in range(1, 31):
            for _ in range(n):
                connection.request("GET", f"/p{n}.html")
                connection.getresponse().read()
        connection.close()
        page = self.open_dashboard(domains=("Network.enable",))
        shown_paths = "[...document.querySelectorAll('#paths .path')].map(p => p.textContent)"
        busiest = json.dumps([f"/p{n}.html" for n in range(30, 22, -1)], separators=(",", ":"))
        self.assertTrue(self.wait_for(page, f"JSON.stringify({shown_paths}) == {json.dumps(busiest)}"),
                        self.browser.evaluate(page, shown_paths))

        samples = [e["params"] for e in list(self.browser.events)
                   if e.get("method") == "Network.responseReceived" and "/health/stats" in e["params"]["response"]["url"]]
        self.assertTrue(samples, "the page sampled no traffic")
        for sample in samples:
            body = self.browser.send("Network.getResponseBody", {"requestId": sample["requestId"]}, page)["body"]
            events = json.loads(body)["events"]
            paths = [name for name in events if name.startswith("middleware.path[")]
            self.assertLessEqual(len(paths), 8, sample["response"]["url"])
            self.assertEqual(events["middleware.4xx"], sum(range(1, 31)))  # the totals still come whole
        self.assertEqual(console_errors(self.browser.events), [])

    def test_shows_why_the_site_is_not_published(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            self.assertEqual(post(self.service, "/api/localport",
                                  json.dumps({"enabled": 1, "port": taken.getsockname()[1]}))[0], 200)
            deadline = time.monotonic() + 10
            while self.site_url() and time.monotonic() < deadline:
                time.sleep(0.05)
            page = self.open_dashboard()
            self.assertTrue(self.wait_for(page, "!document.getElementById('problems').hidden"))
        problems = self.browser.evaluate(page, "document.getElementById('problem-list').innerText")
        self.assertTrue(problems.startswith("Port: Unable to listen to port. ("), problems)
        self.assertEqual(self.browser.evaluate(page, "document.getElementById('headline').textContent"),
                         "Your site is not published")
        self.assertEqual(self.browser.evaluate(page, "document.querySelectorAll('#addresses li').length"), 0)
        self.assertFalse(self.browser.evaluate(page, "document.getElementById('no-address').hidden"))
        # Where the address would be, the real cause and not a folder to choose.
        why = self.browser.evaluate(page, "document.getElementById('no-address').textContent")
        self.assertTrue(why.startswith("The site is not published: Port: Unable to listen to port. ("), why)

        # The application tells the same report as an error of its Local Port option, in its
        # own words ("message (cause)"): the problem is still listed once, under that name.
        status, body, _ = curl("-H", "Accept: application/json", self.service.admin("/api/state"))
        self.assertEqual(status, 200)
        reports = [e["message"] + (" (" + e["cause"] + ")" if e.get("cause") else "")
                   for e in json.loads(body)["children"]["server"]["errors"] if e.get("option") == "port"]
        self.assertEqual(len(reports), 1, body)
        items = "[...document.querySelectorAll('#problem-list li')].map(li => li.textContent)"
        listed = self.browser.evaluate(
            page, f"externalOptionErrors({json.dumps([{'option': 'Local Port', 'message': reports[0]}])}), {items}")
        self.assertEqual(len(listed), 1, listed)
        self.assertTrue(listed[0].startswith("Local Port: Unable to listen to port. ("), listed)
        self.assertEqual(console_errors(self.browser.events), [])


class DashboardWithoutNetwork(unittest.TestCase):
    """The page of a site open to the local network, on a computer with no network at all: a
    namespace of the test's own with only loopback, holding the service and the browser."""

    def setUp(self):
        if shutil.which("chromium") is None:
            self.skipTest("chromium is not installed (scripts/bootstrap installs it)")
        why = can_make_namespaces()
        if why:
            self.skipTest(why)
        self.namespace = Namespace()
        self.addCleanup(self.namespace.close)
        self.site = tempfile.mkdtemp(prefix="ostrel-dashboard-site-")
        self.addCleanup(shutil.rmtree, self.site, True)
        with open(os.path.join(self.site, "index.html"), "w") as f:
            f.write("<h1>Home</h1>")
        self.profile = tempfile.mkdtemp(prefix="ostrel-dashboard-browser-")
        self.addCleanup(shutil.rmtree, self.profile, True)
        # The outbound probe asks for the service's own host name, as it does for a person; in
        # this namespace the lookup has nowhere to go.
        self.service = Service(["-dashboard", os.path.join(SOURCE, "sites", "dashboard")], prefix=self.namespace.prefix,
                               env={"OSTREL_OUTBOUND_HOST": "www.vesk.app"}).started()
        self.addCleanup(self.service.stop)
        for path, body in [("/api/rootfolder/plain", {"enabled": 1, "path": self.site}),
                           ("/api/localport", {"enabled": 1, "port": 50123}),
                           ("/api/reach", {"enabled": 1, "reach": 1})]:
            status = curl("-X", "POST", "--data-binary", json.dumps(body), "-H", "Content-Type: application/json",
                          self.service.admin(path), prefix=self.namespace.prefix)[0]
            self.assertEqual(status, 200, path)

    def test_says_why_a_site_for_the_network_reaches_only_this_computer(self):
        browser = Browser(self.profile, prefix=self.namespace.prefix)
        self.addCleanup(browser.close)
        page = browser.open_page()
        for domain in ("Runtime.enable", "Page.enable"):
            browser.send(domain, session=page)
        browser.send("Page.navigate", {"url": self.service.admin("/")}, page)
        browser.wait_event("Page.loadEventFired")
        deadline = time.monotonic() + 30
        ready = "document.querySelectorAll('#addresses li').length > 0 && !document.getElementById('problems').hidden"
        while not browser.evaluate(page, ready) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(browser.evaluate(page, ready), "the page shows no address or no problem")

        self.assertEqual(browser.evaluate(page, "document.getElementById('reach').textContent"),
                         "This computer only, as it has no network address now")
        # The failed probe reads in words; its raw text waits, folded, behind "Details".
        item = "[...document.querySelectorAll('#problem-list li')].find(li => li.textContent.startsWith('Network:'))"
        shown = browser.evaluate(page, f"(() => {{ const li = {item}.cloneNode(true);"
                                       " li.querySelectorAll('details').forEach(d => d.remove()); return li.textContent; })()")
        self.assertEqual(shown, "Network: No connection to the internet was found.")
        self.assertFalse(browser.evaluate(page, f"{item}.querySelector('details').open"))
        self.assertEqual(browser.evaluate(page, f"{item}.querySelector('summary').textContent"), "Details")
        self.assertIn("www.vesk.app", browser.evaluate(page, f"{item}.querySelector('details').textContent"))
        self.assertNotIn("www.vesk.app", browser.evaluate(page, "document.getElementById('problem-list').innerText"))


if __name__ == "__main__":
    unittest.main()
