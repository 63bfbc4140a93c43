"""Digest checks and password changes at the same time: the service keeps answering."""
import http.client
import json
import os
import tempfile
import threading
import time
import unittest

from servicetest import Service, post

# Credentials of a known user in the current realm, so every check asks the password addition
# for the user while the posts below change it. The response is wrong: the answer is a 401.
AUTHORIZATION = ('Digest username="ann", realm="Load", nonce="0123456789abcdef", uri="/", qop=auth, '
                 'nc=00000001, cnonce="c0ffee", response="00000000000000000000000000000000"')
PASSWORD = json.dumps({"enabled": 1, "realm": "Load", "users": {"ann": "0" * 32}})


def keep_asking(port, method, path, headers, body, stop, counts, key):
    """Sends the request over one keep-alive connection until `stop`, counting answers."""
    conn = None
    while not stop.is_set():
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            conn.request(method, path, body=body, headers=headers)
            conn.getresponse().read()
            counts[key] += 1
        except (OSError, http.client.HTTPException):
            if conn is not None:
                conn.close()
            conn = None
    if conn is not None:
        conn.close()


def answers_within(port, method, path, headers, body, seconds):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=seconds)
    try:
        conn.request(method, path, body=body, headers=headers)
        return conn.getresponse().status
    finally:
        conn.close()


class PasswordUnderLoad(unittest.TestCase):
    def test_password_posts_during_digest_checks_never_stall_the_service(self):
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "index.html"), "w") as f:
                f.write("x")
            s = Service(["-dashboard", ""]).started()
            try:
                post(s, "/api/rootfolder/plain", json.dumps({"enabled": 1, "path": folder}))
                index = s.wait_line(r"^URLs: \[http://")
                site_port = int(s.output()[index].rstrip("]").rsplit(":", 1)[1])
                self.assertEqual(post(s, "/api/password", PASSWORD)[0], 200)

                stop = threading.Event()
                counts = {"site": 0, "admin": 0}
                admin = {"Host": "localhost", "Content-Type": "application/json"}
                threads = [threading.Thread(target=keep_asking, args=(
                    site_port, "GET", "/", {"Authorization": AUTHORIZATION}, None, stop, counts, "site"))
                    for _ in range(8)]
                threads += [threading.Thread(target=keep_asking, args=(
                    s.port, "POST", "/api/password", admin, PASSWORD, stop, counts, "admin"))
                    for _ in range(2)]
                for t in threads:
                    t.start()
                time.sleep(3)
                stop.set()
                for t in threads:
                    t.join(timeout=10)

                self.assertGreater(counts["site"], 0)
                self.assertGreater(counts["admin"], 0)
                self.assertEqual(answers_within(s.port, "GET", "/api/state", {"Host": "localhost"}, None, 1), 200)
                self.assertEqual(answers_within(s.port, "POST", "/api/password", admin, PASSWORD, 1), 200)
                self.assertEqual(answers_within(site_port, "GET", "/", {"Authorization": AUTHORIZATION}, None, 1), 401)
            finally:
                s.stop()


if __name__ == "__main__":
    unittest.main()
