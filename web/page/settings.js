// The motor controller's settings in the device view: a row per setting
// with its meaning, its value and its control (a switch for an on/off
// setting), all read with one `list ID`, each read back after its write.
import { api, deviceApi, errorText } from "./api.js";
import { contract, label } from "./contract.js";
import { el, fieldCell, setCell, spinner } from "./dom.js";
import { detailMessage, isSelected, selectedDevice } from "./selection.js";

// The settings and the presence byte ("scan").
function names() {
  return contract.kinds.torvexc.settings.concat(["scan"]);
}

function valueCell(name) {
  return document.querySelector("#setting-" + name + " .value");
}

// The contract's words for a setting: {meaning, on_off}.
function settingWords(name) {
  return contract.kinds.torvexc.setting_words[name] || { meaning: "", on_off: false };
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
  const cell = valueCell(name);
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
  for (const name of names()) {
    const cell = valueCell(name);
    if (!device) setCell(cell, errorText(doc), true);
    else fieldCell(cell, values[name]);
    if (device) syncSwitch(name, values[name]);
  }
}

// Every setting of the open device, read again.
export async function readSettings() {
  const { kind, id } = selectedDevice();
  for (const name of names()) valueCell(name).replaceChildren(spinner());
  const { doc } = await api("GET", "/api/" + kind + "/" + id + "/list");
  if (!isSelected(kind, id)) return;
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
  const { kind, id } = selectedDevice();
  button.disabled = true;
  const { doc } = await deviceApi(kind, id, "POST", name, { value });
  button.disabled = false;
  settingValue(name, doc);
  if (doc.ok) detailMessage(name + " read back as " + doc.result[name] + ".", "ok");
  else detailMessage(label(kind) + " " + id + ": " + errorText(doc), "error");
}

// One setting's row: its name and meaning, its value, and its control.
function settingRow(name) {
  const words = settingWords(name);
  const value = el("span", { class: "value" }, "");
  const input = words.on_off
      ? el("input", { type: "checkbox", class: "switch", "aria-label": name + " on" })
      : el("input", { type: "number", min: 0, max: contract.value_max, "aria-label": name });
  const button = el("button", { type: "button", class: "small" }, "Set");
  button.addEventListener("click", () => writeSetting(name, input, value, button));
  const control = words.on_off ? el("label", {}, input, " on") : input;
  return el("tr", { id: "setting-" + name, title: words.meaning },
            el("td", {}, name, el("div", { class: "setting-meaning" }, words.meaning)),
            el("td", {}, value), el("td", {}, control, " ", button));
}

// A row per setting of the contract, and the presence byte, read only.
export function buildSettings() {
  const body = document.querySelector("#settings-table tbody");
  for (const name of contract.kinds.torvexc.settings) body.append(settingRow(name));
  const scan = el("span", { class: "value" }, "");
  body.append(el("tr", { id: "setting-scan" }, el("td", {}, "scan (presence byte 0)"),
                 el("td", {}, scan), el("td", { class: "muted" }, "read only")));
}
