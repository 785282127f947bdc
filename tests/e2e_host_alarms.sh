#!/usr/bin/env bash
# Alarms through smd-host and the built-in simulated unit: every rule's
# outcome as an alarm event with its name and number every round, an AC
# outage and a module fault rising when the scenario changes and clearing
# when it changes back, each told once in the status (de-duplicated by key,
# signal ID and number).
set -euo pipefail
BIN=$1
source "$(dirname "$0")/support/e2e_lib.sh"

# The sim's ac-outage scenario with its outage moved to round 2 and the
# module fault of module-faults added, both cleared at round 3.
python3 - "$T/scenario.json" <<'PY'
import sys
from e2e_lib import *
s = scenario("ac-outage")
faults = scenario("module-faults")
s["name"] = "e2e-alarms"
lose, back = s["events"]
lose["round"], back["round"] = 2, 3
m_fault = next(e for e in faults["events"] if e["note"] == "module 2 fault")
m_fixed = next(e for e in faults["events"] if e["note"] == "module 2 repaired")
lose["set"].update(m_fault["set"])
back["set"].update(m_fixed["set"])
s["events"] = [lose, back]
write_json(sys.argv[1], s)
PY

host_ok --scenario "$T/scenario.json" --rounds 4 --json --events "$T/ev.jsonl" --query ac

python3 - "$T" <<'PY'
import sys
from e2e_lib import *
T = sys.argv[1]
ev = load_events(T + "/ev.jsonl")
check(len(publishes(ev)) == 4, "four rounds expected")
# A round's rules are evaluated after its record is published: the alarm
# events of round n follow publish n.
after = segments(ev)[1:5]
segs = segments(ev)[:4]

OUTAGE = ("p40_44_3", "419415001", 3)          # channel 1, rule 3
FAULT = ("norvRC_0", "419430501", 7 * 2 + 4 * 1 + 1)  # module 2, rule 1, after two AC channels
per_round = []
for n, seg in enumerate(after, 1):
    alarms = of(seg, "alarm")
    per_round.append(len(alarms))
    by_id = {(a["key"], a["signal_id"], a["number"]): a for a in alarms}
    check(len(by_id) == len(alarms), "round %d reports an alarm twice" % n)
    # 2 AC channels x 7 rules + 6 modules x 4 rules, numbered 1..38.
    status = [a for a in alarms if a["number"] <= 38]
    check(sorted(a["number"] for a in status) == list(range(1, 39)), "round %d status numbers %r" % (n, sorted(a["number"] for a in status)))
    out = by_id.get(OUTAGE)
    flt = by_id.get(FAULT)
    check(out is not None and flt is not None, "round %d lacks the outage or fault rule" % n)
    check(out["name"] == "第1路交流输入-交流输入1停电" and out["level"] == 1 and out["value"] == "0",
          "outage rule %r" % out)
    check(flt["name"] == "模块2模块故障告警状态" and flt["level"] == 3 and flt["value"] == "1",
          "fault rule %r" % flt)
    on = n == 2
    check(out["active"] is on, "round %d: outage active %r" % (n, out["active"]))
    check(flt["active"] is on, "round %d: module fault active %r" % (n, flt["active"]))
    others = [a for a in alarms if a["active"] and (a["key"], a["signal_id"], a["number"]) not in (OUTAGE, FAULT)]
    check(not others, "round %d: other alarms active: %r" % (n, others))
    # Channel 2 still has its phases: the all-inputs-out indicator stays 0.
    q = of(seg, "query")
    check(q and q[0].get("value") == 0, "round %d: query ac %r" % (n, q))
check(len(set(per_round)) == 1, "rules per round differ: %r" % per_round)

# The record shows the outage and the fault while they last.
recs = publishes(ev)
check(rec_f32(recs[1], OFF_AC_CHANNEL) == 0 and recs[1][OFF_AC_CHANNEL + 22 + 3] == 0xE1,
      "round 2 record lacks the outage")
check(recs[1][OFF_RC_CHANNEL + 32 + 28] == 1, "round 2 record lacks the module fault")
check(recs[2][OFF_AC_CHANNEL + 22 + 3] == 0 and recs[2][OFF_RC_CHANNEL + 32 + 28] == 0,
      "round 3 record still has the alarm bytes")

# Round 2 asked for the alarm answers the unit flagged.
check((0x40, 0x44) in pairs(segs[1]) and (0x41, 0x44) in pairs(segs[1]), "round 2 sent %r" % pairs(segs[1]))

# The status (JSON lines): each change once, in the round it happened.
status = [json.loads(l) for l in open(T + "/host.out", encoding="utf-8")]
rounds = [s for s in status if s["event"] == "round"]
changes = [s for s in status if s["event"] == "alarm_change"]
check([r["round"] for r in rounds] == [1, 2, 3, 4], "status rounds %r" % [r["round"] for r in rounds])
check([r["active_alarms"] for r in rounds] == [0, 2, 0, 0], "active alarms per round %r" % [r["active_alarms"] for r in rounds])
got = sorted((c["round"], c["change"], c["key"], c["number"], c["name"]) for c in changes)
want = sorted([(2, "rise", "p40_44_3", 3, "第1路交流输入-交流输入1停电"),
               (2, "rise", "norvRC_0", 19, "模块2模块故障告警状态"),
               (3, "clear", "p40_44_3", 3, "第1路交流输入-交流输入1停电"),
               (3, "clear", "norvRC_0", 19, "模块2模块故障告警状态")])
check(got == want, "alarm changes %r" % got)
check(rounds[1]["ac"][0]["a"] == 0 and rounds[1]["modules"][1]["alarm"] == 1, "round 2 status values %r" % rounds[1])
PY
echo "e2e_host_alarms: ok"
