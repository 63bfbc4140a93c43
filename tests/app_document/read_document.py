#!/usr/bin/env python3
"""Reads a saved site document with Python's plistlib, walks the keyed archive and prints
its keys and values as JSON (data as its length, sets and arrays sorted), so a test can
check a saved file without the application's own reader.

Usage: read_document.py FILE... (one line of JSON per file)"""
import json
import plistlib
import sys


def resolve(objects, uid, depth=0):
    if depth > 16:
        raise ValueError("too deep")
    value = objects[uid.data] if isinstance(uid, plistlib.UID) else uid
    if isinstance(uid, plistlib.UID) and uid.data == 0:
        return None
    if isinstance(value, dict) and "$class" in value:
        name = objects[value["$class"].data]["$classname"]
        if name in ("NSDictionary", "NSMutableDictionary"):
            return {resolve(objects, k, depth + 1): resolve(objects, v, depth + 1)
                    for k, v in zip(value["NS.keys"], value["NS.objects"])}
        if name in ("NSSet", "NSMutableSet", "NSArray", "NSMutableArray"):
            members = [resolve(objects, v, depth + 1) for v in value["NS.objects"]]
            return {"class": name, "members": sorted(members, key=str)}
        raise ValueError("unexpected class " + name)
    if isinstance(value, bytes):
        return {"data": len(value)}
    return value


def read(path):
    with open(path, "rb") as f:
        raw = f.read()
    if not raw.startswith(b"bplist00"):
        raise SystemExit("not a binary property list")
    archive = plistlib.loads(raw)
    assert archive["$archiver"] == "NSKeyedArchiver", archive["$archiver"]
    objects = archive["$objects"]
    assert objects[0] == "$null"
    return {key: resolve(objects, value) for key, value in archive["$top"].items()}


def main():
    for path in sys.argv[1:]:
        print(json.dumps(read(path), sort_keys=True))


if __name__ == "__main__":
    main()
