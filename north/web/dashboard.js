// The dashboard: the site's devices with their health, and for the chosen
// device its active alarms, AC inputs, DC units, rectifier modules and
// history plots. It reads the site host's JSON API and follows its stream of
// news (Server-Sent Events), so it stays current without reloading.
"use strict";

(() => {
  const enc = encodeURIComponent;
  // The site host's API.
  const API = {
    site: () => "/api/site",
    record: (d) => "/api/devices/" + enc(d) + "/record",
    alarms: (d) => "/api/devices/" + enc(d) + "/alarms",
    history: (d, q) => "/api/devices/" + enc(d) + "/history?" + new URLSearchParams(q).toString(),
    events: () => "/api/events",
  };
  // At most this many pages of history per plot load, so a long span on a
  // busy site cannot keep the page loading for ever.
  const MAX_HISTORY_PAGES = 20;

  const $ = (id) => document.getElementById(id);

  // An element with attributes and children (texts or elements). Texts from
  // the site always go in as text, never as markup.
  function el(tag, attrs, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k === "class") e.className = v;
      else if (k === "text") e.textContent = v;
      else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
      else e.setAttribute(k, v === true ? "" : String(v));
    }
    for (const c of children.flat()) {
      if (c === null || c === undefined || c === false) continue;
      e.append(c instanceof Node ? c : document.createTextNode(String(c)));
    }
    return e;
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
    return node;
  }

  // A number as people read it, or "invalid" for a value the unit marked so.
  function valueNode(v, digits, unit) {
    if (UnitWords.invalidValue(v)) return el("span", { class: "invalid", title: "the unit marks this value invalid" }, "invalid");
    return el("span", {}, v.toFixed(digits), unit ? el("span", { class: "unit" }, unit) : null);
  }

  function ageText(seconds) {
    if (seconds === null || seconds === undefined || seconds < 0) return "never";
    if (seconds < 90) return Math.round(seconds) + " s ago";
    if (seconds < 5400) return Math.round(seconds / 60) + " min ago";
    if (seconds < 172800) return Math.round(seconds / 3600) + " h ago";
    return Math.round(seconds / 86400) + " days ago";
  }

  // When an alarm rose: the time of day today, else date and time, and
  // how long ago.
  function sinceText(a) {
    const d = new Date(a.since_unix ? a.since_unix * 1000 : a.since);
    if (isNaN(d)) return a.since || "";
    const today = new Date().toDateString() === d.toDateString();
    const at = today ? d.toLocaleTimeString() : d.toLocaleString();
    return at + " (" + ageText((Date.now() - d.getTime()) / 1000) + ")";
  }

  function timeText(iso) {
    if (!iso) return "";
    const d = new Date(iso);
    return isNaN(d) ? iso : d.toLocaleString();
  }

  class HttpError extends Error {
    constructor(status, url, why) {
      super(url + ": " + why);
      this.status = status;
      this.why = why;  // the server's own message
    }
  }

  async function getJson(url) {
    const r = await fetch(url, { headers: { Accept: "application/json" }, cache: "no-store" });
    if (!r.ok) {
      let why = r.status + " " + r.statusText;
      try {
        const body = await r.json();
        if (body && body.error) why = body.error;
      } catch (e) {
        /* the status line says enough */
      }
      throw new HttpError(r.status, url, why);
    }
    return r.json();
  }

  // --- what the page shows ---
  const state = {
    site: null,        // the site's JSON
    device: null,      // name of the chosen device
    record: null,      // its record's JSON
    alarms: [],        // its active alarms
    spanS: 3600,
    plots: null,
    liveSince: 0,      // news seq the page is current with
    historyLoads: 0,   // history loads finished (for tests and people debugging)
    historyFrom: null, // the span of the last history load, seconds since 1970
    historyTo: null,
  };

  function showMessage(text) {
    const m = $("message");
    m.textContent = text || "";
    m.hidden = !text;
  }

  function setLive(s, text) {
    $("live").dataset.state = s;
    $("live-text").textContent = text;
  }

  function deviceSummary(name) {
    return state.site ? state.site.devices.find((d) => d.name === name) : undefined;
  }

  // The device named in the address (#unit2), or "".
  function hashDevice() {
    try {
      return decodeURIComponent(location.hash.slice(1));
    } catch (e) {
      return "";  // a malformed %-sequence names no device
    }
  }

  function renderSite() {
    const s = state.site;
    $("site-name").textContent = s.site;
    document.title = s.site + " · power system";
    const focused = document.activeElement && document.activeElement.dataset ? document.activeElement.dataset.device : undefined;
    const list = clear($("device-list"));
    for (const d of s.devices) {
      const health = d.health ? d.health.state : "unknown";
      list.append(
        el("li", {},
          el("button", {
            type: "button",
            "data-device": d.name,
            "aria-current": d.name === state.device ? "true" : "false",
            onclick: () => choose(d.name),
          },
          el("span", { class: "name" }, d.name),
          el("span", { class: "health", "data-state": health }, health),
          el("span", { class: "sub" },
            d.active_alarms ? el("span", { class: "alarm-badge", title: "active alarms" }, String(d.active_alarms)) : null,
            d.active_alarms ? " " : null,
            d.has_record ? "data " + ageText(d.age) : "no data yet",
            d.stale && d.has_record ? " (stale)" : ""))));
    }
    // The list is drawn anew: keep the keyboard's place in it.
    if (focused !== undefined) {
      for (const b of list.querySelectorAll("button")) if (b.dataset.device === focused) b.focus();
    }
    renderSummary();
  }

  function fact(term, value) {
    return el("div", {}, el("dt", {}, term), el("dd", {}, value));
  }

  function renderSummary() {
    const d = deviceSummary(state.device);
    if (!d) return;
    const h = d.health || {};
    $("device-title").textContent = d.name;
    const badge = $("device-health");
    badge.textContent = h.state || "unknown";
    badge.dataset.state = h.state || "";
    $("device-stale").hidden = !d.stale || !d.has_record;
    const facts = clear($("device-facts"));
    facts.append(
      fact("Line", d.line + ", address " + d.address),
      fact("Last data", d.has_record ? ageText(d.age) + (d.from_cache ? " (cached)" : "") : "none yet"),
      fact("Rounds", String(d.round)),
      fact("Round period", h.round_period ? h.round_period.toFixed(1) + " s" : "–"),
      fact("Answers / commands", (h.answers ?? "–") + " / " + (h.commands ?? "–")),
      fact("Time-outs", String(h.timeouts ?? "–")),
      fact("Bad frames", String(h.bad_frames ?? "–")),
      fact("Line losses", String(h.line_losses ?? "–")));
  }

  function renderAlarms() {
    const list = state.alarms;
    $("alarm-count").textContent = list.length ? "(" + list.length + ")" : "";
    $("alarms-none").hidden = list.length > 0;
    const table = $("alarm-table");
    table.hidden = list.length === 0;
    const body = clear(table.tBodies[0]);
    const levelOrder = (a) => (a.level > 0 ? a.level : 99);
    const sorted = list.slice().sort((a, b) => levelOrder(a) - levelOrder(b) || (a.since_unix || 0) - (b.since_unix || 0));
    for (const a of sorted) {
      body.append(
        el("tr", { "data-key": a.key, "data-signal": a.signal_id },
          el("td", { "data-label": "Level" }, el("span", { class: "level", "data-level": a.level }, String(a.level))),
          el("td", { class: "wrap", "data-label": "Alarm" }, a.english || "–"),
          el("td", { class: "wrap", "data-label": "Device text", lang: "zh" }, a.name),
          el("td", { "data-label": "Signal" }, a.key + " / " + a.signal_id + (a.number ? " #" + a.number : "")),
          el("td", { "data-label": "Value" }, a.value),
          el("td", { "data-label": "Since", "data-since": a.since_unix }, sinceText(a))));
    }
  }

  function renderAc(rec) {
    const box = clear($("ac-channels"));
    const n = Math.min(rec.acDist.channel_count, rec.acChannel.length);
    $("ac-none").hidden = n > 0;
    for (let i = 0; i < n; ++i) {
      const c = rec.acChannel[i];
      const words = UnitWords.acChannel(c);
      box.append(
        el("div", { class: "card", "data-ac": i },
          el("h3", {}, "Input " + (i + 1)),
          el("dl", { class: "readings" },
            el("div", {}, el("dt", {}, "A"), el("dd", { "data-field": "a" }, valueNode(c.a, 1, "V"))),
            el("div", {}, el("dt", {}, "B"), el("dd", { "data-field": "b" }, valueNode(c.b, 1, "V"))),
            el("div", {}, el("dt", {}, "C"), el("dd", { "data-field": "c" }, valueNode(c.c, 1, "V"))),
            el("div", {}, el("dt", {}, "Freq."), el("dd", { "data-field": "f" }, valueNode(c.f, 2, "Hz")))),
          el("div", { class: "words " + (words.length ? "bad" : "ok") }, words.length ? words.join(", ") : "ok")));
    }
  }

  function valueList(values, count) {
    const n = Math.min(count || 0, values.length);
    const out = [];
    for (let i = 0; i < n; ++i) out.push(UnitWords.invalidValue(values[i]) ? "invalid" : values[i].toFixed(1));
    return out.join(", ");
  }

  function renderDc(rec) {
    const box = clear($("dc-units"));
    const units = [["Unit 1", rec.dcDist]];
    if (!UnitWords.dcUnused(rec.dcDist2)) units.push(["Unit 2", rec.dcDist2]);
    units.forEach(([title, d], i) => {
      const words = UnitWords.dcUnit(d);
      const extra = [];
      if (d.m_count) extra.push("First group: " + valueList(d.m, d.m_count));
      if (d.n_count) extra.push("Second group: " + valueList(d.n, d.n_count));
      if (d.p_count) extra.push("User values: " + valueList(d.p, d.p_count));
      box.append(
        el("div", { class: "card", "data-dc": i },
          el("h3", {}, title),
          el("dl", { class: "readings two" },
            el("div", {}, el("dt", {}, "Voltage"), el("dd", { "data-field": "dc_v" }, valueNode(d.dc_v, 2, "V"))),
            el("div", {}, el("dt", {}, "Current"), el("dd", { "data-field": "dc_i" }, valueNode(d.dc_i, 1, "A")))),
          extra.map((t) => el("p", { class: "extra" }, t)),
          el("div", { class: "words " + (words.length ? "bad" : "ok") }, words.length ? words.join(", ") : "ok")));
    });
  }

  function yesNo(flag, yes, no) {
    return el("span", { class: flag ? "yes" : "no" }, flag ? yes : no);
  }

  // The module's state in one cell, for narrow screens.
  function stateWords(s) {
    const words = [];
    if (s.fault) words.push("fault");
    if (s.noResponse) words.push("no response");
    if (s.limiting) words.push("limiting");
    words.push(...s.alarms);
    return words.length ? el("span", { class: s.fault || s.noResponse || s.alarms.length ? "yes" : "" }, words.join(", "))
      : el("span", { class: "no" }, "ok");
  }

  function renderModules(rec) {
    const count = rec.rc_channel_count;
    const n = Math.min(count, rec.rcChannel.length);
    $("module-count").textContent = count > rec.rcChannel.length ? "(" + count + " reported, " + n + " shown)" : "(" + n + ")";
    $("modules-none").hidden = n > 0;
    $("module-table").hidden = n === 0;
    const body = clear($("module-table").tBodies[0]);
    for (let j = 0; j < n; ++j) {
      const m = rec.rcChannel[j];
      const s = UnitWords.module(m);
      const bad = s.fault || s.noResponse || s.alarms.length > 0;
      body.append(
        el("tr", { class: bad ? "bad" : null, "data-module": j },
          el("td", { class: "num" }, String(j + 1)),
          el("td", { class: "num" }, valueNode(m.value, 1)),
          el("td", {}, s.power),
          el("td", {}, s.charge),
          el("td", { class: "wide" }, yesNo(s.limiting, "limiting", "no")),
          el("td", { class: "wide" }, yesNo(s.fault, "fault", "no")),
          el("td", { class: "wide" }, yesNo(s.noResponse, "no response", "ok")),
          el("td", { class: "wide wrap" }, s.alarms.join(", ")),
          el("td", { class: "narrow wrap" }, stateWords(s))));
    }
  }

  function renderRecord() {
    const r = state.record;
    const main = $("device");
    main.hidden = false;
    const rec = r && r.record;
    if (!rec) {
      for (const id of ["ac-channels", "dc-units"]) clear($(id));
      clear($("module-table").tBodies[0]);
      $("ac-none").hidden = true;
      $("modules-none").hidden = true;
      return;
    }
    renderAc(rec);
    renderDc(rec);
    renderModules(rec);
    $("updated").textContent = "Record of " + timeText(r.time) + ", round " + r.round;
  }

  // --- history ---

  // One page of the history API's answer as rows {t: ms, values: {field: v}}:
  // each row's values are in the order of the page's fields.
  function historyRows(page) {
    const fields = page.fields || [];
    const rows = [];
    for (const row of page.rows || []) {
      const t = row.unix_time * 1000;
      if (!isFinite(t) || !Array.isArray(row.values)) continue;
      const values = {};
      fields.forEach((f, i) => (values[f] = row.values[i]));
      rows.push({ t, values });
    }
    return rows;
  }

  async function loadHistory() {
    const device = state.device;
    const spanS = state.spanS;
    const to = Date.now() / 1000;
    const from = to - spanS;
    const fields = Plots.FIELDS;
    let rows = [];
    let query = { fields: fields.join(","), from: from.toFixed(0), to: Math.ceil(to).toFixed(0) };
    state.historyFrom = query.from;
    state.historyTo = query.to;
    let truncated = false;
    try {
      for (let pages = 0; ; ++pages) {
        const page = await getJson(API.history(device, query));
        if (device !== state.device || spanS !== state.spanS) return;  // the choice changed meanwhile
        rows = rows.concat(historyRows(page));
        // Each page holds at most the server's row limit; the next one
        // starts after the last row id of this one.
        if (!page.more || page.next_after === null || page.next_after === undefined) break;
        if (pages + 1 >= MAX_HISTORY_PAGES) {
          truncated = true;
          break;
        }
        query = Object.assign({}, query, { after: String(page.next_after) });
      }
      rows.sort((a, b) => a.t - b.t);
      const d = deviceSummary(device);
      const period = d && d.health ? d.health.round_period : 2;
      state.plots.dc.setRows(rows, spanS * 1000, period);
      state.plots.ac.setRows(rows, spanS * 1000, period);
      const note = $("plots-note");
      note.hidden = !(truncated || rows.length === 0);
      note.textContent = truncated ? "Only the first part of this span is drawn; choose a shorter span for all of it."
        : rows.length === 0 ? "No history in this span yet." : "";
    } catch (e) {
      const note = $("plots-note");
      note.hidden = false;
      note.textContent = "History not available: " + (e.why || e.message);
    }
    state.historyLoads += 1;
  }

  // --- loading ---

  async function loadSite() {
    state.site = await getJson(API.site());
    if (!state.device || !deviceSummary(state.device)) {
      const fromHash = hashDevice();
      const first = state.site.devices.length ? state.site.devices[0].name : null;
      state.device = deviceSummary(fromHash) ? fromHash : first;
    }
    renderSite();
  }

  async function loadDevice() {
    const device = state.device;
    if (!device) return;
    const [record, alarms] = await Promise.all([getJson(API.record(device)), getJson(API.alarms(device))]);
    if (device !== state.device) return;
    state.record = record;
    state.alarms = Array.isArray(alarms) ? alarms : alarms.alarms || [];
    renderRecord();
    renderAlarms();
  }

  async function refreshAll() {
    try {
      await loadSite();
      await loadDevice();
      showMessage("");
    } catch (e) {
      showMessage("Cannot read the site host: " + e.message);
    }
  }

  function choose(name) {
    if (name === state.device) return;
    state.device = name;
    state.record = null;
    state.alarms = [];
    history.replaceState(null, "", "#" + enc(name));
    state.plots.dc.clear();
    state.plots.ac.clear();
    renderSite();
    refreshAll().then(loadHistory);
  }

  // Coalesces bursts of news: at most one load of each kind in flight, and
  // one more queued behind it.
  function coalesced(fn) {
    let running = false;
    let again = false;
    const run = async () => {
      if (running) {
        again = true;
        return;
      }
      running = true;
      try {
        do {
          again = false;
          await fn();
        } while (again);
      } catch (e) {
        showMessage("Cannot read the site host: " + e.message);
      } finally {
        running = false;
      }
    };
    return run;
  }

  const siteSoon = coalesced(async () => {
    await loadSite();
    showMessage("");
  });
  const recordSoon = coalesced(async () => {
    const device = state.device;
    const record = await getJson(API.record(device));
    if (device !== state.device) return;
    state.record = record;
    renderRecord();
    if (record.record && record.time) {
      const t = Date.parse(record.time);
      state.plots.dc.addRecord(t, record.record);
      state.plots.ac.addRecord(t, record.record);
    }
  });
  const alarmsSoon = coalesced(async () => {
    const device = state.device;
    const alarms = await getJson(API.alarms(device));
    if (device !== state.device) return;
    state.alarms = Array.isArray(alarms) ? alarms : alarms.alarms || [];
    renderAlarms();
  });

  function onNews(n) {
    if (typeof n.seq === "number") state.liveSince = Math.max(state.liveSince, n.seq);
    switch (n.event) {
      case "round":
        if (n.device === state.device) recordSoon();
        siteSoon();
        break;
      case "alarm_rose":
      case "alarm_cleared":
        if (n.device === state.device) alarmsSoon();
        siteSoon();
        break;
      case "health":
        siteSoon();
        break;
      case "site":
        refreshAll().then(loadHistory);
        break;
      default:
        break;
    }
  }

  function follow() {
    if (!window.EventSource) {
      setLive("lost", "no live updates in this browser");
      setInterval(refreshAll, 5000);
      return;
    }
    const es = new EventSource(API.events());
    let wasLost = false;
    es.onopen = () => {
      setLive("live", "live");
      // After a lost connection, news may have been missed: read it all again.
      if (wasLost) refreshAll().then(loadHistory);
      wasLost = false;
    };
    es.onerror = () => {
      wasLost = true;
      setLive(es.readyState === EventSource.CLOSED ? "lost" : "connecting", "reconnecting");
    };
    const take = (ev) => {
      try {
        onNews(JSON.parse(ev.data));
      } catch (e) {
        /* not news: keep-alive or a comment */
      }
    };
    es.onmessage = take;
    for (const kind of ["round", "alarm_rose", "alarm_cleared", "health", "site"]) es.addEventListener(kind, take);
    // The server kept fewer news than the page missed: read it all again.
    es.addEventListener("lost", () => refreshAll().then(loadHistory));
    // The host is stopping; the browser keeps trying to reconnect.
    es.addEventListener("end", () => setLive("lost", "site host stopped"));
  }

  function start() {
    state.plots = Plots.create($("plot-dc"), $("plot-ac"));
    $("span").addEventListener("change", (ev) => {
      state.spanS = Number(ev.target.value);
      loadHistory();
    });
    window.addEventListener("hashchange", () => {
      const name = hashDevice();
      if (deviceSummary(name)) choose(name);
    });
    refreshAll().then(loadHistory);
    follow();
    // Ages on the page move on even in a quiet minute.
    setInterval(siteSoon, 10000);
  }

  // What a person debugging the page, or a test, can look at.
  window.dashboard = {
    state,
    pointCount: (plot) => (state.plots ? state.plots[plot].pointCount() : 0),
  };

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
