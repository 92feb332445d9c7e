#!/usr/bin/env python3
"""Checks that every source folder includes only the folders its library uses.

The graph is read from the mv_library(...) lines of the top CMakeLists.txt, the one place it is
written: a folder may include its own headers and those of the libraries its line names. A library
reached only through another is not the folder's to include: HTTP and RTSP reach the RTMP folder
through the hub, yet take the hub ports from hub_ports/, so a line that names a folder is the whole
truth of what it uses. main.cpp may include any folder; unused/ and the tests are not checked.
Exits 1 and lists each include that reaches past its folder's line."""
import os
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
with open(os.path.join(root, "CMakeLists.txt")) as f:
    cmake = f.read()
deps = {}
for m in re.finditer(r"^mv_library\(([a-z_]+)([^)]*)\)", cmake, re.M):
    deps[m.group(1)] = m.group(2).split()
if not deps:
    sys.exit("no mv_library lines found in CMakeLists.txt")


include = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.M)
faults = []
for d in sorted(deps):
    allowed = set(deps[d]) | {d}
    folder = os.path.join(root, d)
    for name in sorted(os.listdir(folder)):
        if not name.endswith((".h", ".cpp")):
            continue
        with open(os.path.join(folder, name), errors="replace") as f:
            for used in include.findall(f.read()):
                if used in deps and used not in allowed:
                    faults.append("%s/%s includes %s/, which mv_%s does not name" % (d, name, used, d))
for line in faults:
    print(line)
sys.exit(1 if faults else 0)
