#include "updates/supervisor_steps.h"

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "base/system.h"
#include "contract.h"
#include "updates/job_files.h"
#include "updates/verify.h"

namespace kelto::web {

using nlohmann::json;

namespace {

// `PROGRAM list [ID]`: its document, or null when the listing failed
// (12, nobody heard, among others).
json listing(const std::string& program, int device, int limitMs) {
    std::vector<std::string> argv = {program, LIST_WORD};
    if (device) argv.push_back(std::to_string(device));
    RunResult r = runProgram(argv, std::chrono::milliseconds(limitMs));
    json doc = json::parse(r.out, nullptr, false);
    return r.exited && r.exitStatus == 0 && doc.is_object() ? doc : json();
}

void pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Waits for device `id` to answer on its ID again, with up to VERIFY_TRIES
// listings: its versions as read, or null.
json comeBack(const Command& c, const std::string& program, int id) {
    for (int i = 0; i < VERIFY_TRIES; ++i) {
        if (i) pause(VERIFY_PAUSE_MS);
        json versions = listedVersions(listing(program, id, c.listMs), id);
        if (!versions.is_null()) return versions;
    }
    return json();
}

// The devices listed now that `before` did not hold, with up to
// VERIFY_TRIES listings of the bus: [{"id", "versions"}], empty when none.
json newcomers(const Command& c, const std::string& program, const std::set<int>& before) {
    for (int i = 0; i < VERIFY_TRIES; ++i) {
        if (i) pause(VERIFY_PAUSE_MS);
        json doc = listing(program, 0, c.listAllMs);
        json back = json::array();
        for (int id : listedIds(doc))
            if (!before.count(id))
                back.push_back({{"id", id}, {"versions", listedVersions(doc, id)}});
        if (!back.empty()) return back;
    }
    return json::array();
}

json deviceVerdict(const Command& c, int id, const std::string& outcome, const RunResult& run,
                   const json& versions) {
    return {{"id", id},
            {"outcome", outcome},
            {"outcome_words", outcomeWords(outcome, c.deviceName, id, run, versions)},
            {"versions", versions}};
}

// One device's update by its ID: the tool run, then whether it came back.
json updateDevice(const Command& c, const Step& step, const RunStep& runTool, RunResult& run) {
    run = runTool(step);
    std::optional<std::string> failed = toolVerdict(run);
    if (!failed && c.listMs <= 0) return deviceVerdict(c, step.device, OUTCOME_UNKNOWN, run, {});
    json versions = failed ? json() : comeBack(c, step.argv[0], step.device);
    std::string outcome = failed               ? *failed
                          : versions.is_null() ? OUTCOME_NOT_BACK
                                               : OUTCOME_VERIFIED;
    return deviceVerdict(c, step.device, outcome, run, versions);
}

// The recovery form: the devices listed before and after the tool run; the
// ones that appeared are those that came back.
Verdict recoverDevice(const Command& c, const Step& step, const RunStep& runTool) {
    Verdict v;
    std::set<int> before = listedIds(listing(step.argv[0], 0, c.listAllMs));
    v.last = runTool(step);
    std::optional<std::string> failed = toolVerdict(v.last);
    json back = failed ? json::array() : newcomers(c, step.argv[0], before);
    std::string outcome = failed ? *failed : back.empty() ? OUTCOME_NOT_BACK : OUTCOME_VERIFIED;
    std::string words = failed ? outcomeWords(outcome, c.deviceName, 0, v.last, json())
                               : recoveryWords(c.deviceName, back);
    v.doc = {{"outcome", outcome}, {"outcome_words", words}, {"came_back", back}};
    return v;
}

// The updates by ID, one device after another, stopping at the first that
// is not verified. A batch marks each device's start in the tool's output
// (DEVICE_MARK) and records the devices' verdicts so far in JOB_DEVICES.
Verdict updateDevices(const Command& c, const std::string& jobDir, int out,
                      const RunStep& runTool) {
    Verdict v;
    json devices = json::array();
    for (const Step& step : c.steps) devices.push_back({{"id", step.device}, {"outcome", nullptr}});
    bool stopped = false;
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        if (stopped) {
            devices[i] = deviceVerdict(c, step.device, OUTCOME_SKIPPED, v.last, json());
            continue;
        }
        if (c.batch) writeAll(out, DEVICE_MARK + std::to_string(step.device) + "\n");
        devices[i] = updateDevice(c, step, runTool, v.last);
        v.lastDevice = step.device;
        stopped = devices[i]["outcome"] != OUTCOME_VERIFIED;
        std::string ignored;  // the job's document then shows the device as running
        if (c.batch) writeJsonFile(jobDir, JOB_DEVICES, {{"devices", devices}}, ignored);
    }
    if (c.batch) {
        v.doc = batchVerdict(devices);
    } else {
        v.doc = {{"outcome", devices[0]["outcome"]},
                 {"outcome_words", devices[0]["outcome_words"]},
                 {"versions", devices[0]["versions"]}};
    }
    return v;
}

}  // namespace

Verdict runSteps(const Command& c, const std::string& jobDir, int out, const RunStep& run) {
    const Step& first = c.steps.front();
    if (!c.batch && first.device == 0 && c.listAllMs > 0) return recoverDevice(c, first, run);
    return updateDevices(c, jobDir, out, run);
}

}  // namespace kelto::web
