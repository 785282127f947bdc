#!/usr/bin/env bash
# smd-host's history and events under the faults of a real host: a damaged or
# foreign database is refused at start and left as it was; a lock held by
# another program neither stops polling nor loses rows; kill -9 at any moment
# leaves a sound database with every row reported as saved; the events file
# and the log follow mv and SIGHUP, and the events file rotates by size.
set -euo pipefail
BIN=$1
source "$(dirname "$0")/support/e2e_lib.sh"

# wait_for SECONDS CMD...: runs CMD every 0.1 s until it succeeds.
wait_for() {
  local limit=$1
  shift
  local i
  for i in $(seq 1 $((limit * 10))); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  "$@"
}
count() { [ -f "$2" ] && grep -c "\"event\":\"$1\"" "$2" || echo 0; }
at_least() { [ "$(count "$1" "$2")" -ge "$3" ]; }

# start_host NAME ARGS...: smd-host ARGS in the background; HOST_PID.
start_host() {
  local name=$1
  shift
  "$BIN/smd-host" "$@" >"$T/$name.out" 2>"$T/$name.err" &
  HOST_PID=$!
}
# stop_host NAME: SIGTERM, and fail unless it exits 0.
stop_host() {
  kill -TERM "$HOST_PID"
  local rc=0
  wait "$HOST_PID" || rc=$?
  [ "$rc" -eq 0 ] || die "$1: exit $rc: $(cat "$T/$1.err")"
}

# ---- refused at start: a damaged database, another program's database.
python3 - "$T" <<'PY'
import sqlite3, sys
T = sys.argv[1]
schema = ("CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, time TEXT NOT NULL,"
          " unix_time INTEGER NOT NULL, data_id INTEGER NOT NULL, record BLOB NOT NULL)")
con = sqlite3.connect(T + "/damaged.db")
con.execute(schema)
for i in range(40):
    con.execute("INSERT INTO history(time, unix_time, data_id, record) VALUES('t', ?, 1, ?)",
                (i, bytes(1712)))
con.commit()
con.close()
raw = bytearray(open(T + "/damaged.db", "rb").read())
for i in range(3 * 4096, 6 * 4096):
    raw[i] = (i * 7) & 0xff
open(T + "/damaged.db", "wb").write(raw)
con = sqlite3.connect(T + "/foreign.db")
con.execute(schema)
con.execute("CREATE TABLE invoices(n INTEGER)")
con.execute("INSERT INTO invoices VALUES(42)")
con.commit()
con.close()
PY
for c in "damaged.db:is damaged\|damaged (" "foreign.db:holds objects of another program (table invoices)"; do
  f=${c%%:*}
  says=${c#*:}
  before=$(sha256sum <"$T/$f")
  rc=0
  host --rounds 1 --history "$T/$f" || rc=$?
  [ "$rc" -eq 1 ] || die "--history $f: exit $rc, expected 1"
  grep -q "$says" "$T/host.err" || die "--history $f: $(cat "$T/host.err")"
  [ "$(wc -l <"$T/host.err")" -eq 1 ] || die "--history $f: more than one line: $(cat "$T/host.err")"
  [ "$(sha256sum <"$T/$f")" = "$before" ] || die "--history $f changed the file"
  [ ! -e "$T/$f-wal" ] && [ ! -e "$T/$f-shm" ] || die "--history $f left files beside it"
done

# ---- a lock held by another program: polling goes on, rows come afterwards.
start_host lock --history "$T/lock.db" --events "$T/lock.jsonl"
wait_for 60 at_least history "$T/lock.jsonl" 1 || die "no history row before the lock"
python3 - "$T" <<'PY'
import json, sqlite3, sys, time
T = sys.argv[1]
def counts():
    n = {"publish": 0, "history": 0}
    for line in open(T + "/lock.jsonl", encoding="utf-8"):
        e = json.loads(line)
        if e["event"] in n:
            n[e["event"]] += 1
    return n
con = sqlite3.connect(T + "/lock.db", isolation_level=None)
con.execute("BEGIN EXCLUSIVE")
time.sleep(0.5)  # a commit under way at the start may still finish
start = counts()
time.sleep(8)
during = counts()
con.execute("COMMIT")
con.close()
published = during["publish"] - start["publish"]
if published < 2:
    sys.exit("FAIL: %d rounds published during 8 s of lock" % published)
if during["history"] != start["history"]:
    sys.exit("FAIL: history events while the database was locked: %r -> %r" % (start, during))
# After the release every round so far gets its row.
deadline = time.time() + 30
while time.time() < deadline and counts()["history"] < during["publish"]:
    time.sleep(0.1)
if counts()["history"] < during["publish"]:
    sys.exit("FAIL: rows did not arrive after the lock: %r" % counts())
PY
stop_host lock
python3 - "$T" <<'PY'
import sys
from e2e_lib import *
T = sys.argv[1]
ev = load_events(T + "/lock.jsonl")
hist = of(ev, "history")
rows = history_rows(T + "/lock.db")
check(len(rows) == len(publishes(ev)) == len(hist), "%d rows, %d rounds, %d history events"
      % (len(rows), len(publishes(ev)), len(hist)))
check([h["row"] for h in hist] == [r[0] for r in rows], "history events name other rows")
check(not [h for h in hist if h.get("dropped")], "rows were dropped")
PY
grep -q "database is locked; keeping up to 1024 rows in memory and trying again" "$T/lock.err" ||
  die "no word of the lock: $(cat "$T/lock.err")"
[ "$(grep -c "database is locked" "$T/lock.err")" -eq 1 ] || die "the lock was reported more than once"
grep -q "history: saving again" "$T/lock.err" || die "no word of the recovery: $(cat "$T/lock.err")"

# ---- kill -9 at any moment: a sound database holding every row reported.
for i in 1 2 3 4 5; do
  start_host "kill$i" --history "$T/kill.db" --events "$T/kill$i.jsonl"
  # From before the first round to a few rounds in.
  sleep "$(python3 -c "import random; print(random.uniform(0.3, 4.0))")"
  kill -KILL "$HOST_PID"
  wait "$HOST_PID" 2>/dev/null || true
  python3 - "$T" "$i" <<'PY'
import os, sqlite3, sys
from e2e_lib import *
T, n = sys.argv[1], int(sys.argv[2])
reported = []
for k in range(1, n + 1):
    if os.path.exists(T + "/kill%d.jsonl" % k):
        reported += [e["row"] for e in of(load_events(T + "/kill%d.jsonl" % k), "history") if e["row"]]
if not os.path.exists(T + "/kill.db"):
    check(not reported, "rows reported but no database")
    sys.exit(0)
con = sqlite3.connect(T + "/kill.db")
check(con.execute("PRAGMA integrity_check").fetchone()[0] == "ok", "kill %d: database damaged" % n)
ids = {r[0] for r in con.execute("SELECT id FROM history")}
con.close()
missing = [r for r in reported if r not in ids]
check(not missing, "kill %d: rows reported as saved are missing: %r" % (n, missing))
check(len(ids) >= len(reported), "kill %d: %d rows for %d saved events" % (n, len(ids), len(reported)))
PY
done
# A later host takes the database as it was left.
host_ok --rounds 1 --history "$T/kill.db"

# ---- a file size limit (ulimit -f): a write past it fails as on a full
# disk and is told; the host is not ended by SIGXFSZ and polls on.
rc=0
(ulimit -f 8 && exec timeout 60 "$BIN/smd-host" --rounds 4 --events "$T/fsize.jsonl" \
  >"$T/fsize.out" 2>"$T/fsize.err") || rc=$?
[ "$rc" -eq 0 ] || die "under ulimit -f: exit $rc: $(cat "$T/fsize.err")"
grep -q "cannot write events file $T/fsize.jsonl: File too large" "$T/fsize.err" ||
  die "under ulimit -f: $(cat "$T/fsize.err")"
[ "$(grep -c '^round ' "$T/fsize.out")" -eq 4 ] || die "under ulimit -f: not 4 rounds: $(cat "$T/fsize.out")"
[ "$(wc -c <"$T/fsize.jsonl")" -le 8192 ] || die "the events file grew past the limit"
python3 -c 'import sys; from e2e_lib import load_events; load_events(sys.argv[1])' "$T/fsize.jsonl"

# ---- the events file and the log follow mv and SIGHUP; size rotation.
start_host rot --events "$T/ev.jsonl" --log "$T/d.log" --events-max-bytes 30000
wait_for 60 at_least publish "$T/ev.jsonl" 1 || die "no round"
mv "$T/ev.jsonl" "$T/ev.moved"
mv "$T/d.log" "$T/d.moved"
wait_for 30 at_least publish "$T/ev.jsonl" 1 || die "no events at the path after mv"
wait_for 30 test -s "$T/d.log" || die "no log at the path after mv"
moved=$(wc -c <"$T/ev.moved")
mv "$T/ev.jsonl" "$T/ev.hup"
mv "$T/d.log" "$T/d.hup"
kill -HUP "$HOST_PID"
wait_for 30 at_least publish "$T/ev.jsonl" 1 || die "no events at the path after SIGHUP"
wait_for 30 test -s "$T/d.log" || die "no log at the path after SIGHUP"
kill -0 "$HOST_PID" || die "SIGHUP ended the host"
[ "$(wc -c <"$T/ev.moved")" -eq "$moved" ] || die "the moved events file still grows"
# Enough rounds to fill the limit a few times (a publish line is 3.5 kB).
wait_for 120 test -e "$T/ev.jsonl.2" || die "the events file was not rotated by size"
stop_host rot
python3 - "$T" <<'PY'
import os, sys
from e2e_lib import *
T = sys.argv[1]
check(not os.path.exists(T + "/ev.jsonl.4"), "more than three old generations kept")
for name in ("ev.jsonl", "ev.jsonl.1", "ev.jsonl.2"):
    size = os.path.getsize(T + "/" + name)
    check(size <= 30000, "%s is %d bytes, past the limit" % (name, size))
    load_events(T + "/" + name)  # every line whole JSON
for name in ("ev.moved", "ev.hup"):
    check(publishes(load_events(T + "/" + name)), "%s holds no round" % name)
for name in ("d.moved", "d.hup", "d.log"):
    check(os.path.getsize(T + "/" + name) > 0, "%s is empty" % name)
PY
grep -q "stopped after" "$T/rot.err" || die "rot: $(cat "$T/rot.err")"
echo "e2e_host_storage: ok"
