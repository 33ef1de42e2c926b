// Updates that an earlier server started (GET /api/jobs keeps them with
// "recovered": true): a line above the device table for each, followed
// while it runs.
import { POLL_MS, api, errorText, pause } from "./api.js";
import { knownLabel } from "./contract.js";
import { byId, el, show } from "./dom.js";

// "An update of Lumabar 3 started before the server restarted: finished"
function recoveredText(job) {
  const head = "An update of " + knownLabel(job.kind) +
               (job.device ? " " + job.device : " (recovery)") +
               " started before the server restarted: ";
  if (job.state !== "done") return head + "running, page " + job.page + " of " + job.pages;
  return head + (job.outcome === "verified" ? "finished"
                                             : "failed: " + (job.outcome_words || errorText(job.run)));
}

// Shows one recovered update on its line, following it while it runs.
async function followRecovered(job, line) {
  for (;;) {
    show(line, recoveredText(job),
         job.state !== "done" ? "" : job.outcome === "verified" ? "ok" : "error");
    if (job.state === "done") return;
    await pause(POLL_MS);
    const { status, doc } = await api("GET", "/api/jobs/" + job.id);
    if (status !== 200) return;
    job = doc;
  }
}

export async function showRecoveredJobs() {
  const { status, doc } = await api("GET", "/api/jobs");
  if (status !== 200) return;
  const box = byId("recovered-jobs");
  for (const job of doc.jobs.filter((j) => j.recovered)) {
    const line = el("p", { class: "message recovered", "data-job": job.id });
    box.append(line);
    followRecovered(job, line);
  }
}
