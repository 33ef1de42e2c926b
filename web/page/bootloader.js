// Devices that sit in their bootloader: a row of their own in the device
// table, the bootloader guard's refusal of an update, and the way from
// either to the recovery form.
import { api, errorText } from "./api.js";
import { kinds, label } from "./contract.js";
import { byId, el, show } from "./dom.js";

// Brings the recovery form forward for `kind`.
export function goToRecovery(kind) {
  byId("recovery-kind").value = kind;
  const section = byId("recovery");
  section.scrollIntoView();
  section.querySelector(".fw-file").focus();
}

// An update the server did not start; when a device sits in its bootloader,
// with a button to the recovery form.
export function showNotStarted(line, kind, doc) {
  show(line, "Not started: " + errorText(doc), "error");
  if (doc.bootcheck && doc.bootcheck.bootcheck === "found") {
    line.append(" ", el("button", { type: "button", class: "small to-recovery",
                                    onclick: () => goToRecovery(kind) }, "Recovery form"));
  }
}

// The row "in bootloader — recover" of a bootcheck's result `r`.
function bootloaderRow(kind, r) {
  const recover = el("button", { type: "button", class: "small",
                                 onclick: () => goToRecovery(kind) }, "Recover");
  return el("tr", { id: "boot-" + kind, class: "bootloader-row" },
            el("td", {}, label(kind)), el("td", { class: "id" }, "?"),
            el("td", { class: "boot-state" }, "in bootloader — recover"), el("td", {}, ""),
            el("td", {}, r.firmware || ""), el("td", {}, r.bootloader || ""),
            el("td", {}, r.hardware || ""), el("td", {}, ""), el("td", {}, recover));
}

// GET /api/KIND/bootcheck: a row when a device of the kind sits in its
// bootloader; none otherwise (also while an update of the kind runs, when the
// check is refused).
async function checkBootloader(kind) {
  const { status, doc } = await api("GET", "/api/" + kind + "/bootcheck");
  const old = byId("boot-" + kind);
  if (old) old.remove();
  if (status !== 200 || !doc.result || doc.result.bootcheck !== "found") return;
  byId("bootloader-rows").append(bootloaderRow(kind, doc.result));
}

// One kind after another: each check holds the server's update claim, of
// which there is one for the whole bus.
export async function checkBootloaders() {
  for (const kind of kinds()) await checkBootloader(kind);
}
