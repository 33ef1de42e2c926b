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

// `PROGRAM list [ID]`: its document; {"list": []} when it heard nobody
// (NO_DEVICES); null when the listing failed otherwise.
json listing(const std::string& program, int device, int limitMs) {
    std::vector<std::string> argv = {program, LIST_WORD};
    if (device) argv.push_back(std::to_string(device));
    RunResult r = runProgram(argv, std::chrono::milliseconds(limitMs));
    if (r.exited && r.exitStatus == NO_DEVICES) return {{"list", json::array()}};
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

// The recovery's verdict (recoveryVerdict) on up to VERIFY_TRIES listings
// of the bus, until one shows a device that may be the one it flashed.
json afterRecovery(const Command& c, const std::string& program, RecoverySeen& seen) {
    json verdict;
    for (int i = 0; i < VERIFY_TRIES; ++i) {
        if (i) pause(VERIFY_PAUSE_MS);
        seen.after = listing(program, 0, c.listAllMs);
        verdict = recoveryVerdict(c.deviceName, seen);
        if (verdict["outcome"] != OUTCOME_NOT_BACK) break;
    }
    return verdict;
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

// The recovery form: the devices listed before and after the tool run; one
// that appeared with the versions of the bootloader the tool found is the
// one that came back (recoveryVerdict).
Verdict recoverDevice(const Command& c, const Step& step, const RunStep& runTool) {
    Verdict v;
    RecoverySeen seen;
    const json before = listing(step.argv[0], 0, c.listAllMs);
    if (!before.is_null()) seen.before = listedIds(before);
    v.last = runTool(step);
    if (std::optional<std::string> failed = toolVerdict(v.last)) {
        v.doc = {{"outcome", *failed},
                 {"outcome_words", outcomeWords(*failed, c.deviceName, 0, v.last, json())},
                 {"came_back", json::array()}};
        return v;
    }
    seen.flashed = bootloaderVersions(v.last.err);
    v.doc = afterRecovery(c, step.argv[0], seen);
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
