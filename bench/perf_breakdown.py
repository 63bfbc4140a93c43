#!/usr/bin/python3
"""Where the time of a perf recording went, by call path.

Usage: bench/perf_breakdown.py PERF_DATA [--under FUNCTION ...] [--top N]

Reads `perf script` of a recording made with call graphs (bench/run --perf does so) and prints
the functions with the largest share of samples including their callees, then, for each
--under FUNCTION, how that function's share splits among the functions it calls.
Function names match by substring.
"""

import argparse
import collections
import subprocess
import sys


def samples(data):
    out = subprocess.run(["perf", "script", "-i", data, "-F", "ip,sym"], capture_output=True,
                         text=True, errors="replace", check=True).stdout
    stack = []
    for line in out.splitlines():
        line = line.strip()
        if not line:
            if stack:
                yield stack
            stack = []
            continue
        parts = line.split(None, 1)
        name = parts[1] if len(parts) > 1 else parts[0]
        # Inlined frames repeat the address; keep each name once per run of equal names.
        if not stack or stack[-1] != name:
            stack.append(name)
    if stack:
        yield stack


def short(name, width=110):
    return name if len(name) <= width else name[:width - 3] + "..."


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("data")
    ap.add_argument("--under", action="append", default=[])
    ap.add_argument("--top", type=int, default=40)
    args = ap.parse_args()

    total = 0
    inclusive = collections.Counter()
    below = {u: collections.Counter() for u in args.under}
    hits = collections.Counter()
    for stack in samples(args.data):  # leaf first
        total += 1
        for name in set(stack):
            inclusive[name] += 1
        for u in args.under:
            # the outermost frame matching u, and the frame it calls
            for i in range(len(stack) - 1, -1, -1):
                if u in stack[i]:
                    hits[u] += 1
                    below[u][stack[i - 1] if i > 0 else "(self)"] += 1
                    break
    if total == 0:
        sys.exit("no samples")
    print(f"{total} samples; share of samples that include each function:")
    for name, n in inclusive.most_common(args.top):
        print(f"  {100 * n / total:6.2f}%  {short(name)}")
    for u in args.under:
        print(f"\nunder {u} ({100 * hits[u] / total:.2f}% of all samples):")
        for name, n in below[u].most_common(15):
            print(f"  {100 * n / total:6.2f}%  {short(name)}")


if __name__ == "__main__":
    main()
