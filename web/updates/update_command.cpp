/*
 * Turns an update's request into command.json's list of tool runs, reads that document back into a
 * Command, and lists the device IDs an update claims. commandDocument writes one step per device:
 * the tool's program followed by the firmware operation's arguments, with a limit of the
 * operation's mandated waits plus the margin. It also copies the first step's argv and limit_ms to
 * the top level. readCommand accepts either a non-empty "steps" array or, failing that, the
 * top-level argv and limit_ms as a single step.
 */
#include "updates/update_command.h"

#include <optional>

#include "base/json_values.h"
#include "contract.h"
#include "tools/operations.h"
#include "updates/job_files.h"

namespace kelto::web {

using nlohmann::json;

namespace {

// Fails on a non-array, an empty array or any non-string word, so a tool run always has at least
// its program.
bool readArgv(const json& words, std::vector<std::string>& argv) {
    if (!words.is_array() || words.empty()) return false;
    for (const json& word : words) {
        if (!word.is_string()) return false;
        argv.push_back(word.get<std::string>());
    }
    return true;
}

// A missing device reads as 0, the recovery form, which is allowed; a missing or non-positive
// limit_ms rejects the step.
bool readStep(const json& doc, Step& step) {
    step.device = intMember(doc, "device", 0);
    step.limitMs = intMember(doc, "limit_ms", 0);
    return readArgv(doc.value("argv", json()), step.argv) && step.limitMs > 0;
}

}  // namespace

// The batch's IDs come first, then the single device: device 3 with no batch gives {3}, and device
// 0 with no batch gives every ID from MIN_DEVICE_ID to MAX_DEVICE_ID.
std::vector<int> claimedDevices(int device, const std::vector<int>& batch) {
    std::vector<int> ids = batch;
    if (device) ids.push_back(device);
    if (!ids.empty()) return ids;
    for (int id = MIN_DEVICE_ID; id <= MAX_DEVICE_ID; ++id) ids.push_back(id);
    return ids;
}

bool readCommand(const std::string& jobDir, Command& command) {
    std::optional<json> doc = readJsonFile(jobDir, JOB_COMMAND);
    if (!doc) return false;
    // A missing, non-array or empty "steps" takes the single-step path, which returns before
    // device_name, the list limits and batch are read, so those keep Command's defaults.
    const json steps = doc->value("steps", json());
    if (!steps.is_array() || steps.empty()) {
        Step only;
        if (!readStep(*doc, only)) return false;
        command.steps.push_back(only);
        return true;
    }
    // One malformed step rejects the whole document.
    for (const json& s : steps) {
        Step step;
        if (!s.is_object() || !readStep(s, step)) return false;
        command.steps.push_back(step);
    }
    command.deviceName = textMember(*doc, "device_name", "device");
    command.listMs = intMember(*doc, "list_ms", 0);
    command.listAllMs = intMember(*doc, "list_all_ms", 0);
    command.batch = boolMember(*doc, "batch");
    return true;
}

json commandDocument(const UpdateStart& update, const std::string& imagePath) {
    // Without a batch this is the one device, 0 for the recovery form, so there is always at least
    // one step and steps[0] below exists.
    std::vector<int> devices = update.batch;
    if (devices.empty()) devices.push_back(update.device);
    json steps = json::array();
    for (int device : devices) {
        Operation op =
            firmwareOperation(update.kind, device, imagePath, update.pages, update.searchMs);
        json argv = json::array({update.program});
        for (const std::string& arg : op.args) argv.push_back(arg);
        steps.push_back(
            {{"device", device}, {"argv", argv}, {"limit_ms", op.mandatedMs + update.marginMs}});
    }
    return {{"argv", steps[0]["argv"]},
            {"limit_ms", steps[0]["limit_ms"]},
            {"steps", steps},
            {"batch", !update.batch.empty()},
            {"device_name", toolInfo(update.kind).device},
            {"list_ms", update.listMs},
            {"list_all_ms", update.listAllMs}};
}

}  // namespace kelto::web
