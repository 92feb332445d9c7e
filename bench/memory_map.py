#!/usr/bin/env python3
"""Where a running server's resident memory is: the malloc heap, the coroutine stacks, the rest.

  python3 bench/memory_map.py PID                 # breakdown, and the stacks' depth
  python3 bench/memory_map.py PID --stack-kib 72  # stacks of that mapping size (without guards)

Reads /proc/PID/smaps and /proc/PID/pagemap (root, or the server's own user, for the page
bits). The heap is the brk arena ([heap]); the coroutine stacks are anonymous mappings that State
Threads maps, each with a guard page below it. Stacks are told apart by their guard pages where
the kernel reports guard regions in pagemap (bit 58, Linux 6.15 and later), otherwise by cutting
the anonymous mappings from their top into pieces of --stack-kib (a stack's size plus its two
red-zone pages); large malloc blocks among them make that cut approximate.

For every stack it counts the resident pages and the depth: from the top of the stack down to the
deepest resident page. A stack page, once touched, stays resident until the stack is trimmed, so
the depth is the deepest the stack has been used since.
"""

import argparse
import collections
import re
import struct
import sys

PAGE = 4096
PRESENT = 1 << 63
SWAPPED = 1 << 62
GUARD = 1 << 58


def mappings(pid):
    rows, cur = [], None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            m = re.match(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ (\d+)\s*(.*)$", line)
            if m:
                cur = {"lo": int(m.group(1), 16), "hi": int(m.group(2), 16), "perm": m.group(3),
                       "inode": int(m.group(4)), "path": m.group(5).strip(), "Rss": 0}
                rows.append(cur)
                continue
            key, _, val = line.partition(":")
            if cur is not None and key in ("Rss", "Anonymous"):
                cur[key] = int(val.split()[0])
    return rows


def breakdown(pid):
    """Resident KiB of the heap, of the other anonymous mappings (stacks, large blocks), and of
    everything else (the binary, libraries, the main thread's stack)."""
    out = collections.Counter()
    for r in mappings(pid):
        if r["path"] == "[heap]":
            out["heap"] += r["Rss"]
        elif r["path"] == "" and r["inode"] == 0:
            out["anon"] += r["Rss"]
        else:
            out["other"] += r["Rss"]
    return out


def page_bits(pid, lo, hi):
    with open("/proc/%d/pagemap" % pid, "rb") as f:
        f.seek(lo // PAGE * 8)
        data = f.read((hi - lo) // PAGE * 8)
    return struct.unpack("<%dQ" % (len(data) // 8), data)


def stacks(pid, stack_kib=None):
    """(resident pages, depth in pages) for every coroutine stack found."""
    found = []
    regions = [r for r in mappings(pid) if r["path"] == "" and r["inode"] == 0 and r["perm"] == "rw-p"]
    for r in regions:
        bits = page_bits(pid, r["lo"], r["hi"])
        if any(b & GUARD for b in bits):
            pieces, start = [], None
            for i, b in enumerate(bits):
                if b & GUARD:
                    if start is not None and i > start:
                        pieces.append((start, i))
                    start = i + 1
            # The last piece runs to the end of the mapping only if a stack is there (a stack's
            # guard is below it, so whatever follows the last guard is a stack).
            if start is not None and start < len(bits):
                pieces.append((start, len(bits)))
        elif stack_kib:
            unit = stack_kib * 1024 // PAGE
            if len(bits) < unit:
                continue
            pieces = [(end - unit, end) for end in range(len(bits), unit - 1, -unit)]
        else:
            continue
        for a, b in pieces:
            present = [i for i in range(a, b) if bits[i] & (PRESENT | SWAPPED)]
            if not present:
                found.append((0, 0))
                continue
            found.append((len(present), b - min(present)))
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("pid", type=int)
    ap.add_argument("--stack-kib", type=int, default=0,
                    help="mapping size of one stack when the kernel does not report guard pages")
    args = ap.parse_args()
    b = breakdown(args.pid)
    print("resident KiB: heap %d  anonymous (stacks, large blocks) %d  binary and libraries %d"
          % (b["heap"], b["anon"], b["other"]))
    st = stacks(args.pid, args.stack_kib)
    if not st:
        print("no stacks told apart (give --stack-kib)")
        return
    pages = sum(p for p, _ in st)
    depth = collections.Counter(d for _, d in st)
    print("stacks %d  resident %d KiB (%.1f KiB a stack)  deepest %d KiB"
          % (len(st), pages * 4, pages * 4.0 / len(st), max(d for _, d in st) * 4))
    print("depth KiB: " + "  ".join("%d:%d" % (d * 4, n) for d, n in sorted(depth.items())))


if __name__ == "__main__":
    sys.exit(main())
