// The batch update: one image for the devices of one kind ticked in the
// device table, one after another (POST /api/KIND/firmware-batch), with a
// progress bar and the verdict per device.
import { POLL_MS, api, errorText, pause } from "./api.js";
import { showNotStarted } from "./bootloader.js";
import { label } from "./contract.js";
import { byId, el, show } from "./dom.js";
import { confirmFlash, firmwareParts, wireForm } from "./firmware.js";

let bars = null;  // the box of the batch's progress bars

function tickedRows() {
  return [...document.querySelectorAll("#device-table tr[data-kind]")]
      .filter((row) => row.querySelector(".batch-tick:checked"));
}

function batchTarget() {
  const rows = tickedRows();
  return { kind: rows.length ? rows[0].dataset.kind : null,
           ids: rows.map((row) => Number(row.dataset.id)) };
}

function batchTargetText() {
  const t = batchTarget();
  byId("batch-target").textContent = t.ids.length
      ? label(t.kind) + " " + t.ids.join(", ") : "Tick devices of one kind in the table.";
}

// A batch is of one kind: ticking another kind's device unticks the rest.
function tickChanged(kind, tick) {
  if (tick.checked) {
    for (const row of tickedRows()) {
      if (row.dataset.kind !== kind) row.querySelector(".batch-tick").checked = false;
    }
  }
  batchTargetText();
}

// A tick box in each device row of the table (kept across listings), named
// after its device.
export function addTicks() {
  for (const row of document.querySelectorAll("#device-table tr[data-kind]")) {
    const cell = row.lastElementChild;
    if (cell.querySelector(".batch-tick")) continue;
    const tick = el("input", { type: "checkbox", class: "batch-tick", title: "update in the batch",
                               "aria-label": "Update " + label(row.dataset.kind) + " " +
                                             row.dataset.id + " in the batch" });
    tick.addEventListener("change", () => tickChanged(row.dataset.kind, tick));
    cell.prepend(tick, " ");
  }
}

// One progress bar per device: {id: {bar, text}}.
function batchBars(ids) {
  const shown = {};
  bars.replaceChildren();
  for (const id of ids) {
    const bar = el("progress", { class: "batch-progress", max: 1, value: 0 });
    const text = el("span", { class: "batch-progress-text muted" }, "waiting");
    bars.append(el("div", { class: "batch-device", "data-id": id },
                   el("span", { class: "batch-id" }, String(id)), bar, text));
    shown[id] = { bar, text };
  }
  return shown;
}

function showBatchProgress(shown, doc) {
  for (const d of doc.devices) {
    const { bar, text } = shown[d.id];
    bar.max = d.pages || 1;
    bar.value = d.page;
    text.textContent = d.outcome ? d.outcome_words : d.page ? "page " + d.page + " of " + d.pages
                                                           : "waiting";
    text.className = "batch-progress-text " + (d.outcome === "verified" ? "ok"
                                               : d.outcome ? "error" : "muted");
  }
}

// Follows the batch's job to its end; the job's last document, or null when
// it was lost.
async function followBatch(fw, job, shown) {
  for (;;) {
    showBatchProgress(shown, job);
    if (job.done) return job;
    await pause(POLL_MS);
    const polled = await api("GET", "/api/jobs/" + job.id);
    if (polled.status !== 200) {
      show(fw.outcome, "Batch lost: " + errorText(polled.doc), "error");
      return null;
    }
    job = polled.doc;
  }
}

async function runBatch(fw) {
  const t = batchTarget();
  fw.confirm.hidden = fw.cancel.hidden = true;
  const form = new FormData();
  form.append("ids", t.ids.join(","));
  form.append("file", fw.file.files[0]);
  const shown = batchBars(t.ids);
  show(fw.outcome, "");
  const { status, doc } = await api("POST", "/api/" + t.kind + "/firmware-batch", form);
  if (status !== 202) {
    bars.replaceChildren();
    showNotStarted(fw.outcome, t.kind, doc);
  } else {
    const job = await followBatch(fw, doc, shown);
    const verified = job && job.outcome === "verified";
    if (job) {
      show(fw.outcome, (verified ? "Batch finished: " : "Batch failed: ") + job.outcome_words,
           verified ? "ok" : "error");
    }
  }
  fw.flash.disabled = false;
}

function askBatch(fw) {
  const t = batchTarget();
  if (!t.ids.length) {
    show(fw.outcome, "Tick the devices to update in the table first.", "error");
    return;
  }
  confirmFlash(fw, label(t.kind) + " " + t.ids.join(", ") + ", one after another");
}

export function buildBatch() {
  const fw = firmwareParts(() => batchTarget());
  bars = el("div", { class: "batch-bars" });
  byId("batch-firmware").append(
      el("p", { id: "batch-target", class: "muted" }, "Tick devices of one kind in the table."),
      fw.chooser, fw.check, fw.flash, " ", fw.confirm, " ", fw.cancel, bars, fw.outcome);
  fw.flash.textContent = "Flash the ticked devices…";
  wireForm(fw, askBatch, runBatch);
}
