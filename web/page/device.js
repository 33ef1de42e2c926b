// The device view of one device opened from the table: its title, its
// identity (rename, ID change, blink), its lighting commands or motor
// settings, and its own firmware form.
import { contract, title } from "./contract.js";
import { byId, el } from "./dom.js";
import { firmwareFor } from "./firmware.js";
import { act, detailMessage, markSelected, select, selectedDevice } from "./selection.js";
import { readSettings } from "./settings.js";
import { listKind, rowName, setRowName } from "./table.js";

function closeDevice() {
  select(null);
  byId("detail").hidden = true;
}

// The name box holds the device's name as the table shows it.
function resetIdentity(name) {
  const input = byId("rename-input");
  input.value = name;
  input.classList.remove("invalid");
  input.setCustomValidity("");
  byId("rename-button").disabled = false;
  byId("newid-input").value = "";
}

export function openDevice(kind, id) {
  select({ kind, id });
  const name = rowName(kind, id) || "";
  byId("detail-title").textContent = title(kind) + " " + id + (name ? " — " + name : "");
  resetIdentity(name);
  byId("lighting-panel").hidden = kind !== "lumabar";
  byId("settings-panel").hidden = kind !== "torvexc";
  detailMessage("");
  byId("detail-firmware").replaceChildren(el("h3", {}, "Firmware"), firmwareFor(kind, id));
  byId("detail").hidden = false;
  if (kind === "torvexc") readSettings();
}

// A listing of `kind` listed `ids`: the open device closes when it is gone,
// unless it is the one being updated (`updating`: its ID), to follow the update.
export function deviceListed(kind, ids, updating) {
  const selected = selectedDevice();
  const gone = selected && selected.kind === kind && !ids.includes(selected.id);
  if (gone && selected.id !== updating) closeDevice();
  markSelected();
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
  const input = byId("rename-input");
  const refusal = nameTooLong(input.value);
  input.classList.toggle("invalid", !!refusal);
  input.setCustomValidity(refusal);
  byId("rename-button").disabled = !!refusal;
  detailMessage(refusal, refusal ? "error" : undefined);
}

async function rename() {
  const value = byId("rename-input").value;
  if (nameTooLong(value)) return detailMessage(nameTooLong(value), "error");
  const { kind, id } = selectedDevice();
  const doc = await act(byId("rename-button"), "POST", "name", { value },
                        (d) => "Name is now \"" + d.result.name + "\".");
  if (doc) setRowName(kind, id, doc.result.name);
}

async function changeId() {
  const newId = Number(byId("newid-input").value);
  const ids = contract.device_ids;
  if (!Number.isInteger(newId) || newId < ids.min || newId > ids.max) {
    return detailMessage("A device ID is a whole number from " + ids.min + " to " + ids.max + ".",
                         "error");
  }
  const { kind } = selectedDevice();
  const doc = await act(byId("newid-button"), "POST", "id",
                        { new_id: newId }, (d) => "Scan after the change: " + d.result.scan.join(", "));
  if (!doc) return;
  await listKind(kind);
  if (rowName(kind, newId) !== null) openDevice(kind, newId);
}

async function blink() {
  const seconds = Number(byId("blink-input").value);
  await act(byId("blink-button"), "POST", "blink", { seconds },
            (d) => "Blinking for " + d.result.blink + " s.");
}

// The identity boxes' limits, from the contract.
export function applyLimits() {
  const ids = contract.device_ids;
  Object.assign(byId("newid-input"), { min: ids.min, max: ids.max });
  byId("blink-input").max = contract.value_max;
}

export function startDevice() {
  byId("rename-button").addEventListener("click", rename);
  byId("rename-input").addEventListener("input", checkNameBox);
  byId("newid-button").addEventListener("click", changeId);
  byId("blink-button").addEventListener("click", blink);
  byId("settings-read").addEventListener("click", readSettings);
}
