#include "updates/verify.h"

#include "contract.h"
#include "tools/tool_facts.h"

namespace kelto::web {

using nlohmann::json;

namespace {

const char* const VERSION_KEYS[] = {"firmware", "hardware", "bootloader"};

std::string versionText(const json& versions, const char* key) {
    const json v = versions.is_object() ? versions.value(key, json()) : json();
    return v.is_string() ? v.get<std::string>() : "?";
}

std::string deviceText(const std::string& device, int id) {
    return id ? device + " " + std::to_string(id) : "the " + device;
}

std::string failedWords(const RunResult& run) {
    if (!run.started) return run.startError;
    if (run.timedOut) return "the tool did not finish within its time limit and was stopped";
    if (!run.exited) return "the tool was ended by signal " + std::to_string(run.signal);
    return runStatusWords(run);
}

}  // namespace

std::optional<std::string> toolVerdict(const RunResult& run) {
    if (!run.started || run.timedOut || !run.exited) return OUTCOME_TOOL_FAILED;
    if (run.exitStatus == 0) return std::nullopt;
    if (run.exitStatus == FIRMWARE_FILE_REJECTED) return OUTCOME_REJECTED;
    if (run.exitStatus == FIRMWARE_UPDATE_RUNNING) return OUTCOME_BUSY;
    return OUTCOME_TOOL_FAILED;
}

json listedVersions(const json& listing, int id) {
    const json list = listing.is_object() ? listing.value("list", json()) : json();
    if (!list.is_array()) return json();
    for (const json& entry : list) {
        if (!entry.is_object() || entry.value("id", json()) != json(id)) continue;
        json versions = json::object();
        for (const char* key : VERSION_KEYS) versions[key] = entry.value(key, json());
        return versions;
    }
    return json();
}

std::set<int> listedIds(const json& listing) {
    std::set<int> ids;
    const json list = listing.is_object() ? listing.value("list", json()) : json();
    if (!list.is_array()) return ids;
    for (const json& entry : list) {
        const json id = entry.is_object() ? entry.value("id", json()) : json();
        if (id.is_number_integer()) ids.insert(id.get<int>());
    }
    return ids;
}

std::string outcomeWords(const std::string& outcome, const std::string& device, int id,
                         const RunResult& run, const json& versions) {
    const std::string who = deviceText(device, id);
    if (outcome == OUTCOME_VERIFIED)
        return who + " is back with firmware " + versionText(versions, "firmware") + " (hardware " +
               versionText(versions, "hardware") + ", bootloader " +
               versionText(versions, "bootloader") + ").";
    if (outcome == OUTCOME_NOT_BACK)
        return who + " did not come back after the update: it may sit in its bootloader. " +
               "Use the recovery form with the same image.";
    if (outcome == OUTCOME_REJECTED)
        return "The tool refused the image; nothing was sent to " + who +
               ". Check the file and try again.";
    if (outcome == OUTCOME_BUSY)
        return "Another firmware update of this kind held the bus; nothing was sent to " + who +
               ". Try again when it has ended.";
    if (outcome == OUTCOME_SKIPPED)
        return "Not updated: an earlier device of the batch was not verified.";
    return "The update of " + who + " failed (" + failedWords(run) +
           "): the device may sit in its bootloader. Refresh the list; if it is missing, use "
           "the recovery form with the same image.";
}

std::string recoveryWords(const std::string& device, const json& cameBack) {
    if (!cameBack.is_array() || cameBack.empty())
        return "No " + device +
               " came back after the recovery: none may have been in its bootloader, or it "
               "did not start its application. Check the bus and try again.";
    std::string ids;
    for (const json& back : cameBack) {
        if (!ids.empty()) ids += ", ";
        ids += std::to_string(back.value("id", 0));
    }
    return device + (cameBack.size() > 1 ? "s " : " ") + ids + " came back after the recovery.";
}

json batchVerdict(const json& devices) {
    std::string ids;
    for (const json& d : devices) {
        if (d["outcome"] != OUTCOME_VERIFIED) {
            bool skipped = devices.back()["outcome"] == OUTCOME_SKIPPED;
            std::string words = d["outcome_words"].get<std::string>() +
                                (skipped ? " The devices after it were not updated." : "");
            return {{"outcome", d["outcome"]}, {"outcome_words", words}, {"devices", devices}};
        }
        ids += (ids.empty() ? "" : ", ") + std::to_string(d["id"].get<int>());
    }
    return {{"outcome", OUTCOME_VERIFIED},
            {"outcome_words", "Every device was updated and came back: " + ids + "."},
            {"devices", devices}};
}

}  // namespace kelto::web
