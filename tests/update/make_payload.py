#!/usr/bin/env python3
"""Writes a zstd-compressed tar payload for the installer tests.
Usage: make_payload.py OUT KIND TAG [OUT KIND TAG]...
KIND good: a small tree whose self-test passes (TAG goes into share/ostrel/TAG);
a failing self-test (self-test-fails), or one added entry that the installer must refuse:
traversal, absolute, symlink, hardlink, device, fifo, setuid, duplicate, bomb (64 MiB of
zeros, a few KiB compressed). big: good plus a few MiB that do not compress, so that
extraction takes a moment."""
import io
import random
import subprocess
import sys
import tarfile


def add(tar, name, data=b"", mode=0o644, kind=tarfile.REGTYPE, link=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.linkname = link
    if kind == tarfile.REGTYPE:
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    else:
        if kind in (tarfile.CHRTYPE, tarfile.BLKTYPE):
            info.devmajor, info.devminor = 1, 3
        tar.addfile(info)


def main():
    arguments = sys.argv[1:]
    if not arguments or len(arguments) % 3:
        sys.exit(__doc__)
    for i in range(0, len(arguments), 3):
        write(*arguments[i:i + 3])


def write(out, kind, tag):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as tar:
        add(tar, ".", kind=tarfile.DIRTYPE, mode=0o755)
        add(tar, "./lib", kind=tarfile.DIRTYPE, mode=0o700)
        add(tar, "./lib/ostrel", kind=tarfile.DIRTYPE, mode=0o755)
        status = 1 if kind == "self-test-fails" else 0
        add(tar, "./lib/ostrel/ostrel-self-test", b"#!/bin/sh\nexit %d\n" % status, mode=0o700)
        add(tar, "./share/ostrel/" + tag, tag.encode(), mode=0o600)
        if kind == "big":
            add(tar, "./share/ostrel/big", random.Random(7).randbytes(4 << 20), mode=0o644)
        elif kind == "bomb":
            add(tar, "./share/ostrel/zeros", bytes(64 << 20), mode=0o644)
        elif kind == "traversal":
            add(tar, "./share/../../escaped", b"x")
        elif kind == "absolute":
            add(tar, "/tmp/ostrel-absolute-entry", b"x")
        elif kind == "symlink":
            add(tar, "./share/link", kind=tarfile.SYMTYPE, link="/etc")
        elif kind == "hardlink":
            add(tar, "./share/hard", kind=tarfile.LNKTYPE, link="./lib/ostrel/ostrel-self-test")
        elif kind == "device":
            add(tar, "./share/null", kind=tarfile.CHRTYPE, mode=0o666)
        elif kind == "fifo":
            add(tar, "./share/fifo", kind=tarfile.FIFOTYPE)
        elif kind == "setuid":
            add(tar, "./bin-setuid", b"#!/bin/sh\n", mode=0o4755)
        elif kind == "duplicate":
            add(tar, "./share/ostrel/" + tag, b"again")
        elif kind not in ("good", "self-test-fails"):
            sys.exit("unknown kind " + kind)
    with open(out, "wb") as f:
        subprocess.run(["zstd", "-q", "-c"], input=raw.getvalue(), stdout=f, check=True)


main()
