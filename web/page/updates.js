// The page's firmware updates beyond one form: what a finished update's
// job says (verified, or a failure with its words), the refusal of the
// bootloader guard, a row for a device found in its bootloader, and the
// batch update of the devices ticked in the table. Uses app.js's api, el,
// show, label, errorText, firmwareParts and checkImage, called only once the
// page runs.
"use strict";

// --- outcomes ---------------------------------------------------------------------------

// The line for a finished update: "finished" only when the supervisor saw
// the device come back; the job's own words otherwise.
function showUpdateOutcome(line, done) {
  if (done.outcome === "verified") {
    show(line, "Update finished: " + done.page + " of " + done.pages + " pages sent; image " +
               "CRC-32 " + done.check.crc32 + ". " + done.outcome_words, "ok");
  } else if (done.outcome_words) {
    show(line, "Update failed: " + done.outcome_words, "error");
  } else {
    show(line, "Update failed: " + errorText(done.run || done), "error");
  }
}

// Brings the recovery form forward for `kind`.
function goToRecovery(kind) {
  document.getElementById("recovery-kind").value = kind;
  const section = document.getElementById("recovery");
  section.scrollIntoView();
  section.querySelector(".fw-file").focus();
}

// An update the server did not start; when a device sits in its bootloader,
// with a button to the recovery form.
function showNotStarted(line, kind, doc) {
  show(line, "Not started: " + errorText(doc), "error");
  if (doc.bootcheck && doc.bootcheck.bootcheck === "found") {
    line.append(" ", el("button", { type: "button", class: "small to-recovery",
                                    onclick: () => goToRecovery(kind) }, "Recovery form"));
  }
}

// --- devices in their bootloader ----------------------------------------------------------

function bootloaderRows() {
  return document.getElementById("bootloader-rows");
}

// GET /api/KIND/bootcheck: a row "in bootloader — recover" when a device of
// the kind sits in its bootloader; none otherwise (also while an update of
// the kind runs, when the check is refused).
async function checkBootloader(kind) {
  const { status, doc } = await api("GET", "/api/" + kind + "/bootcheck");
  const old = document.getElementById("boot-" + kind);
  if (old) old.remove();
  if (status !== 200 || !doc.result || doc.result.bootcheck !== "found") return;
  const r = doc.result;
  const recover = el("button", { type: "button", class: "small",
                                 onclick: () => goToRecovery(kind) }, "Recover");
  bootloaderRows().append(el("tr", { id: "boot-" + kind, class: "bootloader-row" },
      el("td", {}, label(kind)), el("td", { class: "id" }, "?"),
      el("td", { class: "boot-state" }, "in bootloader — recover"), el("td", {}, ""),
      el("td", {}, r.firmware || ""), el("td", {}, r.bootloader || ""),
      el("td", {}, r.hardware || ""), el("td", {}, ""), el("td", {}, recover)));
}

// One kind after another: each check holds the server's update claim, of
// which there is one for the whole bus.
async function checkBootloaders() {
  for (const kind of Object.keys(contract.kinds)) await checkBootloader(kind);
}

// --- batch update -----------------------------------------------------------------------

const batch = { fw: null, bars: null };

// A tick box in each device row of the table (kept across listings).
function addTicks() {
  for (const row of document.querySelectorAll("#device-table tr[data-kind]")) {
    const cell = row.lastElementChild;
    if (cell.querySelector(".batch-tick")) continue;
    const tick = el("input", { type: "checkbox", class: "batch-tick",
                               title: "update in the batch" });
    tick.addEventListener("change", () => tickChanged(row.dataset.kind, tick));
    cell.prepend(tick, " ");
  }
}

function tickedRows() {
  return [...document.querySelectorAll("#device-table tr[data-kind]")]
      .filter((row) => row.querySelector(".batch-tick:checked"));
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

function batchTarget() {
  const rows = tickedRows();
  return { kind: rows.length ? rows[0].dataset.kind : null,
           ids: rows.map((row) => Number(row.dataset.id)) };
}

function batchTargetText() {
  const t = batchTarget();
  document.getElementById("batch-target").textContent = t.ids.length
      ? label(t.kind) + " " + t.ids.join(", ") : "Tick devices of one kind in the table.";
}

// One progress bar per device: {id: {bar, text}}.
function batchBars(ids) {
  const bars = {};
  batch.bars.replaceChildren();
  for (const id of ids) {
    const bar = el("progress", { class: "batch-progress", max: 1, value: 0 });
    const text = el("span", { class: "batch-progress-text muted" }, "waiting");
    batch.bars.append(el("div", { class: "batch-device", "data-id": id },
                         el("span", { class: "batch-id" }, String(id)), bar, text));
    bars[id] = { bar, text };
  }
  return bars;
}

function showBatchProgress(bars, doc) {
  for (const d of doc.devices) {
    const { bar, text } = bars[d.id];
    bar.max = d.pages || 1;
    bar.value = d.page;
    text.textContent = d.outcome ? d.outcome_words : d.page ? "page " + d.page + " of " + d.pages
                                                           : "waiting";
    text.className = "batch-progress-text " + (d.outcome === "verified" ? "ok"
                                               : d.outcome ? "error" : "muted");
  }
}

async function runBatch() {
  const fw = batch.fw;
  const t = batchTarget();
  fw.confirm.hidden = fw.cancel.hidden = true;
  const form = new FormData();
  form.append("ids", t.ids.join(","));
  form.append("file", fw.file.files[0]);
  const bars = batchBars(t.ids);
  show(fw.outcome, "");
  const { status, doc } = await api("POST", "/api/" + t.kind + "/firmware-batch", form);
  if (status !== 202) {
    batch.bars.replaceChildren();
    showNotStarted(fw.outcome, t.kind, doc);
    fw.flash.disabled = false;
    return;
  }
  let job = doc;
  for (;;) {
    showBatchProgress(bars, job);
    if (job.done) break;
    await new Promise((r) => setTimeout(r, POLL_MS));
    const polled = await api("GET", "/api/jobs/" + doc.id);
    if (polled.status !== 200) {
      show(fw.outcome, "Batch lost: " + errorText(polled.doc), "error");
      fw.flash.disabled = false;
      return;
    }
    job = polled.doc;
  }
  show(fw.outcome, (job.outcome === "verified" ? "Batch finished: " : "Batch failed: ") +
                   job.outcome_words, job.outcome === "verified" ? "ok" : "error");
  fw.flash.disabled = false;
}

function askBatch() {
  const t = batchTarget();
  const fw = batch.fw;
  if (!t.ids.length) {
    show(fw.outcome, "Tick the devices to update in the table first.", "error");
    return;
  }
  fw.confirm.textContent = "Flash " + fw.summary.pages + " pages into " + label(t.kind) + " " +
                           t.ids.join(", ") + ", one after another";
  fw.confirm.hidden = fw.cancel.hidden = false;
  fw.flash.disabled = true;
}

function buildBatch() {
  const fw = firmwareParts(() => batchTarget());
  batch.fw = fw;
  batch.bars = el("div", { class: "batch-bars" });
  document.getElementById("batch-firmware").append(
      el("p", { id: "batch-target", class: "muted" }, "Tick devices of one kind in the table."),
      fw.file, fw.check, fw.flash, " ", fw.confirm, " ", fw.cancel, batch.bars, fw.outcome);
  fw.flash.textContent = "Flash the ticked devices…";
  fw.file.addEventListener("change", () => checkImage(fw));
  fw.flash.addEventListener("click", askBatch);
  fw.cancel.addEventListener("click", () => {
    fw.confirm.hidden = fw.cancel.hidden = true;
    fw.flash.disabled = false;
  });
  fw.confirm.addEventListener("click", runBatch);
}
