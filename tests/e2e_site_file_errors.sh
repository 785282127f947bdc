#!/usr/bin/env bash
# Every mistake in a site file, or in a file it names, stops smd-host before
# anything is polled with exit status 2 and one line: FILE:LINE: key.path:
# reason. Nothing is written (no events file), nothing is printed on
# standard output.
set -euo pipefail
BIN=$1
source "$(dirname "$0")/support/e2e_lib.sh"

python3 - "$BIN" "$T" <<'PY'
import json, os, re, subprocess, sys
from e2e_lib import *
BIN, T = sys.argv[1], sys.argv[2]

def write_text(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)

def site_text(device_lines, port='"sim:"'):
    # One device per line of the file, so each key's line number is known.
    return "\n".join([
        '{',
        '  "site": "broken",',
        '  "events": "%s/ev.jsonl",' % T,
        '  "lines": [',
        '    {',
        '      "name": "bus",',
        '      "port": %s,' % port,
        '      "devices": [',
        '        {',
        '          "name": "u1",',
        '          "address": 1,',
    ] + ['          ' + l + ',' for l in device_lines] + [
        '          "data_id": 1',
        '        }',
        '      ]',
        '    }',
        '  ]',
        '}', ''])
FIRST = 12  # the line of the first of device_lines

write_text(T + "/not-a-plugin.so", "just text\n")
write_text(T + "/zero.json", '{\n  "appSetting": {\n    "timeout_ms": "0"\n  }\n}\n')
write_text(T + "/bad-scenario.json", '{"rectifier": {"modules": "many"}}\n')

DEV = "lines[0].devices[0]"
cases = [
    # what, device lines, (file, line, key path, words of the reason)
    ("a plug-in that is not there", ['"plugin": "%s/none/norv_538.so"' % T],
     ("site.json", FIRST, DEV + ".plugin", "No such file")),
    ("a file that is no plug-in", ['"plugin": "%s/not-a-plugin.so"' % T],
     ("site.json", FIRST, DEV + ".plugin", "cannot load plug-in")),
    ("a device type the plug-in lacks", ['"type": "norv_999"'],
     ("site.json", FIRST, DEV + ".type", "norv_999")),
    ("a time-out the device refuses, in its file", ['"config_file": "zero.json"'],
     ("zero.json", 3, "appSetting.timeout_ms", "timeout_ms")),
    ("a time-out the device refuses, inline",
     ['"config": {"appSetting": {"timeout_ms": "0"}}'],
     ("site.json", FIRST, DEV + ".config.appSetting.timeout_ms", "timeout_ms")),
    ("a configuration file that is missing", ['"config_file": "gone.json"'],
     ("site.json", FIRST, DEV + ".config_file", "gone.json")),
    ("a scenario file that is wrong", ['"scenario": "bad-scenario.json"'],
     ("site.json", FIRST, DEV + ".scenario", "modules")),
]
for what, dev_lines, (file, line, path, reason) in cases:
    write_text(T + "/site.json", site_text(dev_lines))
    if os.path.exists(T + "/ev.jsonl"):
        os.unlink(T + "/ev.jsonl")
    p = subprocess.run([BIN + "/smd-host", "--site", T + "/site.json", "--rounds", "1"],
                       capture_output=True, text=True, timeout=120)
    err = p.stderr
    check(p.returncode == 2, "%s: exit %d, not 2: %r" % (what, p.returncode, err))
    check(err.count("\n") == 1, "%s: not one line: %r" % (what, err))
    head = "smd-host: %s:%d: %s: " % (os.path.join(T, file), line, path)
    check(err.startswith(head), "%s: %r does not start with %r" % (what, err, head))
    check(reason in err, "%s: %r does not say %r" % (what, err, reason))
    check(p.stdout == "", "%s: printed %r" % (what, p.stdout))
    check(not os.path.exists(T + "/ev.jsonl"), "%s: an events file was made" % what)
print("ok")
PY
echo "e2e_site_file_errors: ok"
