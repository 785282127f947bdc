#!/usr/bin/env bash
# Installs the Debian 12 packages this project builds with, if any is missing.
# Runs apt-get as root, or through sudo.
set -euo pipefail

packages=(build-essential cmake pkg-config libjsoncpp-dev libboost-dev libboost-date-time-dev
          libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev faketime)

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
