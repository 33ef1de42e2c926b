// The page's backup and restore: "Save configuration" downloads GET
// /api/backup as a file; a chosen file is compared with the bus (POST
// /api/restore with "dry_run": true) in a preview table, and, once
// confirmed, written (the same request without the dry run), each field's
// outcome in a table. Uses app.js's api, el, show, label and errorText.
"use strict";

let restoreDoc = null;  // the chosen backup, once it parsed as JSON

function backupMessage(text, kind) {
  show(document.getElementById("backup-message"), text, kind);
}

// "kelto-backup-2026-12-13T08-30-00Z.json": the time of the backup, without colons.
function backupFileName(time) {
  return "kelto-backup-" + String(time).replace(/:/g, "-") + ".json";
}

async function saveConfiguration() {
  const button = document.getElementById("backup-save");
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
  const partial = doc.devices.filter((d) => d.missing && d.missing.length).length;
  backupMessage("Saved " + doc.devices.length + " devices as " + backupFileName(doc.time) +
                (partial ? "; " + partial + " of them did not answer every field (null in the file)"
                         : "") + ".", partial ? "error" : "ok");
}

// "TorvexC 5"
function deviceText(device) {
  const known = contract.kinds[device.kind] ? label(device.kind) : device.kind;
  return known + " " + device.id;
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
  document.getElementById("restore-preview").replaceChildren(
      tableOf(["Device", "Status", "Field", "Saved", "Current", ""], rows));
  // The fields that are already the same stay hidden unless asked for.
  const same = rows.filter((r) => r.classList.contains("same")).length;
  document.getElementById("restore-same-text").textContent =
      "Show the " + same + " field" + (same === 1 ? " that is" : "s that are") + " the same";
  document.getElementById("restore-same-box").hidden = same === 0;
  const n = report.counts.differ;
  const confirm = document.getElementById("restore-confirm");
  confirm.textContent = "Write " + n + " change" + (n === 1 ? "" : "s");
  confirm.hidden = document.getElementById("restore-cancel").hidden = n === 0;
  const c = report.counts;
  backupMessage(n ? n + " field" + (n === 1 ? " differs" : "s differ") + " from the backup" +
                    (c.missing ? "; " + c.missing + " device(s) missing" : "") +
                    (c.replacement ? "; " + c.replacement + " replacement(s)" : "") + "."
                  : "The bus already holds everything the backup saved.", n ? "" : "ok");
}

async function previewRestore() {
  const input = document.getElementById("restore-file");
  restoreDoc = null;
  document.getElementById("restore-preview").replaceChildren();
  document.getElementById("restore-result").replaceChildren();
  document.getElementById("restore-confirm").hidden = true;
  document.getElementById("restore-cancel").hidden = true;
  document.getElementById("restore-same-box").hidden = true;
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
  const confirm = document.getElementById("restore-confirm");
  confirm.hidden = document.getElementById("restore-cancel").hidden = true;
  document.getElementById("restore-same-box").hidden = true;
  backupMessage("Writing…");
  const { status, doc } = await api("POST", "/api/restore",
                                    Object.assign({}, restoreDoc, { dry_run: false }));
  if (status !== 200) return backupMessage("Not restored: " + errorText(doc), "error");
  const rows = [];
  for (const device of doc.devices) for (const f of device.fields) rows.push(resultRow(device, f));
  document.getElementById("restore-preview").replaceChildren();
  document.getElementById("restore-result").replaceChildren(
      tableOf(["Device", "Status", "Field", "Saved", "Before", "Result", ""], rows));
  const c = doc.counts;
  backupMessage(c.written + " written, " + c.unchanged + " unchanged, " + c.failed + " failed, " +
                c.skipped + " skipped.", doc.ok ? "ok" : "error");
  refresh();
}

function cancelRestore() {
  document.getElementById("restore-confirm").hidden = true;
  document.getElementById("restore-cancel").hidden = true;
  document.getElementById("restore-same-box").hidden = true;
  document.getElementById("restore-preview").replaceChildren();
  document.getElementById("restore-file").value = "";
  backupMessage("");
}

function toggleSame() {
  document.getElementById("restore-preview").classList.toggle(
      "hide-same", !document.getElementById("restore-same").checked);
}

function startBackup() {
  document.getElementById("backup-save").addEventListener("click", saveConfiguration);
  document.getElementById("restore-file").addEventListener("change", previewRestore);
  document.getElementById("restore-confirm").addEventListener("click", runRestore);
  document.getElementById("restore-cancel").addEventListener("click", cancelRestore);
  document.getElementById("restore-same").addEventListener("change", toggleSame);
}

startBackup();
