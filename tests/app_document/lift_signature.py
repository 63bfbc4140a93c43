#!/usr/bin/env python3
"""Writes a crafted copy of a site document this person saved, as anyone who got the file
could (Python's plistlib): the signed folder and every other value lifted as they are, with
other values for the given keys.

Usage: lift_signature.py SAVED OUT KEY=JSON... (a JSON object becomes a dictionary of texts;
null takes the key out)"""
import json
import plistlib
import sys


def main():
    saved, out = sys.argv[1], sys.argv[2]
    with open(saved, "rb") as f:
        archive = plistlib.load(f)
    objects, top = archive["$objects"], archive["$top"]

    def add(value):
        objects.append(value)
        return plistlib.UID(len(objects) - 1)

    for change in sys.argv[3:]:
        key, _, text = change.partition("=")
        value = json.loads(text)
        if value is None:
            top.pop(key, None)
        elif isinstance(value, dict):
            cls = add({"$classname": "NSMutableDictionary", "$classes": ["NSMutableDictionary", "NSDictionary", "NSObject"]})
            keys = [add(k) for k in value]
            members = [add(v) for v in value.values()]
            top[key] = add({"NS.keys": keys, "NS.objects": members, "$class": cls})
        else:
            top[key] = add(value)
    with open(out, "wb") as f:
        f.write(plistlib.dumps(archive, fmt=plistlib.FMT_BINARY, sort_keys=False))


if __name__ == "__main__":
    main()
