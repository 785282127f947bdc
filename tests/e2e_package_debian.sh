#!/usr/bin/env bash
# The .deb on a clean Debian 12. A minimal root (debootstrap
# --variant=minbase from the mirror this machine's apt uses, with systemd to
# boot it and logrotate), the package installed into it with apt-get (its
# dependencies from the mirror), then the root booted with systemd-nspawn -b
# on a network of its own. The service must be active on the shipped
# configuration with no edit, as its own user; answer on loopback (the
# dashboard, /metrics); take a good site file on reload and keep its
# running site on a bad one; follow a logrotate run; stop cleanly; and go
# without a trace on purge.
#
# The root (about 260 MB) is made once and kept in
# ${XDG_CACHE_HOME:-~/.cache}/norv-538/ (or $NORV_DEBIAN_ROOT_CACHE), its
# package lists refreshed when a day old; each run works on a copy under the
# build folder. Skips (77) without root, debootstrap or systemd-nspawn, when
# the mirror cannot be reached or the root cannot be booted here, on a
# sanitized build (its .deb is not one to ship), and with NORV_DEBIAN_ROOT=0.
set -euo pipefail
bin=$1
build=$(cd "$bin/.." && pwd)
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
started=$SECONDS
phase() { echo "[$((SECONDS - started)) s] $*"; }

[ "${NORV_DEBIAN_ROOT:-1}" != 0 ] || skip "NORV_DEBIAN_ROOT=0"
[ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap, systemd-nspawn)"
for t in debootstrap systemd-nspawn nsenter flock cpack dpkg-deb python3 sqlite3; do
  command -v "$t" >/dev/null 2>&1 || skip "$t is not installed"
done
if grep -q '^NORV_SANITIZE:BOOL=ON$' "$build/CMakeCache.txt"; then
  skip "a sanitized build: its .deb is not one to ship"
fi

# The Debian mirror this machine's apt uses for the release itself (not
# its security or updates suites), from sources.list or sources.list.d.
mirror=$(python3 - <<'PY'
import glob, re
entries = []
for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
    try:
        lines = open(path, encoding="utf-8").read().splitlines()
    except OSError:
        continue
    for line in lines:
        line = re.sub(r"\[[^]]*\]", " ", line.split("#", 1)[0]).split()
        if len(line) >= 3 and line[0] == "deb":
            entries.append((line[1], [line[2]]))
for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    try:
        text = open(path, encoding="utf-8").read()
    except OSError:
        continue
    for stanza in re.split(r"\n\s*\n", text):
        fields = {}
        for line in stanza.splitlines():
            if line.startswith("#") or ":" not in line or line[0].isspace():
                continue
            k, v = line.split(":", 1)
            fields[k.strip().lower()] = v.split()
        if "deb" in fields.get("types", []) and fields.get("enabled", ["yes"])[0] != "no":
            for uri in fields.get("uris", []):
                entries.append((uri, fields.get("suites", [])))
for uri, suites in entries:
    if any(s in ("bookworm", "stable") for s in suites) and uri.startswith(("http://", "https://")):
        print(uri)
        break
PY
)
[ -n "$mirror" ] || skip "no Debian 12 mirror in this machine's apt configuration"

cache=${NORV_DEBIAN_ROOT_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/norv-538}
base=$cache/debian-12-minbase
mkdir -p "$cache"
work=$(mktemp -d "$build/e2e_package_debian.XXXXXX")
nspawn_pid=
stop_container() {
  [ -n "$nspawn_pid" ] || return 0
  # SIGTERM makes systemd-nspawn shut the container's systemd down.
  kill -TERM "$nspawn_pid" 2>/dev/null || true
  local i
  for i in $(seq 1 120); do
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.5
  done
  kill -KILL "$nspawn_pid" 2>/dev/null || true
  wait "$nspawn_pid" 2>/dev/null || true
  nspawn_pid=
}
cleanup() {
  stop_container
  rm -rf "$work"
}
trap cleanup EXIT

# --- the root, made once (two runs at a time wait for each other)
phase "root: $base"
exec 9>"$cache/lock"
flock 9
if [ ! -f "$base/.norv-ready" ]; then
  phase "debootstrap --variant=minbase bookworm (once; cached in $cache)"
  rm -rf "$base" "$base.tmp"
  # Bounded generously: a minute or two here, over a slow line much longer.
  if ! timeout 1200 debootstrap --variant=minbase --include=systemd,systemd-sysv,logrotate \
         bookworm "$base.tmp" "$mirror" >"$cache/debootstrap.log" 2>&1; then
    tail -n 20 "$cache/debootstrap.log"
    rm -rf "$base.tmp"
    skip "debootstrap cannot make a root here (log: $cache/debootstrap.log)"
  fi
  mv "$base.tmp" "$base"
  touch "$base/.norv-ready" "$base/.norv-lists"
  phase "debootstrap done"
fi
# Package lists a day old are refreshed: the mirror drops what it replaced.
if [ -n "$(find "$base/.norv-lists" -mmin +1440 2>/dev/null)" ]; then
  phase "apt-get update in the cached root"
  if ! timeout 600 systemd-nspawn -q --register=no --keep-unit -D "$base" apt-get update -qq \
         >"$work/update.log" 2>&1; then
    cat "$work/update.log"
    skip "the mirror cannot be reached to refresh the package lists"
  fi
  touch "$base/.norv-lists"
fi
root=$work/root
cp -a --reflink=auto "$base" "$root"
flock -u 9
exec 9>&-
phase "root copied"

# --- the package, installed with apt-get as an administrator would
(cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1) || fail "cpack: $(cat "$work/cpack.log")"
deb=$(ls "$work"/pkg/*.deb)
# The container's /tmp is a fresh tmpfs: the .deb goes to /var/tmp.
cp "$deb" "$root/var/tmp/"
deb_in_root=/var/tmp/$(basename "$deb")
phase "apt-get install $deb_in_root"
rc=0
timeout 600 systemd-nspawn -q --register=no --keep-unit -D "$root" \
  env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$deb_in_root" \
  >"$work/install.log" 2>&1 || rc=$?
if [ "$rc" -ne 0 ]; then
  if [ "$rc" -eq 124 ] ||
     grep -q -E 'Temporary failure resolving|Could not connect|Failed to fetch|Unable to connect' "$work/install.log"; then
    tail -n 20 "$work/install.log"
    skip "the mirror cannot be reached for the package's dependencies"
  fi
  fail "apt-get install: $(tail -n 30 "$work/install.log")"
fi
phase "installed"

# Before booting: the user, the enabled unit, the untouched site file.
norv_line=$(grep '^norv:' "$root/etc/passwd") || fail "no user norv in the root"
IFS=: read -r _ _ norv_uid _ _ _ norv_shell <<<"$norv_line"
[ "$norv_uid" -lt 1000 ] || fail "norv is no system user: $norv_line"
[ "$norv_shell" = /usr/sbin/nologin ] || fail "norv has a login shell: $norv_line"
grep -q -E '^dialout:[^:]*:20:(.*,)?norv(,|$)' "$root/etc/group" || fail "norv is not in dialout: $(grep '^dialout:' "$root/etc/group")"
[ -L "$root/etc/systemd/system/multi-user.target.wants/smd-host.service" ] || fail "the unit was not enabled"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./etc/norv/site.json | cmp -s - "$root/etc/norv/site.json" ||
  fail "/etc/norv/site.json is not the shipped one"

# --- boot
phase "booting the root with systemd-nspawn -b"
(exec systemd-nspawn --register=no --keep-unit --private-network --console=passive -D "$root" -b \
   </dev/null >"$work/boot.log" 2>&1) &
nspawn_pid=$!
leader=
for i in $(seq 1 600); do
  kill -0 "$nspawn_pid" 2>/dev/null || { cat "$work/boot.log"; skip "systemd-nspawn -b ended: it cannot boot a root here"; }
  for c in $(cat /proc/"$nspawn_pid"/task/*/children 2>/dev/null); do
    [ "$(cat /proc/"$c"/comm 2>/dev/null)" = systemd ] && leader=$c
  done
  [ -n "$leader" ] && break
  sleep 0.2
done
[ -n "$leader" ] || skip "no systemd came up in the container: $(cat "$work/boot.log")"
in_root() {
  nsenter -t "$leader" -a -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 SYSTEMD_COLORS=0 "$@"
}
# HTTP from this machine's python3, inside the container's network only.
http_get() { nsenter -t "$leader" -n -- python3 "$work/get.py" "$@"; }
cat >"$work/get.py" <<'PY'
import sys, urllib.request
try:
    with urllib.request.urlopen(sys.argv[1], timeout=10) as r:
        sys.stdout.write(r.read().decode("utf-8", "replace"))
except Exception as e:
    sys.stdout.write("ERROR %s\n" % e)
    sys.exit(1)
PY
# wait_for SECONDS WHAT COMMAND...: until COMMAND succeeds.
wait_for() {
  local bound=$1 what=$2 t0=$SECONDS
  shift 2
  until "$@" >/dev/null 2>&1; do
    if [ $((SECONDS - t0)) -ge "$bound" ]; then
      in_root systemctl status --no-pager smd-host.service 2>&1 | head -n 20 || true
      in_root journalctl -u smd-host.service -o cat --no-pager 2>&1 | grep -v ' round [0-9]* ' | tail -n 20 || true
      fail "$what: not within $bound s"
    fi
    sleep 0.5
  done
}
booted() { case $(in_root systemctl is-system-running 2>/dev/null) in running | degraded) return 0 ;; esac; return 1; }
t0=$SECONDS
until booted; do
  kill -0 "$nspawn_pid" 2>/dev/null || { cat "$work/boot.log"; skip "the container did not boot here"; }
  [ $((SECONDS - t0)) -lt 300 ] || { cat "$work/boot.log"; skip "the container did not finish booting in 300 s"; }
  sleep 0.5
done
phase "booted: $(in_root systemctl is-system-running || true)"

# --- the shipped configuration, as installed
show() { in_root systemctl show -p "$1" --value smd-host.service; }
is_active() { [ "$(in_root systemctl is-active smd-host.service)" = active ]; }
wait_for 180 "smd-host.service active on the shipped site file" is_active
main_pid=$(show MainPID)
phase "smd-host.service active (main pid $main_pid)"
status=$(in_root cat /proc/"$main_pid"/status)
grep -q -E "^Uid:\s+$norv_uid\s" <<<"$status" || fail "smd-host does not run as norv: $(grep -E '^(Uid|Gid|Groups)' <<<"$status")"
grep -q -E '^Groups:.*\b20\b' <<<"$status" || fail "smd-host is not in dialout: $(grep '^Groups' <<<"$status")"
out=$(in_root systemd-analyze verify --man=no /usr/lib/systemd/system/smd-host.service 2>&1) ||
  fail "systemd-analyze verify in the root: $out"
if grep -q smd-host <<<"$out"; then fail "systemd-analyze verify in the root: $out"; fi
# The server listens on loopback, port 8538 (0100007F:215A in /proc/net/tcp).
listening() { in_root cat /proc/net/tcp | awk '$4 == "0A" {print $2}' | grep -q -x '0100007F:215A'; }
wait_for 60 "a listener on 127.0.0.1:8538" listening
if in_root cat /proc/net/tcp | awk '$4 == "0A" {print $2}' | grep ':215A$' | grep -v -q '^0100007F'; then
  fail "port 8538 is open beyond loopback: $(in_root cat /proc/net/tcp)"
fi
metric_is() { http_get http://127.0.0.1:8538/metrics | grep -q -x -F "$1"; }
for dev in rack1-power rack2-power; do
  wait_for 120 "norv_up of $dev is 1 in /metrics" metric_is "norv_up{device=\"$dev\"} 1"
  wait_for 60 "the cache of $dev" test -s "$root/var/cache/norv/$dev.cache"
done
page=$(http_get http://127.0.0.1:8538/) || fail "the dashboard: $page"
grep -q '<title>' <<<"$page" || fail "the dashboard is no page: ${page:0:200}"
[ "$(stat -c %U "$root/var/lib/norv" "$root/var/cache/norv" "$root/var/log/norv" | sort -u)" = "$(stat -c %U "$root/var/lib/norv")" ] ||
  fail "the unit's folders have different owners"
[ "$(stat -c %u "$root/var/lib/norv/history.sqlite")" = "$norv_uid" ] || fail "the history is not norv's"
phase "dashboard, metrics, history and caches answer"

# --- reload with a good file: a third unit, and an events file
journal_count() { in_root journalctl -u smd-host.service -o cat --no-pager | grep -c -F "$1" || true; }
journal_more() { [ "$(journal_count "$1")" -gt "$2" ]; }
site=$root/etc/norv/site.json
python3 - "$site" <<'PY'
import json, sys
p = sys.argv[1]
s = json.load(open(p))
s["events"] = "/var/log/norv/events.jsonl"
s["lines"][0]["devices"].append({"name": "rack3-power", "address": 3, "data_id": 103})
open(p, "w").write(json.dumps(s, indent=2) + "\n")
PY
read_again="SIGHUP: site file /etc/norv/site.json read again"
n=$(journal_count "$read_again")
in_root systemctl reload smd-host.service || fail "systemctl reload failed"
wait_for 60 "the good site file taken on reload" journal_more "$read_again" "$n"
wait_for 120 "norv_up of rack3-power is 1 after the reload" metric_is 'norv_up{device="rack3-power"} 1'
[ "$(show MainPID)" = "$main_pid" ] || fail "the reload restarted the host"
is_active || fail "not active after a good reload"
phase "reload with a good file: three units"

# The events file opens at start: a restart, then a logrotate run.
in_root systemctl restart smd-host.service || fail "systemctl restart failed"
wait_for 120 "active after the restart" is_active
main_pid=$(show MainPID)
events=$root/var/log/norv/events.jsonl
wait_for 60 "events in /var/log/norv/events.jsonl" test -s "$events"
n=$(journal_count "$read_again")
out=$(in_root logrotate -f /etc/logrotate.d/norv-538 2>&1) || fail "logrotate: $out"
[ -s "$events.1" ] || fail "logrotate made no events.jsonl.1: $(ls -l "$root/var/log/norv")"
wait_for 60 "the SIGHUP of logrotate's postrotate" journal_more "$read_again" "$n"
wait_for 60 "a new events file after the rotation" test -s "$events"
# The reopened file starts with the reload's own "site" event.
wait_for 30 "the reload's site event in the new events file" grep -q '"event":"site".*"loaded":true' "$events"
[ "$(show MainPID)" = "$main_pid" ] || fail "the rotation restarted the host"
[ "$(stat -c %u "$events")" = "$norv_uid" ] || fail "the new events file is not norv's"
phase "logrotate: events.jsonl.1 and a fresh events.jsonl"

# --- reload with a bad file: the running site goes on
good=$(cat "$site")
printf '{ "site": "demo-site", "lines": [], "adress": 1 }\n' >"$site"
goes_on="the running site goes on"
n=$(journal_count "$goes_on")
rounds() { http_get http://127.0.0.1:8538/metrics | sed -n 's/^norv_rounds_total{device="rack3-power"} //p'; }
before=$(rounds)
[ -n "$before" ] || fail "no norv_rounds_total of rack3-power"
in_root systemctl reload smd-host.service || fail "systemctl reload (bad file) failed"
wait_for 60 "the bad site file refused" journal_more "$goes_on" "$n"
more_rounds() { [ "$(rounds)" -gt "$before" ]; }
wait_for 60 "rounds of rack3-power after the bad reload" more_rounds
[ "$(show MainPID)" = "$main_pid" ] || fail "the bad reload restarted the host"
is_active || fail "not active after a bad reload"
grep -q '"event":"site".*"loaded":false' "$events" || fail "no refused site event in the events file"
printf '%s\n' "$good" >"$site"
phase "reload with a bad file: refused, the site goes on"

# --- a clean stop
in_root systemctl stop smd-host.service || fail "systemctl stop failed"
state="$(show ActiveState) $(show Result) $(show ExecMainCode) $(show ExecMainStatus)"
[ "$state" = "inactive success 1 0" ] || fail "stop: ActiveState Result ExecMainCode ExecMainStatus = $state"
journal=$(in_root journalctl -u smd-host.service -o cat --no-pager)
if grep -q -E 'SIGKILL|Killing process|timed out|Failed with result' <<<"$journal"; then
  fail "an unclean stop: $(grep -E 'SIGKILL|Killing|timed out|Failed' <<<"$journal")"
fi
grep -q '^smd-host: stopped' <<<"$journal" || fail "smd-host did not say it stopped"
ids=$(sqlite3 "file:$root/var/lib/norv/history.sqlite?mode=ro" 'SELECT DISTINCT data_id FROM history ORDER BY data_id' | tr '\n' ' ')
[ "$ids" = "101 102 103 " ] || fail "history rows of data ids $ids (expected 101 102 103)"
phase "stopped cleanly; history of every unit"

# --- purge: the user, the folders and the unit go
if ! in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y norv-538 >"$work/purge.log" 2>&1; then
  fail "apt-get purge: $(tail -n 20 "$work/purge.log")"
fi
for p in /var/lib/norv /var/cache/norv /var/log/norv /etc/norv /usr/lib/systemd/system/smd-host.service \
         /etc/systemd/system/multi-user.target.wants/smd-host.service; do
  [ ! -e "$root$p" ] && [ ! -L "$root$p" ] || fail "$p is left after purge"
done
if grep -q -E '^norv:' "$root/etc/passwd" "$root/etc/group"; then fail "the user or group norv is left after purge"; fi
phase "purged"

stop_container
phase "the .deb on a clean Debian 12 root: all checks passed"
