#include "updates/job_report.h"

#include <cstdlib>

#include "base/json_values.h"
#include "tools/operations.h"
#include "tools/run_report.h"
#include "updates/job_files.h"
#include "updates/update_command.h"

namespace kelto::web {

using nlohmann::json;

namespace {

constexpr char LOST_TEXT[] =
    "the update's supervisor ended without recording an outcome (it was killed, or the machine "
    "stopped); the device may be in its bootloader: use the recovery form";
constexpr char LOST_WORDS[] = "outcome unknown";

// A batch's "devices" member: the verdicts (from the outcome, else from the
// supervisor's devices.json so far) with each device's progress; job.mutex held.
json batchDocument(const Job& job, const std::vector<int>& ids) {
    json known = job.verdict.is_object() ? job.verdict.value("devices", json()) : json();
    if (!known.is_array()) known = readJsonFile(job.dir, JOB_DEVICES).value_or(json())["devices"];
    json devices = json::array();
    for (size_t i = 0; i < ids.size(); ++i) {
        json d = i < known.size() && known[i].is_object() ? known[i] : json::object();
        if (!d.contains("outcome")) d["outcome"] = nullptr;
        d["id"] = ids[i];
        auto seen = job.devicePages.find(ids[i]);
        d["page"] = seen == job.devicePages.end() ? 0 : seen->second.first;
        d["pages"] = seen == job.devicePages.end() ? job.pages.load() : seen->second.second;
        devices.push_back(d);
    }
    return devices;
}

// The update as the API shows it: the uploaded file's name for the image.
Operation shownOperation(const json& info) {
    return firmwareOperation(*jobKind(info), jobDevice(info), textMember(info, "file", "FILE"), 0,
                             0);
}

}  // namespace

// The kind of a job.json, or nothing when it is not one.
std::optional<Kind> jobKind(const json& info) {
    const json& kind = info.value("kind", json());
    return kind.is_string() ? parseKind(kind.get<std::string>()) : std::nullopt;
}

int jobDevice(const json& info) {
    return intMember(info, "device", 0);
}

// A batch's devices in order (empty for any other job).
std::vector<int> batchDevices(const json& info) {
    std::vector<int> ids;
    const json batch = info.value("batch", json());
    if (!batch.is_array()) return ids;
    for (const json& id : batch)
        if (id.is_number_integer()) ids.push_back(id.get<int>());
    return ids;
}

// The devices a running job holds.
std::vector<int> heldDevices(const json& info) {
    return claimedDevices(jobDevice(info), batchDevices(info));
}

// Follows one line of a job's standard output: a batch's DEVICE_MARK line
// starts the next device's progress.
void trackLine(Job& job, const std::string& line) {
    const std::string mark = DEVICE_MARK;
    if (line.compare(0, mark.size(), mark) == 0) {
        std::lock_guard<std::mutex> lock(job.mutex);
        job.currentDevice = std::atoi(line.c_str() + mark.size());
        job.page = 0;
        return;
    }
    progressLine(line, job.pages, job.page);
    std::lock_guard<std::mutex> lock(job.mutex);
    if (job.currentDevice) job.devicePages[job.currentDevice] = {job.page, job.pages};
}

// The supervisor's verdict in an outcome document; "unknown" without one.
json verdictOf(const std::optional<json>& outcome) {
    if (!outcome) return {{"outcome", "unknown"}, {"outcome_words", LOST_TEXT}};
    json verdict = json::object();
    for (const char* key : {"outcome", "outcome_words", "versions", "came_back", "devices"})
        if (outcome->contains(key)) verdict[key] = (*outcome)[key];
    if (!verdict.contains("outcome")) verdict["outcome"] = "unknown";
    return verdict;
}

// The run report of a finished job from its files; `outcome` is null when
// its supervisor ended without one.
json finishedRun(const Job& job, const std::optional<json>& outcome) {
    Operation op = shownOperation(job.info);
    if (outcome && intMember(*outcome, "device", 0))  // a batch's last run
        op = firmwareOperation(*jobKind(job.info), intMember(*outcome, "device", 0),
                               textMember(job.info, "file", "FILE"), 0, 0);
    RunResult r = outcome ? runFromOutcome(*outcome) : RunResult{};
    r.out = readCapped(inDir(job.dir, JOB_STDOUT), OUTPUT_LIMIT_BYTES, r.truncated);
    r.err = readCapped(inDir(job.dir, JOB_STDERR), OUTPUT_LIMIT_BYTES, r.truncated);
    if (!outcome) r.startError = LOST_TEXT;
    json run = reportRun(op, r, intMember(job.info, "limit_ms", 0)).doc;
    if (!outcome) run["status_text"] = LOST_WORDS;
    hidePath(run, inDir(job.dir, JOB_IMAGE), op.args.back());
    return run;
}

json jobDocument(Job& job) {
    json doc = job.info;
    doc["id"] = job.id;
    doc["pages"] = job.pages.load();
    doc["page"] = job.page.load();
    doc["recovered"] = job.recovered;
    std::lock_guard<std::mutex> lock(job.mutex);
    doc["state"] = job.done ? "done" : "running";
    doc["run"] = job.done ? job.run : json();
    doc["ended"] = job.ended;
    doc["done"] = job.done;
    doc["outcome"] = job.done ? job.verdict.value("outcome", json()) : json();
    doc["outcome_words"] = job.done ? job.verdict.value("outcome_words", json()) : json();
    std::vector<int> batch = batchDevices(job.info);
    if (!batch.empty()) {
        doc["devices"] = batchDocument(job, batch);
    } else if (jobDevice(job.info)) {
        doc["versions"] = job.done ? job.verdict.value("versions", json()) : json();
    } else {
        doc["came_back"] = job.done ? job.verdict.value("came_back", json()) : json();
    }
    return doc;
}

}  // namespace kelto::web
