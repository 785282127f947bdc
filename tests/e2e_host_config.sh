#!/usr/bin/env bash
# Device configurations through smd-host: the shipped examples are taken
# without a warning and do what they say (alarm mode and threshold entries
# reach the device); a configuration with a misspelt key and a JSON boolean
# runs, with one warning line on standard error for each, naming the key.
set -euo pipefail
BIN=$1
source "$(dirname "$0")/support/e2e_lib.sh"
CONFIG_DIR="$(cd "$(dirname "$0")/.." && pwd)/examples/devices"

for f in "$CONFIG_DIR"/*.json; do
  host_ok --config "$f" --rounds 1 --plain --log "$T/driver.log"
  ! grep -q "warning" "$T/host.err" || die "$f: warnings: $(cat "$T/host.err")"
  grep -q "^round 1 " "$T/host.out" || die "$f: no round: $(cat "$T/host.out")"
done
host_ok --config "$CONFIG_DIR/example-device.json" --rounds 1 --plain --log "$T/d2.log"
grep -qx "InitSetting 1 b_mode_:2" "$T/d2.log" || die "example-device.json: b_mode 2 not taken: $(cat "$T/d2.log")"
host_ok --config "$CONFIG_DIR/example-b_mode3.json" --rounds 1 --plain --log "$T/d3.log"
grep -qx "mobile:220600140010:9;7;1; level:1 value:150" "$T/d3.log" ||
  die "example-b_mode3.json: threshold entry not read: $(cat "$T/d3.log")"

# A misspelt address and has_ac given as JSON true: the unit at address 1
# is still polled (the misspelt key is not read) and every round starts with
# the rectifiers (true reads as 0), and each is told once.
cat >"$T/typo.json" <<'JSON'
{"appSetting": {"adress": "2", "has_ac": true}}
JSON
host_ok --config "$T/typo.json" --rounds 1 --plain
want1="smd-host: warning: $T/typo.json: appSetting.adress: nothing reads this key (did you mean \"address\"?)"
want2="smd-host: warning: $T/typo.json: appSetting.has_ac: a JSON boolean is read as the text \"true\", which is 0 (off); write \"1\" (on) or \"0\" (off)"
grep -qxF "$want1" "$T/host.err" || die "no warning for adress: $(cat "$T/host.err")"
grep -qxF "$want2" "$T/host.err" || die "no warning for has_ac: $(cat "$T/host.err")"
[ "$(grep -c warning "$T/host.err")" -eq 2 ] || die "not two warnings: $(cat "$T/host.err")"
grep -q "^round 1 .* AC -;" "$T/host.out" || die "has_ac true did not switch the AC group off: $(cat "$T/host.out")"
echo "e2e_host_config: ok"
