"""The whole web-server service against a router in the lab: run by scenarios/webserver_*.sh
inside the LAN namespace, where reach 2 searches for routers and finds only the lab's gateway.

The service is configured through its administration API as the application does it (curl,
JSON bodies) and observed through GET /api/state and the router's side: the fake router's
record of every request, or a client in the WAN namespace going through the real daemon.
"""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "webserver"))
from servicetest import Service, curl, post  # noqa: E402

ROUTER = os.environ.get("OSTREL_LAB_ROUTER", "")
EXTERNAL_IP = os.environ.get("OSTREL_LAB_EXTERNAL_IP", "")
LOCAL_IP = os.environ.get("OSTREL_LAB_LOCAL_IP", "")
GATEWAY = os.environ.get("OSTREL_LAB_GATEWAY", "")
LAN_NS = os.environ.get("OSTREL_LAB_LAN_NS", "")
WAN_NS = os.environ.get("OSTREL_LAB_WAN_NS", "")
GATEWAY_NS = os.environ.get("OSTREL_LAB_GATEWAY_NS", "")
CONTROL = os.environ.get("OSTREL_LAB_CONTROL", "")
ROUTER_PID = int(os.environ.get("OSTREL_LAB_ROUTER_PID", "0"))

SITE_PORT = 8080
ANSWER_LIMIT = 1.0  # seconds an API call may take while a router hangs


def note(text):
    """A figure or step for whoever reads the lab's output."""
    print("lab: " + text, file=sys.stderr, flush=True)


def outside_the_lab():
    """Why this process must not search for routers here, or None inside the lab's LAN."""
    if not (ROUTER and EXTERNAL_IP and LOCAL_IP and GATEWAY and LAN_NS):
        return "run through tests/lab/run.sh (the OSTREL_LAB_* variables are missing)"
    here, lan = os.stat("/proc/self/ns/net"), os.stat(f"/run/netns/{LAN_NS}")
    if (here.st_dev, here.st_ino) != (lan.st_dev, lan.st_ino):
        return f"this process is not in the lab's namespace {LAN_NS}"
    return None


class Site:
    """One running service publishing a folder of its own on SITE_PORT."""

    def __init__(self, folder, port=SITE_PORT):
        self.folder = folder
        # Ends with this test process, whatever happens to it: the service searches for routers.
        self.service = Service(["-dashboard", ""], env={"OSTREL_OUTBOUND_HOST": GATEWAY},
                               prefix=["setpriv", "--pdeathsig", "KILL"]).started()
        self.set("/api/rootfolder/plain", {"enabled": 1, "path": folder})
        self.set("/api/localport", {"enabled": 1, "port": port})

    def set(self, route, options):
        status, body, _ = post(self.service, route, json.dumps(options))
        if status != 200:
            raise AssertionError(f"POST {route} {options}: {status} {body!r}")

    def values(self):
        status, body, _ = curl("-H", "Accept: application/json", self.service.admin("/api/state"))
        if status != 200:
            raise AssertionError(f"GET /api/state: {status}")
        return json.loads(body).get("values", {})

    def wait(self, check, what, timeout=30.0):
        deadline = time.monotonic() + timeout
        while True:
            values = self.values()
            if check(values):
                return values
            if time.monotonic() > deadline:
                raise AssertionError(f"no {what} within {timeout} s; values: {values}\n"
                                     + "\n".join(self.service.output()[-30:]))
            time.sleep(0.02)

    def reach_internet(self):
        """Reach 2; returns the values with "nat-url" set and the seconds that took."""
        start = time.monotonic()
        self.set("/api/reach", {"enabled": 1, "reach": 2})
        self.wait(lambda v: v.get("nat-url"), '"nat-url"')
        took = time.monotonic() - start
        # One sync writes "nat-url" just before "nat-devices" and "nat": a reader may come between.
        values = self.wait(lambda v: v.get("nat-url") and v.get("nat") and v.get("nat-devices", "0") != "0",
                           '"nat-url" with "nat" and "nat-devices"')
        return values, took

    def reach_network(self):
        """Reach 1; returns the values once "nat-url" and "nat" are empty."""
        self.set("/api/reach", {"enabled": 1, "reach": 1})
        return self.wait(lambda v: not v.get("nat-url") and not v.get("nat"), 'empty "nat-url" and "nat"')

    def stop(self):
        self.service.stop()


def url_port(url):
    match = re.fullmatch(r"http://(\d+\.\d+\.\d+\.\d+)(?::(\d+))?", url)
    if not match:
        raise AssertionError(f"not an external URL: {url!r}")
    return match.group(1), int(match.group(2) or 80)


def published_folder(test):
    folder = tempfile.TemporaryDirectory()
    test.addCleanup(folder.cleanup)
    with open(os.path.join(folder.name, "index.html"), "w") as f:
        f.write("lab site\n")
    return folder.name


def start_site(test, folder):
    site = Site(folder)
    test.addCleanup(site.stop)
    return site


def answers_in_time(test, site, calls):
    """Each call of `calls` ((method, route, body) with body None for GET) answers 200 in time."""
    for method, route, options in calls:
        start = time.monotonic()
        if options is None:
            status = curl("--max-time", "5", "-H", "Accept: application/json", site.service.admin(route))[0]
        else:
            status = post(site.service, route, json.dumps(options), extra=["--max-time", "5"])[0]
        took = time.monotonic() - start
        note(f"{method} {route} answered {status} in {took:.3f} s while the router hangs")
        test.assertEqual(status, 200, route)
        test.assertLess(took, ANSWER_LIMIT, f"{method} {route} took {took:.3f} s")


# --- the fake router's side ------------------------------------------------------------------

class Request:
    """One request the fake router recorded."""

    def __init__(self, line):
        when, self.kind, data = line.split(" ")
        self.when = float(when)
        self.data = bytes.fromhex(data)
        self.action, self.url, self.args = "", "", {}
        if self.kind == "http":
            head, _, body = self.data.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            self.url = lines[0].split(" ")[1]
            for header in lines[1:]:
                name, _, value = header.partition(":")
                if name.strip().lower() == "soapaction":
                    self.action = value.strip().strip('"').split("#")[-1]
            self.args = {k.decode(): v.decode() for k, v in re.findall(rb"<(New\w+)>([^<]*)</\1>", body)}

    def pmp_map(self):
        """(internal port, suggested external port, lifetime) of a NAT-PMP TCP map request."""
        if self.kind != "pmp" or len(self.data) != 12 or self.data[:2] != b"\x00\x02":
            return None
        return (int.from_bytes(self.data[4:6], "big"), int.from_bytes(self.data[6:8], "big"),
                int.from_bytes(self.data[8:12], "big"))


def fake(path):
    status, body, _ = curl("--max-time", "3", CONTROL + path)
    if status != 200:
        raise AssertionError(f"fake router control {path}: {status}")
    return body.decode()


def fake_requests():
    return [Request(line) for line in fake("/lab/requests?times=1").splitlines()]


def soap(requests, action):
    return [r for r in requests if r.action == action]


def wait_requests(check, what, timeout=4.0):
    deadline = time.monotonic() + timeout
    while True:
        requests = fake_requests()
        if check(requests):
            return requests
        if time.monotonic() > deadline:
            raise AssertionError(f"the fake router saw no {what} within {timeout} s")
        time.sleep(0.02)


def process_status(pid):
    """(resident bytes, threads) of a process, from /proc."""
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            fields[name] = value.split()
    return int(fields["VmRSS"][0]) * 1024, int(fields["Threads"][0])


class FakeRouter(unittest.TestCase):
    def setUp(self):
        reason = outside_the_lab()
        if reason:
            self.skipTest(reason)
        fake("/lab/reset")

    def test_maps_renews_at_half_the_granted_lifetime_and_unmaps(self):
        # A NAT-PMP lease of 4 s makes the renewal visible within the test.
        fake("/lab/mode?pmp_lifetime=4")
        site = start_site(self, published_folder(self))
        values, took = site.reach_internet()
        note(f"fake router: reach 2 to \"nat-url\" {values['nat-url']} in {took:.3f} s")
        self.assertEqual(values["nat"], "NAT-PMP;UPnP")
        self.assertGreaterEqual(int(values["nat-devices"]), 1)
        self.assertEqual(values["nat-url"], f"http://{EXTERNAL_IP}:{SITE_PORT}")

        # What went over the wire: one UPnP request per WAN connection service, one NAT-PMP one.
        requests = fake_requests()
        added = soap(requests, "AddPortMapping")
        self.assertEqual(sorted(r.url for r in added), ["/ctl/IPConn", "/ctl/PPPConn"])
        for r in added:
            self.assertEqual(r.args, {
                "NewRemoteHost": "", "NewExternalPort": str(SITE_PORT), "NewProtocol": "TCP",
                "NewInternalPort": str(SITE_PORT), "NewInternalClient": LOCAL_IP, "NewEnabled": "1",
                "NewPortMappingDescription": "Vesk Ostrel", "NewLeaseDuration": "3600"})
        maps = [r for r in requests if r.pmp_map()]
        self.assertEqual([r.pmp_map() for r in maps], [(SITE_PORT, SITE_PORT, 3600)])

        # The renewal asks for the same port and the full lease again, half the grant later.
        requests = wait_requests(lambda rs: len([r for r in rs if r.pmp_map()]) >= 2, "NAT-PMP renewal")
        first, renewal = [r for r in requests if r.pmp_map()][:2]
        self.assertEqual(renewal.pmp_map(), (SITE_PORT, SITE_PORT, 3600))
        interval = renewal.when - first.when
        note(f"fake router: NAT-PMP granted 4 s, renewed after {interval:.3f} s")
        self.assertGreaterEqual(interval, 1.9)
        self.assertLess(interval, 3.0)
        self.assertEqual(site.values()["nat-url"], values["nat-url"])

        # Reach 1 takes the mapping back from every device and clears the URL.
        values = site.reach_network()
        self.assertEqual(values.get("nat-url", ""), "")
        requests = wait_requests(lambda rs: len(soap(rs, "DeletePortMapping")) >= 2
                                 and any(r.pmp_map() and r.pmp_map()[2] == 0 for r in rs), "removal")
        for r in soap(requests, "DeletePortMapping"):
            self.assertEqual(r.args, {"NewRemoteHost": "", "NewExternalPort": str(SITE_PORT), "NewProtocol": "TCP"})
        self.assertEqual(sorted(r.url for r in soap(requests, "DeletePortMapping")), ["/ctl/IPConn", "/ctl/PPPConn"])
        self.assertIn((SITE_PORT, 0, 0), [r.pmp_map() for r in requests if r.pmp_map()])

    def test_tiny_nat_pmp_grants_are_not_renewed_in_a_loop(self):
        folder = published_folder(self)
        for granted in (1, 3):
            with self.subTest(granted=granted):
                fake("/lab/reset")
                fake(f"/lab/mode?pmp_lifetime={granted}")
                site = Site(folder)
                try:
                    site.reach_internet()
                    requests = wait_requests(lambda rs: len([r for r in rs if r.pmp_map()]) >= 2,
                                             "NAT-PMP renewal")
                    time.sleep(0.5)  # a renewal loop would have sent hundreds more by now
                    maps = [r for r in fake_requests() if r.pmp_map()]
                finally:
                    site.stop()
                interval = maps[1].when - maps[0].when
                note(f"fake router: NAT-PMP granted {granted} s, renewed after {interval:.3f} s, "
                     f"{len(maps)} requests in {maps[-1].when - maps[0].when:.3f} s")
                self.assertGreaterEqual(interval, 1.9)
                # The renewal came on time; the next waits like a failure (30 s).
                self.assertEqual(len(maps), 2, [r.pmp_map() for r in maps])

    def test_a_hung_router_does_not_hold_up_a_working_one(self):
        # UPnP takes every request and never answers; NAT-PMP on the same gateway works.
        fake("/lab/mode?upnp=GetExternalIPAddress:hang&upnp=AddPortMapping:hang")
        site = start_site(self, published_folder(self))
        start = time.monotonic()
        site.set("/api/reach", {"enabled": 1, "reach": 2})
        values = site.wait(lambda v: v.get("nat-url"), '"nat-url"', timeout=15)
        took = time.monotonic() - start
        note(f"fake router: UPnP hung, \"nat-url\" {values['nat-url']} from NAT-PMP in {took:.3f} s")
        self.assertEqual(values["nat-url"], f"http://{EXTERNAL_IP}:{SITE_PORT}")
        self.assertTrue(any(r.pmp_map() for r in fake_requests()))

    def test_a_huge_description_keeps_memory_and_threads_bounded(self):
        fake("/lab/mode?services=2000")  # a description of about 240 KB
        site = start_site(self, published_folder(self))
        site.reach_internet()
        # The UPnP services are in (the registry keeps a few per router) and being mapped.
        site.wait(lambda v: int(v.get("nat-devices", "0")) > 1, "UPnP devices", timeout=10)
        wait_requests(lambda rs: len(soap(rs, "AddPortMapping")) >= 1, "UPnP mapping", timeout=10)
        peak_rss, peak_threads = 0, 0
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            rss, threads = process_status(site.service.process.pid)
            peak_rss, peak_threads = max(peak_rss, rss), max(peak_threads, threads)
            time.sleep(0.02)
        devices = site.values()["nat-devices"]
        note(f"fake router: 2,000 services listed, {devices} devices kept, peak {peak_rss >> 20} MB "
             f"and {peak_threads} threads")
        self.assertLess(peak_rss, 64 << 20)
        self.assertLess(peak_threads, 100)
        self.assertLessEqual(len(soap(fake_requests(), "AddPortMapping")), 16)

    def test_a_flood_of_new_devices_keeps_the_registry_at_its_cap(self):
        fake("/lab/mode?uuids=1000")  # every search answered 1,000 times, each time a new device
        site = start_site(self, published_folder(self))
        site.reach_internet()
        requests = wait_requests(lambda rs: len([r for r in rs if r.url == "/rootDesc.xml"]) >= 50,
                                 "descriptions fetched for the flood", timeout=10)
        fetched = len([r for r in requests if r.url == "/rootDesc.xml"])
        values = site.values()
        added = len(soap(fake_requests(), "AddPortMapping"))
        note(f"fake router: {fetched} descriptions fetched, {values['nat-devices']} devices kept, "
             f"{added} UPnP mappings asked for")
        # A few devices of the one flooding address, and the NAT-PMP gateway.
        self.assertLessEqual(int(values["nat-devices"]), 9)
        self.assertLessEqual(added, 8)

    def test_a_refused_port_moves_to_the_same_substitute_after_a_restart(self):
        folder = published_folder(self)

        def run():
            fake("/lab/reset")
            # Only UPnP answers here, and it refuses the site's port as taken.
            fake(f"/lab/mode?upnp=AddPortMapping:718:{SITE_PORT}&pmp=refuse")
            site = Site(folder)
            try:
                values, _ = site.reach_internet()
                requests = fake_requests()
            finally:
                site.stop()
            asked = {}
            for r in soap(requests, "AddPortMapping"):
                asked.setdefault(r.url, []).append(int(r.args["NewExternalPort"]))
            return values["nat-url"], asked

        url, asked = run()
        self.assertEqual(sorted(asked), ["/ctl/IPConn", "/ctl/PPPConn"])
        substitutes = set()
        for control, ports in asked.items():
            self.assertEqual(len(ports), 2, control)
            self.assertEqual(ports[0], SITE_PORT, control)
            self.assertNotEqual(ports[1], SITE_PORT, control)
            self.assertTrue(1024 <= ports[1] <= 65534, ports)
            substitutes.add(ports[1])
        host, port = url_port(url)
        self.assertEqual(host, EXTERNAL_IP)
        self.assertIn(port, substitutes)
        note(f"fake router: port {SITE_PORT} refused, substitutes {asked}, \"nat-url\" {url}")

        # The same folder, port and router give the same substitutes after a restart.
        self.assertEqual(run(), (url, asked))

    def test_a_hung_router_does_not_stall_the_api(self):
        site = start_site(self, published_folder(self))
        site.set("/api/ostrel", {"enabled": 1, "domain": "site.example.test"})
        site.reach_internet()
        site.wait(lambda v: v.get("domain-url"), '"domain-url"')

        fake("/lab/reset")
        fake("/lab/mode?upnp=*:hang&pmp=hang")
        # A new listener port makes a new mapping: the service now waits on the router.
        site.set("/api/localport", {"enabled": 1, "port": SITE_PORT + 1})
        wait_requests(lambda rs: soap(rs, "DeletePortMapping") or any(r.pmp_map() for r in rs),
                      "request after the port change")
        answers_in_time(self, site, [
            ("GET", "/api/state", None),
            ("POST", "/api/nat", {"enabled": 1, "port": 9000}),
            ("POST", "/api/ostrel", {"enabled": 1, "domain": "other.example.test"}),
            ("POST", "/api/localport", {"enabled": 1, "port": SITE_PORT + 2}),
            ("POST", "/api/reach", {"enabled": 1, "reach": 1}),
            ("GET", "/api/state", None),
        ])


# --- the real router daemon ---------------------------------------------------------------

def from_wan(url):
    """(curl exit code, body) of a GET from the WAN namespace."""
    result = subprocess.run(["ip", "netns", "exec", WAN_NS, "curl", "-sS", "--max-time", "2", url],
                            capture_output=True, timeout=10)
    return result.returncode, result.stdout


def daemon_has_unanswered_requests():
    """A request of ours waits in the daemon's sockets (NAT-PMP datagrams or a TCP connection)."""
    def lines(*args):
        return subprocess.run(["ip", "netns", "exec", GATEWAY_NS, "ss", "-Hn", *args],
                              capture_output=True, text=True, timeout=10).stdout.splitlines()
    udp = any(int(line.split()[1]) > 0 for line in lines("-u", "-a", "sport = :5351"))
    return udp or bool(lines("-t", "state", "established", "sport = :5000"))


def daemon_mappings():
    """The daemon's mapping list as its own reference client prints it."""
    result = subprocess.run(["upnpc", "-u", f"http://{GATEWAY}:5000/rootDesc.xml", "-l"],
                            capture_output=True, text=True, timeout=10)
    return [line for line in result.stdout.splitlines() if re.match(r"\s*\d+\s+(TCP|UDP)\s", line)]


def clear_daemon_mappings(test):
    """Removes what earlier tests left on the router daemon: a service that ends while the
    daemon is still catching up (the hung-router test) may not get its mapping removed."""
    deadline = time.monotonic() + 20
    while mappings := daemon_mappings():
        test.assertLess(time.monotonic(), deadline, f"the router keeps mappings: {mappings}")
        for line in mappings:
            protocol, ports = line.split()[1:3]
            subprocess.run(["upnpc", "-u", f"http://{GATEWAY}:5000/rootDesc.xml", "-d", ports.split("->")[0], protocol],
                           capture_output=True, timeout=10)


class Miniupnpd(unittest.TestCase):
    def setUp(self):
        reason = outside_the_lab() or (None if WAN_NS else "OSTREL_LAB_WAN_NS is missing")
        if reason:
            self.skipTest(reason)
        clear_daemon_mappings(self)

    def test_a_wan_client_reaches_the_folder_through_the_mapping_until_reach_1(self):
        site = start_site(self, published_folder(self))
        wan_url = f"http://{EXTERNAL_IP}:{SITE_PORT}/"
        self.assertNotEqual(from_wan(wan_url)[0], 0, "reachable from the WAN side before any mapping")

        values, took = site.reach_internet()
        note(f"router daemon: reach 2 to \"nat-url\" {values['nat-url']} in {took:.3f} s")
        self.assertEqual(values["nat"], "NAT-PMP;UPnP")
        self.assertGreaterEqual(int(values["nat-devices"]), 1)
        host, port = url_port(values["nat-url"])
        self.assertEqual(host, EXTERNAL_IP)

        self.assertEqual(from_wan(values["nat-url"] + "/"), (0, b"lab site\n"))
        # The daemon answers as one UPnP device and one NAT-PMP device; both asked for the same
        # port for the same client, which the daemon keeps as one rule.
        site.wait(lambda v: v.get("nat-devices") == "2", "UPnP and NAT-PMP device")
        listed = daemon_mappings()
        self.assertEqual(len(listed), 1, listed)
        self.assertIn(f" TCP  {port}->{LOCAL_IP}:{SITE_PORT} ", listed[0])

        values = site.reach_network()
        self.assertEqual(values.get("nat-url", ""), "")
        deadline = time.monotonic() + 3
        while from_wan(f"http://{EXTERNAL_IP}:{port}/")[0] == 0:
            self.assertLess(time.monotonic(), deadline, "still reachable from the WAN side after reach 1")
            time.sleep(0.05)
        self.assertEqual(daemon_mappings(), [])

    def test_a_hung_router_does_not_stall_the_api(self):
        if not (ROUTER_PID and GATEWAY_NS):
            self.skipTest("OSTREL_LAB_ROUTER_PID or OSTREL_LAB_GATEWAY_NS is missing")
        site = start_site(self, published_folder(self))
        site.set("/api/ostrel", {"enabled": 1, "domain": "site.example.test"})
        site.reach_internet()

        # A stopped daemon still has its sockets: requests are taken in and never answered.
        os.kill(ROUTER_PID, signal.SIGSTOP)
        self.addCleanup(os.kill, ROUTER_PID, signal.SIGCONT)
        site.set("/api/localport", {"enabled": 1, "port": SITE_PORT + 1})
        deadline = time.monotonic() + 3
        while not daemon_has_unanswered_requests():
            self.assertLess(time.monotonic(), deadline, "the service asked nothing of the stopped daemon")
            time.sleep(0.02)
        answers_in_time(self, site, [
            ("POST", "/api/nat", {"enabled": 1, "port": 9000}),
            ("POST", "/api/ostrel", {"enabled": 1, "domain": "other.example.test"}),
            ("POST", "/api/reach", {"enabled": 1, "reach": 1}),
            ("GET", "/api/state", None),
        ])


if __name__ == "__main__":
    unittest.main()
