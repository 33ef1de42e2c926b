// The lighting controller's commands in the device view: the colour picker
// for showrgb, and a row per other lighting command of the contract, each
// value labelled as the contract names it.
import { contract } from "./contract.js";
import { byId, el } from "./dom.js";
import { act } from "./selection.js";

async function light(button, command, values) {
  await act(button, "POST", "light", { command, values },
            () => command + " sent" + (values.length ? " (" + values.join(", ") + ")" : "") + ".");
}

function showColour() {
  const hex = byId("color-input").value;
  const rgb = [1, 3, 5].map((i) => parseInt(hex.substr(i, 2), 16));
  light(byId("showrgb-button"), "showrgb", rgb);
}

// The row of one lighting command: its button, then its labelled values.
function lightingRow(command, values, labels) {
  const inputs = [];
  const parts = [];
  for (let i = 0; i < values; i++) {
    const name = (labels && labels[i]) || "value " + (i + 1);
    const input = el("input", { type: "number", min: 0, max: contract.value_max, value: 0,
                                "aria-label": command + " " + name });
    inputs.push(input);
    parts.push(el("span", { class: "value-label" }, name), input);
  }
  const button = el("button", { type: "button", id: "light-" + command }, command);
  button.addEventListener("click", () => light(button, command, inputs.map((n) => Number(n.value))));
  return el("div", { class: "lighting-row" }, button, " ", ...parts);
}

// The colour picker's label names showrgb's values; the other commands get a row each.
export function buildLighting() {
  const labels = contract.kinds.lumabar.lighting_labels;
  byId("color-label").textContent = "Colour (" + labels.showrgb.join(", ") + ")";
  const box = byId("lighting-commands");
  for (const { command, values } of contract.kinds.lumabar.lighting) {
    if (command !== "showrgb") box.append(lightingRow(command, values, labels[command]));
  }
}

export function startLighting() {
  byId("showrgb-button").addEventListener("click", showColour);
}
