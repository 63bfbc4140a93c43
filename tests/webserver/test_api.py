"""The administration API: every route's checks, in order, with their exact answers."""
import base64
import json
import os
import socket
import subprocess
import tempfile
import time
import unittest

from servicetest import SOURCE, Service, bookmark, curl, post, restart_requests

PLAIN = "text/plain; charset=utf-8"


class Routes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.file = os.path.join(cls.folder.name, "a.txt")
        with open(cls.file, "w") as f:
            f.write("a")
        cls.s = Service(["-dashboard", ""]).started()

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()
        cls.folder.cleanup()

    def test_refusals_and_successes(self):
        folder = self.folder.name
        good_bookmark = base64.b64encode(bookmark(folder)).decode()
        cases = [
            # route, body, content type, status, body of the answer
            ("/api/localport", '{"enabled":1,"port":8080}', "application/json; charset=utf-8", 400, "Malformed request.\n"),
            ("/api/localport", '{"enabled":1,"port":8080}', None, 400, "Malformed request.\n"),
            ("/api/localport", '{"enabled":true,"port":8080}', "application/json", 400, "Malformed request.\n"),
            ("/api/localport", '{"enabled":1,"port":80.5}', "application/json", 400, "Malformed request.\n"),
            ("/api/localport", '{"enabled":1,"port":8080} x', "application/json", 400, "Malformed request.\n"),
            ("/api/localport", '[1]', "application/json", 400, "Malformed request.\n"),
            ("/api/localport", '', "application/json", 400, "Malformed request.\n"),
            ("/api/localport", '{"enabled":0,"port":70000}', "application/json", 400, "Port must be between 0 and 65535.\n"),
            ("/api/localport", '{"enabled":1,"port":-1}', "application/json", 400, "Port must be between 0 and 65535.\n"),
            ("/api/localport", '{"enabled":0,"port":8080,"unknown":[true]}', "application/json", 200, ""),
            ("/api/nat", '{"enabled":1,"port":65536}', "application/json", 400, "Port must be between 0 and 65535.\n"),
            ("/api/nat", '{"enabled":1,"port":9000}', "application/json", 200, ""),
            ("/api/reach", '{"enabled":1,"reach":-1}', "application/json", 400, "Reach must be between 0 and 2.\n"),
            ("/api/reach", '{"enabled":1,"reach":3}', "application/json", 400, "Reach must be between 0 and 2.\n"),
            ("/api/reach", '{"Enabled":1,"REACH":1}', "application/json", 200, ""),
            ("/api/password", '{"enabled":0}', "application/json", 200, ""),
            ("/api/password", '{"enabled":1,"realm":"r"}', "application/json", 400, "Need at least one user.\n"),
            ("/api/password", '{"enabled":1,"users":{"u":"00"}}', "application/json", 400, "Realm '' is too short.\n"),
            ("/api/password", '{"enabled":1,"realm":"a\\u0007b","users":{"u":"00"}}', "application/json", 400,
             "Realm must not contain control characters.\n"),
            ("/api/password", '{"enabled":1,"realm":"r","users":{"u":1}}', "application/json", 400, "Malformed request.\n"),
            ("/api/rootfolder", '{"enabled":0}', "application/json", 200, ""),
            ("/api/rootfolder", '{"enabled":1}', "application/json", 400, "Folder path must be specified.\n"),
            ("/api/rootfolder", '{"enabled":1,"path":"%%%"}', "application/json", 400, "Malformed folder bookmark encoding.\n"),
            ("/api/rootfolder", '{"enabled":1,"path":"AAAA"}', "application/json", 500, "Unable to resolve folder bookmark.\n"),
            ("/api/rootfolder", f'{{"enabled":1,"path":"{good_bookmark}"}}', "application/json", 200, ""),
            ("/api/rootfolder/plain", '{"enabled":1,"path":"relative/dir"}', "application/json", 400, "Folder path must be absolute.\n"),
            ("/api/rootfolder/plain", '{"enabled":1,"path":""}', "application/json", 400, "Folder path must be absolute.\n"),
            ("/api/rootfolder/plain", '{"enabled":1,"path":"/nonexistent/x"}', "application/json", 400,
             "Folder must be exist: stat /nonexistent/x: No such file or directory\n"),
            ("/api/rootfolder/plain", f'{{"enabled":1,"path":"{self.file}"}}', "application/json", 400, "Folder must be a directory.\n"),
            # Only the part before the NUL would reach the system: an existing folder here.
            ("/api/rootfolder/plain", f'{{"enabled":1,"path":"{folder}\\u0000/x"}}', "application/json", 400,
             f"Folder must be exist: stat {folder}\\x00/x: Invalid argument\n"),
            ("/api/ostrel", '{"enabled":1,"domain":"example.test"}', "application/json", 200, ""),
            ("/api/ostrel", '{"enabled":"1"}', "application/json", 400, "Malformed request.\n"),
        ]
        for route, body, content_type, status, answer in cases:
            with self.subTest(route=route, body=body, content_type=content_type):
                got, text, headers = post(self.s, route, body, content_type)
                self.assertEqual(got, status)
                self.assertEqual(text.decode(), answer)
                if status != 200:
                    self.assertEqual(headers.get("content-type"), PLAIN)
                    self.assertEqual(headers.get("x-content-type-options"), "nosniff")

    def test_methods_and_paths(self):
        self.assertEqual(curl(self.s.admin("/api/rootfolder"))[0], 405)
        self.assertEqual(curl("-X", "POST", self.s.admin("/api/state"))[0], 405)
        self.assertEqual(curl(self.s.admin("/api/nothing"))[0], 404)
        self.assertEqual(curl(self.s.admin("/nothing"))[0], 404)

    def test_state_as_json_and_as_protobuf(self):
        status, body, headers = curl("-H", "Accept: application/json", self.s.admin("/api/state"))
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json")
        self.assertEqual(headers["x-content-type-options"], "nosniff")
        tree = json.loads(body)
        self.assertEqual(tree["name"], "ostrel")
        self.assertIn("localhost", tree["children"])
        status, binary, headers = curl(self.s.admin("/api/state"))
        self.assertEqual(headers["content-type"], "application/x-protobuf")
        decoded = subprocess.run(
            ["protoc", f"--proto_path={SOURCE}/webserver/protobuf", "--decode=protobuf.StateSnapshot", "server.proto"],
            input=binary, capture_output=True, check=True).stdout.decode()
        self.assertIn('name: "ostrel"', decoded)
        self.assertIn('key: "localhost"', decoded)

    def test_outside_hosts_and_large_bodies_are_refused(self):
        port = self.s.port
        cases = [
            # the "Host" header lines of the request, the status
            ([f"localhost:{port}"], 200),
            (["localhost"], 200),
            ([f"127.0.0.1:{port}"], 200),
            ([f"[::1]:{port}"], 200),
            (["[::1]"], 200),
            (["attacker.example"], 403),
            ([f"attacker.example:{port}"], 403),
            (["localhost:evil.example"], 403),
            (["localhost:"], 403),
            (["localhost:1"], 403),
            (["localhost.evil.example"], 403),
            ([f"127.0.0.1.evil.example:{port}"], 403),
            (["[::1]x"], 403),
            (["localhost", "localhost"], 403),
            (["localhost", "attacker.example"], 403),
            ([], 403),
        ]
        for hosts, status in cases:
            with self.subTest(hosts=hosts):
                with socket.create_connection(("127.0.0.1", port), timeout=5) as conn:
                    head = "".join(f"Host: {h}\r\n" for h in hosts)
                    conn.sendall(f"GET /api/state HTTP/1.1\r\n{head}Connection: close\r\n\r\n".encode())
                    self.assertEqual(int(conn.makefile("rb").readline().split()[1]), status)
        big = '{"enabled":0,"domain":"' + "x" * (1 << 20) + '"}'
        with tempfile.NamedTemporaryFile("w") as f:
            f.write(big)
            f.flush()
            status = post(self.s, "/api/ostrel", f"@{f.name}")[0]
        self.assertEqual(status, 413)


class Token(unittest.TestCase):
    def test_changes_need_the_task_token_when_one_is_set(self):
        s = Service(["-dashboard", ""], env={"vesk_framework_task_identifier": "A1B2"}).started()
        try:
            body = '{"enabled":1,"reach":0}'
            self.assertEqual(post(s, "/api/reach", body)[0], 401)
            self.assertEqual(post(s, "/api/reach", body, extra=["-H", "Authorization: Bearer wrong"])[0], 401)
            self.assertEqual(post(s, "/api/reach", body, extra=["-H", "Authorization: Bearer A1B2"])[0], 200)
            self.assertEqual(curl(s.admin("/api/state"))[0], 200)
        finally:
            s.stop()


class Coalescing(unittest.TestCase):
    def burst(self, s, bodies, route):
        """Sends the bodies one after another over one connection, as fast as curl can."""
        args = []
        for i, body in enumerate(bodies):
            if i:
                args.append("--next")
            args += ["-sS", "-o", "/dev/null", "-X", "POST", "-H", "Content-Type: application/json",
                     "--data-binary", body, s.admin(route)]
        subprocess.run(["curl", *args], check=True, timeout=10)

    def test_a_burst_of_changes_is_carried_out_by_the_restarts_that_follow(self):
        # How many 50 ms windows a burst falls into depends on the machine's load; what holds
        # is that every request is counted by exactly one restart, and that the changes are
        # announced.
        s = Service(["-dashboard", ""]).started()
        try:
            self.burst(s, [f'{{"enabled":1,"port":{20000 + i}}}' for i in range(5)], "/api/localport")
            wait_until(lambda: restart_requests(s) >= 5)
            s.wait_line(r"^\[state\] change$")
            self.burst(s, [f'{{"enabled":1,"port":{21000 + i}}}' for i in range(10)], "/api/localport")
            wait_until(lambda: restart_requests(s) >= 15)
            time.sleep(0.2)
            self.assertEqual(restart_requests(s), 15)
        finally:
            s.stop()


def wait_until(done, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached in time")
        time.sleep(0.02)


if __name__ == "__main__":
    unittest.main()
