"""Digest passwords set through the API, and the domain URL at reach 2."""
import hashlib
import json
import os
import tempfile
import time
import unittest

from servicetest import Namespace, Service, can_make_namespaces, curl, post, post_and_restart


def state(s, prefix=()):
    return json.loads(curl("-H", "Accept: application/json", s.admin("/api/state"), prefix=prefix)[1])


def wait_values(s, check, prefix=(), timeout=5.0):
    deadline = time.monotonic() + timeout
    while True:
        values = state(s, prefix).get("values", {})
        if check(values) or time.monotonic() > deadline:
            return values
        time.sleep(0.05)


class Password(unittest.TestCase):
    def test_a_password_set_through_the_api_guards_the_site(self):
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "index.html"), "w") as f:
                f.write("secret")
            s = Service(["-dashboard", ""]).started()
            try:
                post_and_restart(s, "/api/reach", '{"enabled":1,"reach":0}')
                post_and_restart(s, "/api/rootfolder/plain", json.dumps({"enabled": 1, "path": folder}))
                url = wait_values(s, lambda v: v.get("url"))["url"]
                restarts = s.count("Updates coalesced")
                self.assertEqual(curl(url + "/")[1], b"secret")

                ha1 = hashlib.md5(b"ann:Our Site:pass word").hexdigest()  # as md5sum prints it
                status, _, _ = post(s, "/api/password", json.dumps(
                    {"enabled": 1, "realm": "Our Site", "users": {"ann": ha1}}))
                self.assertEqual(status, 200)

                status, body, headers = curl(url + "/")
                self.assertEqual((status, body), (401, b"Authorization required\n"))
                self.assertRegex(headers["www-authenticate"],
                                 r'^Digest realm="Our Site", algorithm="MD5-sess", qop="auth,auth-int", nonce="[0-9a-f]{16}"$')
                self.assertEqual(curl("--digest", "-u", "ann:pass word", url + "/")[:2], (200, b"secret"))
                self.assertEqual(curl("--digest", "-u", "ann:wrong", url + "/")[0], 401)
                self.assertEqual(curl("--digest", "-u", "bob:pass word", url + "/")[0], 401)

                # Turning the set off opens the site again, without a restart.
                post(s, "/api/password", '{"enabled":0}')
                self.assertEqual(curl(url + "/")[:2], (200, b"secret"))
                self.assertEqual(s.count("Updates coalesced"), restarts)
            finally:
                s.stop()


    def test_passwords_that_are_refused_close_the_site_until_a_good_set_or_off(self):
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "index.html"), "w") as f:
                f.write("secret")
            s = Service(["-dashboard", ""]).started()
            try:
                post_and_restart(s, "/api/reach", '{"enabled":1,"reach":0}')
                post_and_restart(s, "/api/rootfolder/plain", json.dumps({"enabled": 1, "path": folder}))
                url = wait_values(s, lambda v: v.get("url"))["url"]
                self.assertEqual(curl(url + "/")[1], b"secret")
                ha1 = hashlib.md5(b"ann:Our Site:pass word").hexdigest()
                good = json.dumps({"enabled": 1, "realm": "Our Site", "users": {"ann": ha1}})

                # Each refusal, whether the site was open or guarded before, leaves it closed to
                # everybody: no file without credentials, and none with the old ones either.
                refusals = [
                    ('{"enabled":1,"realm":"Our Site"}', "Need at least one user.\n"),
                    ('{"enabled":1,"realm":"Our Site","users":{}}', "Need at least one user.\n"),
                    (json.dumps({"enabled": 1, "users": {"ann": ha1}}), "Realm '' is too short.\n"),
                    (json.dumps({"enabled": 1, "realm": "Our\tSite", "users": {"ann": ha1}}),
                     "Realm must not contain control characters.\n"),
                    ('{"enabled":true}', "Malformed request.\n"),
                    # Without the flag nothing says passwords are off.
                    (json.dumps({"realm": "Our Site", "users": {"ann": ha1}}), "Malformed request.\n"),
                    ('{"enabled":null,"realm":"Our Site"}', "Malformed request.\n"),
                    ('{}', "Malformed request.\n"),
                ]
                for before in ('{"enabled":0}', good):
                    for body, message in refusals:
                        with self.subTest(before=before, body=body):
                            self.assertEqual(post(s, "/api/password", before)[0], 200)
                            status, text, _ = post(s, "/api/password", body)
                            self.assertEqual((status, text), (400, message.encode()))
                            self.assertEqual(curl(url + "/")[0], 401)
                            self.assertEqual(curl(url + "/index.html")[0], 401)
                            self.assertEqual(curl("--digest", "-u", "ann:pass word", url + "/")[0], 401)

                # A good set opens the site to its users again; turning passwords off opens it.
                self.assertEqual(post(s, "/api/password", good)[0], 200)
                self.assertEqual(curl("--digest", "-u", "ann:pass word", url + "/")[:2], (200, b"secret"))
                self.assertEqual(curl(url + "/")[0], 401)
                self.assertEqual(post(s, "/api/password", '{"enabled":0}')[0], 200)
                self.assertEqual(curl(url + "/")[:2], (200, b"secret"))
            finally:
                s.stop()


class Domain(unittest.TestCase):
    def test_domain_url_only_at_reach_2_with_the_domain_on(self):
        reason = can_make_namespaces()
        if reason:
            self.skipTest(reason)
        # Reach 2 searches for routers: that happens only inside a namespace of our own.
        ns = Namespace()
        try:
            with tempfile.TemporaryDirectory() as folder:
                s = Service(["-dashboard", ""], prefix=ns.prefix).started()
                try:
                    p = ns.prefix
                    post_ns = lambda route, body: curl("-X", "POST", "-H", "Content-Type: application/json",
                                                       "--data-binary", body, s.admin(route), prefix=p)
                    post_ns("/api/rootfolder/plain", json.dumps({"enabled": 1, "path": folder}))
                    post_ns("/api/localport", '{"enabled":1,"port":8080}')
                    post_ns("/api/ostrel", '{"enabled":1,"domain":"site.example.test"}')
                    values = wait_values(s, lambda v: v.get("url"), prefix=p)
                    self.assertEqual(values.get("domain-url", ""), "")

                    post_ns("/api/reach", '{"enabled":1,"reach":2}')
                    values = wait_values(s, lambda v: v.get("domain-url"), prefix=p)
                    self.assertEqual(values["domain-url"], "http://site.example.test:8080")
                    self.assertEqual(values["url"], "http://site.example.test:8080")
                    values = wait_values(s, lambda v: v.get("nat"), prefix=p)
                    self.assertEqual(values["nat"], "NAT-PMP;UPnP")

                    post_ns("/api/ostrel", '{"enabled":0,"domain":"site.example.test"}')
                    values = wait_values(s, lambda v: not v.get("domain-url"), prefix=p)
                    self.assertEqual(values.get("domain-url", ""), "")
                    self.assertNotIn("example", values["url"])

                    post_ns("/api/ostrel", '{"enabled":1,"domain":"site.example.test"}')
                    wait_values(s, lambda v: v.get("domain-url"), prefix=p)
                    post_ns("/api/reach", '{"enabled":1,"reach":1}')
                    values = wait_values(s, lambda v: not v.get("domain-url") and not v.get("nat"), prefix=p)
                    self.assertEqual(values.get("domain-url", ""), "")
                    self.assertEqual(values.get("nat", ""), "")
                finally:
                    s.stop()
        finally:
            ns.close()


if __name__ == "__main__":
    unittest.main()
