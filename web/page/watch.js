// The Watch view: Start runs kelto_watch on the server (one watch for every
// viewer); its lines come as server-sent events (GET /api/watch/events, read
// with fetch, which carries the page's header) and are drawn as they
// happen: one row per device on a shared time axis (heard, silent, status
// changes marked), the bus load and error counts on the same axis, and a
// table of the dropouts. Charts are Debian's dygraphs (the classic script
// dygraph.min.js, which defines Dygraph, loaded before the modules).
import { errorText } from "./api.js";
import { kinds, label } from "./contract.js";
import { byId, el, show } from "./dom.js";
import { rowName } from "./table.js";

const REDRAW_MS = 250;  // charts are redrawn at most this often
const RETRY_MS = 2000;  // a lost stream is taken up again after this long
const AFTER_LAST_S = 0.001;  // a silent stretch begins this long after the last frame heard
const ROW_PX = 26;
// Both charts' plot areas span the same width, so that they share the time
// axis: the device names' width on the left, the error axis's on the right.
const LABELS_PX = 190;
const RIGHT_AXIS_PX = 50;
const BUS_SERIES = ["bus load %", "bus off", "tx full", "rx errors", "tx errors"];
const HEADERS = { "X-Kelto-Client": "page" };

let watch = newWatch(null);
let charts = { devices: null, bus: null };
let stream = null;  // the AbortController of the stream being read
let redrawTimer = null;

function newWatch(number) {
  return { number, devices: new Map(), notes: [], bus: [], now: 0, lastId: null, ended: null };
}

function deviceKey(e) {
  return e.kind + ":" + e.id;
}

// "Lumabar 5 (Front)": the name where the device table knows it.
function deviceLabel(kind, id) {
  const name = rowName(kind, id);
  return label(kind) + " " + id + (name ? " (" + name + ")" : "");
}

function device(e) {
  const key = deviceKey(e);
  if (!watch.devices.has(key)) {
    watch.devices.set(key, { kind: e.kind, id: e.id, segments: [], dropout: null });
  }
  return watch.devices.get(key);
}

function heard(d, t) {
  d.segments.push({ from: t, to: null });
}

function silent(d, t) {
  const open = d.segments[d.segments.length - 1];
  if (open && open.to === null) open.to = Math.max(open.from, t);
}

// A dropout's row: it shows "silent" until the device is back. Its name
// is the device table's (nameWatchRows() fills it in once the table is listed).
function addDropout(d, start) {
  const length = el("td", { class: "length" }, "silent");
  d.dropout = el("tr", { "data-device": d.kind + "-" + d.id, "data-kind": d.kind, "data-id": d.id },
                 el("td", {}, label(d.kind) + " " + d.id),
                 el("td", { class: "name" }, rowName(d.kind, d.id) || ""),
                 el("td", {}, start.toFixed(2) + " s"), length);
  byId("watch-dropouts").querySelector("tbody").append(d.dropout);
  byId("watch-dropouts").hidden = false;
}

function endDropout(d, ms) {
  if (!d.dropout) return;
  d.dropout.querySelector(".length").textContent = ms + " ms";
  d.dropout = null;
}

function note(e, short, text) {
  watch.notes.push({ key: deviceKey(e), x: e.t, shortText: short, text });
}

const TAKE = {
  seen: (e) => { const d = device(e); if (!d.segments.length) heard(d, e.t); },
  lost: (e) => {
    const d = device(e);
    const last = e.last_t ?? e.t;
    silent(d, last);
    addDropout(d, last);
  },
  back: (e) => { const d = device(e); heard(d, e.t); endDropout(d, e.gap_ms); },
  status: (e) => note(e, "S", "status " + e.old + " → " + e.new),
  shared_id: (e) => note(e, "2", "two devices answer on this ID"),
  bus: (e) => watch.bus.push([e.t, e.utilization, e.bus_off, e.tx_full, e.rx_errors, e.tx_errors]),
  summary: (e) => { watch.summary = e; },
  ended: (e) => { watch.ended = e; },
};

function take(e) {
  if (typeof e.t === "number") watch.now = Math.max(watch.now, e.t);
  (TAKE[e.event] || (() => {}))(e);
  if (!redrawTimer) redrawTimer = setTimeout(redraw, REDRAW_MS);
}

// The devices in row order: kinds as the contract lists them, then IDs.
function rows() {
  const order = kinds();
  return [...watch.devices.values()].sort((a, b) =>
    order.indexOf(a.kind) - order.indexOf(b.kind) || a.id - b.id);
}

function heardAt(d, t) {
  return d.segments.some((s) => s.from <= t && t <= (s.to === null ? watch.now : s.to));
}

// One data row per moment anything changed: each device's row number
// while it is heard, null (a gap in its line) while it is silent.
function deviceData(devices) {
  const times = new Set([0, watch.now]);
  for (const d of devices) {
    for (const s of d.segments) {
      times.add(s.from);
      if (s.to !== null) times.add(s.to).add(s.to + AFTER_LAST_S);
    }
  }
  for (const n of watch.notes) times.add(n.x);
  const n = devices.length;
  return [...times].sort((a, b) => a - b)
      .map((t) => [t, ...devices.map((d, i) => (heardAt(d, t) ? n - i : null))]);
}

function xWindow() {
  return [0, Math.max(watch.now, 1)];
}

function rowTicker(devices) {
  const n = devices.length;
  return () => devices.map((d, i) => ({ v: n - i, label: deviceLabel(d.kind, d.id) }));
}

function deviceOptions(devices) {
  const names = devices.map((d) => deviceLabel(d.kind, d.id));
  return {
    file: deviceData(devices), labels: ["t"].concat(names), dateWindow: xWindow(),
    valueRange: [0.4, devices.length + 0.6], strokeWidth: 8,
    connectSeparatedPoints: false, xlabel: "seconds since the start",
    axes: { y: { ticker: rowTicker(devices), axisLabelWidth: LABELS_PX, drawGrid: false } },
    rightGap: RIGHT_AXIS_PX + 12,
  };
}

function drawDevices() {
  const devices = rows();
  const box = byId("watch-devices");
  if (!devices.length) return;
  box.style.height = (devices.length * ROW_PX + 70) + "px";
  const options = deviceOptions(devices);
  if (!charts.devices) charts.devices = new Dygraph(box, options.file, options);
  else charts.devices.updateOptions(options);
  const names = options.labels;
  charts.devices.setAnnotations(watch.notes.map((n) => ({
    series: names[1 + devices.findIndex((d) => deviceKey(d) === n.key)],
    x: n.x, shortText: n.shortText, text: n.text })));
  box.setAttribute("aria-label", devices.map((d) => deviceLabel(d.kind, d.id) +
      (heardAt(d, watch.now) ? ": heard" : ": silent")).join("; "));
}

// The bus chart's legend: each series in its colour, with its latest value.
function busLegend() {
  const last = watch.bus[watch.bus.length - 1];
  const colors = charts.bus.getColors();
  byId("watch-bus-legend").replaceChildren(...BUS_SERIES.map((name, i) => {
    const swatch = el("span", { class: "swatch", "aria-hidden": "true" }, "■");
    swatch.style.color = colors[i];
    return el("span", { class: "series" }, swatch, " " + name + ": " + last[i + 1]);
  }));
}

function drawBus() {
  if (!watch.bus.length) return;
  const options = {
    file: watch.bus, labels: ["t"].concat(BUS_SERIES), dateWindow: xWindow(),
    xlabel: "seconds since the start",
    series: Object.fromEntries(BUS_SERIES.slice(1).map((s) => [s, { axis: "y2" }])),
    includeZero: true,
    axes: { y: { axisLabelWidth: LABELS_PX, valueRange: [0, 100] },
            y2: { axisLabelWidth: RIGHT_AXIS_PX } },
  };
  if (!charts.bus) charts.bus = new Dygraph(byId("watch-bus"), watch.bus, options);
  else charts.bus.updateOptions(options);
  busLegend();
}

function redraw() {
  redrawTimer = null;
  drawDevices();
  drawBus();
  showEnd();
}

function showEnd() {
  const end = watch.ended;
  if (!end) return;
  setRunning(false);
  show(byId("watch-state"), "The watch ended (" + end.reason + "): " + end.status_text,
       end.exit_status === 0 ? "ok" : "error");
}

function setRunning(running) {
  byId("watch-start").disabled = running;
  byId("watch-stop").disabled = !running;
}

// The page forgets what it drew: another watch begins.
function resetView(number) {
  watch = newWatch(number);
  for (const chart of Object.values(charts)) if (chart) chart.destroy();
  charts = { devices: null, bus: null };
  byId("watch-devices").replaceChildren();
  byId("watch-devices").style.height = "";
  byId("watch-dropouts").querySelector("tbody").replaceChildren();
  byId("watch-dropouts").hidden = true;
}

// One event's lines ("id: W:L", "data: {...}"); the first of another watch
// starts the view again.
function takeBlock(block) {
  let data = null;
  for (const line of block.split("\n")) {
    if (line.startsWith("id: ")) {
      const id = line.slice(4);
      const number = id.split(":")[0];
      if (watch.number !== number) resetView(number);
      watch.lastId = id;
    } else if (line.startsWith("data: ")) {
      data = line.slice(6);
    }
  }
  if (data !== null) take(JSON.parse(data));
}

async function readEvents(body) {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let text = "";
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    text += decoder.decode(value, { stream: true });
    let end;
    while ((end = text.indexOf("\n\n")) >= 0) {
      takeBlock(text.slice(0, end));
      text = text.slice(end + 2);
    }
  }
}

// Reads the watch's events until it ends; a stream lost while it runs is
// taken up again after its last event.
async function follow() {
  if (stream) stream.abort();
  const own = new AbortController();
  stream = own;
  while (stream === own && !watch.ended) {
    const headers = Object.assign({}, HEADERS, watch.lastId ? { "Last-Event-ID": watch.lastId } : {});
    try {
      const res = await fetch("/api/watch/events", { headers, signal: own.signal });
      if (res.status === 200) await readEvents(res.body);
      else show(byId("watch-state"), "Not following the watch: " + errorText(await res.json()), "error");
      if (res.status !== 200 && res.status !== 503) return;
    } catch (e) {
      if (own.signal.aborted) return;
    }
    if (!watch.ended) await new Promise((r) => setTimeout(r, RETRY_MS));
  }
}

async function post(path, body) {
  const init = { method: "POST", headers: Object.assign({ "Content-Type": "application/json" }, HEADERS),
                 body: JSON.stringify(body) };
  try {
    const res = await fetch(path, init);
    return { status: res.status, doc: await res.json() };
  } catch (e) {
    return { status: 0, doc: { error: "the server did not answer (" + e.message + ")" } };
  }
}

async function beginWatch() {
  const seconds = byId("watch-seconds").value;
  const { status, doc } = await post("/api/watch/start", seconds ? { seconds: Number(seconds) } : {});
  if (status !== 200) return show(byId("watch-state"), "Not started: " + errorText(doc), "error");
  if (doc.started_now) resetView(null);
  showRunning(doc);
  follow();
}

async function stopWatch() {
  const { status, doc } = await post("/api/watch/stop", {});
  if (status !== 200) show(byId("watch-state"), "Not stopped: " + errorText(doc), "error");
}

function showRunning(doc) {
  setRunning(true);
  show(byId("watch-state"), "Watching since " + doc.started + " for at most " + doc.seconds +
       " s; it stops when asked, or " + doc.grace_s + " s after its last viewer has gone.");
}

// A download of the last watch's file (the request carries the page's header).
async function download(path, fileName) {
  const res = await fetch(path, { headers: HEADERS });
  if (res.status !== 200) {
    return show(byId("watch-state"), "Not downloaded: " + errorText(await res.json()), "error");
  }
  const url = URL.createObjectURL(await res.blob());
  const link = el("a", { href: url, download: fileName, hidden: "" });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// The names of the device table, once it is listed, in the dropouts and rows.
export function nameWatchRows() {
  for (const r of byId("watch-dropouts").querySelectorAll("tbody tr")) {
    r.querySelector(".name").textContent = rowName(r.dataset.kind, Number(r.dataset.id)) || "";
  }
  if (!redrawTimer) redrawTimer = setTimeout(redraw, REDRAW_MS);
}

// The watch that runs, or the last one, once the page has loaded.
export async function showWatch() {
  const res = await fetch("/api/watch", { headers: HEADERS }).catch(() => null);
  if (!res || res.status !== 200) return;
  const doc = await res.json();
  setRunning(doc.running);
  if (doc.running) showRunning(doc);
  if (doc.running || doc.ended) follow();
}

export function buildWatch() {
  // dygraphs' own legend writes style attributes, which the page's security
  // policy refuses: the bus chart has a legend of this module's instead.
  Dygraph.PLUGINS = Dygraph.PLUGINS.filter((p) => p !== Dygraph.Plugins.Legend);
  byId("watch-start").addEventListener("click", beginWatch);
  byId("watch-stop").addEventListener("click", stopWatch);
  byId("watch-log").addEventListener("click", () => download("/api/watch/log", "kelto-watch.log"));
  byId("watch-summary").addEventListener(
      "click", () => download("/api/watch/summary", "kelto-watch-summary.json"));
}
