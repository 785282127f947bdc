#!/usr/bin/env bash
# Installs the Debian 12 packages this project builds and tests with, if any
# is missing. Runs apt-get as root, or through sudo.
set -euo pipefail

# To build: compilers, CMake and the libraries.
build_packages=(build-essential binutils cmake pkg-config libjsoncpp-dev libboost-dev
                libboost-date-time-dev libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev
                zlib1g-dev clang libclang-rt-14-dev libsystemd-dev libcpp-httplib-dev
                libmosquitto-dev)
# What the tests and scripts call: python3 (the end-to-end checks, with its
# sqlite3 module), the sqlite3 shell (to look into a history), coreutils
# (timeout, sha256sum, stat), util-linux (script, flock, setsid) and procps
# (ps, pgrep), time (/usr/bin/time: a program's peak memory), faketime (the soak compresses time with it), dpkg-dev
# (dpkg-shlibdeps, for the .deb's dependencies) and systemd (systemd-analyze,
# to check the unit file), prometheus (prometheus and promtool: a real
# server scrapes the site host, and promtool checks the metrics page),
# mosquitto, mosquitto-clients and openssl (the MQTT tests run a real
# broker, subscribe to it and make TLS certificates), lintian and man-db
# (man and lexgrog: the package test checks the .deb and its man pages),
# debootstrap and systemd-container (systemd-nspawn: the package is
# installed into a clean Debian 12 root and booted there).
tool_packages=(python3 sqlite3 coreutils util-linux procps time faketime dpkg-dev systemd prometheus
               mosquitto mosquitto-clients openssl lintian man-db debootstrap systemd-container)
# The web dashboard: Chart.js, compiled into the program at build time, and
# what its tests drive it with (Chromium, its WebDriver, Selenium for
# python3), with a font for the device's Chinese texts in the screenshots.
web_packages=(libjs-chart.js chromium chromium-driver python3-selenium fonts-wqy-microhei)
packages=("${build_packages[@]}" "${tool_packages[@]}" "${web_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
elif command -v sudo >/dev/null 2>&1; then
  SUDO=(sudo)
else
  echo "setup: missing packages (${missing[*]}) and neither root nor sudo" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
