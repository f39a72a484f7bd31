// The live page: follows the server's event stream (a snapshot, then one
// message per check, progress step and health report) and draws the table
// of symbols (scores beside their market values), their sparklines, the
// transitions log and a detail panel per symbol. Messages only change the
// state; drawing happens at most once per animation frame, so a fast feed
// costs one draw per frame whatever its rate, and the table draws only the
// rows in sight (it holds thousands).
"use strict";

const LOG_SHOWN = 300;
const DETAIL_REFRESH_MS = 1000;
const ROW_BUFFER = 3; // rows drawn above and below the ones in sight
const TABLE_EVERY_MS = 250; // new numbers redraw the table at most this often
const NOTIFY_AT_ONCE = 5; // notifications for one check; more are summed up in one
const HOURS_A_YEAR = 24 * 365;
const FRAMES_KEPT = 600;

const state = {
  unit: "ms", history: 120, source: "", ts: null, scanned: 0, factors: [],
  alerts: [], rows: new Map(), order: [], rankOf: new Map(), spark: new Map(),
  threshold: null, limit: null, alerting: 0, lookback: null, liqWindow: null,
  log: [], logVersion: 0, status: { lines: 0, refused: 0, ended: false },
  health: { quiet: 0, stalled: false, stalled_after: null, event_ts: null, wall: null, at: 0 },
  connected: false, sort: { key: "rank", dir: 1 }, filter: "", view: "alerting",
  dataVersion: 0, notify: false, sound: false,
  detail: null, // { symbol, data, fetchedAt, pending }
};

// Counters for tests and measurements: messages read, draws done, time
// drawing, each frame's work (message handling since the previous frame,
// drawing and layout, in ms), notifications and tones.
const stats = { messages: 0, checks: 0, draws: 0, drawMs: 0, frames: [], notifications: [], shown: 0, tones: 0 };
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
  if (full === "time") return iso.slice(11, 19);
  return full ? iso.slice(0, 19).replace("T", " ") + " UTC" : iso.slice(5, 19).replace("T", " ");
}

function formatSeconds(total) {
  let seconds = Math.max(0, Math.round(total));
  if (seconds < 60) return seconds + "s";
  let minutes = Math.floor(seconds / 60); seconds %= 60;
  if (minutes < 60) return minutes + "m " + String(seconds).padStart(2, "0") + "s";
  let hours = Math.floor(minutes / 60); minutes %= 60;
  if (hours < 24) return hours + "h " + String(minutes).padStart(2, "0") + "m";
  const days = Math.floor(hours / 24); hours %= 24;
  return days + "d " + hours + "h";
}

function formatSpan(from, to) {
  if (from === null || from === undefined || to === null || to === undefined) return "-";
  const a = millis(from), b = millis(to);
  if (a === null) return String(to - from);
  return formatSeconds((b - a) / 1000);
}

const SHORT = { oi_delta: "OI", funding_flip: "fund", book_imbalance: "book", liq_cluster: "liq",
                oi_price_divergence: "div" };
const kindOf = (name) => name.replace(/\(.*$/, "");
const shortName = (name) => SHORT[kindOf(name)] || kindOf(name);
const isNumber = (value) => typeof value === "number" && Number.isFinite(value);
const fixed = (value, digits) => (isNumber(value) ? value.toFixed(digits) : "-");

function compact(value) {
  if (!isNumber(value)) return "-";
  const size = Math.abs(value);
  if (size >= 1e9) return (value / 1e9).toFixed(2) + "B";
  if (size >= 1e6) return (value / 1e6).toFixed(2) + "M";
  if (size >= 1e4) return (value / 1e3).toFixed(1) + "k";
  if (size >= 100) return value.toFixed(0);
  if (size === 0) return "0";
  return value.toPrecision(3);
}

function price(value) {
  if (!isNumber(value)) return "-";
  const size = Math.abs(value);
  if (size >= 1e6) return compact(value);
  return String(Number(value.toPrecision(6)));
}

function percent(value, digits, plus = true) {
  if (!isNumber(value)) return "-";
  const text = (value * 100).toFixed(Math.abs(value) >= 10 ? 0 : digits) + "%";
  return value > 0 && plus ? "+" + text : text.replace("-", "\u2212");
}

function trend(value) {
  return isNumber(value) && value !== 0 ? (value > 0 ? "num up" : "num down") : "num";
}

function bar(value, cls) {
  const width = Math.max(0, Math.min(1, value || 0)) * 100;
  return `<svg class="${cls}" viewBox="0 0 100 10" preserveAspectRatio="none" aria-hidden="true">` +
    `<rect class="track" width="100" height="10"/><rect class="fill" width="${width.toFixed(1)}" height="10"/></svg>`;
}

// Polylines through the values, split where a value is missing (null).
function polylines(values, width, height, top) {
  const n = values.length;
  if (n === 0) return "";
  const step = n > 1 ? width / (n - 1) : 0;
  const lines = [];
  let points = [];
  values.forEach((v, i) => {
    if (!isNumber(v)) {
      if (points.length) lines.push(points);
      points = [];
      return;
    }
    const x = n > 1 ? i * step : width / 2;
    const y = height - (Math.max(0, v) / top) * height;
    points.push(x.toFixed(1) + "," + y.toFixed(1));
  });
  if (points.length) lines.push(points);
  return lines.map((p) => `<polyline points="${p.join(" ")}"/>`).join("");
}

function sparkline(values) {
  let top = 0.05;
  for (const v of values) if (v > top) top = v;
  return `<svg class="spark" viewBox="0 0 100 24" preserveAspectRatio="none" aria-hidden="true">` +
    `<line x1="0" y1="24" x2="100" y2="24"/>${polylines(values, 100, 24, top)}</svg>`;
}

// ---- following the stream ----------------------------------------------------

function pushSpark(symbol, severity) {
  let points = state.spark.get(symbol);
  if (!points) { points = []; state.spark.set(symbol, points); }
  points.push(severity);
  if (points.length > state.history) points.splice(0, points.length - state.history);
}

function takeOrder(order) {
  state.order = order;
  state.rankOf = new Map(order.map((symbol, i) => [symbol, i + 1]));
}

function takeSpec(m) {
  state.threshold = m.threshold; state.limit = m.limit; state.alerting = m.alerting;
  state.lookback = m.lookback; state.liqWindow = m.liq_window;
}

const handlers = {
  snapshot(m) {
    state.unit = m.unit; state.history = m.history; state.source = m.source;
    state.ts = m.ts; state.scanned = m.scanned; state.factors = m.factors;
    state.alerts = m.alerts; state.log = m.log; state.status = m.status; state.logVersion += 1;
    takeSpec(m);
    state.rows = new Map(m.rows.map((row) => [row.symbol, row]));
    takeOrder(m.rows.map((row) => row.symbol));
    state.spark = new Map(Object.entries(m.spark));
    handlers.health(m.health);
    state.dataVersion += 1;
    refreshDetail(true);
  },
  check(m) {
    stats.checks += 1;
    state.ts = m.ts; state.scanned = m.scanned; state.factors = m.factors; state.alerts = m.alerts;
    takeSpec(m);
    for (const symbol of m.gone) { state.rows.delete(symbol); state.spark.delete(symbol); }
    for (const row of m.rows) state.rows.set(row.symbol, row);
    if (m.order) takeOrder(m.order);
    for (const symbol of state.order) {
      const fresh = m.spark_new[symbol];
      if (fresh) state.spark.set(symbol, fresh);
      else pushSpark(symbol, state.rows.get(symbol).severity);
    }
    if (m.transitions.length) {
      state.logVersion += 1;
      state.log.push(...m.transitions);
      if (state.log.length > 2 * LOG_SHOWN) state.log.splice(0, state.log.length - LOG_SHOWN);
      announce(m.transitions.filter((t) => t.kind === "opened"));
    }
    state.dataVersion += 1;
    refreshDetail(false);
  },
  status(m) {
    state.status = { lines: m.lines, refused: m.refused, ended: m.ended };
  },
  health(m) {
    state.health = { ...m, at: performance.now() };
  },
};

let drawPending = false;
let handlingMs = 0; // message handling since the last frame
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
    const started = performance.now();
    stats.messages += 1;
    const message = JSON.parse(event.data);
    const handler = handlers[message.type];
    if (handler) {
      handler(message);
      schedule();
    }
    handlingMs += performance.now() - started;
  };
}

// ---- notifications and the tone ----------------------------------------------

function summary(transition) {
  const top = Object.entries(transition.factors).sort((a, b) => b[1] - a[1]).slice(0, 3)
    .map(([name, v]) => `${kindOf(name)} ${fixed(v, 2)}`);
  return `severity ${fixed(transition.severity, 4)}` + (top.length ? " \u00b7 " + top.join(", ") : "");
}

function announce(opened) {
  if (!opened.length) return;
  if (state.sound) tone();
  if (!state.notify || !("Notification" in window) || Notification.permission !== "granted") return;
  const shown = opened.slice(0, NOTIFY_AT_ONCE).map((t) => [`opened ${t.symbol}`, summary(t), t.symbol]);
  if (opened.length > NOTIFY_AT_ONCE) {
    const rest = opened.slice(NOTIFY_AT_ONCE).map((t) => t.symbol);
    shown.push([`${rest.length} more symbols opened`, rest.slice(0, 10).join(", "), null]);
  }
  for (const [title, body, symbol] of shown) {
    try {
      const note = new Notification(title, { body, tag: "quelta-radar-" + (symbol || "more") });
      stats.notifications.push(title);
      note.onshow = () => { stats.shown += 1; };
      note.onclick = () => { window.focus(); if (symbol) openDetail(symbol); note.close(); };
    } catch (err) {
      // a browser that takes notifications from service workers only
    }
  }
}

let audio = null;
function tone() {
  if (!audio) return;
  const now = audio.currentTime;
  const oscillator = audio.createOscillator();
  const gain = audio.createGain();
  oscillator.frequency.value = 880;
  gain.gain.setValueAtTime(0.0001, now);
  gain.gain.exponentialRampToValueAtTime(0.2, now + 0.02);
  gain.gain.exponentialRampToValueAtTime(0.0001, now + 0.25);
  oscillator.connect(gain).connect(audio.destination);
  oscillator.start(now);
  oscillator.stop(now + 0.3);
  stats.tones += 1;
}

function setToggle(id, on, label) {
  const button = $(id);
  button.setAttribute("aria-pressed", String(on));
  button.textContent = `${label}: ${on ? "on" : "off"}`;
}

async function toggleNotify() {
  if (state.notify) { state.notify = false; setToggle("notify", false, "notify"); return; }
  let permission = Notification.permission;
  if (permission === "default") permission = await Notification.requestPermission();
  if (permission !== "granted") {
    $("notify").title = "notifications are blocked in this browser's settings for this page";
    return;
  }
  state.notify = true;
  setToggle("notify", true, "notify");
}

function toggleSound() {
  state.sound = !state.sound;
  if (state.sound && !audio) {
    const Context = window.AudioContext || window.webkitAudioContext;
    if (Context) audio = new Context();
  }
  if (audio && audio.state === "suspended") audio.resume();
  setToggle("sound", state.sound, "sound");
}

// ---- the table -----------------------------------------------------------------

const SORT_VALUES = {
  rank: (r) => state.rankOf.get(r.symbol),
  symbol: (r) => r.symbol,
  severity: (r) => r.severity,
  price: (r) => r.price,
  oi: (r) => r.oi,
  oi_lookback: (r) => r.oi_lookback,
  oi_hour: (r) => r.oi_hour,
  funding: (r) => r.funding,
  apr: (r) => r.funding,
  liq_long: (r) => r.liq_long,
  liq_short: (r) => r.liq_short,
  book_ratio: (r) => r.book_ratio,
  ts: (r) => r.ts,
  open: (r) => (r.since === null || state.ts === null ? null : state.ts - r.since),
};

function isAlerting(row) {
  return state.threshold === null ? state.alerts.some((a) => a.symbol === row.symbol)
    : row.severity >= state.threshold;
}

let sorted = { version: -1, key: "", dir: 0, filter: "", view: "", rows: [], total: 0 };
function sortedRows() {
  const { key, dir } = state.sort;
  if (sorted.version === state.dataVersion && sorted.key === key && sorted.dir === dir &&
      sorted.filter === state.filter && sorted.view === state.view) return sorted;
  const needle = state.filter.trim().toLowerCase();
  let rows = [];
  for (const symbol of state.order) {
    const row = state.rows.get(symbol);
    if (row && (state.view === "all" || isAlerting(row))) rows.push(row);
  }
  const total = rows.length;
  if (needle) rows = rows.filter((row) => row.symbol.toLowerCase().includes(needle));
  const pick = SORT_VALUES[key];
  const keyed = rows.map((row) => [pick(row), state.rankOf.get(row.symbol), row]);
  keyed.sort((a, b) => {
    const x = a[0], y = b[0];
    const missingX = x === null || x === undefined, missingY = y === null || y === undefined;
    if (missingX || missingY) return missingX === missingY ? a[1] - b[1] : (missingX ? 1 : -1);
    const order = typeof x === "string" ? (x < y ? -1 : x > y ? 1 : 0) : x - y;
    return order * dir || a[1] - b[1];
  });
  sorted = { version: state.dataVersion, key, dir, filter: state.filter, view: state.view,
             rows: keyed.map((k) => k[2]), total };
  return sorted;
}

function topFactors(values) {
  return values
    .map((v, i) => [v, state.factors[i] || "?"])
    .filter((f) => f[0] > 0)
    .sort((a, b) => b[0] - a[0])
    .slice(0, 3)
    .map(([v, name]) => `<span class="factor" title="${esc(name)} ${fixed(v, 4)}">` +
      `${bar(v, "")}${esc(shortName(name))} <b>${fixed(v, 2)}</b></span>`)
    .join("");
}

// The cells of a row: [class of the cell, its content: text, or HTML for
// the cells of HTML_CELLS].
const HTML_CELLS = [false, false, true, true, true, false, false, false, false, false, false, false, false, false,
                    false, false];
function rowCells(row) {
  const apr = isNumber(row.funding) ? row.funding * HOURS_A_YEAR : null;
  return [
    ["num", String(state.rankOf.get(row.symbol))],
    ["symbol", row.symbol],
    ["num", `<span class="sev">${bar(row.severity, "")}${fixed(row.severity, 4)}</span>`],
    ["", `<span class="factors">${topFactors(row.factors)}</span>`],
    ["", sparkline(state.spark.get(row.symbol) || [])],
    ["num", price(row.price)],
    ["num", compact(row.oi)],
    [trend(row.oi_lookback), percent(row.oi_lookback, 1)],
    [trend(row.oi_hour), percent(row.oi_hour, 1)],
    ["num", percent(row.funding, 4, false)],
    ["num", percent(apr, 1, false)],
    ["num", compact(row.liq_long)],
    ["num", compact(row.liq_short)],
    ["num", fixed(row.book_ratio, 2)],
    ["num", formatTime(row.ts, "time")],
    ["num", formatSpan(row.since, state.ts)],
  ];
}

// Table rows are kept per symbol and reused: a frame rewrites only the
// cells whose content changed and moves the rows that stay in sight, so
// scrolling rewrites only the rows that come into sight, and a check that
// moves every number costs the cells in sight, never a new table.
const entries = new Map(); // symbol -> its row element and what its cells show
function entryFor(symbol) {
  let entry = entries.get(symbol);
  if (!entry) {
    const tr = document.createElement("tr");
    tr.tabIndex = 0;
    tr.innerHTML = "<td></td>".repeat(COLUMNS);
    entry = { tr, cells: [...tr.cells], shown: new Array(COLUMNS).fill(null),
              classes: new Array(COLUMNS).fill(null), symbol: null, selected: false, version: -1, drawn: 0 };
    entries.set(symbol, entry);
  }
  return entry;
}

function forgetEntries(keep) {
  // Rows out of sight are dropped once there are many of them.
  if (entries.size <= 4 * keep + 64) return;
  const byAge = [...entries.entries()].sort((a, b) => a[1].drawn - b[1].drawn);
  for (const [symbol] of byAge.slice(0, entries.size - 2 * keep)) entries.delete(symbol);
}

function fillRow(entry, row, selected) {
  if (entry.version === state.dataVersion && entry.selected === (row.symbol === selected)) return;
  entry.version = state.dataVersion;
  if (entry.symbol !== row.symbol) {
    entry.symbol = row.symbol;
    entry.tr.dataset.symbol = row.symbol;
    entry.cells[1].title = row.symbol;
    entry.cells[14].title = formatTime(row.ts, true);
  }
  const isSelected = row.symbol === selected;
  if (entry.selected !== isSelected) {
    entry.selected = isSelected;
    entry.tr.className = isSelected ? "selected" : "";
  }
  rowCells(row).forEach(([cls, html], i) => {
    if (entry.classes[i] !== cls) { entry.classes[i] = cls; entry.cells[i].className = cls; }
    if (entry.shown[i] === html) return;
    entry.shown[i] = html;
    const cell = entry.cells[i];
    if (HTML_CELLS[i]) cell.innerHTML = html;
    else if (cell.firstChild) cell.firstChild.data = html;
    else cell.textContent = html;
  });
}

const COLUMNS = 16;
let frameNumber = 0;
let rowHeight = 26;
let drawnTable = { place: "", version: -1, at: -Infinity };
let tableTimer = null;
const gaps = {};
function gapRow(name) {
  if (!gaps[name]) {
    const tr = document.createElement("tr");
    tr.className = "gap";
    tr.setAttribute("aria-hidden", "true");
    tr.innerHTML = `<td colspan="${COLUMNS}"></td>`;
    gaps[name] = tr;
  }
  return gaps[name];
}

// Puts the rows in order with as few moves as it takes: a scroll moves
// only the rows that enter or leave the sight.
function placeRows(tbody, wanted) {
  const keep = new Set(wanted);
  for (const node of [...tbody.children]) if (!keep.has(node)) node.remove();
  let cursor = tbody.firstChild;
  for (const node of wanted) {
    if (node === cursor) { cursor = cursor.nextSibling; continue; }
    tbody.insertBefore(node, cursor);
  }
}

function drawTable() {
  const view = sortedRows();
  const rows = view.rows;
  const wrap = $("table-wrap");
  const head = document.querySelector("#alerts thead").offsetHeight;
  const inSight = Math.ceil(wrap.clientHeight / rowHeight) + 1;
  const top = Math.max(0, Math.floor((wrap.scrollTop - head) / rowHeight) - ROW_BUFFER);
  const end = Math.min(rows.length, top + inSight + 2 * ROW_BUFFER);
  const selected = state.detail && state.detail.symbol;
  const place = `${view.key}|${view.dir}|${view.filter}|${view.view}|${top}|${end}|${selected}|${rowHeight}`;
  // New numbers are drawn at most TABLE_EVERY_MS apart (a fast replay
  // sends many checks a second; nobody reads a table redrawn that often);
  // rows that come into sight are drawn at once, with the latest numbers.
  let fresh = view.version !== drawnTable.version;
  if (fresh) {
    const due = drawnTable.at + TABLE_EVERY_MS - performance.now();
    if (due > 0) {
      fresh = false;
      if (!tableTimer) tableTimer = setTimeout(() => { tableTimer = null; schedule(); }, due);
    }
  }
  const rebuild = fresh || place !== drawnTable.place;
  if (rebuild) {
    drawnTable = fresh ? { place, version: view.version, at: performance.now() } : { ...drawnTable, place };
    const tbody = document.querySelector("#alerts tbody");
    const wanted = [];
    if (top > 0) {
      const gap = gapRow("above");
      gap.firstChild.style.height = `${top * rowHeight}px`;
      wanted.push(gap);
    }
    frameNumber += 1;
    for (let i = top; i < end; i++) {
      const entry = entryFor(rows[i].symbol);
      const moved = entry.drawn !== frameNumber - 1 || entry.selected !== (rows[i].symbol === selected);
      if (fresh || entry.version < 0 || moved) {
        fillRow(entry, rows[i], selected);
      }
      entry.drawn = frameNumber;
      wanted.push(entry.tr);
    }
    forgetEntries(end - top);
    if (end < rows.length) {
      const gap = gapRow("below");
      gap.firstChild.style.height = `${(rows.length - end) * rowHeight}px`;
      wanted.push(gap);
    }
    placeRows(tbody, wanted);
    if (end > top && wanted[top > 0 ? 1 : 0].offsetHeight) rowHeight = wanted[top > 0 ? 1 : 0].offsetHeight;
  }
  const empty = $("empty");
  empty.hidden = view.total > 0;
  empty.textContent = state.view === "all" ? "No symbols yet." : "No alerts yet.";
  const shown = rows.length === view.total ? "" : `${rows.length} shown, `;
  const cut = state.limit !== null && state.alerting > state.limit ? ` (alerts: the top ${state.limit})` : "";
  const listed = state.view === "all" ? `${view.total} listed, ` : "";
  $("count").textContent = `${shown}${listed}${state.alerting} alerting of ${state.scanned} symbols${cut}`;
  $("oi-lookback-head").querySelector("button").textContent =
    state.lookback === null ? "OI \u0394" : `OI \u0394${state.lookback}`;
  const held = state.liqWindow === null ? "the held" : `the last ${state.liqWindow}`;
  $("liq-long-head").title = `liquidated longs (sell orders) among ${held} liquidations, quote currency`;
  $("liq-short-head").title = `liquidated shorts (buy orders) among ${held} liquidations, quote currency`;
  return rebuild;
}

// ---- the log, the header -------------------------------------------------------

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

function quietSeconds() {
  const h = state.health;
  return h.quiet + (performance.now() - h.at) / 1000;
}

function drawHeader() {
  $("source").textContent = state.source;
  $("clock").textContent = state.ts === null ? "" : "last check " + formatTime(state.ts, true);
  const s = state.status;
  $("progress").textContent = `${s.lines} lines read` + (s.refused ? `, ${s.refused} refused` : "");
  const h = state.health;
  const quiet = quietSeconds();
  let health = h.wall === null ? "" : `last data ${formatSeconds(quiet)} ago`;
  const eventMs = millis(h.event_ts);
  if (eventMs !== null && h.wall !== null) {
    const lag = (h.wall + (performance.now() - h.at) - eventMs) / 1000;
    health += ` \u00b7 event time ${formatTime(h.event_ts, "time")} UTC, ` +
      (lag >= 0 ? `${formatSeconds(lag)} behind the clock` : `${formatSeconds(-lag)} ahead of the clock`);
  }
  $("health").textContent = health;
  const stalled = h.stalled || (h.stalled_after !== null && h.wall !== null && quiet >= h.stalled_after);
  const badge = $("connection");
  const mode = !state.connected ? "connecting" : s.ended ? "ended" : stalled ? "stalled" : "live";
  badge.dataset.state = mode;
  badge.textContent = { connecting: "reconnecting", ended: "input ended", stalled: "stalled", live: "live" }[mode];
  badge.title = mode === "stalled"
    ? `no input line for ${formatSeconds(quiet)} (stalled after ${h.stalled_after}s)` : "";
}

// ---- the detail panel ----------------------------------------------------------

function chart(title, points, pick, cls) {
  const values = points.map(pick);
  let last = null;
  for (let i = values.length - 1; i >= 0 && last === null; i--) if (isNumber(values[i])) last = values[i];
  return `<figure class="chart ${cls}"><figcaption><span>${esc(title)}</span><span>${fixed(last, 3)}</span>` +
    `</figcaption><svg viewBox="0 0 300 50" preserveAspectRatio="none" aria-hidden="true">` +
    `${polylines(values, 300, 50, 1)}</svg></figure>`;
}

function marketLine(row) {
  if (!row || row.price === null && row.oi === null && row.book_ratio === null && row.liq_long === null) return "";
  const apr = isNumber(row.funding) ? row.funding * HOURS_A_YEAR : null;
  const over = state.lookback === null ? "" : ` (${percent(row.oi_lookback, 1)} over ${state.lookback} events, ` +
    `${percent(row.oi_hour, 1)} over 1h)`;
  return `price ${price(row.price)} \u00b7 open interest ${compact(row.oi)}${over} \u00b7 funding ` +
    `${percent(row.funding, 4)}/h (${percent(apr, 1)} a year) \u00b7 liquidated longs ${compact(row.liq_long)}, ` +
    `shorts ${compact(row.liq_short)} \u00b7 bid/ask ${fixed(row.book_ratio, 2)}`;
}

function drawDetail() {
  const panel = $("detail");
  const detail = state.detail;
  if (!detail) { panel.hidden = true; return; }
  panel.hidden = false;
  $("detail-title").textContent = detail.symbol;
  $("detail-market").textContent = marketLine(state.rows.get(detail.symbol));
  const data = detail.data;
  if (!data) {
    $("detail-summary").textContent = detail.missing ? "no recent check listed this symbol" : "loading";
    return;
  }
  if (detail.drawn === data) return;
  detail.drawn = data;
  const points = data.points;
  const first = points.length ? points[0][0] : null;
  const last = points.length ? points[points.length - 1][0] : null;
  $("detail-summary").textContent = `${points.length} checks, ${formatTime(first, true)} to ${formatTime(last, true)}`;
  const charts = [chart("severity", points, (p) => p[1], "chart-severity")];
  data.factors.forEach((name, i) => charts.push(chart(name, points, (p) => p[2][i], "chart-factor")));
  $("detail-charts").innerHTML = charts.join("");
  $("detail-log").innerHTML = data.transitions.slice().reverse().map((e) => logItem(e, false)).join("")
    || '<li class="muted">none logged</li>';
}

function draw() {
  drawPending = false;
  const started = performance.now();
  drawHeader();
  const rebuilt = drawTable();
  drawLog();
  drawDetail();
  document.body.getBoundingClientRect(); // the layout this frame needs, counted in its time
  const spent = performance.now() - started;
  stats.draws += 1;
  stats.drawMs += spent;
  if (rebuilt || handlingMs > 0) { // a frame with work to show (not a tick of the clocks)
    stats.frames.push(spent + handlingMs);
    if (stats.frames.length > FRAMES_KEPT) stats.frames.splice(0, stats.frames.length - FRAMES_KEPT);
  }
  handlingMs = 0;
}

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
  state.detail = { symbol, data: null, drawn: null, missing: false, fetchedAt: 0, pending: false, timer: null };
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

function setView(view) {
  state.view = view;
  for (const button of document.querySelectorAll(".segmented button")) {
    button.setAttribute("aria-pressed", String(button.dataset.view === view));
  }
  $("table-wrap").scrollTop = 0;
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
  $("table-wrap").addEventListener("scroll", schedule, { passive: true });
  window.addEventListener("resize", schedule);
  for (const button of document.querySelectorAll(".segmented button")) {
    button.addEventListener("click", () => setView(button.dataset.view));
  }
  if ("Notification" in window && window.isSecureContext) {
    $("notify").addEventListener("click", toggleNotify);
  } else {
    $("notify").disabled = true;
    $("notify").title = "browser notifications need https or an address on this machine";
  }
  $("sound").addEventListener("click", toggleSound);
  setInterval(schedule, 1000); // the header's clocks tick
  connect();
  schedule();
}

init();
