#!/usr/bin/env bash
# The installed programs, twice: from `cmake --install --prefix` into a
# scratch folder, and from the .deb (CPack, from the same build folder)
# unpacked into a clean root with dpkg-deb -x and then moved elsewhere.
# Each tree's run paths are relative ($ORIGIN, never the build folder); its
# programs answer --help and --version (the build's version); its norv-sim serves a
# pty that its smd-host polls for a round with the installed plug-in found
# by default, in a clean environment; its unit names its own smd-host and
# site file and passes `systemd-analyze verify` (its man pages found).
# The .deb, further: lintian finds no error in it; its man pages (one per
# program, and the site file's) pass man's groff warnings and lexgrog and
# name every option of --help; every docs/ text that --help names is
# installed; every path of the shipped site files is in the package or
# made by the unit; the shipped site file runs; the unit's programs and the
# maintainer scripts' come from the package, an Essential package or a
# dependency; the changelog names the package's version.
set -euo pipefail
bin=$1
build=$(cd "$bin/.." && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
src=$(sed -n 's/^norv_538_SOURCE_DIR:STATIC=//p' "$build/CMakeCache.txt")
here=$(cd "$(dirname "$0")" && pwd)
[ -d "$src/apps" ] || { echo "FAIL: no source folder in $build/CMakeCache.txt" >&2; exit 1; }
# Every program the project builds: apps/<name>_main.cpp is <name> with "-".
programs=()
for f in "$src"/apps/*_main.cpp; do
  p=$(basename "$f" _main.cpp)
  programs+=("${p//_/-}")
done
tmp=$(mktemp -d)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# ELF files of a tree: their run paths name $ORIGIN and nothing of the
# build folder.
check_run_paths() {
  local root=$1 f p dyn
  local files=("$root"/lib/norv_538/norv_538.so "$root"/lib/norv_538/libsmdhost.so)
  for p in "${programs[@]}"; do files+=("$root/bin/$p"); done
  for f in "${files[@]}"; do
    [ -f "$f" ] || fail "$f is not installed"
    dyn=$(readelf -d "$f")
    if grep -F -q "$build" <<<"$dyn"; then fail "$f names the build folder: $(grep -i path <<<"$dyn")"; fi
    case $f in
      */libsmdhost.so) ;;
      *) grep -E '\((RUNPATH|RPATH)\)' <<<"$dyn" | grep -q '\$ORIGIN' ||
           fail "$f has no \$ORIGIN run path: $(grep -i path <<<"$dyn" || echo none)" ;;
    esac
  done
  for p in "${programs[@]}"; do [ -x "$root/bin/$p" ] || fail "$p is not executable in $root/bin"; done
}

# A clean environment: no library path, started from /.
run_clean() { (cd / && env -i PATH=/usr/bin:/bin "$@"); }

check_programs() {
  local root=$1 p out
  for p in "${programs[@]}"; do
    out=$(run_clean "$root/bin/$p" --help) || fail "$p --help failed"
    grep -q -i "usage" <<<"$out" || fail "$p --help prints no usage: $out"
    out=$(run_clean "$root/bin/$p" --version) || fail "$p --version failed"
    grep -q -E "^$p .*$version\$" <<<"$out" || fail "$p --version: $out (expected $version)"
  done

  # A real round: the installed simulator on a pty, the installed host on it.
  : >"$tmp/sim.out"
  # As run_clean, but with exec all the way: $! is the simulator itself, so
  # killing it below leaves nothing running (a function or a subshell in
  # the background would be killed in its place).
  (cd / && exec env -i PATH=/usr/bin:/bin "$root/bin/norv-sim" --pty) >"$tmp/sim.out" 2>"$tmp/sim.err" &
  sim_pid=$!
  local pty="" i
  for i in $(seq 1 300); do
    pty=$(sed -n 's/^pty //p' "$tmp/sim.out" | head -n1)
    [ -n "$pty" ] && break
    kill -0 "$sim_pid" 2>/dev/null || fail "norv-sim ended: $(cat "$tmp/sim.err")"
    sleep 0.1
  done
  [ -n "$pty" ] || fail "norv-sim printed no pty"
  # LD_DEBUG=libs tells where each library was loaded from.
  if ! (cd / && env -i PATH=/usr/bin:/bin LD_DEBUG=libs LD_DEBUG_OUTPUT="$tmp/ld" \
          timeout 120 "$root/bin/smd-host" --port "$pty" --rounds 1 --plain \
          >"$tmp/host.out" 2>"$tmp/host.err"); then
    fail "installed smd-host failed: $(cat "$tmp/host.err")"
  fi
  grep -q '^round 1 ' "$tmp/host.out" || fail "no round: $(cat "$tmp/host.out" "$tmp/host.err")"
  grep -q 'polling norv_538' "$tmp/host.err" || fail "unexpected host output: $(cat "$tmp/host.err")"
  local loaded
  loaded=$(cat "$tmp"/ld.* | sed -n 's/.*calling init: //p' | sed 's|/bin/\.\./|/|')
  grep -q "^$root/lib/norv_538/norv_538.so\$" <<<"$loaded" ||
    fail "the plug-in was not loaded from $root/lib/norv_538: $loaded"
  grep -q "^$root/lib/norv_538/libsmdhost.so\$" <<<"$loaded" ||
    fail "the host library was not loaded from $root/lib/norv_538: $loaded"
  if grep -F -q "$build" <<<"$loaded"; then fail "something was loaded from the build folder: $loaded"; fi
  rm -f "$tmp"/ld.*
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=
}

check_unit() {
  local root=$1 host_path=$2 site_path=$3 unit=$1/lib/systemd/system/smd-host.service
  [ -f "$unit" ] || fail "no unit at $unit"
  grep -q "^ExecStart=$host_path --site $site_path\$" "$unit" ||
    fail "unit does not start $host_path on $site_path: $(grep ExecStart "$unit")"
  grep -q "^ConditionPathExists=$site_path\$" "$unit" ||
    fail "unit does not wait for $site_path: $(grep Condition "$unit")"
  local key
  for key in '^Type=notify$' '^WatchdogSec=' '^Restart=always$' '^ExecReload=/bin/sh -c .kill -HUP "\$\$MAINPID".$' \
             '^User=norv$' '^SupplementaryGroups=dialout$' '^ProtectSystem=strict$' \
             '^StateDirectory=norv$' '^CacheDirectory=norv$' '^LogsDirectory=norv$' \
             '^ConfigurationDirectory=norv$' '^NoNewPrivileges=yes$' '^PrivateTmp=yes$'; do
    grep -q -E "$key" "$unit" || fail "unit lacks $key"
  done
}

verify_unit() {
  local unit=$1 man_path=$2
  if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "systemd-analyze not found: the unit check is skipped"
    return
  fi
  local out
  # verify runs man for each man: page of Documentation=: the tree's own.
  if ! out=$(MANPATH=$man_path SYSTEMD_LOG_LEVEL=warning systemd-analyze verify "$unit" 2>&1); then
    fail "systemd-analyze verify: $out"
  fi
  # verify prints its findings and may still exit 0; none may name our unit.
  if grep -q "smd-host.service" <<<"$out"; then fail "systemd-analyze verify: $out"; fi
}

# The .deb's own checks, on the package and its unpacked root.
check_deb() {
  local deb=$1 root=$2 control=$3 out f

  # lintian: no error; warnings are listed.
  command -v lintian >/dev/null 2>&1 || fail "lintian is not installed (scripts/setup.sh installs it)"
  local rc=0
  out=$(lintian --tag-display-limit 0 "$deb" 2>&1) || rc=$?
  if [ "$rc" -ne 0 ] || grep -q '^E: ' <<<"$out"; then fail "lintian (exit $rc): $out"; fi
  grep '^W: ' <<<"$out" | sed 's/^/lintian warning: /' || true

  # The files in /etc are conffiles, and nothing else is.
  local etc_files conffiles
  etc_files=$(cd "$root" && find etc -type f | sed 's|^|/|' | sort)
  conffiles=$(sort "$control/conffiles")
  [ "$etc_files" = "$conffiles" ] || fail "conffiles ($conffiles) are not the files in /etc ($etc_files)"

  # The changelog's newest entry is this package's version, by its maintainer.
  local log=$tmp/changelog
  zcat "$root/usr/share/doc/norv-538/changelog.Debian.gz" >"$log"
  [ "$(dpkg-parsechangelog -l "$log" -S Version)" = "$deb_version" ] ||
    fail "changelog.Debian: newest entry $(dpkg-parsechangelog -l "$log" -S Version), package $deb_version"
  [ "$(dpkg-parsechangelog -l "$log" -S Maintainer)" = "$(dpkg-deb -f "$deb" Maintainer)" ] ||
    fail "changelog.Debian is signed by $(dpkg-parsechangelog -l "$log" -S Maintainer), not the Maintainer"

  # Man pages: one per program and the site file's; groff says nothing
  # about them, lexgrog finds their name line, and every option of the
  # program's --help is in its page.
  local page p opt text
  for p in "${programs[@]}" norv-site.5; do
    case $p in *.5) page=$root/usr/share/man/man5/$p.gz ;; *) page=$root/usr/share/man/man1/$p.1.gz ;; esac
    [ -f "$page" ] || fail "no man page $page"
    out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=w -E UTF-8 -l "$page" 2>&1 >/dev/null) ||
      fail "man $page failed: $out"
    [ -z "$out" ] || fail "man --warnings $page: $out"
    out=$(lexgrog "$page") || fail "lexgrog $page: $out"
    grep -q -F "\"${p%.5} - " <<<"$out" || fail "lexgrog $page: $out"
    case $p in *.5) continue ;; esac
    text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$page" 2>/dev/null)
    for opt in $(run_clean "$root/usr/bin/$p" --help | grep -o -E -- '(^|[ [(])--[a-z][a-z-]*' |
                 grep -o -E -- '--[a-z-]+' | sort -u); do
      grep -q -E -- "(^|[^a-z-])$opt([^a-z-]|\$)" <<<"$text" || fail "man page of $p lacks $opt"
    done
  done

  # Every docs/ text and installed folder that --help names is installed.
  local doc
  for p in "${programs[@]}"; do
    for doc in $(run_clean "$root/usr/bin/$p" --help | grep -o -E 'docs/[a-z0-9-]+\.md' | sort -u); do
      [ -f "$root/usr/share/doc/norv-538/${doc#docs/}" ] || fail "$p --help names $doc, which is not installed"
    done
    for doc in $(run_clean "$root/usr/bin/$p" --help | grep -o -E 'share/[a-z0-9_./-]+/' | sort -u); do
      [ -d "$root/usr/$doc" ] || fail "$p --help names $doc, which is not installed"
    done
  done
  for doc in $(grep '^Documentation=' "$root/usr/lib/systemd/system/smd-host.service" | grep -o 'file://[^ ]*'); do
    [ -f "$root${doc#file://}" ] || fail "the unit's Documentation= names ${doc#file://}, which is not installed"
  done

  # The paths of the shipped site files: the service's, each example in
  # its place and the examples copied to /etc/norv/site.json, as the
  # documentation says to.
  local unit=$root/usr/lib/systemd/system/smd-host.service
  python3 "$here/support/site_paths.py" "$root" "$unit" /etc/norv/site.json >"$tmp/paths.out" ||
    fail "$(cat "$tmp/paths.out")"
  for f in "$root"/usr/share/norv_538/site/*.json; do
    f=${f#"$root"}
    python3 "$here/support/site_paths.py" "$root" "$unit" "$f" >"$tmp/paths.out" || fail "$(cat "$tmp/paths.out")"
    python3 "$here/support/site_paths.py" "$root" "$unit" "$f" /etc/norv/site.json >"$tmp/paths.out" ||
      fail "$f copied to /etc/norv/site.json: $(cat "$tmp/paths.out")"
  done
  cmp -s "$root/etc/norv/site.json" "$root/usr/share/norv_538/site/service-site.json" ||
    fail "/etc/norv/site.json is not the pristine copy in /usr/share/norv_538/site/service-site.json"

  # Programs the unit starts and the maintainer scripts call: the package's,
  # or of an Essential package or a dependency (the reload once needed
  # procps's /bin/kill, which a minimal system lacks).
  local deps_names cmd owner
  deps_names=" $(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -E 's/^ *([^ (]+).*/\1/' | tr '\n' ' ') "
  have_command() {
    local c=$1 path
    case $c in
      /*) path=$c ;;
      *) path=$(command -v "$c" 2>/dev/null) || return 1 ;;
    esac
    [ -e "$root$path" ] && return 0
    # dpkg knows a file by one name: the one named, its target, with or
    # without /usr in front (on a merged /usr either is the same file).
    local real name
    real=$(readlink -f "$path" 2>/dev/null || echo "$path")
    owner=
    for name in "$path" "$real" "${path#/usr}" "/usr$path" "${real#/usr}" "/usr$real"; do
      owner=$(dpkg -S "$name" 2>/dev/null | grep -v '^diversion by' | head -n1 | cut -d: -f1) && [ -n "$owner" ] && break
      owner=
    done
    [ -n "$owner" ] || return 1
    [ "$(dpkg-query -W -f='${Essential}' "$owner")" = yes ] && return 0
    [[ $deps_names == *" $owner "* ]]
  }
  for cmd in $(sed -n -E 's/^Exec[A-Za-z]*=[-@:+!]*([^ ]+).*/\1/p' "$unit"); do
    have_command "$cmd" || fail "the unit runs $cmd, from ${owner:-no package} (neither Essential nor a dependency)"
  done
  for f in "$control"/postinst "$control"/prerm "$control"/postrm; do
    sh -n "$f" || fail "$f is no shell script"
    for cmd in adduser deluser delgroup getent deb-systemd-helper deb-systemd-invoke systemctl; do
      grep -q -E "(^|[;&|(]|then|do|!)[[:space:]]*$cmd[[:space:]]" "$f" || continue
      # systemctl is only called where systemd runs (/run/systemd/system).
      [ "$cmd" = systemctl ] && continue
      have_command "$cmd" || fail "$(basename "$f") calls $cmd, from ${owner:-no package} (neither Essential nor a dependency)"
    done
  done
}

# The shipped site file runs: the installed smd-host on it (from the moved
# root), with the unit's folders moved into the scratch folder.
run_shipped_site() {
  local usr=$1 etc=$2 site=$tmp/shipped/norv/site.json
  mkdir -p "$tmp/shipped" "$tmp/state" "$tmp/cache"
  cp -r "$etc/norv" "$tmp/shipped/"
  sed -i -e "s|/var/lib/norv|$tmp/state|g" -e "s|/var/cache/norv|$tmp/cache|g" "$site"
  if ! (cd / && exec env -i PATH=/usr/bin:/bin timeout 120 "$usr/bin/smd-host" --site "$site" --http 0 \
          --rounds 2 >"$tmp/shipped.out" 2>"$tmp/shipped.err"); then
    fail "the shipped site file does not run: $(cat "$tmp/shipped.err")"
  fi
  grep -q '^smd-host: http: listening on http://127\.0\.0\.1:' "$tmp/shipped.err" ||
    fail "the shipped site serves no HTTP on loopback: $(cat "$tmp/shipped.err")"
  local dev
  for dev in $(python3 -c 'import json,sys; print(" ".join(d["name"] for l in json.load(open(sys.argv[1]))["lines"] for d in l["devices"]))' "$site"); do
    grep -q "^$dev round 2 " "$tmp/shipped.out" || fail "shipped site: no round 2 of $dev: $(cat "$tmp/shipped.out")"
    [ -s "$tmp/cache/$dev.cache" ] || fail "shipped site: no cache of $dev in $tmp/cache"
  done
  [ -s "$tmp/state/history.sqlite" ] || fail "shipped site: no history in $tmp/state"
}

# --- cmake --install into a scratch prefix
inst=$tmp/inst
cmake --install "$build" --prefix "$inst" >"$tmp/install.log" 2>&1 || fail "install: $(cat "$tmp/install.log")"
check_run_paths "$inst"
check_programs "$inst"
check_unit "$inst" "$inst/bin/smd-host" "$inst/etc/norv/site.json"
verify_unit "$inst/lib/systemd/system/smd-host.service" "$inst/share/man"
[ -f "$inst/etc/norv/site.json" ] || fail "no site file at $inst/etc/norv/site.json"
ls "$inst"/share/norv_538/config/*.json >/dev/null || fail "example configurations not installed"
[ -f "$inst/share/norv_538/mosquitto/site-bridge.conf" ] && [ -f "$inst/share/norv_538/mosquitto/central.conf" ] ||
  fail "example mosquitto configurations not installed"
# The example sites, where the sources have them, keep their folders.
for f in "$src"/examples/sites/*.json "$src"/examples/sites/*/*.json; do
  [ -f "$f" ] || continue
  [ -f "$inst/share/norv_538/site/${f#"$src"/examples/sites/}" ] || fail "example site file $f not installed"
done

# --- the .deb, unpacked into a clean root
(cd "$build" && cpack -G DEB -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1) || fail "cpack: $(cat "$tmp/cpack.log")"
deb=$(ls "$tmp"/pkg/*.deb)
info=$(dpkg-deb -f "$deb" Package Depends Architecture)
grep -q '^Package: norv-538$' <<<"$info" || fail "package name: $info"
deb_version=$(dpkg-deb -f "$deb" Version)
[ "${deb_version%-*}" = "$version" ] || fail "package version: $deb_version (expected $version-REVISION)"
for lib in adduser libc6 libstdc++6 libjsoncpp25 libsqlite3-0 libsystemd0 libcpp-httplib0.11 libmosquitto1; do
  grep -q "^Depends:.*\b$lib\b" <<<"$info" || fail "Depends lacks $lib: $info"
done
# Every dependency is a Debian package this system has, at a version that
# meets the bound (the programs ran against exactly these libraries above).
deps=$(dpkg-deb -f "$deb" Depends)
IFS=',' read -r -a dep_list <<<"$deps"
for d in "${dep_list[@]}"; do
  name=$(sed -E 's/^ *([^ (]+).*/\1/' <<<"$d")
  have=$(dpkg-query -W -f='${Version}' "$name" 2>/dev/null || true)
  [ -n "$have" ] || fail "dependency $name is not an installed package"
  bound=$(sed -nE 's/.*\(>= *([^)]+)\).*/\1/p' <<<"$d")
  if [ -n "$bound" ]; then
    dpkg --compare-versions "$have" ge "$bound" || fail "dependency $d: installed $have"
  fi
done
dpkg-deb -x "$deb" "$tmp/root"
dpkg-deb -e "$deb" "$tmp/control"
# Everything lives under /usr, but for the configuration in /etc.
[ "$(ls "$tmp/root" | tr '\n' ' ')" = "etc usr " ] || fail "the package writes outside /usr and /etc: $(ls "$tmp/root")"
check_unit "$tmp/root/usr" /usr/bin/smd-host /etc/norv/site.json
check_deb "$deb" "$tmp/root" "$tmp/control"
# Moved after unpacking: the run paths still hold.
mv "$tmp/root" "$tmp/moved"
check_run_paths "$tmp/moved/usr"
check_programs "$tmp/moved/usr"
run_shipped_site "$tmp/moved/usr" "$tmp/moved/etc"
file_out=$(readelf -S "$tmp/moved/usr/bin/smd-host")
if grep -q '\.debug_info' <<<"$file_out"; then fail "the packaged smd-host keeps its debugging symbols"; fi
echo "installed tree and .deb: all checks passed"
