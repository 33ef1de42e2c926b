// The Kelto devices page: every action is one request to kelto_web's JSON
// API, which runs kelto_lumabar or kelto_torvexc and returns what it printed.
// This module wires the page's parts together and loads it.
import { api, errorText } from "./api.js";
import { startBackup } from "./backup.js";
import { buildBatch } from "./batch.js";
import { contract, setContract } from "./contract.js";
import { applyLimits, deviceListed, openDevice, startDevice } from "./device.js";
import { byId, show } from "./dom.js";
import { buildLighting, startLighting } from "./lighting.js";
import { startLogin } from "./login.js";
import { showRecoveredJobs } from "./recovered.js";
import { buildRecovery } from "./recovery.js";
import { buildSettings } from "./settings.js";
import { onTable, refresh } from "./table.js";
import { buildWatch, nameWatchRows, showWatch } from "./watch.js";

// The footer: the driver library's version and the bus.
async function showInfo() {
  const { doc } = await api("GET", "/api/info");
  byId("lib-version").textContent =
      doc.library_version || (doc.error ? "unknown (" + doc.error + ")" : "unknown");
  byId("bus").textContent = doc.bus || "unknown";
}

// The tools' facts, then the parts built from them, then the table.
async function loadPage() {
  const { status, doc } = await api("GET", "/api/contract");
  if (status === 401) return;  // the token form is shown; logging in comes back here
  if (status !== 200) {
    show(byId("table-message"),
         "The server did not say what the tools offer: " + errorText(doc), "error");
    return;
  }
  setContract(doc);
  applyLimits();
  buildLighting();
  buildSettings();
  showInfo();
  showRecoveredJobs();
  showWatch();
  refresh().then(nameWatchRows);
}

function start() {
  onTable({ open: openDevice, listed: deviceListed });
  byId("refresh").addEventListener("click", refresh);
  startDevice();
  startLighting();
  startLogin(() => (contract ? refresh() : loadPage()));
  buildRecovery();
  buildBatch();
  startBackup();
  buildWatch();
  loadPage();
}

start();
