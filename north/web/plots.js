// The dashboard's history plots, drawn with Chart.js: DC voltage and
// current on two axes, and the AC phase voltages of each input. Points are
// {x: milliseconds since 1970, y: value}; a gap in the rounds longer than a
// few round periods breaks the line instead of bridging it.
"use strict";

const Plots = (() => {
  // The series of each plot: the record field each one reads, its label and
  // the axis it is drawn against.
  const SERIES = {
    dc: [
      { field: "dcDist.dc_v", label: "DC voltage (V)", axis: "y", color: "#0969da" },
      { field: "dcDist.dc_i", label: "DC current (A)", axis: "y1", color: "#bf3989" },
      // The second DC unit, where the unit has one (its series stay out of
      // the legend otherwise).
      { field: "dcDist2.dc_v", label: "Unit 2 voltage (V)", axis: "y", color: "#54aeff", dash: [5, 3] },
      { field: "dcDist2.dc_i", label: "Unit 2 current (A)", axis: "y1", color: "#e85aad", dash: [5, 3] },
    ],
    ac: [
      { field: "acChannel[0].a", label: "Input 1 A", axis: "y", color: "#cf222e" },
      { field: "acChannel[0].b", label: "Input 1 B", axis: "y", color: "#1a7f37" },
      { field: "acChannel[0].c", label: "Input 1 C", axis: "y", color: "#0969da" },
      { field: "acChannel[1].a", label: "Input 2 A", axis: "y", color: "#fa8072", dash: [5, 3] },
      { field: "acChannel[1].b", label: "Input 2 B", axis: "y", color: "#4ac26b", dash: [5, 3] },
      { field: "acChannel[1].c", label: "Input 2 C", axis: "y", color: "#54aeff", dash: [5, 3] },
    ],
  };
  const FIELDS = [].concat(SERIES.dc, SERIES.ac).map((s) => s.field);

  // The value of a field path ("acChannel[1].a") in a record object.
  function fieldValue(record, path) {
    let v = record;
    for (const part of path.split(".")) {
      const m = /^(\w+)(?:\[(\d+)\])?$/.exec(part);
      if (!m || v === null || v === undefined) return undefined;
      v = v[m[1]];
      if (m[2] !== undefined) v = Array.isArray(v) ? v[Number(m[2])] : undefined;
    }
    return v;
  }

  function timeText(ms, withDate) {
    const d = new Date(ms);
    const hm = d.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", hour12: false });
    return withDate ? d.toLocaleDateString([], { month: "short", day: "numeric" }) + " " + hm : hm;
  }

  // Time axis ticks on whole minutes, hours or days, about six of them.
  function tickStep(spanMs) {
    const minute = 60 * 1000;
    const steps = [minute, 2 * minute, 5 * minute, 10 * minute, 15 * minute, 30 * minute,
      60 * minute, 2 * 60 * minute, 3 * 60 * minute, 6 * 60 * minute, 12 * 60 * minute, 24 * 60 * minute];
    for (const s of steps) if (spanMs / s <= 7) return s;
    return steps[steps.length - 1];
  }

  function plotValue(v) {
    return UnitWords.invalidValue(v) ? null : v;
  }

  class Plot {
    constructor(canvas, series, axes) {
      this.series = series;
      this.spanMs = 3600 * 1000;
      this.gapMs = 60 * 1000;
      this.now = Date.now();
      // Each series' points. Chart.js is handed the same arrays, but while
      // it thins a series out (decimation) its `data` is the thinned copy.
      this.points = series.map(() => []);
      const datasets = series.map((s) => ({
        label: s.label,
        data: [],
        yAxisID: s.axis,
        borderColor: s.color,
        backgroundColor: s.color,
        borderDash: s.dash || [],
        borderWidth: 1.5,
        pointRadius: 0,
        pointHoverRadius: 3,
        tension: 0,
        spanGaps: false,
      }));
      const self = this;
      const scales = {
        x: {
          type: "linear",
          ticks: {
            maxRotation: 0,
            autoSkip: true,
            maxTicksLimit: 8,
            includeBounds: false,
            callback: (v) => timeText(v, self.spanMs > 86400 * 1000),
          },
        },
      };
      for (const [id, a] of Object.entries(axes)) {
        scales[id] = { type: "linear", position: a.position, title: { display: true, text: a.title }, grace: "5%" };
        if (id !== "y") scales[id].grid = { drawOnChartArea: false };
      }
      this.chart = new Chart(canvas, {
        type: "line",
        data: { datasets },
        options: {
          animation: false,
          parsing: false,
          normalized: true,
          responsive: true,
          maintainAspectRatio: false,
          interaction: { mode: "nearest", axis: "x", intersect: false },
          scales,
          plugins: {
            legend: {
              position: "bottom",
              labels: { boxWidth: 12, boxHeight: 2, filter: (item, data) => !data.datasets[item.datasetIndex].empty },
            },
            decimation: { enabled: true, algorithm: "lttb", samples: 600 },
            tooltip: { callbacks: { title: (items) => (items.length ? new Date(items[0].parsed.x).toLocaleString() : "") } },
          },
        },
      });
    }

    // Replaces every series with rows of {t: ms, record-like values by field}.
    setRows(rows, spanMs, periodS) {
      this.spanMs = spanMs;
      this.gapMs = Math.max(30 * 1000, 5 * 1000 * (periodS || 2));
      this.series.forEach((s, i) => {
        const data = [];
        let last = null;
        for (const r of rows) {
          if (last !== null && r.t - last > this.gapMs) data.push({ x: (r.t + last) / 2, y: null });
          data.push({ x: r.t, y: plotValue(r.values[s.field]) });
          last = r.t;
        }
        this.setPoints(i, data);
      });
      this.hideEmpty();
      this.window(Date.now());
    }

    // Adds the point of one new round (a record) at time t (ms).
    addRecord(t, record) {
      this.series.forEach((s, i) => {
        const data = this.points[i];
        const last = data.length ? data[data.length - 1].x : null;
        // The history keeps whole seconds: the live point of a round already
        // loaded from the history lies less than a second after it.
        if (last !== null && t < last + 1000) return;
        if (last !== null && t - last > this.gapMs) data.push({ x: (t + last) / 2, y: null });
        data.push({ x: t, y: plotValue(fieldValue(record, s.field)) });
        const from = t - this.spanMs;
        let drop = 0;
        while (drop < data.length && data[drop].x < from) ++drop;
        if (drop) data.splice(0, drop);
        this.setPoints(i, data);
      });
      this.hideEmpty();
      this.window(t);
    }

    // Hands series i its points. Chart.js 3, when it stops thinning a
    // series out, leaves the series' `data` read-only: such a series is
    // replaced by a copy holding the points.
    setPoints(i, data) {
      this.points[i] = data;
      const sets = this.chart.data.datasets;
      const d = Object.getOwnPropertyDescriptor(sets[i], "data");
      if (d && !d.set && !d.writable) sets[i] = Object.assign({}, sets[i], { data });
      else sets[i].data = data;
    }

    // A series without one real value (an AC input the unit does not have)
    // takes no room in the legend.
    hideEmpty() {
      this.chart.data.datasets.forEach((d, i) => {
        d.empty = i > 0 && !this.points[i].some((p) => p.y !== null && p.y !== 0);
        d.hidden = d.empty;
      });
    }

    window(now) {
      this.now = now;
      const x = this.chart.options.scales.x;
      x.min = now - this.spanMs;
      x.max = now;
      x.ticks.stepSize = tickStep(this.spanMs);
      const points = this.pointCount();
      this.chart.data.datasets.forEach((d) => {
        d.pointRadius = points < 120 ? 2 : 0;
      });
      this.chart.update("none");
    }

    // Points with a value, over every series.
    pointCount() {
      return this.points.reduce((n, data) => n + data.filter((p) => p.y !== null).length, 0);
    }

    clear() {
      this.points.forEach((_, i) => this.setPoints(i, []));
      this.chart.update("none");
    }
  }

  function create(dcCanvas, acCanvas) {
    return {
      dc: new Plot(dcCanvas, SERIES.dc, { y: { position: "left", title: "V" }, y1: { position: "right", title: "A" } }),
      ac: new Plot(acCanvas, SERIES.ac, { y: { position: "left", title: "V" } }),
    };
  }

  return { create, FIELDS, fieldValue };
})();
