// The device that is open in the device view, its row marked in the table,
// and one request for it reported under the view's title.
import { deviceApi, errorText } from "./api.js";
import { label } from "./contract.js";
import { byId, show } from "./dom.js";

let selected = null;  // {kind, id} of the open device

// {kind, id} of the open device, or null.
export function selectedDevice() {
  return selected;
}

export function isSelected(kind, id) {
  return !!selected && selected.kind === kind && selected.id === id;
}

export function select(device) {
  selected = device;
  markSelected();
}

export function markSelected() {
  for (const row of document.querySelectorAll("#device-table tbody tr")) {
    row.classList.toggle("selected", isSelected(row.dataset.kind, Number(row.dataset.id)));
  }
}

export function detailMessage(text, kind) {
  show(byId("detail-message"), text, kind);
}

// Runs one request for the open device and reports it under the title; the
// button is disabled meanwhile. Returns the document when it succeeded.
export async function act(button, method, what, body, okText) {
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
