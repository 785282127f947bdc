#!/usr/bin/env python3
"""Every path a shipped site file names is there when the service starts.

    site_paths.py ROOT UNIT SITE_IN_ROOT [AS_IN_ROOT]

ROOT is an unpacked package (the folder that holds etc/ and usr/), UNIT the
unit file, SITE_IN_ROOT the site file's place on the installed system (e.g.
/etc/norv/site.json). Relative paths are taken from the folder of
AS_IN_ROOT when given (a file the documentation says to copy there), else
from the site file's own folder, as smd-host takes them.

Files the host reads (a plug-in, a device configuration, a scenario file,
a token, a password or a certificate) must be files of the package; the
files it writes (history, events) must lie in a folder that the package
holds or that the unit makes (StateDirectory= and the like), and the cache
folder must be one of those itself. Prints one line per path and exits 1
when any is missing.
"""
import json
import os
import posixpath
import sys

# Where systemd makes each kind of folder for a system service.
UNIT_DIRS = {
    "StateDirectory": "/var/lib",
    "CacheDirectory": "/var/cache",
    "LogsDirectory": "/var/log",
    "ConfigurationDirectory": "/etc",
    "RuntimeDirectory": "/run",
}

# Keys whose values the host reads as files, at any depth of the site file.
READ_KEYS = {"plugin", "config_file", "token_file", "password_file", "ca_file", "cert_file",
             "key_file"}
BUILTIN_SCENARIOS = {"default", "ac-outage", "module-faults", "two-dc", "forty-modules",
                     "faulty-line"}


def unit_folders(unit_file):
    out = []
    with open(unit_file, encoding="utf-8") as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            if key in UNIT_DIRS:
                out += [posixpath.join(UNIT_DIRS[key], v) for v in value.split()]
    return out


def walk(value, key=None):
    """Yields (key, text) for every string under a key, at any depth."""
    if isinstance(value, dict):
        for k, v in value.items():
            yield from walk(v, k)
    elif isinstance(value, list):
        for v in value:
            yield from walk(v, key)
    elif isinstance(value, str) and key is not None:
        yield key, value


def main():
    root, unit, site_in_root = sys.argv[1:4]
    as_in_root = sys.argv[4] if len(sys.argv) > 4 else site_in_root
    base = posixpath.dirname(as_in_root)
    made = unit_folders(unit)
    if not made:
        print(f"{unit}: the unit makes no folder")
        return 1

    def resolve(p):
        return posixpath.normpath(p if p.startswith("/") else posixpath.join(base, p))

    def in_package(p, kind):
        return kind(os.path.join(root, p.lstrip("/")))

    def under_made(p):
        return any(p == d or p.startswith(d + "/") for d in made)

    with open(os.path.join(root, site_in_root.lstrip("/")), encoding="utf-8") as f:
        site = json.load(f)
    missing = 0
    checked = 0

    def report(ok, what, path, why):
        nonlocal missing, checked
        checked += 1
        print(f"{'ok' if ok else 'MISSING'}  {what}: {path} ({why})")
        if not ok:
            missing += 1

    for key in ("history", "events"):
        if key in site:
            p = resolve(site[key])
            folder = posixpath.dirname(p)
            ok = under_made(folder) or in_package(folder, os.path.isdir)
            report(ok, key, p, "its folder is made by the unit" if under_made(folder)
                   else "its folder is in the package" if ok else "no unit or package folder")
    if "cache_dir" in site:
        p = resolve(site["cache_dir"])
        report(under_made(p), "cache_dir", p,
               "made by the unit" if under_made(p) else "not made by the unit")
    for key, text in walk(site):
        if key == "scenario" and text in BUILTIN_SCENARIOS:
            continue
        if key in READ_KEYS or key == "scenario":
            p = resolve(text)
            ok = in_package(p, os.path.isfile)
            report(ok, key, p, "a file of the package" if ok else "not in the package")
    print(f"{site_in_root}: {checked} paths, {missing} missing")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
