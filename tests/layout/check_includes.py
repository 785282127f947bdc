#!/usr/bin/env python3
"""Checks the layers of the source tree: a file includes only headers of its
own layer or of the layers below it, and no two files include each other,
directly or round a longer loop.

    check_includes.py SOURCE_DIR

Prints one line per fault and exits 1 when there is any."""
import os
import re
import sys

# Lowest first. A folder may include from its own layer and every layer
# below; the site's sub-folders are layers of their own, with config, state
# and storage side by side (none of them includes another).
LAYERS = [
    ("common",),
    ("host",),
    ("record",),
    ("device",),
    ("plugin",),
    ("sim",),
    ("site/config",), ("site/state",), ("site/storage",),
    ("site/console",),
    ("site",),
    ("north",),
    ("apps",),
]
# Layers that sit side by side: neither may include the other.
SIDE_BY_SIDE = {"site/config", "site/state", "site/storage"}
RANK = {}
for rank, names in enumerate(LAYERS):
    for n in names:
        RANK[n] = rank
RANK["site/state"] = RANK["site/storage"] = RANK["site/config"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE = (".h", ".cpp", ".ipp")


def layer_of(path):
    """The layer a repository path belongs to, or None outside the layers."""
    parts = path.split("/")
    if len(parts) >= 3 and "/".join(parts[:2]) in RANK:
        return "/".join(parts[:2])
    if len(parts) >= 2 and parts[0] in RANK:
        return parts[0]
    return None


def main():
    if len(sys.argv) != 2:
        print("usage: check_includes.py SOURCE_DIR", file=sys.stderr)
        return 2
    top = sys.argv[1]
    includes = {}
    for folder in sorted({n.split("/")[0] for n in RANK}):
        for root, _dirs, files in os.walk(os.path.join(top, folder)):
            for f in files:
                if not f.endswith(SOURCE):
                    continue
                path = os.path.relpath(os.path.join(root, f), top)
                with open(os.path.join(top, path), encoding="utf-8", errors="replace") as fh:
                    text = fh.read()
                # Includes are named from the top of the tree; one without a
                # folder names a file beside the includer.
                here = os.path.dirname(path)
                found = []
                for inc in INCLUDE.findall(text):
                    if "/" not in inc:
                        inc = os.path.join(here, inc)
                    if os.path.exists(os.path.join(top, inc)):
                        found.append(inc)
                includes[path] = found
    faults = []
    for path, incs in sorted(includes.items()):
        mine = layer_of(path)
        for inc in incs:
            theirs = layer_of(inc)
            if mine is None or theirs is None or theirs == mine:
                continue
            if RANK[theirs] > RANK[mine]:
                faults.append("%s includes %s: %s is above %s" % (path, inc, theirs, mine))
            elif mine in SIDE_BY_SIDE and theirs in SIDE_BY_SIDE:
                faults.append("%s includes %s: %s and %s sit side by side" % (path, inc, mine, theirs))
    # Loops: a depth-first walk that meets a file still on its path.
    state = {}
    def walk(node, trail):
        state[node] = 1
        trail.append(node)
        for nxt in includes.get(node, []):
            if state.get(nxt) == 1:
                loop = trail[trail.index(nxt):] + [nxt]
                faults.append("include loop: " + " -> ".join(loop))
            elif nxt not in state:
                walk(nxt, trail)
        trail.pop()
        state[node] = 2
    for node in sorted(includes):
        if node not in state:
            walk(node, [])
    for f in faults:
        print(f)
    print("%d files, %d faults" % (len(includes), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
