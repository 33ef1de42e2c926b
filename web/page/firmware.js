// The firmware form, as the device view, the batch panel and the recovery
// panel each have it: a file chooser, kelto_hexcheck's summary of the image,
// a confirmation, then the update followed to its end.
import { POLL_MS, api, errorText, pause, queued } from "./api.js";
import { showNotStarted } from "./bootloader.js";
import { label } from "./contract.js";
import { el, show, spinner } from "./dom.js";

const boxes = {};  // per device: its firmware form, kept while another device is open

function hex4(n) {
  return "0x" + n.toString(16).toUpperCase().padStart(4, "0");
}

// The parts of one firmware form: file chooser (in its label "Firmware
// image"), kelto_hexcheck's summary, the confirmation and the progress bar.
// target() gives {kind, id} (id null: recovery); summary is the checked
// image's, null until one is checked.
export function firmwareParts(target) {
  const file = el("input", { type: "file", accept: ".hex", class: "fw-file" });
  return {
    target,
    summary: null,
    file,
    chooser: el("label", { class: "fw-chooser" }, "Firmware image ", file),
    check: el("div", { class: "check muted fw-check" }, "Choose an Intel HEX image."),
    flash: el("button", { type: "button", class: "fw-flash", disabled: "" }, "Flash…"),
    confirm: el("button", { type: "button", class: "primary fw-confirm", hidden: "" }, ""),
    cancel: el("button", { type: "button", class: "fw-cancel", hidden: "" }, "Cancel"),
    progress: el("progress", { class: "fw-progress", max: 1, value: 0, hidden: "" }),
    progressText: el("div", { class: "fw-progress-text muted" }),
    outcome: el("p", { class: "message fw-outcome" }),
  };
}

// The chosen image as the upload's one field.
export function imageForm(fw) {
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

// "Flash 12 pages into `what`" with Cancel beside it.
export function confirmFlash(fw, what) {
  fw.confirm.textContent = "Flash " + fw.summary.pages + " pages into " + what;
  fw.confirm.hidden = fw.cancel.hidden = false;
  fw.flash.disabled = true;
}

function cancelConfirm(fw) {
  fw.confirm.hidden = fw.cancel.hidden = true;
  fw.flash.disabled = false;
}

// A form's controls: a chosen image is checked, Flash asks `ask(fw)` for the
// confirmation, which runs `run(fw)`.
export function wireForm(fw, ask, run) {
  fw.file.addEventListener("change", () => checkImage(fw));
  fw.flash.addEventListener("click", () => ask(fw));
  fw.cancel.addEventListener("click", () => cancelConfirm(fw));
  fw.confirm.addEventListener("click", () => run(fw));
}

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
    await pause(POLL_MS);
  }
}

function askToConfirm(fw) {
  const t = fw.target();
  confirmFlash(fw, label(t.kind) + (t.id ? " " + t.id : " (recovery)"));
}

function startProgress(fw) {
  fw.confirm.hidden = fw.cancel.hidden = true;
  fw.progress.hidden = false;
  fw.progress.max = fw.summary.pages || 1;
  fw.progress.value = 0;
  fw.progressText.textContent = "starting the update";
  show(fw.outcome, "");
}

// Confirmed: starts the update and follows it to its end.
async function runUpdate(fw) {
  const t = fw.target();
  const path = "/api/" + t.kind + (t.id ? "/" + t.id : "") + "/firmware";
  startProgress(fw);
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
export function buildFirmware(box, target) {
  const fw = firmwareParts(target);
  box.append(fw.chooser, fw.check, fw.flash, " ", fw.confirm, " ", fw.cancel, fw.progress,
             fw.progressText, fw.outcome);
  wireForm(fw, askToConfirm, runUpdate);
}

// The firmware form of one device; an update keeps its progress bar when
// another device is opened in between.
export function firmwareFor(kind, id) {
  const key = kind + ":" + id;
  if (!boxes[key]) {
    boxes[key] = el("div");
    buildFirmware(boxes[key], () => ({ kind, id }));
  }
  return boxes[key];
}
