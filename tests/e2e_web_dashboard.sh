#!/usr/bin/env bash
# The web dashboard in a real browser: headless Chromium, driven through its
# WebDriver by Selenium, against smd-host --site polling simulated units
# (tests/web_dashboard_browser.py does the work).
#
# Arguments: the folder of the programs, the folder of the libraries.
# Settings: NORV_CHROMIUM, NORV_CHROMEDRIVER (else found on PATH),
# NORV_WEB_SHOTS (folder of the screenshots, else web-screenshots/ in the
# build folder).
# Skips (77) only when the browser or its WebDriver is not installed.
set -euo pipefail
BIN=${1:?folder of the programs}
HERE=$(cd "$(dirname "$0")" && pwd)

find_program() {  # setting, names...
  local set=$1
  shift
  if [ -n "$set" ]; then
    command -v "$set"
    return 0
  fi
  local n
  for n in "$@"; do
    if command -v "$n" >/dev/null 2>&1; then
      command -v "$n"
      return 0
    fi
  done
  return 1
}

# A setting that names no program is a mistake, not a reason to skip.
for setting in NORV_CHROMIUM NORV_CHROMEDRIVER; do
  if [ -n "${!setting:-}" ] && ! command -v "${!setting}" >/dev/null 2>&1; then
    echo "e2e_web_dashboard: $setting=${!setting}: no such program" >&2
    exit 2
  fi
done

if ! CHROMIUM=$(find_program "${NORV_CHROMIUM:-}" chromium chromium-browser google-chrome); then
  echo "SKIP: no Chromium (install the Debian package chromium, see scripts/setup.sh, or set NORV_CHROMIUM)"
  exit 77
fi
if ! DRIVER=$(find_program "${NORV_CHROMEDRIVER:-}" chromedriver); then
  echo "SKIP: no chromedriver (install the Debian package chromium-driver, see scripts/setup.sh, or set NORV_CHROMEDRIVER)"
  exit 77
fi

# Selenium comes from Debian's python3-selenium, which the system's python3
# has even when another python3 is first on PATH.
for py in python3 /usr/bin/python3; do
  if "$py" -c 'import selenium' >/dev/null 2>&1; then
    exec "$py" "$HERE/web_dashboard_browser.py" --bin "$BIN" --chromium "$CHROMIUM" \
      --chromedriver "$DRIVER" --shots "${NORV_WEB_SHOTS:-$(cd "$BIN/.." && pwd)/web-screenshots}" \
      --scenario "$HERE/../sim/scenarios/ac-outage.json"
  fi
done
echo "e2e_web_dashboard: Chromium is here but Selenium is not: install python3-selenium (scripts/setup.sh)" >&2
exit 1
