// The page's backup and restore: "Save configuration" downloads GET
// /api/backup as a file; a chosen file is compared with the bus (POST
// /api/restore with "dry_run": true) in a preview table, and, once
// confirmed, written (the same request without the dry run), each field's
// outcome in a table.
import { api, errorText } from "./api.js";
import { knownLabel } from "./contract.js";
import { NO_ANSWER, byId, el, show } from "./dom.js";
import { refresh } from "./table.js";

let restoreDoc = null;  // the chosen backup, once it parsed as JSON

function backupMessage(text, kind) {
  show(byId("backup-message"), text, kind);
}

// "kelto-backup-2026-12-13T08-30-00Z.json": the time of the backup, without colons.
function backupFileName(time) {
  return "kelto-backup-" + String(time).replace(/:/g, "-") + ".json";
}

async function saveConfiguration() {
  const button = byId("backup-save");
  button.disabled = true;
  backupMessage("");
  const { status, doc } = await api("GET", "/api/backup");
  button.disabled = false;
  if (status !== 200) return backupMessage("Not saved: " + errorText(doc), "error");
  const blob = new Blob([JSON.stringify(doc, null, 2) + "\n"], { type: "application/json" });
  const url = URL.createObjectURL(blob);
  const link = el("a", { href: url, download: backupFileName(doc.time), hidden: "" });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
  const partial = countWith(doc.devices, "missing");
  const notKept = countWith(doc.devices, "not_kept");
  backupMessage("Saved " + doc.devices.length + " devices as " + backupFileName(doc.time) +
                (partial ? "; " + partial + " of them did not answer every field (null in the file)"
                         : "") +
                (notKept ? "; " + notKept + " of them hold a value a restore could not write back " +
                           "(not kept: null in the file, left as the device has it)" : "") +
                ".", partial || notKept ? "error" : "ok");
}

// How many of `devices` name a field in their list `key` ("missing", "not_kept").
function countWith(devices, key) {
  return devices.filter((d) => d[key] && d[key].length).length;
}

// "TorvexC 5"
function deviceText(device) {
  return knownLabel(device.kind) + " " + device.id;
}

// "present", "replacement: serial TC000099, saved TC000005", "missing from the bus"
function statusText(device) {
  if (device.status === "missing") return "missing from the bus: nothing is written";
  if (device.status === "replacement") {
    return "replacement (serial " + device.serial.current + ", saved " + device.serial.saved +
           "): restored all the same";
  }
  return "present";
}

function valueText(value) {
  return value === null || value === undefined ? NO_ANSWER : String(value);
}

// The row of one field; `extra` cells follow Saved and Current.
function fieldRow(device, field, extra) {
  const row = el("tr", { "data-kind": device.kind, "data-id": device.id, "data-field": field.field,
                         class: "status-" + device.status + (field.differs ? " differs" : "") +
                                (field.differs === false ? " same" : "") },
                 el("td", {}, deviceText(device)), el("td", {}, statusText(device)),
                 el("td", {}, field.field), el("td", { class: "saved" }, valueText(field.saved)),
                 el("td", { class: "current" }, valueText(field.current)), ...extra);
  return row;
}

function differsText(field) {
  if (field.differs === null) return "—";
  return field.differs ? "differs" : "same";
}

// A column header read out but not shown, for a column whose cells say enough.
function unseen(text) {
  return el("span", { class: "visually-hidden" }, text);
}

function tableOf(head, rows) {
  return el("table", {}, el("thead", {}, el("tr", {}, ...head.map((h) => el("th", {}, h)))),
            el("tbody", {}, ...rows));
}

function showPreview(report) {
  const rows = [];
  for (const device of report.devices) {
    for (const field of device.fields) {
      rows.push(fieldRow(device, field, [el("td", { class: "differs-cell" }, differsText(field))]));
    }
  }
  byId("restore-preview").replaceChildren(
      tableOf(["Device", "Status", "Field", "Saved", "Current", unseen("Compared")], rows));
  // The fields that are already the same stay hidden unless asked for.
  const same = rows.filter((r) => r.classList.contains("same")).length;
  byId("restore-same-text").textContent =
      "Show the " + same + " field" + (same === 1 ? " that is" : "s that are") + " the same";
  byId("restore-same-box").hidden = same === 0;
  const n = report.counts.differ;
  const confirm = byId("restore-confirm");
  confirm.textContent = "Write " + n + " change" + (n === 1 ? "" : "s");
  confirm.hidden = byId("restore-cancel").hidden = n === 0;
  const c = report.counts;
  backupMessage(n ? n + " field" + (n === 1 ? " differs" : "s differ") + " from the backup" +
                    (c.missing ? "; " + c.missing + " device(s) missing" : "") +
                    (c.replacement ? "; " + c.replacement + " replacement(s)" : "") + "."
                  : "The bus already holds everything the backup saved.", n ? "" : "ok");
}

async function previewRestore() {
  const input = byId("restore-file");
  restoreDoc = null;
  byId("restore-preview").replaceChildren();
  byId("restore-result").replaceChildren();
  byId("restore-confirm").hidden = true;
  byId("restore-cancel").hidden = true;
  byId("restore-same-box").hidden = true;
  backupMessage("");
  if (!input.files.length) return;
  let doc;
  try {
    doc = JSON.parse(await input.files[0].text());
  } catch (e) {
    return backupMessage("That file is not a backup: it is not JSON.", "error");
  }
  backupMessage("Comparing the backup with the bus…");
  const { status, doc: report } = await api("POST", "/api/restore",
                                            Object.assign({}, doc, { dry_run: true }));
  if (status !== 200) return backupMessage("Not restorable: " + errorText(report), "error");
  restoreDoc = doc;
  showPreview(report);
}

function resultRow(device, field) {
  const details = field.error || (field.result === "skipped"
      ? (device.status === "missing" ? "the device is missing" : "not in the backup") : "");
  return fieldRow(device, field, [el("td", { class: "result result-" + field.result }, field.result),
                                  el("td", { class: "details" }, details)]);
}

async function runRestore() {
  const confirm = byId("restore-confirm");
  confirm.hidden = byId("restore-cancel").hidden = true;
  byId("restore-same-box").hidden = true;
  backupMessage("Writing…");
  const { status, doc } = await api("POST", "/api/restore",
                                    Object.assign({}, restoreDoc, { dry_run: false }));
  if (status !== 200) return backupMessage("Not restored: " + errorText(doc), "error");
  const rows = [];
  for (const device of doc.devices) for (const f of device.fields) rows.push(resultRow(device, f));
  byId("restore-preview").replaceChildren();
  byId("restore-result").replaceChildren(
      tableOf(["Device", "Status", "Field", "Saved", "Before", "Result", unseen("Details")], rows));
  const c = doc.counts;
  backupMessage(c.written + " written, " + c.unchanged + " unchanged, " + c.failed + " failed, " +
                c.skipped + " skipped.", doc.ok ? "ok" : "error");
  refresh();
}

function cancelRestore() {
  byId("restore-confirm").hidden = true;
  byId("restore-cancel").hidden = true;
  byId("restore-same-box").hidden = true;
  byId("restore-preview").replaceChildren();
  byId("restore-file").value = "";
  backupMessage("");
}

function toggleSame() {
  byId("restore-preview").classList.toggle(
      "hide-same", !byId("restore-same").checked);
}

export function startBackup() {
  byId("backup-save").addEventListener("click", saveConfiguration);
  byId("restore-file").addEventListener("change", previewRestore);
  byId("restore-confirm").addEventListener("click", runRestore);
  byId("restore-cancel").addEventListener("click", cancelRestore);
  byId("restore-same").addEventListener("change", toggleSame);
}
