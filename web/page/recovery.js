// The recovery panel: a firmware form for a device that sits in its
// bootloader (after an interrupted update); the image goes to the first
// device of the chosen kind whose bootloader answers.
import { byId } from "./dom.js";
import { buildFirmware } from "./firmware.js";

export function buildRecovery() {
  buildFirmware(byId("recovery-firmware"), () => ({ kind: byId("recovery-kind").value, id: null }));
}
