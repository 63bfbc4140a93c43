"""scripts/bootstrap with stand-ins for dpkg-query, apt-get and sudo: its exit status and the
service policy file it may add for the install."""
import os
import stat
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("OSTREL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
SCRIPT = os.path.join(SOURCE, "scripts", "bootstrap")

# dpkg-query: every package is installed unless its name is listed in $MISSING.
DPKG_QUERY = """#!/bin/sh
for name in "$@"; do last=$name; done
case " $MISSING " in *" $last "*) exit 1;; esac
printf 'install ok installed'
"""
# apt-get: records its arguments and whether the policy file is there, then exits $APT_STATUS
# for an install.
APT_GET = """#!/bin/sh
policy=absent
[ -x "$OSTREL_POLICY_RC" ] && policy=present
echo "$* policy:$policy" >> "$CALLS"
case " $* " in *" install "*) exit "${APT_STATUS:-0}";; esac
exit 0
"""
SUDO = """#!/bin/sh
exec "$@"
"""


def read_text(path):
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return f.read()


def read_lines(path):
    text = read_text(path)
    return text.splitlines() if text else []


class Bootstrap(unittest.TestCase):
    def run_script(self, missing, policy_there, apt_status=0):
        with tempfile.TemporaryDirectory() as folder:
            tools = os.path.join(folder, "bin")
            os.mkdir(tools)
            for name, text in (("dpkg-query", DPKG_QUERY), ("apt-get", APT_GET), ("sudo", SUDO)):
                path = os.path.join(tools, name)
                with open(path, "w") as f:
                    f.write(text)
                os.chmod(path, stat.S_IRWXU)
            policy = os.path.join(folder, "policy-rc.d")
            if policy_there:
                with open(policy, "w") as f:
                    f.write("#!/bin/sh\nexit 0\n")
                os.chmod(policy, stat.S_IRWXU)
            calls = os.path.join(folder, "calls")
            env = {"PATH": tools + ":/usr/bin:/bin", "MISSING": " ".join(missing), "CALLS": calls,
                   "APT_STATUS": str(apt_status), "OSTREL_POLICY_RC": policy}
            done = subprocess.run(["bash", SCRIPT], env=env, capture_output=True, text=True, timeout=30)
            return done.returncode, read_lines(calls), read_text(policy)

    def test_exit_status_and_policy_file(self):
        mine = "#!/bin/sh\nexit 0\n"
        cases = [
            # missing packages, policy file there before, apt-get's install status,
            # exit status, policy file afterwards, policy file during the install
            ([], False, 0, 0, None, None),
            (["nginx-light"], False, 0, 0, None, "present"),
            (["nginx-light"], True, 0, 0, mine, "present"),
            (["wrk", "nginx-light"], True, 100, 100, mine, "present"),
            (["wrk"], False, 100, 100, None, "present"),
        ]
        for missing, policy_there, apt_status, status, policy_after, during in cases:
            with self.subTest(missing=missing, policy_there=policy_there, apt_status=apt_status):
                got_status, calls, got_policy = self.run_script(missing, policy_there, apt_status)
                self.assertEqual(got_status, status, calls)
                self.assertEqual(got_policy, policy_after)
                if during is None:
                    self.assertEqual(calls, [])
                    continue
                self.assertEqual(len(calls), 2, calls)
                self.assertIn("update", calls[0])
                install = calls[1]
                self.assertTrue(install.endswith(" ".join(missing) + f" policy:{during}"), install)


if __name__ == "__main__":
    unittest.main()
