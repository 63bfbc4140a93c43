"""A build names no path of its own checkout in what the compiler cache keys or keeps: the batch
files the configuration writes (their text is part of a batch's key) and the objects (a cached
object is handed as it is to every other checkout). Only a build folder inside the checkout can
be so: a folder elsewhere is reached from the sources by its own path."""
import os
import unittest

SOURCE = os.path.realpath(os.environ["OSTREL_SOURCE_DIR"])
BUILD = os.path.realpath(os.environ["OSTREL_BUILD_DIR"])


def files_below(top, keep):
    for folder, _, names in os.walk(top):
        for name in names:
            if keep(name):
                yield os.path.join(folder, name)


class CheckoutFree(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        if not BUILD.startswith(SOURCE + os.sep):
            self.skipTest("the build folder is outside the checkout")
        self.checkout = SOURCE.encode()

    def test_batch_files_include_their_sources_by_relative_path(self):
        batches = list(files_below(BUILD, lambda name: name.startswith("unity_") and name.endswith(".cpp")))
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
        objects = list(files_below(BUILD, lambda name: name.endswith(".o") and not name.endswith("_paths.cpp.o")))
        self.assertGreater(len(objects), 100)
        holding = []
        for path in objects:
            with open(path, "rb") as f:
                if self.checkout in f.read():
                    holding.append(os.path.relpath(path, BUILD))
        self.assertEqual(holding, [])


if __name__ == "__main__":
    unittest.main()
