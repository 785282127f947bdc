#!/usr/bin/env bash
# Device configurations in a site file get the warnings a single-device
# --config gets (keys nothing reads, JSON booleans read as text), each naming
# the device and where the key is: the site file and the key's path in it
# for a configuration written there, the configuration file and the key in
# it for a config_file. The devices still run; a clean configuration gets
# no warning.
set -euo pipefail
BIN=$1
source "$(dirname "$0")/support/e2e_lib.sh"
T=$(realpath "$T")

cat >"$T/bool.json" <<'JSON'
{"appSetting": {"has_ac": true}}
JSON
cat >"$T/clean.json" <<'JSON'
{"appSetting": {"has_ac": "1", "timeout_ms": "1000"}}
JSON
cat >"$T/site.json" <<'JSON'
{"site": "warned", "lines": [{"name": "bus", "port": "sim:", "devices": [
  {"name": "typo", "address": 1, "data_id": 1, "config": {"appSetting": {"adress": "1"}}},
  {"name": "bool", "address": 2, "data_id": 2, "config_file": "bool.json"},
  {"name": "clean", "address": 3, "data_id": 3, "config_file": "clean.json"},
  {"name": "inline", "address": 4, "data_id": 4, "config": {"appSetting": {"has_dc": "1"}}}]}]}
JSON

host_ok --site "$T/site.json" --rounds 1 --plain
want1="smd-host: warning: device typo: $T/site.json: lines[0].devices[0].config.appSetting.adress: nothing reads this key (did you mean \"address\"?)"
want2="smd-host: warning: device bool: $T/bool.json: appSetting.has_ac: a JSON boolean is read as the text \"true\", which is 0 (off); write \"1\" (on) or \"0\" (off)"
grep -qxF "$want1" "$T/host.err" || die "no warning for typo's adress: $(cat "$T/host.err")"
grep -qxF "$want2" "$T/host.err" || die "no warning for bool's has_ac: $(cat "$T/host.err")"
[ "$(grep -c warning "$T/host.err")" -eq 2 ] || die "not two warnings: $(cat "$T/host.err")"
! grep -q "device clean\|device inline" "$T/host.err" || die "a clean device was warned: $(cat "$T/host.err")"
for d in typo bool clean inline; do
  grep -q "^$d round 1 " "$T/host.out" || die "$d: no round: $(cat "$T/host.out" "$T/host.err")"
done

# A site whose devices' configurations are all clean: no warning at all.
cat >"$T/clean-site.json" <<'JSON'
{"site": "clean", "lines": [{"name": "bus", "port": "sim:", "devices": [
  {"name": "clean", "address": 1, "data_id": 1, "config_file": "clean.json"},
  {"name": "bare", "address": 2, "data_id": 2}]}]}
JSON
host_ok --site "$T/clean-site.json" --rounds 1 --plain
! grep -q "warning" "$T/host.err" || die "warnings for a clean site: $(cat "$T/host.err")"

echo "e2e_site_config_warnings: ok"
