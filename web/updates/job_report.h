// What the server makes of a job's files (server process): the job as the
// API shows it, its progress read from the tool's output, and, once it has
// ended, its run report and the supervisor's verdict from outcome.json. A
// job whose supervisor ended without an outcome reads as "unknown".
//
//   Job job;  job.id = "3f9c...";  job.info = job.json;  ...
//   trackLine(job, "Total pages: 12");  trackLine(job, "3");  -> job.pages 12, job.page 3
//   jobDocument(job) ->
//     {"check":{...},"device":3,"ended":null,"file":"front.hex","id":"3f9c...","kind":"lumabar",
//      "limit_ms":6480,"page":3,"pages":12,"recovered":false,"run":null,
//      "started":"2026-01-31T12:34:56.789Z","state":"running",...}
//   verdictOf(nothing) -> {"outcome":"unknown","outcome_words":"the update's supervisor ended
//                          without recording an outcome ..."}
#ifndef KELTO_WEB_UPDATES_JOB_REPORT_H
#define KELTO_WEB_UPDATES_JOB_REPORT_H

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/tool_facts.h"

namespace kelto::web {

// One firmware update. `info` (job.json) is fixed when it starts; page
// counts up as the tool reports pages; run is its report once done.
struct Job {
    std::string id;
    std::string dir;
    nlohmann::json info;
    bool recovered = false;  // started by an earlier server
    std::atomic<int> pages{0};
    std::atomic<int> page{0};
    std::mutex mutex;
    bool done = false;
    nlohmann::json run;    // reportRun's document, the image's path replaced by its file name
    nlohmann::json ended;  // when the tool ended; null while running or when unknown
    nlohmann::json verdict = nlohmann::json::object();  // outcome.json's "outcome",
                                                        // "outcome_words", ...; null while running
    // A batch's progress: the device whose run the output follows now (0:
    // none yet), and each device's {page, pages} seen so far.
    int currentDevice = 0;
    std::map<int, std::pair<int, int>> devicePages;
};

// The kind of a job.json, or nothing when it is not one.
std::optional<Kind> jobKind(const nlohmann::json& info);

// The device of an update by ID (0: the recovery form or a batch).
int jobDevice(const nlohmann::json& info);

// A batch's devices in order (empty for any other job).
std::vector<int> batchDevices(const nlohmann::json& info);

// The devices a running job holds (claimedDevices).
std::vector<int> heldDevices(const nlohmann::json& info);

// Follows one line of a job's standard output: a batch's DEVICE_MARK line
// starts the next device's progress.
void trackLine(Job& job, const std::string& line);

// The supervisor's verdict in an outcome document; "unknown" without one.
nlohmann::json verdictOf(const std::optional<nlohmann::json>& outcome);

// The run report of a finished job from its files, with the uploaded file's
// name for the image; `outcome` is null when its supervisor ended without
// one ("status_text" "outcome unknown").
nlohmann::json finishedRun(const Job& job, const std::optional<nlohmann::json>& outcome);

// The job as the API shows it: the members of its info and {"id", "state":
// "running" | "done", "pages", "page", "run" (null while running), "ended",
// "recovered", "done", "outcome" and "outcome_words" (null while running)},
// with "versions" for an update by ID, "came_back" for the recovery form, and
// "devices" ([{"id","outcome","outcome_words","versions","page","pages"}])
// for a batch, whose "page" and "pages" are those of its current device.
nlohmann::json jobDocument(Job& job);

}  // namespace kelto::web

#endif
