"""The file listener: where it listens for each reach, its restarts, and its errors."""
import json
import os
import socket
import subprocess
import tempfile
import time
import unittest

from servicetest import Service, curl, free_port, post, post_and_restart


def state(s):
    return json.loads(curl("-H", "Accept: application/json", s.admin("/api/state"))[1])


def wait_state(s, check, timeout=5.0):
    deadline = time.monotonic() + timeout
    while True:
        tree = state(s)
        if check(tree) or time.monotonic() > deadline:
            return tree
        time.sleep(0.05)


def listening(port):
    """The local addresses listening on `port`, as ss shows them."""
    out = subprocess.run(["ss", "-Hltn", f"sport = :{port}"], capture_output=True, text=True).stdout
    return sorted(line.split()[3].rsplit(":", 1)[0] for line in out.splitlines() if line.strip())


class Listener(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        with open(os.path.join(self.folder.name, "index.html"), "w") as f:
            f.write("first")
        self.s = Service(["-dashboard", ""]).started()

    def tearDown(self):
        self.s.stop()
        self.folder.cleanup()

    def publish(self, port):
        """Publishes the folder (one restart), then asks for the port: a restart only when the
        open listener is on another port."""
        post_and_restart(self.s, "/api/rootfolder/plain", json.dumps({"enabled": 1, "path": self.folder.name}))
        post(self.s, "/api/localport", json.dumps({"enabled": 1, "port": port}))
        if port:
            return wait_state(self.s, lambda t: t.get("values", {}).get("url", "").endswith(f":{port}"))
        return wait_state(self.s, lambda t: t.get("values", {}).get("url"))

    def test_reach_decides_the_listening_host_and_ends_old_connections(self):
        port = free_port()
        tree = self.publish(port)
        self.assertRegex(tree["values"]["server-url"], rf"^http://.+:{port}$")
        self.assertEqual(listening(port), ["*"])  # every interface, IPv6 and IPv4

        # A keep-alive connection made to the reach-1 listener...
        old = socket.create_connection(("127.0.0.1", port))
        old.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertIn(b"first", old.recv(4096))

        post(self.s, "/api/reach", '{"enabled":1,"reach":0}')
        wait_state(self.s, lambda t: t.get("values", {}).get("url") == f"http://localhost:{port}")
        self.assertEqual(listening(port), ["127.0.0.1"])
        # Closing the old listener on purpose is no serving failure.
        self.assertNotIn("errors", state(self.s)["children"]["server"])
        # ...is ended by the change, so "this computer only" holds at once.
        old.settimeout(3)
        self.assertEqual(old.recv(4096), b"")
        old.close()
        self.assertEqual(curl(f"http://127.0.0.1:{port}/")[1], b"first")

    def test_same_port_keeps_the_listener(self):
        tree = self.publish(0)
        port = int(tree["values"]["url"].rsplit(":", 1)[1])
        before = len(self.s.output())
        post(self.s, "/api/localport", json.dumps({"enabled": 1, "port": port}))
        post(self.s, "/api/localport", '{"enabled":0}')
        time.sleep(0.3)
        self.assertEqual(self.s.count("Stopped listening"), 0)
        self.assertFalse(any(l.startswith("Updates coalesced") for l in self.s.output()[before:]))
        self.assertEqual(curl(f"http://127.0.0.1:{port}/")[1], b"first")

    def test_port_in_use_is_reported_on_the_server_node(self):
        with socket.socket(socket.AF_INET6) as busy:
            busy.bind(("::", 0))
            busy.listen()
            port = busy.getsockname()[1]
            post(self.s, "/api/rootfolder/plain", json.dumps({"enabled": 1, "path": self.folder.name}))
            post(self.s, "/api/localport", json.dumps({"enabled": 1, "port": port}))
            tree = wait_state(self.s, lambda t: "errors" in t["children"]["server"])
        errors = tree["children"]["server"]["errors"]
        self.assertEqual(len(errors), 1)
        self.assertEqual(errors[0]["option"], "port")
        self.assertEqual(errors[0]["message"], "Unable to listen to port.")
        self.assertIn("address already in use", errors[0]["cause"].lower())
        # Empty, or never set when the one restart came before any listener was open.
        self.assertEqual(tree.get("values", {}).get("url", ""), "")

    def test_nothing_to_publish_and_a_refused_folder(self):
        port = free_port()
        post(self.s, "/api/localport", json.dumps({"enabled": 1, "port": port}))
        tree = wait_state(self.s, lambda t: "errors" in t["children"]["server"])
        self.assertEqual(tree["children"]["server"]["errors"], [{"option": "path", "message": "Nothing to publish."}])

        tree = self.publish(port)
        with tempfile.NamedTemporaryFile() as file:
            status, body, _ = post(self.s, "/api/rootfolder/plain", json.dumps({"enabled": 1, "path": file.name}))
        self.assertEqual((status, body), (400, b"Folder must be a directory.\n"))
        self.assertEqual(curl(f"http://127.0.0.1:{port}/")[1], b"first")

        # Turning the folder off stops the listener.
        post(self.s, "/api/rootfolder/plain", '{"enabled":0}')
        wait_state(self.s, lambda t: not t.get("values", {}).get("url"))
        self.assertEqual(listening(port), [])

    def test_a_folder_that_goes_away_is_reported_and_one_that_comes_back_is_served(self):
        port = free_port()
        self.publish(port)
        path_errors = lambda t: [e["message"] for e in t["children"]["server"].get("errors", []) if e["option"] == "path"]
        self.assertEqual(path_errors(state(self.s)), [])
        moved = self.folder.name + "-moved"

        # Moved: still served through the open folder, and the report says where it went.
        os.rename(self.folder.name, moved)
        try:
            tree = wait_state(self.s, path_errors, timeout=10)
            self.assertEqual(path_errors(tree), [f"The folder {self.folder.name} was moved to {moved}."])
            self.assertEqual(curl(f"http://127.0.0.1:{port}/")[1], b"first")
        finally:
            os.rename(moved, self.folder.name)
        # Back in its place: the report goes, without a restart.
        tree = wait_state(self.s, lambda t: not path_errors(t), timeout=10)
        self.assertEqual(path_errors(tree), [])

        # Removed: reported as an error of the folder option, and published no more, as when
        # no folder is set: nothing listens, so nothing is answered (not an empty listing).
        os.remove(os.path.join(self.folder.name, "index.html"))
        os.rmdir(self.folder.name)
        tree = wait_state(self.s, lambda t: path_errors(t) and not t.get("values", {}).get("url"), timeout=10)
        self.assertEqual(path_errors(tree),
                         [f"The folder {self.folder.name} no longer exists: it was removed, renamed or moved."])
        self.assertEqual(tree.get("values", {}).get("url", ""), "")
        # The port is let go of just after the address is taken back.
        deadline = time.monotonic() + 10
        while listening(port) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(listening(port), [])
        self.assertEqual(curl(f"http://127.0.0.1:{port}/")[0], 0)

        # Made anew at its path (a disk mounted again): served again, and the report goes. The
        # report may go a moment before the listener is back: the address shows when it is.
        os.mkdir(self.folder.name)
        with open(os.path.join(self.folder.name, "index.html"), "w") as f:
            f.write("second")
        tree = wait_state(self.s, lambda t: not path_errors(t) and t.get("values", {}).get("url"), timeout=10)
        self.assertEqual(path_errors(tree), [])
        self.assertEqual(curl(f"http://127.0.0.1:{port}/")[1], b"second")


if __name__ == "__main__":
    unittest.main()
