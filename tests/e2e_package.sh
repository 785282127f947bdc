#!/usr/bin/env bash
# The installed programs, twice: from `cmake --install --prefix` into a
# scratch folder, and from the .deb (CPack, from the same build folder)
# unpacked into a clean root with dpkg-deb -x and then moved elsewhere.
# Each tree's run paths are relative ($ORIGIN, never the build folder); its
# programs answer --help and --version (the build's version); its norv-sim serves a
# pty that its smd-host polls for a round with the installed plug-in found
# by default, in a clean environment; its unit names its own smd-host and,
# where systemd-analyze exists, passes `systemd-analyze verify`.
set -euo pipefail
bin=$1
build=$(cd "$bin/.." && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
src=$(sed -n 's/^norv_538_SOURCE_DIR:STATIC=//p' "$build/CMakeCache.txt")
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
  local root=$1 host_path=$2 unit=$1/lib/systemd/system/smd-host.service
  [ -f "$unit" ] || fail "no unit at $unit"
  grep -q "^ExecStart=$host_path --site /etc/norv/site.json\$" "$unit" ||
    fail "unit does not start $host_path: $(grep ExecStart "$unit")"
  local key
  for key in '^Type=notify$' '^WatchdogSec=' '^Restart=always$' '^ExecReload=/bin/kill -HUP \$MAINPID$' \
             '^SupplementaryGroups=dialout$' '^ProtectSystem=strict$' '^ReadWritePaths=/var/lib/norv$' \
             '^StateDirectory=norv$' '^NoNewPrivileges=yes$' '^PrivateTmp=yes$'; do
    grep -q -E "$key" "$unit" || fail "unit lacks $key"
  done
}

verify_unit() {
  local unit=$1
  if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "systemd-analyze not found: the unit check is skipped"
    return
  fi
  local out
  if ! out=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze verify "$unit" 2>&1); then
    fail "systemd-analyze verify: $out"
  fi
  # verify prints its findings and may still exit 0; none may name our unit.
  if grep -q "smd-host.service" <<<"$out"; then fail "systemd-analyze verify: $out"; fi
}

# --- cmake --install into a scratch prefix
inst=$tmp/inst
cmake --install "$build" --prefix "$inst" >"$tmp/install.log" 2>&1 || fail "install: $(cat "$tmp/install.log")"
check_run_paths "$inst"
check_programs "$inst"
check_unit "$inst" "$inst/bin/smd-host"
verify_unit "$inst/lib/systemd/system/smd-host.service"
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
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version: $(dpkg-deb -f "$deb" Version)"
for lib in libc6 libstdc++6 libjsoncpp25 libsqlite3-0 libsystemd0; do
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
# Everything lives under /usr; nothing but the package's own files.
[ "$(ls "$tmp/root")" = usr ] || fail "the package writes outside /usr: $(ls "$tmp/root")"
check_unit "$tmp/root/usr" /usr/bin/smd-host
# Moved after unpacking: the run paths still hold.
mv "$tmp/root" "$tmp/moved"
check_run_paths "$tmp/moved/usr"
check_programs "$tmp/moved/usr"
file_out=$(readelf -S "$tmp/moved/usr/bin/smd-host")
if grep -q '\.debug_info' <<<"$file_out"; then fail "the packaged smd-host keeps its debugging symbols"; fi
echo "installed tree and .deb: all checks passed"
