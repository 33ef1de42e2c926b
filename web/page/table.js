// The device table: one `list` run per kind fills its rows with every
// device's identity and Health, and Refresh lists again. The rows of devices
// in their bootloader (bootloader.js) and the batch's tick boxes (batch.js)
// join it on each refresh.
import { api, errorText } from "./api.js";
import { addTicks } from "./batch.js";
import { checkBootloaders } from "./bootloader.js";
import { contract, kinds, label, title } from "./contract.js";
import { byId, el, fieldCell, show, spinner } from "./dom.js";

const IDENTITY = ["name", "serial", "firmware", "bootloader", "hardware"];
const DROPS_HINT = "drops presence frames — check its wiring and the bus termination";

// What the device view does with the table: open a row's device, and follow
// a listing of a kind (the open device may be gone).
const handlers = { open: () => {}, listed: () => {} };

export function onTable(given) {
  Object.assign(handlers, given);
}

export function rowId(kind, id) {
  return "row-" + kind + "-" + id;
}

function row(kind, id) {
  return byId(rowId(kind, id));
}

// The name a device's row shows ("" where it did not answer), or null when
// it is not listed.
export function rowName(kind, id) {
  const r = row(kind, id);
  return r ? r.dataset.name || "" : null;
}

// A new name read back from a device.
export function setRowName(kind, id, name) {
  const r = row(kind, id);
  if (!r) return;
  r.dataset.name = name;
  fieldCell(r.querySelector(".name"), name);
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
  const r = el("tr", { id: rowId(kind, id), "data-kind": kind, "data-id": id });
  r.append(el("td", {}, label(kind)), el("td", { class: "id" }, String(id)));
  for (const c of IDENTITY.concat(["health"])) r.append(el("td", { class: c }, spinner()));
  r.append(el("td", {}, el("button", { class: "open small", type: "button",
                                        onclick: () => handlers.open(kind, id) }, "Open")));
  document.querySelector("#device-table tbody").append(r);
  return r;
}

function fillRow(kind, device, best) {
  const r = row(kind, device.id) || addRow(kind, device.id);
  r.dataset.name = device.name === null ? "" : device.name;
  for (const c of IDENTITY) fieldCell(r.querySelector("." + c), device[c]);
  healthCell(r.querySelector(".health"), kind, device.health, best);
}

function rowsOf(kind) {
  return document.querySelectorAll("#device-table tr[data-kind=" + kind + "]");
}

// Kinds in the contract's order, then IDs ascending.
function rowOrder(a, b) {
  const all = kinds();
  return all.indexOf(a.dataset.kind) - all.indexOf(b.dataset.kind) ||
         Number(a.dataset.id) - Number(b.dataset.id);
}

// The rows of `kind` become the devices of its listing, in ID order; the
// device view hears which IDs are listed and which one is being updated.
function showListing(kind, devices, updating) {
  const ids = devices.map((d) => d.id);
  for (const r of rowsOf(kind)) {
    if (!ids.includes(Number(r.dataset.id))) r.remove();
  }
  const best = Math.max(0, ...devices.map((d) => d.health.per_second));
  for (const device of devices) fillRow(kind, device, best);
  const body = document.querySelector("#device-table tbody");
  for (const r of [...body.children].sort(rowOrder)) body.append(r);
  handlers.listed(kind, ids, updating);
}

// "TorvexC 5 is being updated; ..." while an update of the kind runs, else nothing.
function showUpdateNotice(kind, running) {
  const line = byId("update-" + kind) ||
               byId("update-notices").appendChild(
                   el("p", { id: "update-" + kind, class: "message notice" }));
  const who = running && (running.id ? label(kind) + " " + running.id
                                     : "A " + label(kind) + " (recovery)");
  line.textContent = running
      ? who + " is being updated; it is listed again when the update ends." : "";
}

// One listing of a kind fills all its rows at once.
export async function listKind(kind) {
  for (const r of rowsOf(kind)) {
    for (const c of IDENTITY.concat(["health"])) r.querySelector("." + c).replaceChildren(spinner());
  }
  const { doc } = await api("GET", "/api/" + kind + "/list");
  showUpdateNotice(kind, doc.update_running);
  const updating = doc.update_running ? doc.update_running.id : null;
  if (doc.ok) return showListing(kind, doc.result.list, updating);
  showListing(kind, [], updating);
  if (doc.exit_status !== 12) {
    show(byId("table-message"), title(kind) + " listing: " + errorText(doc), "error");
  }
}

// Every kind listed at once, the bootloader checks beside them.
export async function refresh() {
  const state = byId("scan-state");
  const button = byId("refresh");
  button.disabled = true;
  state.replaceChildren(spinner(), " listing the bus");
  show(byId("table-message"), "");
  await Promise.all(kinds().map((k) => listKind(k)).concat(checkBootloaders()));
  addTicks();
  const count = document.querySelectorAll("#device-table tbody tr").length;
  state.textContent = count ? count + " device" + (count === 1 ? "" : "s") + " found"
                            : "no devices found";
  button.disabled = false;
}
