// The live page: follows the server's event stream (a snapshot, then one
// message per check) and draws the alerts, their sparklines, the transitions
// log and a detail panel per symbol. Messages only change the state; drawing
// happens at most once per animation frame, so a fast feed costs one draw
// per frame whatever its rate.
"use strict";

const LOG_SHOWN = 300;
const ROWS_SHOWN = 100; // rows drawn at most; sorting and the filter reach the others
const DETAIL_REFRESH_MS = 1000;

const state = {
  unit: "ms", history: 120, source: "", ts: null, scanned: 0, factors: [],
  alerts: [], spark: new Map(), log: [], logVersion: 0, status: { lines: 0, refused: 0, ended: false },
  connected: false, sort: { key: "rank", dir: 1 }, filter: "",
  detail: null, // { symbol, data, fetchedAt, pending }
};

// Counters for tests and measurements: messages read, draws done, time drawing.
const stats = { messages: 0, checks: 0, draws: 0, drawMs: 0 };
window.quelta = { state, stats };

const $ = (id) => document.getElementById(id);

// ---- formatting --------------------------------------------------------------

const ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
const esc = (text) => String(text).replace(/[&<>"']/g, (c) => ESCAPES[c]);

function millis(ts) {
  if (ts === null || ts === undefined) return null;
  if (state.unit === "ms") return ts;
  if (state.unit === "s") return ts * 1000;
  return null;
}

function formatTime(ts, full) {
  if (ts === null || ts === undefined) return "-";
  const ms = millis(ts);
  if (ms === null) return String(ts);
  const date = new Date(ms);
  if (Number.isNaN(date.getTime())) return String(ts);
  const iso = date.toISOString(); // 2024-06-01T00:59:00.500Z
  return full ? iso.slice(0, 19).replace("T", " ") + " UTC" : iso.slice(5, 19).replace("T", " ");
}

function formatSpan(from, to) {
  if (from === null || from === undefined || to === null || to === undefined) return "-";
  const a = millis(from), b = millis(to);
  if (a === null) return String(to - from);
  let seconds = Math.max(0, Math.round((b - a) / 1000));
  if (seconds < 60) return seconds + "s";
  let minutes = Math.floor(seconds / 60); seconds %= 60;
  if (minutes < 60) return minutes + "m " + String(seconds).padStart(2, "0") + "s";
  let hours = Math.floor(minutes / 60); minutes %= 60;
  if (hours < 24) return hours + "h " + String(minutes).padStart(2, "0") + "m";
  const days = Math.floor(hours / 24); hours %= 24;
  return days + "d " + hours + "h";
}

const shortName = (name) => name.replace(/\(.*$/, "");
const fixed = (value, digits) => (typeof value === "number" ? value.toFixed(digits) : "-");

function bar(value, cls) {
  const width = Math.max(0, Math.min(1, value)) * 100;
  return `<svg class="${cls}" viewBox="0 0 100 10" preserveAspectRatio="none" aria-hidden="true">` +
    `<rect class="track" width="100" height="10"/><rect class="fill" width="${width.toFixed(1)}" height="10"/></svg>`;
}

function polyline(values, width, height, top) {
  const n = values.length;
  if (n === 0) return "";
  const step = n > 1 ? width / (n - 1) : 0;
  const points = values.map((v, i) => {
    const x = n > 1 ? i * step : width / 2;
    const y = height - (Math.max(0, v) / top) * height;
    return x.toFixed(1) + "," + y.toFixed(1);
  });
  return `<polyline points="${points.join(" ")}"/>`;
}

function sparkline(values) {
  const top = Math.max(0.05, ...values);
  return `<svg class="spark" viewBox="0 0 100 24" preserveAspectRatio="none" aria-hidden="true">` +
    `<line x1="0" y1="24" x2="100" y2="24"/>${polyline(values, 100, 24, top)}</svg>`;
}

// ---- following the stream ----------------------------------------------------

function trimSpark(points) {
  if (points.length > state.history) points.splice(0, points.length - state.history);
  return points;
}

const handlers = {
  snapshot(m) {
    state.unit = m.unit; state.history = m.history; state.source = m.source;
    state.ts = m.ts; state.scanned = m.scanned; state.factors = m.factors;
    state.alerts = m.alerts; state.log = m.log; state.status = m.status; state.logVersion += 1;
    state.spark = new Map(Object.entries(m.spark));
    refreshDetail(true);
  },
  check(m) {
    stats.checks += 1;
    state.ts = m.ts; state.scanned = m.scanned; state.factors = m.factors; state.alerts = m.alerts;
    const spark = new Map();
    for (const row of m.alerts) {
      const fresh = m.spark_new[row.symbol];
      const points = fresh || state.spark.get(row.symbol) || [];
      if (!fresh) points.push(row.severity);
      spark.set(row.symbol, trimSpark(points));
    }
    state.spark = spark;
    if (m.transitions.length) {
      state.logVersion += 1;
      state.log.push(...m.transitions);
      if (state.log.length > 2 * LOG_SHOWN) state.log.splice(0, state.log.length - LOG_SHOWN);
    }
    refreshDetail(false);
  },
  status(m) {
    state.status = { lines: m.lines, refused: m.refused, ended: m.ended };
  },
};

let drawPending = false;
function schedule() {
  if (!drawPending) {
    drawPending = true;
    requestAnimationFrame(draw);
  }
}

function connect() {
  const source = new EventSource("events");
  source.onopen = () => { state.connected = true; schedule(); };
  source.onerror = () => { state.connected = false; schedule(); }; // it reconnects by itself
  source.onmessage = (event) => {
    stats.messages += 1;
    const message = JSON.parse(event.data);
    const handler = handlers[message.type];
    if (handler) {
      handler(message);
      schedule();
    }
  };
}

// ---- drawing -----------------------------------------------------------------

function sortedRows() {
  const needle = state.filter.trim().toLowerCase();
  let rows = state.alerts.map((row, i) => ({ row, rank: i + 1 }));
  if (needle) rows = rows.filter((r) => r.row.symbol.toLowerCase().includes(needle));
  const { key, dir } = state.sort;
  const value = {
    rank: (r) => r.rank,
    symbol: (r) => r.row.symbol,
    severity: (r) => r.row.severity,
    ts: (r) => (r.row.ts === null ? -Infinity : r.row.ts),
    open: (r) => (r.row.since === null || state.ts === null ? -Infinity : state.ts - r.row.since),
  }[key];
  rows.sort((a, b) => {
    const x = value(a), y = value(b);
    const order = typeof x === "string" ? x.localeCompare(y) : x - y;
    return order * dir || a.rank - b.rank;
  });
  return rows;
}

function topFactors(values) {
  return values
    .map((v, i) => [v, state.factors[i] || "?"])
    .filter((f) => f[0] > 0)
    .sort((a, b) => b[0] - a[0])
    .slice(0, 3)
    .map(([v, name]) => `<span class="factor" title="${esc(name)} ${fixed(v, 3)}">` +
      `${bar(v, "")}${esc(shortName(name))}</span>`)
    .join("");
}

function drawTable() {
  const rows = sortedRows();
  const selected = state.detail && state.detail.symbol;
  const html = rows.slice(0, ROWS_SHOWN).map(({ row, rank }) => {
    const symbol = esc(row.symbol);
    return `<tr data-symbol="${symbol}" tabindex="0"${row.symbol === selected ? ' class="selected"' : ""}>` +
      `<td class="num">${rank}</td><td class="symbol">${symbol}</td>` +
      `<td class="num"><span class="sev">${bar(row.severity, "")}${fixed(row.severity, 4)}</span></td>` +
      `<td><span class="factors">${topFactors(row.factors)}</span></td>` +
      `<td>${sparkline(state.spark.get(row.symbol) || [])}</td>` +
      `<td title="${esc(formatTime(row.ts, true))}">${esc(formatTime(row.ts, false))}</td>` +
      `<td class="num">${esc(formatSpan(row.since, state.ts))}</td></tr>`;
  });
  document.querySelector("#alerts tbody").innerHTML = html.join("");
  $("empty").hidden = state.alerts.length > 0;
  const drawn = Math.min(rows.length, ROWS_SHOWN);
  const shown = drawn === state.alerts.length ? "" : `${drawn} shown, `;
  $("count").textContent = `${shown}${state.alerts.length} alerting of ${state.scanned} symbols`;
}

function logItem(entry, withSymbol) {
  const previous = entry.previous === null ? "" : ` from ${fixed(entry.previous, 3)}`;
  const symbol = withSymbol
    ? ` <button type="button" class="link" data-symbol="${esc(entry.symbol)}">${esc(entry.symbol)}</button>` : "";
  return `<li><time>${esc(formatTime(entry.ts, false))}</time> <span class="kind kind-${esc(entry.kind)}">` +
    `${esc(entry.kind)}</span>${symbol} ${fixed(entry.severity, 3)}${previous}</li>`;
}

let drawnLogVersion = -1;
function drawLog() {
  if (drawnLogVersion === state.logVersion) return;
  drawnLogVersion = state.logVersion;
  $("log").innerHTML = state.log.slice(-LOG_SHOWN).reverse().map((e) => logItem(e, true)).join("");
}

function drawHeader() {
  $("source").textContent = state.source;
  $("clock").textContent = state.ts === null ? "" : "last check " + formatTime(state.ts, true);
  const s = state.status;
  $("progress").textContent = `${s.lines} lines read` + (s.refused ? `, ${s.refused} refused` : "");
  const badge = $("connection");
  const mode = !state.connected ? "connecting" : s.ended ? "ended" : "live";
  badge.dataset.state = mode;
  badge.textContent = { connecting: "reconnecting", ended: "input ended", live: "live" }[mode];
}

function chart(title, points, pick, cls) {
  const values = points.map(pick);
  const last = values.length ? values[values.length - 1] : null;
  return `<figure class="chart ${cls}"><figcaption><span>${esc(title)}</span><span>${fixed(last, 3)}</span>` +
    `</figcaption><svg viewBox="0 0 300 50" preserveAspectRatio="none" aria-hidden="true">` +
    `${polyline(values, 300, 50, 1)}</svg></figure>`;
}

function drawDetail() {
  const panel = $("detail");
  const detail = state.detail;
  if (!detail) { panel.hidden = true; return; }
  panel.hidden = false;
  $("detail-title").textContent = detail.symbol;
  const data = detail.data;
  if (!data) { $("detail-summary").textContent = detail.missing ? "no recent check listed this symbol" : "loading"; return; }
  const points = data.points;
  const first = points.length ? points[0][0] : null;
  const last = points.length ? points[points.length - 1][0] : null;
  $("detail-summary").textContent = `${points.length} checks, ${formatTime(first, true)} to ${formatTime(last, true)}`;
  const charts = [chart("severity", points, (p) => p[1], "chart-severity")];
  data.factors.forEach((name, i) => charts.push(chart(name, points, (p) => p[2][i] ?? 0, "chart-factor")));
  $("detail-charts").innerHTML = charts.join("");
  $("detail-log").innerHTML = data.transitions.slice().reverse().map((e) => logItem(e, false)).join("")
    || '<li class="muted">none logged</li>';
}

function draw() {
  drawPending = false;
  const started = performance.now();
  drawHeader();
  drawTable();
  drawLog();
  drawDetail();
  stats.draws += 1;
  stats.drawMs += performance.now() - started;
}

// ---- the detail panel ----------------------------------------------------------

async function fetchDetail(symbol) {
  const detail = state.detail;
  detail.pending = true;
  detail.fetchedAt = performance.now();
  try {
    const response = await fetch("api/symbol?name=" + encodeURIComponent(symbol), { cache: "no-store" });
    if (state.detail !== detail) return;
    if (response.ok) {
      detail.data = await response.json();
      detail.missing = false;
    } else {
      detail.missing = response.status === 404;
    }
  } catch (err) {
    // the stream's reconnection shows the trouble; the next check retries
  } finally {
    detail.pending = false;
    if (state.detail === detail) schedule();
  }
}

function refreshDetail(now) {
  // At most one fetch a second while checks stream in, and one more after
  // the last of them, so the panel always ends on the latest state.
  const detail = state.detail;
  if (!detail || detail.timer) return;
  const wait = now ? 0 : DETAIL_REFRESH_MS - (performance.now() - detail.fetchedAt);
  if (wait <= 0 && !detail.pending) {
    fetchDetail(detail.symbol);
    return;
  }
  detail.timer = setTimeout(() => {
    detail.timer = null;
    if (state.detail === detail) refreshDetail(detail.pending ? false : true);
  }, Math.max(wait, 50));
}

function openDetail(symbol) {
  if (state.detail && state.detail.timer) clearTimeout(state.detail.timer);
  state.detail = { symbol, data: null, missing: false, fetchedAt: 0, pending: false, timer: null };
  fetchDetail(symbol);
  schedule();
}

function closeDetail() {
  if (state.detail && state.detail.timer) clearTimeout(state.detail.timer);
  state.detail = null;
  schedule();
}

// ---- wiring --------------------------------------------------------------------

function onSort(th) {
  const key = th.dataset.sort;
  const dir = state.sort.key === key ? -state.sort.dir : (key === "symbol" || key === "rank" ? 1 : -1);
  state.sort = { key, dir };
  for (const other of document.querySelectorAll("#alerts th[data-sort]")) {
    if (other === th) other.setAttribute("aria-sort", dir > 0 ? "ascending" : "descending");
    else other.removeAttribute("aria-sort");
  }
  schedule();
}

function init() {
  document.querySelector("#alerts thead").addEventListener("click", (event) => {
    const th = event.target.closest("th[data-sort]");
    if (th) onSort(th);
  });
  const body = document.querySelector("#alerts tbody");
  body.addEventListener("click", (event) => {
    const tr = event.target.closest("tr[data-symbol]");
    if (tr) openDetail(tr.dataset.symbol);
  });
  body.addEventListener("keydown", (event) => {
    const tr = event.target.closest("tr[data-symbol]");
    if (tr && (event.key === "Enter" || event.key === " ")) { event.preventDefault(); openDetail(tr.dataset.symbol); }
  });
  $("log").addEventListener("click", (event) => {
    const button = event.target.closest("button[data-symbol]");
    if (button) openDetail(button.dataset.symbol);
  });
  $("detail-close").addEventListener("click", closeDetail);
  document.addEventListener("keydown", (event) => { if (event.key === "Escape") closeDetail(); });
  $("filter").addEventListener("input", (event) => { state.filter = event.target.value; schedule(); });
  connect();
  schedule();
}

init();
