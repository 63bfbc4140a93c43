#!/usr/bin/env python3
"""Writes site document files for the reader's tests, with a keyed-archive writer of its
own (Python's plistlib), so the reader is checked against files it did not write itself.

Usage: document_fixtures.py FOLDER"""
import os
import plistlib
import struct
import sys

UID = plistlib.UID


class Archive:
    def __init__(self):
        self.objects = ["$null"]
        self.top = {}
        self.classes = {}

    def add(self, value):
        if value is None:
            return UID(0)
        if isinstance(value, (list, set, frozenset, dict)):
            index = len(self.objects)
            self.objects.append(None)
            if isinstance(value, dict):
                keys = [self.add(k) for k in value]
                members = [self.add(v) for v in value.values()]
                obj = {"NS.keys": keys, "NS.objects": members, "$class": self.cls("NSMutableDictionary")}
            else:
                members = [self.add(v) for v in value]
                name = "NSMutableArray" if isinstance(value, list) else "NSMutableSet"
                obj = {"NS.objects": members, "$class": self.cls(name)}
            self.objects[index] = obj
            return UID(index)
        self.objects.append(value)
        return UID(len(self.objects) - 1)

    def cls(self, name):
        if name not in self.classes:
            self.objects.append({"$classname": name, "$classes": [name, "NSObject"]})
            self.classes[name] = UID(len(self.objects) - 1)
        return self.classes[name]

    def object(self, key, value):
        self.top[key] = self.add(value)

    def inline(self, key, value):
        self.top[key] = value

    def bytes(self):
        return plistlib.dumps({"$version": 100000, "$archiver": "NSKeyedArchiver",
                               "$top": self.top, "$objects": self.objects},
                              fmt=plistlib.FMT_BINARY, sort_keys=False)


def bookmark(path, device=0, inode=0):
    encoded = path.encode()
    return b"OSTRELBM" + struct.pack("<IQQI", 1, device, inode, len(encoded)) + encoded


def base(folder_bookmark=None):
    """A document as this version saves a new one."""
    a = Archive()
    a.object("version", "1.0")
    a.object("optionSets", {"rootfolder", "reach"})
    a.object("rootFolderSet.enabled", 1)
    if folder_bookmark is not None:
        a.object("rootFolderSet.path", folder_bookmark)
    a.object("reachSet.enabled", 1)
    a.object("reachSet.reach", 1)
    a.object("localPortSet.enabled", 0)
    a.object("localPortSet.port", 50123)
    a.object("natSet.enabled", 0)
    a.object("natSet.port", 50123)
    a.object("passwordSet.enabled", 0)
    a.object("passwordSet.realm", "Vesk Ostrel (abcdefgh)")
    a.object("passwordSet.users", {})
    a.object("passwordSet.username", None)
    a.object("passwordSet.digest", None)
    return a


def main():
    folder = sys.argv[1]
    digest = "0123456789abcdef0123456789abcdef"
    files = {}

    for version in (1, 2, 7):
        a = base()
        a.inline("compatibleVersion", version)
        a.object("localPortSet.port", 8080)
        files["compatible-%d" % version] = a
    # Of another kind than a whole number, or beyond a signed 64-bit one.
    for name, version in (("real", 2.0), ("text", "5"), ("huge", 1 << 63), ("flag", True)):
        a = base()
        if isinstance(version, str):
            a.object("compatibleVersion", version)
        else:
            a.inline("compatibleVersion", version)
        a.object("localPortSet.port", 8080)
        files["compatible-" + name] = a

    a = base()
    a.object("passwordSet.enabled", 1)
    a.object("passwordSet.users", None)
    a.object("passwordSet.username", "bob")
    a.object("passwordSet.digest", digest)
    files["legacy-user"] = a

    a = base()
    a.object("passwordSet.users", {"alice": "fedcba9876543210fedcba9876543210"})
    a.object("passwordSet.username", "bob")
    a.object("passwordSet.digest", digest)
    files["legacy-user-beside-users"] = a

    # The folder of this bookmark is gone (never made).
    files["missing-folder"] = base(bookmark(os.path.join(folder, "gone-%d" % os.getpid())))

    # A file where a folder should be.
    plain = os.path.join(folder, "plain-file")
    with open(plain, "w") as f:
        f.write("not a folder")
    info = os.stat(plain)
    files["not-a-folder"] = base(bookmark(plain, info.st_dev, info.st_ino))

    site = os.path.join(folder, "site")
    os.makedirs(site, exist_ok=True)
    info = os.stat(site)
    a = base(bookmark(site, info.st_dev, info.st_ino))
    a.inline("logMaximum", 250)
    a.object("logVisibleFields", {"status", "path", "host"})
    a.inline("dashboardAutoUpdate", False)
    a.object("optionSets", {"rootfolder", "reach", "nat", "nonsense", 5})
    a.object("reachSet.reach", 2)
    a.object("localPortSet.enabled", 1)
    a.object("localPortSet.port", 8080)
    a.object("natSet.port", 443)
    files["every-value"] = a

    # Values of the wrong kind or out of range count as absent.
    a = base()
    a.inline("logMaximum", 0)
    a.object("logVisibleFields", {"nonsense", 7})
    a.object("dashboardAutoUpdate", "no")
    a.object("reachSet.reach", 3)
    a.object("reachSet.enabled", "yes")
    a.object("localPortSet.enabled", 2)
    a.object("localPortSet.port", "8080")
    a.object("natSet.port", 65536)
    a.object("passwordSet.enabled", 1.5)
    a.object("passwordSet.realm", ["not", "a", "text"])
    a.object("passwordSet.users", {"alice": "not a digest"})
    a.object("passwordSet.username", "bob")
    a.object("passwordSet.digest", "abc")
    files["wrong-kinds"] = a

    a = base()
    a.inline("logMaximum", 100001)
    a.object("reachSet.reach", -1)
    a.object("localPortSet.port", 0)
    a.object("natSet.port", -443)
    a.object("optionSets", ["rootfolder", "reach", "nat"])
    files["out-of-range"] = a

    a = Archive()
    a.object("version", "1.0")
    a.object("rootFolderSet.path", bookmark(site, info.st_dev, info.st_ino))
    files["optional-keys-absent"] = a

    # Damaged password entries: each bad one is left out alone, the good ones stay.
    good = {"alice": "fedcba9876543210fedcba9876543210", "carol": "00112233445566778899aabbccddeeff"}
    damaged = {
        "tab-in-name": {"bo\tb": digest},
        "del-in-name": {"bob\x7f": digest},
        "empty-name": {"": digest},
        "short-digest": {"bob": digest[:-1]},
        "not-hex-digest": {"bob": "z" + digest[1:]},
        "number-digest": {"bob": 7},
    }
    for name, entry in damaged.items():
        a = base()
        a.object("passwordSet.enabled", 1)
        a.object("optionSets", {"rootfolder", "reach", "password"})
        a.object("passwordSet.users", dict(good, **entry))
        files["damaged-" + name] = a
    a = base()
    a.object("passwordSet.enabled", 1)
    a.object("optionSets", {"rootfolder", "reach", "password"})
    a.object("passwordSet.realm", "Our\tSite")
    a.object("passwordSet.users", good)
    files["damaged-realm"] = a
    a = base()
    a.object("passwordSet.enabled", 1)
    a.object("optionSets", {"rootfolder", "reach", "password"})
    a.object("passwordSet.users", {"bo\tb": digest, "eve": "x"})
    files["damaged-every-user"] = a

    # Damaged passwords flags, with the set's users or without any: passwords stay on.
    flags = (("two", 2), ("minus-one", -1), ("yes", "yes"), ("text-one", "1"), ("real", 1.0), ("data", b"\x01"),
             ("list", [1]))
    for name, flag in flags:
        for users, suffix in ((good, ""), ({}, "-no-users")):
            a = base()
            a.object("passwordSet.enabled", flag)
            a.object("passwordSet.users", users)
            files["damaged-enabled-" + name + suffix] = a

    for name, archive in files.items():
        with open(os.path.join(folder, name + ".ostrel"), "wb") as f:
            f.write(archive.bytes())


if __name__ == "__main__":
    main()
