// The Kelto devices page: every action is one request to kelto_web's JSON
// API, which runs kelto_lumabar or kelto_torvexc and returns what it printed.
"use strict";

// What each kind of device is for, in the page's titles. Every fact about the
// tools (device names, commands, value counts, settings, ID range) comes from
// the server's GET /api/contract.
const ROLES = { lumabar: "lighting", torvexc: "motor" };
const POLL_MS = 200;

let contract = null;      // GET /api/contract: the tools' facts
let selected = null;      // {kind, id} of the open device
const firmwareBoxes = {};  // per device: its firmware form, kept while another device is open
const queues = {};        // per device: the promise its next request waits for

// --- requests -----------------------------------------------------------------

// {status, doc}; a request that gets no answer becomes an error document.
// Every request carries X-Kelto-Client, which the server asks of the page's
// own requests (a page of another site cannot send it); a 401 asks for the
// server's token.
async function api(method, path, body) {
  const init = { method, headers: { "X-Kelto-Client": "page" } };
  if (body instanceof FormData) {
    init.body = body;
  } else if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers["Content-Type"] = "application/json";
  }
  try {
    const res = await fetch(path, init);
    const text = await res.text();
    let doc;
    try {
      doc = JSON.parse(text);
    } catch (e) {
      doc = { error: "the server answered HTTP " + res.status + " without JSON" };
    }
    if (res.status === 401 && path !== "/api/login") showLogin();
    return { status: res.status, doc };
  } catch (e) {
    return { status: 0, doc: { error: "the server did not answer (" + e.message + ")" } };
  }
}

// One line for a failed request: the tool's own message and its exit status
// in plain words.
function errorText(doc) {
  let text = doc.error || doc.status_text || "unknown error";
  if (doc.exit_status !== undefined && doc.exit_status !== null) {
    text += " (exit status " + doc.exit_status + ": " + doc.status_text + ")";
  } else if (doc.status_text) {
    text += " (" + doc.status_text + ")";
  }
  return text;
}

// Runs fn after every earlier request for the same device: the server takes
// one run per device at a time.
function queued(kind, id, fn) {
  const key = kind + ":" + id;
  const next = (queues[key] || Promise.resolve()).then(fn, fn);
  queues[key] = next.catch(() => {});
  return next;
}

function deviceApi(kind, id, method, what, body) {
  return queued(kind, id, () => api(method, "/api/" + kind + "/" + id + "/" + what, body));
}

// "TorvexC", "TorvexC (motor)"
function label(kind) {
  return contract.kinds[kind].device;
}

function title(kind) {
  return label(kind) + (ROLES[kind] ? " (" + ROLES[kind] + ")" : "");
}

// --- small DOM helpers ------------------------------------------------------------

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") node.className = v;
    else if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v);
  }
  for (const c of children) node.append(c);
  return node;
}

function spinner() {
  return el("span", { class: "spinner", title: "reading" });
}

function show(node, text, kind) {
  node.textContent = text;
  node.classList.remove("error", "ok");
  if (kind) node.classList.add(kind);
}

function setCell(cell, text, error) {
  cell.replaceChildren(text);
  cell.classList.toggle("error", !!error);
  if (error) cell.title = text;
}

// --- the device table -----------------------------------------------------------

const IDENTITY = ["name", "serial", "firmware", "bootloader", "hardware"];
const NO_ANSWER = "no answer";
const DROPS_HINT = "drops presence frames — check its wiring and the bus termination";

function rowId(kind, id) {
  return "row-" + kind + "-" + id;
}

// A field of a listing: its value, or "no answer" where the device did not answer.
function fieldCell(cell, value) {
  if (value === null || value === undefined) {
    cell.replaceChildren(NO_ANSWER);
    cell.classList.add("noanswer");
  } else {
    cell.replaceChildren(String(value));
    cell.classList.remove("noanswer");
  }
  cell.classList.remove("error");
  cell.removeAttribute("title");
}

// Plain words for what a device's presence frames say, or "" when all is well.
// `best` is the highest rate of its kind in the same listing.
function healthHints(health, best) {
  const hints = [];
  if (health.frames <= 1 || health.per_second * 2 < best) hints.push(DROPS_HINT);
  if (health.status !== 0) {
    hints.push("reports status " + health.status + " in its presence frames (0 is normal): " +
               "it signals a fault or is not ready");
  }
  return hints;
}

// "20/s, status 0" and the hints under it; the frame count over the window in the title.
function healthCell(cell, kind, health, best) {
  const hints = healthHints(health, best);
  cell.replaceChildren(health.per_second + "/s, status " + health.status,
                       ...hints.map((h) => el("div", { class: "hint" }, h)));
  cell.classList.toggle("warn", hints.length > 0);
  cell.title = health.frames + " presence frames in " +
               contract.kinds[kind].presence_window_ms + " ms";
}

// A row whose cells read until its kind's listing answers.
function addRow(kind, id) {
  const row = el("tr", { id: rowId(kind, id), "data-kind": kind, "data-id": id });
  row.append(el("td", {}, label(kind)), el("td", { class: "id" }, String(id)));
  for (const c of IDENTITY.concat(["health"])) row.append(el("td", { class: c }, spinner()));
  row.append(el("td", {}, el("button", { class: "open small", type: "button",
                                          onclick: () => openDevice(kind, id) }, "Open")));
  document.querySelector("#device-table tbody").append(row);
  return row;
}

function fillRow(kind, device, best) {
  const row = document.getElementById(rowId(kind, device.id)) || addRow(kind, device.id);
  row.dataset.name = device.name === null ? "" : device.name;
  for (const c of IDENTITY) fieldCell(row.querySelector("." + c), device[c]);
  healthCell(row.querySelector(".health"), kind, device.health, best);
}

function rowsOf(kind) {
  return document.querySelectorAll("#device-table tr[data-kind=" + kind + "]");
}

// The rows of `kind` become the devices of its listing, in ID order. The open
// device stays open while it is being updated (`updating`: its ID), to follow the update.
function showListing(kind, devices, updating) {
  const ids = devices.map((d) => d.id);
  for (const row of rowsOf(kind)) {
    if (!ids.includes(Number(row.dataset.id))) row.remove();
  }
  const best = Math.max(0, ...devices.map((d) => d.health.per_second));
  for (const device of devices) fillRow(kind, device, best);
  const body = document.querySelector("#device-table tbody");
  for (const row of [...body.children].sort(rowOrder)) body.append(row);
  const gone = selected && selected.kind === kind && !ids.includes(selected.id);
  if (gone && selected.id !== updating) closeDevice();
  markSelected();
}

// Kinds in the contract's order, then IDs ascending.
function rowOrder(a, b) {
  const kinds = Object.keys(contract.kinds);
  return kinds.indexOf(a.dataset.kind) - kinds.indexOf(b.dataset.kind) ||
         Number(a.dataset.id) - Number(b.dataset.id);
}

// "TorvexC 5 is being updated; ..." while an update of the kind runs, else nothing.
function showUpdateNotice(kind, running) {
  const line = document.getElementById("update-" + kind) ||
               document.getElementById("update-notices").appendChild(
                   el("p", { id: "update-" + kind, class: "message notice" }));
  const who = running && (running.id ? label(kind) + " " + running.id
                                     : "A " + label(kind) + " (recovery)");
  line.textContent = running
      ? who + " is being updated; it is listed again when the update ends." : "";
}

// One listing of a kind fills all its rows at once.
async function listKind(kind) {
  for (const row of rowsOf(kind)) {
    for (const c of IDENTITY.concat(["health"])) row.querySelector("." + c).replaceChildren(spinner());
  }
  const { doc } = await api("GET", "/api/" + kind + "/list");
  showUpdateNotice(kind, doc.update_running);
  const updating = doc.update_running ? doc.update_running.id : null;
  if (doc.ok) return showListing(kind, doc.result.list, updating);
  showListing(kind, [], updating);
  if (doc.exit_status !== 12) {
    show(document.getElementById("table-message"), title(kind) + " listing: " + errorText(doc),
         "error");
  }
}

async function refresh() {
  const state = document.getElementById("scan-state");
  const button = document.getElementById("refresh");
  button.disabled = true;
  state.replaceChildren(spinner(), " listing the bus");
  show(document.getElementById("table-message"), "");
  await Promise.all(Object.keys(contract.kinds).map((k) => listKind(k)).concat(checkBootloaders()));
  addTicks();
  const count = document.querySelectorAll("#device-table tbody tr").length;
  state.textContent = count ? count + " device" + (count === 1 ? "" : "s") + " found"
                            : "no devices found";
  button.disabled = false;
}

// --- one device -------------------------------------------------------------------

function detailMessage(text, kind) {
  show(document.getElementById("detail-message"), text, kind);
}

function markSelected() {
  for (const row of document.querySelectorAll("#device-table tbody tr")) {
    row.classList.toggle("selected", !!selected && row.dataset.kind === selected.kind &&
                                         Number(row.dataset.id) === selected.id);
  }
}

function closeDevice() {
  selected = null;
  document.getElementById("detail").hidden = true;
  markSelected();
}

function openDevice(kind, id) {
  selected = { kind, id };
  const row = document.getElementById(rowId(kind, id));
  const name = row ? row.dataset.name || "" : "";
  document.getElementById("detail-title").textContent =
      title(kind) + " " + id + (name ? " — " + name : "");
  document.getElementById("rename-input").value = name;
  document.getElementById("rename-input").classList.remove("invalid");
  document.getElementById("rename-input").setCustomValidity("");
  document.getElementById("rename-button").disabled = false;
  document.getElementById("newid-input").value = "";
  document.getElementById("lighting-panel").hidden = kind !== "lumabar";
  document.getElementById("settings-panel").hidden = kind !== "torvexc";
  detailMessage("");
  document.getElementById("detail-firmware")
      .replaceChildren(el("h3", {}, "Firmware"), firmwareFor(kind, id));
  document.getElementById("detail").hidden = false;
  markSelected();
  if (kind === "torvexc") readSettings();
}

// Runs one request for the open device and reports it under the title; the
// button is disabled meanwhile. Returns the document when it succeeded.
async function act(button, method, what, body, okText) {
  const { kind, id } = selected;
  button.disabled = true;
  detailMessage("");
  const { doc } = await deviceApi(kind, id, method, what, body);
  button.disabled = false;
  if (!doc.ok) {
    detailMessage(label(kind) + " " + id + ": " + errorText(doc), "error");
    return null;
  }
  if (okText) detailMessage(okText(doc), "ok");
  return doc;
}

// The refusal of a name longer than the devices take, in UTF-8 bytes, or "".
function nameTooLong(value) {
  const bytes = new TextEncoder().encode(value).length;
  if (bytes <= contract.name_max_bytes) return "";
  return "A name has at most " + contract.name_max_bytes + " bytes (UTF-8); this one has " +
         bytes + ". Shorten it: it is not cut.";
}

// While a name is typed: an over-long one is marked and refused, never cut.
function checkNameBox() {
  const input = document.getElementById("rename-input");
  const refusal = nameTooLong(input.value);
  input.classList.toggle("invalid", !!refusal);
  input.setCustomValidity(refusal);
  document.getElementById("rename-button").disabled = !!refusal;
  detailMessage(refusal, refusal ? "error" : undefined);
}

async function rename() {
  const input = document.getElementById("rename-input");
  const value = input.value;
  if (nameTooLong(value)) return detailMessage(nameTooLong(value), "error");
  const { kind, id } = selected;
  const doc = await act(document.getElementById("rename-button"), "POST", "name", { value },
                        (d) => "Name is now \"" + d.result.name + "\".");
  const row = document.getElementById(rowId(kind, id));
  if (doc && row) {
    row.dataset.name = doc.result.name;
    fieldCell(row.querySelector(".name"), doc.result.name);
  }
}

async function changeId() {
  const newId = Number(document.getElementById("newid-input").value);
  const ids = contract.device_ids;
  if (!Number.isInteger(newId) || newId < ids.min || newId > ids.max) {
    return detailMessage("A device ID is a whole number from " + ids.min + " to " + ids.max + ".",
                         "error");
  }
  const { kind } = selected;
  const doc = await act(document.getElementById("newid-button"), "POST", "id",
                        { new_id: newId }, (d) => "Scan after the change: " + d.result.scan.join(", "));
  if (!doc) return;
  await listKind(kind);
  if (document.getElementById(rowId(kind, newId))) openDevice(kind, newId);
}

async function blink() {
  const seconds = Number(document.getElementById("blink-input").value);
  await act(document.getElementById("blink-button"), "POST", "blink", { seconds },
            (d) => "Blinking for " + d.result.blink + " s.");
}

async function light(button, command, values) {
  await act(button, "POST", "light", { command, values },
            () => command + " sent" + (values.length ? " (" + values.join(", ") + ")" : "") + ".");
}

function showColour() {
  const hex = document.getElementById("color-input").value;
  const rgb = [1, 3, 5].map((i) => parseInt(hex.substr(i, 2), 16));
  light(document.getElementById("showrgb-button"), "showrgb", rgb);
}

// A row per lighting command of the contract, each value labelled as the
// contract names it; showrgb has the colour picker.
function buildLighting() {
  const box = document.getElementById("lighting-commands");
  const labels = contract.kinds.lumabar.lighting_labels;
  for (const { command, values } of contract.kinds.lumabar.lighting) {
    if (command === "showrgb") continue;
    const inputs = [];
    const parts = [];
    for (let i = 0; i < values; i++) {
      const name = (labels[command] && labels[command][i]) || "value " + (i + 1);
      const input = el("input", { type: "number", min: 0, max: contract.value_max, value: 0,
                                  "aria-label": command + " " + name });
      inputs.push(input);
      parts.push(el("span", { class: "value-label" }, name), input);
    }
    const button = el("button", { type: "button", id: "light-" + command }, command);
    button.addEventListener("click", () => light(button, command, inputs.map((n) => Number(n.value))));
    box.append(el("div", { class: "lighting-row" }, button, " ", ...parts));
  }
}

// --- motor controller settings ------------------------------------------------------

// The contract's words for a setting: {meaning, on_off}.
function settingWords(name) {
  return contract.kinds.torvexc.setting_words[name] || { meaning: "", on_off: false };
}

// A row per setting: its name and meaning, its value, and its control (a
// switch for an on/off setting: 1 on, 0 off).
function buildSettings() {
  const body = document.querySelector("#settings-table tbody");
  for (const name of contract.kinds.torvexc.settings) {
    const words = settingWords(name);
    const value = el("span", { class: "value" }, "");
    const input = words.on_off
        ? el("input", { type: "checkbox", class: "switch", "aria-label": name + " on" })
        : el("input", { type: "number", min: 0, max: contract.value_max, "aria-label": name });
    const button = el("button", { type: "button", class: "small" }, "Set");
    button.addEventListener("click", () => writeSetting(name, input, value, button));
    const control = words.on_off ? el("label", {}, input, " on") : input;
    body.append(el("tr", { id: "setting-" + name, title: words.meaning },
                   el("td", {}, name, el("div", { class: "setting-meaning" }, words.meaning)),
                   el("td", {}, value), el("td", {}, control, " ", button)));
  }
  const scan = el("span", { class: "value" }, "");
  body.append(el("tr", { id: "setting-scan" }, el("td", {}, "scan (presence byte 0)"),
                 el("td", {}, scan), el("td", { class: "muted" }, "read only")));
}

// An on/off setting's switch follows the value read: on for 1, off for 0,
// neither for anything else.
function syncSwitch(name, value) {
  const box = document.querySelector("#setting-" + name + " input.switch");
  if (!box) return;
  box.checked = value === 1;
  box.indeterminate = value !== 0 && value !== 1;
}

function settingValue(name, doc) {
  const cell = document.querySelector("#setting-" + name + " .value");
  if (doc.ok) {
    setCell(cell, String(doc.result[name]));
    syncSwitch(name, doc.result[name]);
  } else {
    setCell(cell, errorText(doc), true);
  }
}

// The presence byte ("scan") and every setting from one listing of the device.
function showSettings(doc) {
  const device = doc.ok ? doc.result.list[0] : null;
  const values = device ? Object.assign({ scan: device.health.status }, device.settings) : {};
  for (const name of contract.kinds.torvexc.settings.concat(["scan"])) {
    const cell = document.querySelector("#setting-" + name + " .value");
    if (!device) setCell(cell, errorText(doc), true);
    else fieldCell(cell, values[name]);
    if (device) syncSwitch(name, values[name]);
  }
}

async function readSettings() {
  const { kind, id } = selected;
  for (const name of contract.kinds.torvexc.settings.concat(["scan"])) {
    document.querySelector("#setting-" + name + " .value").replaceChildren(spinner());
  }
  const { doc } = await api("GET", "/api/" + kind + "/" + id + "/list");
  if (!selected || selected.kind !== kind || selected.id !== id) return;
  showSettings(doc);
}

async function writeSetting(name, input, cell, button) {
  const onOff = input.type === "checkbox";
  const value = onOff ? (input.checked ? 1 : 0) : Number(input.value);
  const max = contract.value_max;
  if (!onOff && (input.value === "" || !Number.isInteger(value) || value < 0 || value > max)) {
    return detailMessage(name + ": a whole number from 0 to " + max + ".", "error");
  }
  cell.replaceChildren(spinner());
  const { kind, id } = selected;
  button.disabled = true;
  const { doc } = await deviceApi(kind, id, "POST", name, { value });
  button.disabled = false;
  settingValue(name, doc);
  if (doc.ok) detailMessage(name + " read back as " + doc.result[name] + ".", "ok");
  else detailMessage(label(kind) + " " + id + ": " + errorText(doc), "error");
}

// --- firmware -------------------------------------------------------------------------

function hex4(n) {
  return "0x" + n.toString(16).toUpperCase().padStart(4, "0");
}

// The parts of one firmware form: file chooser, kelto_hexcheck's summary,
// the confirmation and the progress bar. target() gives {kind, id} (id null:
// recovery); summary is the checked image's, null until one is checked.
function firmwareParts(target) {
  return {
    target,
    summary: null,
    file: el("input", { type: "file", accept: ".hex", class: "fw-file" }),
    check: el("div", { class: "check muted fw-check" }, "Choose an Intel HEX image."),
    flash: el("button", { type: "button", class: "fw-flash", disabled: "" }, "Flash…"),
    confirm: el("button", { type: "button", class: "primary fw-confirm", hidden: "" }, ""),
    cancel: el("button", { type: "button", class: "fw-cancel", hidden: "" }, "Cancel"),
    progress: el("progress", { class: "fw-progress", max: 1, value: 0, hidden: "" }),
    progressText: el("div", { class: "fw-progress-text muted" }),
    outcome: el("p", { class: "message fw-outcome" }),
  };
}

function imageForm(fw) {
  const form = new FormData();
  form.append("file", fw.file.files[0]);
  return form;
}

// "12 pages, 0x0000 to 0x02FF, CRC-32 1a2b3c4d"
function summaryText(summary) {
  const range = summary.pages
    ? ", " + hex4(summary.first_page_address) + " to " + hex4(summary.last_page_address + 63)
    : "";
  return summary.pages + " pages" + range + ", CRC-32 " + summary.crc32;
}

// A file was chosen: kelto_hexcheck's verdict on it.
async function checkImage(fw) {
  fw.summary = null;
  fw.flash.disabled = true;
  show(fw.outcome, "");
  if (!fw.file.files.length) return;
  fw.check.replaceChildren(spinner(), " checking the image");
  const { doc } = await api("POST", "/api/hexcheck", imageForm(fw));
  if (!doc.result) {
    fw.check.textContent = "Rejected: " + (doc.error || "unknown error");
    fw.check.className = "check error fw-check";
    return;
  }
  fw.summary = doc.result;
  fw.check.className = "check fw-check";
  fw.check.textContent = summaryText(fw.summary);
  fw.flash.disabled = false;
}

function askToConfirm(fw) {
  const t = fw.target();
  fw.confirm.textContent = "Flash " + fw.summary.pages + " pages into " + label(t.kind) +
      (t.id ? " " + t.id : " (recovery)");
  fw.confirm.hidden = fw.cancel.hidden = false;
  fw.flash.disabled = true;
}

function cancelConfirm(fw) {
  fw.confirm.hidden = fw.cancel.hidden = true;
  fw.flash.disabled = false;
}

// Confirmed: starts the update and follows it to its end.
async function runUpdate(fw) {
  fw.confirm.hidden = fw.cancel.hidden = true;
  const t = fw.target();
  const path = "/api/" + t.kind + (t.id ? "/" + t.id : "") + "/firmware";
  fw.progress.hidden = false;
  fw.progress.max = fw.summary.pages || 1;
  fw.progress.value = 0;
  fw.progressText.textContent = "starting the update";
  show(fw.outcome, "");
  const form = imageForm(fw);
  const run = () => api("POST", path, form);
  const { status, doc } = t.id ? await queued(t.kind, t.id, run) : await run();
  if (status !== 202) {
    fw.progress.hidden = true;
    fw.progressText.textContent = "";
    showNotStarted(fw.outcome, t.kind, doc);
    fw.flash.disabled = false;
    return;
  }
  const done = await follow(doc.id, fw.progress, fw.progressText);
  fw.flash.disabled = false;
  showUpdateOutcome(fw.outcome, done);
}

// The firmware form in `box`, for the device target() names.
function buildFirmware(box, target) {
  const fw = firmwareParts(target);
  box.append(fw.file, fw.check, fw.flash, " ", fw.confirm, " ", fw.cancel, fw.progress,
             fw.progressText, fw.outcome);
  fw.file.addEventListener("change", () => checkImage(fw));
  fw.flash.addEventListener("click", () => askToConfirm(fw));
  fw.cancel.addEventListener("click", () => cancelConfirm(fw));
  fw.confirm.addEventListener("click", () => runUpdate(fw));
}

// The firmware form of one device; an update keeps its progress bar when
// another device is opened in between.
function firmwareFor(kind, id) {
  const key = kind + ":" + id;
  if (!firmwareBoxes[key]) {
    firmwareBoxes[key] = el("div");
    buildFirmware(firmwareBoxes[key], () => ({ kind, id }));
  }
  return firmwareBoxes[key];
}

// Polls an update until it is done, moving the progress bar.
async function follow(job, progress, text) {
  for (;;) {
    const { status, doc } = await api("GET", "/api/jobs/" + job);
    if (status !== 200) return { run: doc };
    progress.max = doc.pages || 1;
    progress.value = doc.page;
    const pct = doc.pages ? Math.round((100 * doc.page) / doc.pages) : 0;
    text.textContent = "page " + doc.page + " of " + doc.pages + " (" + pct + " %)";
    if (doc.state === "done") return doc;
    await new Promise((r) => setTimeout(r, POLL_MS));
  }
}

// --- updates started before the server restarted ------------------------------------

// "An update of Lumabar 3 started before the server restarted: finished"
function recoveredText(job) {
  const known = contract.kinds[job.kind] ? label(job.kind) : job.kind;
  const head = "An update of " + known + (job.device ? " " + job.device : " (recovery)") +
               " started before the server restarted: ";
  if (job.state !== "done") return head + "running, page " + job.page + " of " + job.pages;
  return head + (job.outcome === "verified" ? "finished"
                                             : "failed: " + (job.outcome_words || errorText(job.run)));
}

// Shows one recovered update on its line, following it while it runs.
async function followRecovered(job, line) {
  for (;;) {
    show(line, recoveredText(job),
         job.state !== "done" ? "" : job.outcome === "verified" ? "ok" : "error");
    if (job.state === "done") return;
    await new Promise((r) => setTimeout(r, POLL_MS));
    const { status, doc } = await api("GET", "/api/jobs/" + job.id);
    if (status !== 200) return;
    job = doc;
  }
}

// A line above the device table for each update that an earlier server
// started (the server keeps them in GET /api/jobs with "recovered": true).
async function showRecoveredJobs() {
  const { status, doc } = await api("GET", "/api/jobs");
  if (status !== 200) return;
  const box = document.getElementById("recovered-jobs");
  for (const job of doc.jobs.filter((j) => j.recovered)) {
    const line = el("p", { class: "message recovered", "data-job": job.id });
    box.append(line);
    followRecovered(job, line);
  }
}

// --- start ----------------------------------------------------------------------------

// --- the token (a server off loopback asks for it) --------------------------------

function showLogin() {
  document.getElementById("login").hidden = false;
  document.getElementById("token-input").focus();
}

// Sends the token; the server answers with a cookie the browser keeps for
// this session, and the page starts again.
async function logIn(event) {
  event.preventDefault();
  const input = document.getElementById("token-input");
  const { status, doc } = await api("POST", "/api/login", { token: input.value });
  input.value = "";
  if (status !== 200) {
    show(document.getElementById("login-message"), errorText(doc), "error");
    return;
  }
  document.getElementById("login").hidden = true;
  show(document.getElementById("login-message"), "");
  if (!contract) await loadPage();
  else refresh();
}

// The inputs' limits, from the contract.
function applyLimits() {
  const ids = contract.device_ids;
  Object.assign(document.getElementById("newid-input"), { min: ids.min, max: ids.max });
  document.getElementById("blink-input").max = contract.value_max;
  const labels = contract.kinds.lumabar.lighting_labels.showrgb;
  document.getElementById("color-label").textContent = "Colour (" + labels.join(", ") + ")";
}

async function showInfo() {
  const { doc } = await api("GET", "/api/info");
  document.getElementById("lib-version").textContent =
      doc.library_version || (doc.error ? "unknown (" + doc.error + ")" : "unknown");
  document.getElementById("bus").textContent = doc.bus || "unknown";
}

// The tools' facts, then the parts built from them, then the table.
async function loadPage() {
  const { status, doc } = await api("GET", "/api/contract");
  if (status === 401) return;  // the token form is shown; logging in comes back here
  if (status !== 200) {
    show(document.getElementById("table-message"),
         "The server did not say what the tools offer: " + errorText(doc), "error");
    return;
  }
  contract = doc;
  applyLimits();
  buildLighting();
  buildSettings();
  showInfo();
  showRecoveredJobs();
  refresh();
}

function start() {
  document.getElementById("refresh").addEventListener("click", refresh);
  document.getElementById("rename-button").addEventListener("click", rename);
  document.getElementById("rename-input").addEventListener("input", checkNameBox);
  document.getElementById("newid-button").addEventListener("click", changeId);
  document.getElementById("blink-button").addEventListener("click", blink);
  document.getElementById("showrgb-button").addEventListener("click", showColour);
  document.getElementById("settings-read").addEventListener("click", readSettings);
  document.getElementById("login-form").addEventListener("submit", logIn);
  buildFirmware(document.getElementById("recovery-firmware"),
                () => ({ kind: document.getElementById("recovery-kind").value, id: null }));
  buildBatch();
  loadPage();
}

start();
