#!/usr/bin/env bash
# A unit that never answers costs only its own time: a bounded run (--rounds)
# ends once every answering device has done its rounds, naming the one that
# did not, with exit status 3; --timeout gives up on that device alone, and
# the run ends when the others are done. A site whose every device gives up
# ends with 3 as well.
set -euo pipefail
BIN=$1
source "$(dirname "$0")/support/e2e_lib.sh"

python3 - "$BIN" "$T" <<'PY'
import re, socket, subprocess, sys, threading
from e2e_lib import *
from site_lib import Host
BIN, T = sys.argv[1], sys.argv[2]

# A device server that takes the connection and never says a word.
mute = socket.socket()
mute.bind(("127.0.0.1", 0))
mute.listen(8)
held = []
def accept():
    while True:
        try:
            c, _ = mute.accept()
        except OSError:
            return
        held.append(c)
threading.Thread(target=accept, daemon=True).start()
MUTE = "tcp:127.0.0.1:%d" % mute.getsockname()[1]

def site(path, lines):
    write_json(path, {"site": "dead", "retry_interval": 1, "lines": lines})

answering = {"name": "bus", "port": "sim:", "devices": [
    {"name": "a", "address": 1, "data_id": 1}, {"name": "b", "address": 2, "data_id": 2}]}
silent = {"name": "far", "port": MUTE, "devices": [{"name": "silent", "address": 1, "data_id": 3}]}
site(T + "/mixed.json", [answering, silent])
# A unit on the same line as the answering ones that never answers.
mute_unit = scenario("default")
mute_unit["faults"] = [{"kind": "no_answer", "rate": 1.0}]
write_json(T + "/mute-unit.json", mute_unit)
site(T + "/shared.json", [{"name": "bus", "port": "sim:", "devices": answering["devices"] + [
    {"name": "ghost", "address": 9, "data_id": 9, "scenario": T + "/mute-unit.json"}]}])
site(T + "/all-dead.json", [silent])

def ends(args, what):
    h = Host(BIN, T, *args)
    rc = h.finish(240)
    return h, rc, h.stderr()

def gave_up_lines(err):
    return [l for l in err.splitlines() if re.match(r"smd-host: (gave up: )?device \S+ ", l)]

cases = [
    # site, options, devices that must complete, the one that does not
    ("mixed.json", ["--rounds", "2"], ["a", "b"], "silent"),
    ("mixed.json", ["--rounds", "2", "--timeout", "4"], ["a", "b"], "silent"),
    # The silent unit on the same line as the answering ones.
    ("shared.json", ["--rounds", "2"], ["a", "b"], "ghost"),
]
for name, opts, done, dead in cases:
    h, rc, err = ends([T + "/" + name] + opts, name)
    want = int(opts[opts.index("--rounds") + 1])
    for d in done:
        check(h.count(d) >= want, "%s %s: %s did %d of %d rounds: %s" % (name, opts, d, h.count(d), want, err[-600:]))
    check(h.count(dead) == 0, "%s %s: %s completed rounds" % (name, opts, dead))
    check(rc == 3, "%s %s: exit %d, not 3: %s" % (name, opts, rc, err[-600:]))
    named = gave_up_lines(err)
    check(len(named) == 1 and dead in named[0] and not any(d + ":" in named[0] for d in done),
          "%s %s: the device that did not finish is named once: %r" % (name, opts, err[-600:]))
    check(re.search(r"^smd-host: 1 of %d devices did not finish$" % (len(done) + 1), err, re.M),
          "%s %s: the count of devices that did not finish: %r" % (name, opts, err[-600:]))

# Every device gives up: the run ends by itself with 3, naming it.
h, rc, err = ends([T + "/all-dead.json", "--timeout", "3"], "all dead")
check(rc == 3 and "silent" in err and "gave up" in err, "all dead: exit %d: %s" % (rc, err[-600:]))
mute.close()
print("ok")
PY
echo "e2e_site_dead_unit: ok"
