"""A build names no path of its own checkout in what the compiler cache keys or keeps: the batch
files the configuration writes (their text is part of a batch's key) and the objects (a cached
object is handed as it is to every other checkout). Only a build folder inside the checkout can
be so: a folder elsewhere is reached from the sources by its own path."""
import os
import re
import subprocess
import unittest

SOURCE = os.path.realpath(os.environ["OSTREL_SOURCE_DIR"])
BUILD = os.path.realpath(os.environ["OSTREL_BUILD_DIR"])


# Only what this configuration builds: a build folder kept across changes of the build's
# layout also holds objects and batch files that nothing makes any more.
def built_objects():
    listing = subprocess.run(["ninja", "-C", BUILD, "-t", "targets", "all"],
                             capture_output=True, text=True, check=True).stdout
    for line in listing.splitlines():
        path = os.path.join(BUILD, line.rsplit(": ", 1)[0])
        if path.endswith(".o") and not path.endswith("_paths.cpp.o") and os.path.isfile(path):
            yield path


def batch_files():
    with open(os.path.join(BUILD, "build.ninja"), encoding="utf-8") as f:
        named = set(re.findall(r"[^\s$:]*_unity/unity_[0-9]+\.cpp(?=[\s:])", f.read()))
    return sorted(path if os.path.isabs(path) else os.path.join(BUILD, path) for path in named)


class CheckoutFree(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        if not BUILD.startswith(SOURCE + os.sep):
            self.skipTest("the build folder is outside the checkout")
        if not os.path.isfile(os.path.join(BUILD, "build.ninja")):
            self.skipTest("a build not made by ninja")
        self.checkout = SOURCE.encode()

    def test_batch_files_include_their_sources_by_relative_path(self):
        batches = batch_files()
        if not batches:
            self.skipTest("a build without batches")
        for batch in batches:
            with open(batch, "rb") as f:
                text = f.read()
            with self.subTest(batch=os.path.relpath(batch, BUILD)):
                self.assertNotIn(self.checkout, text)
                for line in text.splitlines():
                    if line.startswith(b"#include"):
                        included = line.split(b'"')[1].decode()
                        self.assertTrue(os.path.isfile(os.path.join(os.path.dirname(batch), included)), included)

    def test_objects_hold_no_path_of_the_checkout(self):
        # A test program's paths source holds the checkout's paths on purpose: it is the one
        # object compiled again in every checkout.
        objects = list(built_objects())
        self.assertGreater(len(objects), 100)
        holding = []
        for path in objects:
            with open(path, "rb") as f:
                if self.checkout in f.read():
                    holding.append(os.path.relpath(path, BUILD))
        self.assertEqual(holding, [])


if __name__ == "__main__":
    unittest.main()
