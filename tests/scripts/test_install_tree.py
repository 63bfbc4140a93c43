"""What a build hands to an installation: the update keys its tree trusts (exactly those
configured, configure after configure) and the install tree (stripped programs, their
debugging information kept apart)."""
import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("OSTREL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
BUILD = os.environ.get("OSTREL_BUILD_DIR", "")
PIN_KEYS = os.path.join(SOURCE, "cmake", "PinUpdateKeys.cmake")


def sections(path):
    out = subprocess.run(["readelf", "-S", "-W", path], capture_output=True, text=True, check=True).stdout
    return {word for line in out.splitlines() for word in line.split() if word.startswith(".")}


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


class UpdateKeys(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp()
        self.folder = os.path.join(self.scratch, "share", "ostrel", "update-keys")

    def tearDown(self):
        shutil.rmtree(self.scratch)

    def key(self, name, text):
        path = os.path.join(self.scratch, "given", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    def pin(self, keys):
        return subprocess.run(["cmake", "-DFOLDER=" + self.folder, "-DKEYS=" + ";".join(keys), "-P", PIN_KEYS],
                              capture_output=True, text=True)

    def pinned(self):
        names = sorted(os.listdir(self.folder))
        return {name: open(os.path.join(self.folder, name)).read() for name in names}

    def test_the_folder_holds_exactly_the_keys_of_the_last_configure(self):
        release = self.key("Release.pub", "release key")
        old = self.key("Old Release.pub", "old key")
        # Each configure, the keys then configured, and what the folder must hold after it.
        steps = [
            ([release, old], {"Release.pub": "release key", "Old Release.pub": "old key"}),
            ([release], {"Release.pub": "release key"}),  # a key taken out is no longer trusted
            ([], {}),
            ([old], {"Old Release.pub": "old key"}),
        ]
        for keys, expected in steps:
            result = self.pin(keys)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(self.pinned(), expected, keys)

        # A file that got there otherwise goes too; a changed key is taken anew.
        with open(os.path.join(self.folder, "Stray.pub"), "w") as f:
            f.write("stray")
        self.key("Old Release.pub", "old key, renewed")
        self.assertEqual(self.pin([old]).returncode, 0)
        self.assertEqual(self.pinned(), {"Old Release.pub": "old key, renewed"})

    def test_keys_that_cannot_be_pinned_fail_the_configure(self):
        one = self.key("Same.pub", "one")
        other = os.path.join(self.scratch, "elsewhere", "Same.pub")
        os.makedirs(os.path.dirname(other))
        with open(other, "w") as f:
            f.write("other")
        for keys in ([one, other], [os.path.join(self.scratch, "missing.pub")]):
            self.assertNotEqual(self.pin(keys).returncode, 0, keys)


@unittest.skipUnless(BUILD and os.path.exists(os.path.join(BUILD, "bin", "Ostrel")), "the application is not built")
class InstallTree(unittest.TestCase):
    def test_programs_are_stripped_and_their_debugging_information_kept_apart(self):
        with tempfile.TemporaryDirectory() as scratch:
            tree, debug = os.path.join(scratch, "tree"), os.path.join(scratch, "debug")
            subprocess.run([os.path.join(SOURCE, "scripts", "make-install-tree"), BUILD, tree, "--debug", debug], check=True)
            programs = [os.path.join(folder, name) for folder, _, names in os.walk(tree) for name in names
                        if is_elf(os.path.join(folder, name))]
            self.assertIn(os.path.join(tree, "bin", "Ostrel"), programs)
            self.assertGreater(len(programs), 10)
            for program in programs:
                self.assertFalse({".debug_info", ".symtab"} & sections(program), program)
                build_id = subprocess.run(["readelf", "-n", program], capture_output=True, text=True).stdout
                build_id = build_id.split("Build ID:")[1].split()[0]
                kept = os.path.join(debug, ".build-id", build_id[:2], build_id[2:] + ".debug")
                self.assertIn(".debug_info", sections(kept), program)


if __name__ == "__main__":
    unittest.main()
