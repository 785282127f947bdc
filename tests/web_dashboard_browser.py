#!/usr/bin/env python3
"""The web dashboard in headless Chromium, against smd-host --site.

The site has one simulated line with two units: "outage" runs the shipped
ac-outage scenario with its two events (AC input 1 lost, and back) moved
from round numbers to times since the line started, so the page is open
before the outage begins whatever the machine's speed; "steady" runs the
default scenario. The test checks that the page shows the scenario's values,
that the outage's alarm appears on the page and clears again while the page
stays loaded (no reload), that the history plots draw the rows of the
history, that a phone-sized window needs no sideways scrolling, that the
browser reported no error, and saves screenshots at laptop and phone sizes.
"""
import argparse
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

# Seconds after the host starts: when AC input 1 goes and when it comes back.
OUTAGE_AT = int(os.environ.get("NORV_WEB_OUTAGE_AT", "30"))
BACK_AT = OUTAGE_AT + 30
WAIT = 120  # the longest any one expectation is waited for


class Failure(Exception):
    pass


class TooLate(Exception):
    """The page was ready only after the outage had begun: no fault of the
    page, a busy machine; the run is tried again with a later outage."""


def check(cond, what):
    if not cond:
        raise Failure(what)


def outage_scenario(shipped, out):
    """The shipped ac-outage scenario with its events at OUTAGE_AT/BACK_AT s."""
    with open(shipped, encoding="utf-8") as f:
        sc = json.load(f)
    events = sc["events"]
    check(len(events) == 2 and all("round" in e for e in events),
          "the ac-outage scenario no longer has its two round events; adapt this test")
    for e, at in zip(events, (OUTAGE_AT, BACK_AT)):
        del e["round"]
        e["time_s"] = at
    with open(out, "w", encoding="utf-8") as f:
        json.dump(sc, f)
    return sc


def start_driver(args, profile):
    opts = webdriver.ChromeOptions()
    opts.binary_location = args.chromium
    # The browser reaches nothing beyond this machine: its background
    # services are off, and every host name but the loopback address the
    # dashboard is served on resolves nowhere.
    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--no-default-browser-check", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--disable-default-apps",
             "--disable-extensions", "--disable-domain-reliability",
             "--disable-client-side-phishing-detection", "--no-pings",
             "--disable-features=OptimizationHints,MediaRouter,Translate,AutofillServerCommunication",
             "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
             "--user-data-dir=" + profile, "--window-size=1366,768"]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")  # Chromium refuses to run as root with its sandbox
    for f in flags:
        opts.add_argument(f)
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service(executable_path=args.chromedriver)
    d = webdriver.Chrome(service=service, options=opts)
    d.set_page_load_timeout(WAIT)
    d.set_script_timeout(WAIT)
    return d


def start_host(args, tmp):
    site = {
        "site": "browser-test",
        "history": "history.db",
        "http": {"port": 0},
        "lines": [{
            "name": "sim-line",
            "port": "sim:",
            "devices": [
                {"name": "outage", "address": 1, "data_id": 1, "scenario": "outage.json"},
                {"name": "steady", "address": 2, "data_id": 2, "scenario": "default"},
            ],
        }],
    }
    path = os.path.join(tmp, "site.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(site, f)
    err = open(os.path.join(tmp, "host.err"), "w+", encoding="utf-8")
    out = open(os.path.join(tmp, "host.out"), "w", encoding="utf-8")
    host = subprocess.Popen([os.path.join(os.path.abspath(args.bin), "smd-host"), "--site", path,
                             "--sim-log", os.path.join(tmp, "sim-log.jsonl")],
                            stdout=out, stderr=err, cwd=tmp)
    started = time.monotonic()
    deadline = started + WAIT
    while time.monotonic() < deadline:
        err.seek(0)
        m = re.search(r"http: listening on (http://127\.0\.0\.1:\d+/)", err.read())
        if m:
            return host, m.group(1), started
        if host.poll() is not None:
            err.seek(0)
            raise Failure("smd-host ended with status %s: %s" % (host.returncode, err.read().strip()))
        time.sleep(0.1)
    raise Failure("smd-host printed no listening address in %d s" % WAIT)


def stop_host(host):
    if host.poll() is None:
        host.send_signal(signal.SIGTERM)
        try:
            host.wait(30)
        except subprocess.TimeoutExpired:
            host.kill()
            host.wait()


def api(base, path, **query):
    url = base.rstrip("/") + path + ("?" + urllib.parse.urlencode(query) if query else "")
    with urllib.request.urlopen(url, timeout=30) as r:
        return json.load(r)


def history_rows(base, device, **query):
    """Every row of a device's history the API gives for query, page by page."""
    rows = []
    while True:
        page = api(base, "/api/devices/%s/history" % device, **query)
        rows += page["rows"]
        if not page["more"]:
            return rows
        query = dict(query, after=page["next_after"])


def fetch(base, path, headers=None, method="GET"):
    """(status, headers, body) of one request; error statuses too."""
    req = urllib.request.Request(base.rstrip("/") + path, headers=headers or {}, method=method)
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def check_serving(base):
    """The page and its files as the server sends them."""
    status, h, body = fetch(base, "/")
    check(status == 200 and h["Content-Type"] == "text/html; charset=utf-8", "GET /: %s %s" % (status, h["Content-Type"]))
    check(b"/assets/dashboard.js" in body, "the page loads its script")
    check("script-src 'self'" in (h["Content-Security-Policy"] or ""), "the page's security policy")
    tag = h["ETag"]
    check(tag, "GET / has an ETag")
    status, _, body = fetch(base, "/", {"If-None-Match": tag})
    check(status == 304 and body == b"", "GET / with its ETag: %s, %d bytes" % (status, len(body)))
    status, h, _ = fetch(base, "/", {"If-None-Match": '"0000000000000000"'})
    check(status == 200, "GET / with another ETag: %s" % status)
    status, h, body = fetch(base, "/assets/chart.min.js", method="HEAD")
    check(status == 200 and h["Content-Type"].startswith("text/javascript") and body == b"",
          "HEAD of the charting library: %s %s" % (status, h["Content-Type"]))
    status, h, body = fetch(base, "/assets/nothing.js")
    check(status == 404 and json.loads(body)["status"] == 404, "an unknown asset: %s %r" % (status, body[:80]))


# How the page reads the unit's bytes, as the host's status screen does:
# (module entry, power, charge, limiting, fault, no response, other alarms).
MODULE_CASES = [
    ({"status": [0, 0, 0], "alarm": 0, "p41_44": [0, 0, 0, 0]}, "on", "float", False, False, False, []),
    ({"status": [1, 1, 1], "alarm": 0, "p41_44": [0, 0, 0, 0]}, "off", "equalise", True, False, False, []),
    ({"status": [0, 0, 2], "alarm": 1, "p41_44": [0, 0, 0, 0]}, "on", "test", False, True, False, []),
    ({"status": [0, 0, 0], "alarm": 0, "p41_44": [1, 1, 1, 0xE2]}, "on", "float", False, True, True, ["fan", "over-temp"]),
    ({"status": [7, 3, 5], "alarm": 9, "p41_44": [0, 0, 0, 1]}, "status 0x07", "mode 0x05", False, False, False,
     ["alarm 0x09", "limit 0x03"]),
]
# (AC channel entry, its alarm words)
AC_CASES = [
    ({"p40_44": [0] * 8, "alarm": [0, 0, 0, 0]}, []),
    ({"p40_44": [5, 0, 5, 0xE1, 0xE1, 0xE1, 0xE3, 0xE2], "alarm": [1, 0, 0, 0x1F]},
     ["breaker tripped", "surge arrester", "outage 1", "outage 2", "outage 3", "switch-over failed",
      "panel no response", "alarm 01 00 00 1f"]),
    ({"p40_44": [1, 0, 4, 0xE2, 0, 0, 0, 0xE1], "alarm": [0, 0, 0, 0]}, []),
]


def check_unit_words(driver):
    for entry, power, charge, limiting, fault, no_response, alarms in MODULE_CASES:
        got = driver.execute_script("return UnitWords.module(arguments[0])", entry)
        want = {"power": power, "charge": charge, "limiting": limiting, "fault": fault,
                "noResponse": no_response, "alarms": alarms}
        check(got == want, "module %s read as %s, not %s" % (entry, got, want))
    for entry, words in AC_CASES:
        got = driver.execute_script("return UnitWords.acChannel(arguments[0])", entry)
        check(got == words, "AC channel %s read as %s, not %s" % (entry, got, words))
    # A float whose four bytes are equal and not zero is the unit's invalid
    # marker; NaN and the infinities come as null.
    floats = driver.execute_script("""
      const f = (b) => new DataView(new Uint8Array(b).buffer).getFloat32(0, true);
      const w = UnitWords.invalidValue;
      return [w(f([1, 1, 1, 1])), w(f([0x7f, 0x7f, 0x7f, 0x7f])), w(null), w(0), w(53.5),
              w(f([0xcd, 0xcc, 0xcc, 0xbd])), w(f([0, 0, 0x80, 0x80]))];""")
    check(floats == [True, True, True, False, False, False, False], "invalid values: %s" % floats)


def wait_for(driver, what, fn, timeout=WAIT):
    try:
        return WebDriverWait(driver, timeout, poll_frequency=0.2).until(lambda d: fn())
    except TimeoutException:
        raise Failure("waited %d s for %s" % (timeout, what))


def text(driver, css):
    """The text shown by the first element that css selects, or None. Read
    in one step in the page, since the page replaces its elements as news
    comes in."""
    t = driver.execute_script(
        "const e = document.querySelector(arguments[0]); return e ? e.innerText : null;", css)
    return t.strip() if t is not None else None


# Keeps, inside the page, every change of the alarm rows it shows, and a mark
# that a reload would wipe out.
RECORDER = """
window.__mark = arguments[0];
window.__trace = [];
const take = () => {
  if (!window.dashboard || !window.dashboard.state.record) return;
  const table = document.getElementById('alarm-table');
  const keys = table.hidden ? [] : [...table.tBodies[0].rows].map((r) => r.dataset.key);
  const k = keys.join(',');
  const last = window.__trace[window.__trace.length - 1];
  if (!last || last.k !== k) window.__trace.push({t: Date.now(), k: k});
};
take();
setInterval(take, 100);
"""


def shown_keys(driver):
    return driver.execute_script(
        "const t = document.getElementById('alarm-table');"
        "return t.hidden ? [] : [...t.tBodies[0].rows].map((r) => r.dataset.key);")


def still_same_page(driver, mark):
    check(driver.execute_script("return window.__mark || null") == mark,
          "the page was reloaded (its mark is gone)")


def painted_pixels(driver, canvas_id):
    return driver.execute_script("""
      const c = document.getElementById(arguments[0]);
      const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 3; i < px.length; i += 4) if (px[i] !== 0) ++n;
      return n;""", canvas_id)


def screenshot(driver, path, width, height, full):
    driver.set_window_size(width, height)
    time.sleep(0.5)
    if full:
        tall = driver.execute_script("return document.documentElement.scrollHeight")
        # The window's frame takes some of its height; make room for all of the page.
        driver.set_window_size(width, min(int(tall) + 160, 6000))
        time.sleep(0.8)
    check(driver.save_screenshot(path), "no screenshot saved at " + path)
    driver.set_window_size(width, height)


def run(args):
    tmp = tempfile.mkdtemp(prefix="norv-web-")
    host = driver = None
    failed = True
    try:
        sc = outage_scenario(args.scenario, os.path.join(tmp, "outage.json"))
        stale = os.path.join(args.shots, "dashboard-failure.png")
        if os.path.exists(stale):
            os.remove(stale)
        profile = os.path.join(tmp, "chromium-profile")
        os.mkdir(profile)
        # The browser first: it takes longest to start, and the scenario's
        # clock starts with the host.
        driver = start_driver(args, profile)
        host, base, started = start_host(args, tmp)
        print("site host at", base, flush=True)
        check_serving(base)

        driver.get(base + "#outage")
        mark = secrets.token_hex(8)
        driver.execute_script(RECORDER, mark)
        check_unit_words(driver)

        # --- the scenario's values ---
        check(driver.execute_script("return document.getElementById('site-name').textContent") == "browser-test",
              "the header names the site")
        ch = sc["ac"]["channels"]
        want = {
            '[data-ac="0"] [data-field="a"]': "%.1fV" % ch[0]["a"],
            '[data-ac="0"] [data-field="b"]': "%.1fV" % ch[0]["b"],
            '[data-ac="0"] [data-field="c"]': "%.1fV" % ch[0]["c"],
            '[data-ac="0"] [data-field="f"]': "%.2fHz" % ch[0]["f"],
            '[data-ac="1"] [data-field="a"]': "%.1fV" % ch[1]["a"],
            '[data-dc="0"] [data-field="dc_v"]': "%.2fV" % sc["dc"]["units"][0]["voltage"],
            '[data-dc="0"] [data-field="dc_i"]': "%.1fA" % sc["dc"]["units"][0]["current"],
        }
        modules = sc["rectifier"]["modules"]
        for j, m in enumerate(modules):
            want['#module-table tr[data-module="%d"] td:nth-child(2)' % j] = "%.1f" % m["value"]

        def values_shown():
            return all((text(driver, css) or "").replace("\n", "") == v for css, v in want.items())
        wait_for(driver, "the scenario's values on the page", values_shown)
        rows = driver.execute_script(
            "return [...document.querySelectorAll('#module-table tbody tr')].map((r) => r.innerText);")
        check(len(rows) == len(modules), "%d module rows for %d modules" % (len(rows), len(modules)))
        check(all("on" in r and "float" in r for r in rows), "every module on, float charge: %s" % rows)
        if time.monotonic() - started >= OUTAGE_AT - 2:
            raise TooLate("the page showed its values only %.0f s after the host started, too late for "
                          "the outage at %d s" % (time.monotonic() - started, OUTAGE_AT))
        check(shown_keys(driver) == [], "no alarm before the outage: %s" % shown_keys(driver))

        # Both devices are listed with the health the API gives them.
        def listed():
            site = api(base, "/api/site")
            for d in site["devices"]:
                health = text(driver, '#device-list button[data-device="%s"] .health' % d["name"])
                if health != d["health"]["state"]:
                    return False
            return len(site["devices"]) == 2
        wait_for(driver, "both devices listed with their health", listed)

        # --- the outage's alarm appears, without a reload ---
        wait_for(driver, "the AC outage alarm on the page", lambda: "p40_44_3" in shown_keys(driver),
                 timeout=OUTAGE_AT + WAIT)
        still_same_page(driver, mark)
        alarms = api(base, "/api/devices/outage/alarms")["alarms"]
        outage = [a for a in alarms if a["key"] == "p40_44_3"]
        check(len(outage) == 1, "the API has the outage alarm: %s" % alarms)
        a = outage[0]
        cells = [c.strip() for c in driver.execute_script(
            "const r = document.querySelector('#alarm-table tr[data-key=\"p40_44_3\"]');"
            "return r ? [...r.cells].map((c) => c.innerText) : [];")]
        check(len(cells) == 6, "the outage alarm's row: %s" % cells)
        check(cells[0] == str(a["level"]), "level %s shown as %s" % (a["level"], cells[0]))
        check(cells[1] == a["english"] and a["english"], "English name %r shown as %r" % (a["english"], cells[1]))
        check(cells[2] == a["name"] and a["name"], "device text %r shown as %r" % (a["name"], cells[2]))
        check(a["signal_id"] in cells[3], "signal ID %s shown" % a["signal_id"])
        wait_for(driver, "input 1 at 0 V with its outage words",
                 lambda: (text(driver, '[data-ac="0"] [data-field="a"]') or "").replace("\n", "") == "0.0V"
                 and "outage 1" in (text(driver, '[data-ac="0"] .words') or ""))
        badge = text(driver, '#device-list button[data-device="outage"] .alarm-badge')
        check(badge == str(len(alarms)), "the device list counts %s alarms, shows %s" % (len(alarms), badge))
        os.makedirs(args.shots, exist_ok=True)
        check(driver.save_screenshot(os.path.join(args.shots, "dashboard-alarm-1366x768.png")),
              "no screenshot of the alarm saved")

        # --- and clears, still without a reload ---
        wait_for(driver, "the AC outage alarm to clear", lambda: "p40_44_3" not in shown_keys(driver),
                 timeout=BACK_AT - OUTAGE_AT + WAIT)
        wait_for(driver, "input 1 back",
                 lambda: (text(driver, '[data-ac="0"] [data-field="a"]') or "").replace("\n", "") == "%.1fV" % ch[0]["a"])
        still_same_page(driver, mark)
        # The recorder samples the rows on a timer of its own, so on a busy
        # machine its last entry may still be on its way when the rows have
        # cleared: wait for that entry before judging the whole trace.
        def trace_keys():
            return [e["k"] for e in driver.execute_script("return window.__trace")]
        try:
            wait_for(driver, "the page's trace of alarm rows to record the clear",
                     lambda: "p40_44_3" not in trace_keys()[-1])
        except Failure:
            pass  # the check below names the trace it got
        trace = trace_keys()
        check(trace[0] == "" and any("p40_44_3" in k for k in trace) and "p40_44_3" not in trace[-1],
              "the alarm rows went from none to the outage and back: %s" % trace)

        # --- the plots draw the history ---
        # Rows written while the page loads may or may not be in what it
        # got; every row there before the load began must be drawn.
        newest_before = max((r["id"] for r in history_rows(base, "outage", fields="dcDist.dc_v")), default=0)
        # Plots that Chart.js thinned out (as it does a long span's many
        # points, or any points while a plot has no width yet) and then let
        # go of again take the next history as well.
        driver.execute_script("""
          for (const plot of Object.values(window.dashboard.state.plots)) {
            plot.chart.options.plugins.decimation.threshold = 1;
            plot.chart.update('none');
            plot.chart.options.plugins.decimation.threshold = 0;
            plot.chart.update('none');
          }""")
        loads = driver.execute_script("return window.dashboard.state.historyLoads")
        Select(driver.find_element(By.ID, "span")).select_by_value("900")
        wait_for(driver, "the history of 15 minutes loaded",
                 lambda: driver.execute_script("return window.dashboard.state.historyLoads") > loads)
        note = driver.execute_script("const n = document.getElementById('plots-note'); return n.hidden ? '' : n.textContent")
        check(note == "", "the plots say: %s" % note)
        plotted = driver.execute_script("""
          const p = window.dashboard.state.plots;
          const pts = (plot, i) => p[plot].chart.data.datasets[i].data.filter((q) => q.y !== null);
          return {dc: pts('dc', 0), ac: pts('ac', 0), from: window.dashboard.state.historyFrom,
                  to: window.dashboard.state.historyTo};""")
        hist = [r for r in history_rows(base, "outage", fields="dcDist.dc_v,acChannel[0].a",
                                        **{"from": plotted["from"], "to": plotted["to"]})
                if r["id"] <= newest_before]
        check(len(hist) >= 10, "at least 10 rows of history: %d" % len(hist))
        dc_points = {(p["x"], round(p["y"], 3)) for p in plotted["dc"]}
        ac_points = {(p["x"], round(p["y"], 3)) for p in plotted["ac"]}
        for r in hist:
            t = r["unix_time"] * 1000
            check((t, round(r["values"][0], 3)) in dc_points, "history row %s is in the DC plot" % r)
            check((t, round(r["values"][1], 3)) in ac_points, "history row %s is in the AC plot" % r)
        ac_values = {round(p["y"], 1) for p in plotted["ac"]}
        check(0.0 in ac_values and round(ch[0]["a"], 1) in ac_values,
              "the AC plot shows input 1 at 0 V during the outage and at %.1f V: %s" % (ch[0]["a"], sorted(ac_values)))
        for canvas in ("plot-dc", "plot-ac"):
            check(painted_pixels(driver, canvas) > 1000, "the plot %s is drawn" % canvas)

        # --- live updates are on; a phone needs no sideways scrolling ---
        check(driver.execute_script("return document.getElementById('live').dataset.state") == "live",
              "the live stream is connected")
        os.makedirs(args.shots, exist_ok=True)
        laptop = os.path.join(args.shots, "dashboard-1366x768.png")
        phone = os.path.join(args.shots, "dashboard-390x844.png")
        screenshot(driver, laptop, 1366, 768, True)
        driver.set_window_size(390, 844)
        # The plots take their new width when the browser gets round to it.
        def widths():
            return driver.execute_script(
                "return [document.documentElement.scrollWidth, document.documentElement.clientWidth]")
        try:
            wait_for(driver, "the page to fit a phone's width", lambda: widths()[0] <= widths()[1])
        except Failure:
            pass  # the check below names the widths
        w = widths()
        check(w[0] <= w[1], "on a phone the page is %d px wide in a %d px window" % tuple(w))
        screenshot(driver, phone, 390, 844, True)
        still_same_page(driver, mark)

        # Another device, chosen from the list: its own values, the page
        # still the same.
        driver.execute_script("document.querySelector('#device-list button[data-device=\"steady\"]').click()")
        wait_for(driver, "the steady unit's page",
                 lambda: text(driver, "#device-title") == "steady"
                 and driver.execute_script("return window.dashboard.state.record && window.dashboard.state.record.device") == "steady"
                 and (text(driver, '[data-dc="0"] [data-field="dc_v"]') or "").replace("\n", "") != "")
        check(driver.execute_script("return location.hash") == "#steady", "the chosen device is in the address")
        still_same_page(driver, mark)

        errors = [e for e in driver.get_log("browser") if e.get("level") == "SEVERE"]
        check(not errors, "the browser reported errors: %s" % errors)
        print("screenshots:", laptop, phone)
        failed = False
        return 0
    except TooLate as f:
        print(f, file=sys.stderr)
        failed = False
        return None
    except Failure as f:
        print("FAIL:", f, file=sys.stderr)
        if driver is not None:
            try:
                os.makedirs(args.shots, exist_ok=True)
                driver.save_screenshot(os.path.join(args.shots, "dashboard-failure.png"))
                for e in driver.get_log("browser"):
                    print("browser:", e, file=sys.stderr)
            except Exception:
                pass
        for name in ("host.err", "host.out"):
            path = os.path.join(tmp, name)
            if os.path.exists(path):
                with open(path, encoding="utf-8") as f:
                    sys.stderr.write("smd-host's %s:\n%s\n" % (name, f.read()[-3000:]))
        return 1
    finally:
        if driver is not None:
            driver.quit()
        if host is not None:
            stop_host(host)
        if failed and not os.environ.get("CI"):
            print("the run's files are kept in", tmp, file=sys.stderr)
        else:
            shutil.rmtree(tmp, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--bin", required=True, help="folder of smd-host")
    p.add_argument("--chromium", required=True)
    p.add_argument("--chromedriver", required=True)
    p.add_argument("--shots", required=True, help="folder for the screenshots")
    p.add_argument("--scenario", required=True, help="the shipped ac-outage scenario file")
    args = p.parse_args()
    global OUTAGE_AT, BACK_AT
    for _ in range(3):
        rc = run(args)
        if rc is not None:
            sys.exit(rc)
        OUTAGE_AT *= 2
        BACK_AT = OUTAGE_AT + 30
        print("trying again with the outage at %d s" % OUTAGE_AT, file=sys.stderr, flush=True)
    print("FAIL: the page was never ready before the outage", file=sys.stderr)
    sys.exit(1)


if __name__ == "__main__":
    main()
