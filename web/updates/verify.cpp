/*
 * Judges the outcome of updates. It reads the tool's exit status and its listing of the bus, and
 * finds the bootloader versions the tool printed on its error output. toolVerdict maps one run to
 * an outcome, and outcomeWords words a device's outcome. batchVerdict takes the first device that
 * is not verified. For a recovery, newcomersOf compares the listings before and after with the
 * flashed versions, unsureWhy says why a newcomer cannot be told apart, and recoveryVerdict picks
 * verified, not back or unknown from both.
 */
#include "updates/verify.h"

#include <algorithm>
#include <cstdio>

#include "contract.h"
#include "tools/tool_facts.h"

namespace kelto::web {

using nlohmann::json;

namespace {

const char* const VERSION_KEYS[] = {"firmware", "hardware", "bootloader"};

std::string versionText(const json& versions, const char* key) {
    // A missing, non-string or non-object value reads as "?" in the words.
    const json v = versions.is_object() ? versions.value(key, json()) : json();
    return v.is_string() ? v.get<std::string>() : "?";
}

std::string deviceText(const std::string& device, int id) {
    // ID 0 is the recovery form, worded "the Lumabar" rather than "Lumabar 0".
    return id ? device + " " + std::to_string(id) : "the " + device;
}

// The keys a flash of an application image leaves as they were.
const char* const DEVICE_VERSION_KEYS[] = {"bootloader", "hardware"};

// "1.7" from the digits of a bootloader's reply, as the tools' listing
// writes a version.
std::string versionOf(unsigned major, unsigned minor) {
    return std::to_string(major) + "." + std::to_string(minor);
}

// The versions of one line "bX.Y fX.Y hX.Y" (numbers 0 to 255), or null.
json versionLine(const std::string& line) {
    unsigned v[6];
    // All six numbers must be read, each at most three digits, or the line is not a version line.
    if (std::sscanf(line.c_str(), "b%3u.%3u f%3u.%3u h%3u.%3u", &v[0], &v[1], &v[2], &v[3], &v[4],
                    &v[5]) != 6)
        return json();
    const json versions = {{"bootloader", versionOf(v[0], v[1])},
                           {"firmware", versionOf(v[2], v[3])},
                           {"hardware", versionOf(v[4], v[5])}};
    // Rebuilding the text and comparing it with the line rejects zero-padded numbers, extra spaces
    // and trailing text: "b1.7 f2.1 h3.0" gives bootloader "1.7", firmware "2.1" and hardware
    // "3.0", while "b1.07 f2.1 h3.0" gives null.
    const std::string again = "b" + versions["bootloader"].get<std::string>() + " f" +
                              versions["firmware"].get<std::string>() + " h" +
                              versions["hardware"].get<std::string>();
    return again == line ? versions : json();
}

bool sameVersion(const json& a, const json& b, const char* key) {
    const json x = a.is_object() ? a.value(key, json()) : json();
    // Matches only when `a` holds a string under the key and `b` holds an equal value.
    return x.is_string() && b.is_object() && b.value(key, json()) == x;
}

// The newcomers of a recovery (listed after, not heard before): all of them,
// those with every version of the bootloader that answered, and those with
// its bootloader and hardware versions but another firmware.
struct Newcomers {
    json all = json::array(), same = json::array(), otherFirmware = json::array();
};

Newcomers newcomersOf(const RecoverySeen& seen) {
    Newcomers n;
    // When the bus could not be listed before, every ID listed after counts as a newcomer.
    const std::set<int> before = seen.before.value_or(std::set<int>());
    for (int id : listedIds(seen.after)) {
        if (before.count(id)) continue;
        const json d = {{"id", id}, {"versions", listedVersions(seen.after, id)}};
        n.all.push_back(d);
        bool device = true;
        // A newcomer needs the flashed bootloader and hardware versions to be sorted into same or
        // otherFirmware; with no flashed versions it lands only in all.
        for (const char* key : DEVICE_VERSION_KEYS)
            device = device && sameVersion(d["versions"], seen.flashed, key);
        if (device)
            (sameVersion(d["versions"], seen.flashed, "firmware") ? n.same : n.otherFirmware)
                .push_back(d);
    }
    return n;
}

// "Lumabar 7" or "Lumabars 7, 9" for devices [{"id",...}, ...].
std::string devicesText(const std::string& device, const json& devices) {
    std::string ids;
    // An entry without "id" shows as 0.
    for (const json& d : devices)
        ids += (ids.empty() ? "" : ", ") + std::to_string(d.value("id", 0));
    return device + (devices.size() > 1 ? "s " : " ") + ids;
}

std::string failedWords(const RunResult& run) {
    // Checked in this order: no start, time limit, signal, then the exit status's own words.
    if (!run.started) return run.startError;
    if (run.timedOut) return "the tool did not finish within its time limit and was stopped";
    if (!run.exited) return "the tool was ended by signal " + std::to_string(run.signal);
    return runStatusWords(run);
}

}  // namespace

std::optional<std::string> toolVerdict(const RunResult& run) {
    // Exit 0 leaves the outcome to the listing that follows; only the rejected-file and
    // update-running statuses get outcomes of their own.
    if (!run.started || run.timedOut || !run.exited) return OUTCOME_TOOL_FAILED;
    if (run.exitStatus == 0) return std::nullopt;
    if (run.exitStatus == FIRMWARE_FILE_REJECTED) return OUTCOME_REJECTED;
    if (run.exitStatus == FIRMWARE_UPDATE_RUNNING) return OUTCOME_BUSY;
    return OUTCOME_TOOL_FAILED;
}

json listedVersions(const json& listing, int id) {
    // Takes the first entry of "list" whose id equals `id`; a key the entry lacks becomes null, so
    // all three keys are always present.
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
        // Entries without an integer id are skipped.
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
    // Any other outcome, such as a failed tool run, gets the failure's own words.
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

json bootloaderVersions(const std::string& toolErr) {
    json found;
    // Reads the error output line by line, and the last line that parses wins; a final line
    // without '\n' is still read, because a failed find is clamped to the size.
    for (size_t start = 0; start < toolErr.size();) {
        const size_t end = std::min(toolErr.find('\n', start), toolErr.size());
        json versions = versionLine(toolErr.substr(start, end - start));
        if (!versions.is_null()) found = versions;
        start = end + 1;
    }
    return found;
}

// Why the devices that appeared after a recovery cannot be told for the one
// it flashed; "" when they can (or none appeared).
std::string unsureWhy(const RecoverySeen& seen, const Newcomers& n) {
    // The reasons are checked in order: no flashed versions, no listing from before, more than one
    // exact match, then a match that differs only in firmware.
    if (seen.flashed.is_null()) return "the tool printed no versions of the bootloader it found";
    if (!seen.before)
        return "the bus could not be listed before the recovery, so they may have been there "
               "already";
    const std::string gave = "bootloader " + seen.flashed.value("bootloader", "") + ", firmware " +
                             seen.flashed.value("firmware", "") + ", hardware " +
                             seen.flashed.value("hardware", "");
    if (n.same.size() > 1)
        return "more than one answers with the versions the bootloader it found gave (" + gave +
               ")";
    if (!n.otherFirmware.empty())
        return "one answers with the bootloader and hardware versions but not the firmware the "
               "bootloader it found gave (" +
               gave +
               "), as another device would, or the flashed one if its new image says "
               "another version";
    return "";
}

json recoveryVerdict(const std::string& device, const RecoverySeen& seen) {
    const Newcomers n = newcomersOf(seen);
    const std::string why = unsureWhy(seen, n);
    // Without flashed versions every newcomer counts; with them, only those sharing its bootloader
    // and hardware versions.
    json concerned = seen.flashed.is_null() ? n.all : n.same;
    if (!seen.flashed.is_null())
        concerned.insert(concerned.end(), n.otherFirmware.begin(), n.otherFirmware.end());
    std::sort(concerned.begin(), concerned.end(),
              [](const json& a, const json& b) { return a["id"] < b["id"]; });
    // No such newcomer means the flashed device did not come back.
    if (concerned.empty())
        return {{"outcome", OUTCOME_NOT_BACK},
                {"outcome_words", recoveryWords(device, json::array())},
                {"came_back", json::array()}};
    // An empty reason with at least one newcomer counted leaves exactly one exact match, which is
    // reported as verified.
    if (why.empty())
        return {{"outcome", OUTCOME_VERIFIED},
                {"outcome_words", recoveryWords(device, n.same)},
                {"came_back", n.same}};
    // came_back still lists only the exact matches, even when more devices are named in the words.
    return {{"outcome", OUTCOME_UNKNOWN},
            {"outcome_words", devicesText(device, concerned) +
                                  " appeared after the recovery, but which of them, if any, is the "
                                  "one it flashed cannot be told: " +
                                  why + ". Check them on the bus before relying on them."},
            {"came_back", n.same}};
}

json batchVerdict(const json& devices) {
    std::string ids;
    for (const json& d : devices) {
        // The first device that is not verified decides the batch's outcome and words.
        if (d["outcome"] != OUTCOME_VERIFIED) {
            // A skipped last device shows that the batch stopped early, so the words say that
            // later devices were left alone.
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
