// What an update's supervisor makes of a finished tool run: whether the
// device came back, read with the tool's own listing, and the verdict with
// its words for people (supervisor process). Plain functions on documents,
// so that they can be tested without a bus.
//
//   toolVerdict(run ended with 26)          -> "rejected"
//   toolVerdict(run ended with 0)           -> nullopt (the device is to be listed)
//   listedVersions({"list":[{"id":5,"firmware":"2.1","hardware":"1.0","bootloader":"1.5",...}]}, 5)
//       -> {"bootloader":"1.5","firmware":"2.1","hardware":"1.0"}
//   listedIds({"list":[{"id":3,...},{"id":7,...}]}) -> {3, 7}
//   outcomeWords("not_back", "Lumabar", 5, ...)
//       -> "Lumabar 5 did not come back after the update: it may sit in its bootloader. ..."
//   bootloaderVersions("\r|\nb1.0 f1.7 h1.0\nEntered boot mode\n")
//       -> {"bootloader":"1.0","firmware":"1.7","hardware":"1.0"}
//   recoveryVerdict("Lumabar", {before {3}, those versions, a listing of 3 and 7 as 1.0/1.7/1.0})
//       -> {"outcome":"verified","outcome_words":"Lumabar 7 came back after the recovery.",
//           "came_back":[{"id":7,"versions":{...}}]}
//   batchVerdict([{"id":4,"outcome":"verified",...},{"id":5,"outcome":"verified",...}])
//       -> {"outcome":"verified","outcome_words":"Every device was updated and came back: 4, 5.",
//           "devices":[...]}
#ifndef KELTO_WEB_UPDATES_VERIFY_H
#define KELTO_WEB_UPDATES_VERIFY_H

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "tools/process.h"

namespace kelto::web {

// The job document's "outcome" values.
inline constexpr char OUTCOME_VERIFIED[] = "verified";  // the device answered on its ID again
inline constexpr char OUTCOME_NOT_BACK[] = "not_back";  // the tool ended well, no device answered
inline constexpr char OUTCOME_TOOL_FAILED[] = "tool_failed";  // another status, a signal, a kill
inline constexpr char OUTCOME_REJECTED[] = "rejected";        // 26: the image was refused
inline constexpr char OUTCOME_BUSY[] = "busy";                // 32: another update held the lock
inline constexpr char OUTCOME_SKIPPED[] = "skipped";          // a batch stopped before this device
inline constexpr char OUTCOME_UNKNOWN[] = "unknown";  // no outcome; or no telling who is back

// How the supervisor waits for a device to come back: up to VERIFY_TRIES
// listings, VERIFY_PAUSE_MS apart, each within its own time limit.
inline constexpr int VERIFY_TRIES = 3;
inline constexpr int VERIFY_PAUSE_MS = 300;

// The verdict a tool run gives by itself: nullopt when it ended with 0 (the
// device is then listed), else rejected, busy or tool_failed.
std::optional<std::string> toolVerdict(const RunResult& run);

// {"firmware","hardware","bootloader"} of device `id` in a listing's
// document, or null when the listing does not hold it.
nlohmann::json listedVersions(const nlohmann::json& listing, int id);

// The IDs a listing's document holds (none for anything else).
std::set<int> listedIds(const nlohmann::json& listing);

// A sentence saying what happened and what to do. `device` is the device's
// name for people ("Lumabar"), `id` 0 for the recovery form; `run` the tool
// run (for tool_failed), `versions` what was read (for verified).
std::string outcomeWords(const std::string& outcome, const std::string& device, int id,
                         const RunResult& run, const nlohmann::json& versions);

// The words of a recovery form's verdict: which devices came back
// ([{"id":N,"versions":{...}}]), or that none did.
std::string recoveryWords(const std::string& device, const nlohmann::json& cameBack);

// The versions of the device whose bootloader answered a recovery, as its
// tool printed them on standard error ("\nb1.5 f1.7 h1.1"; the last such
// line): {"bootloader":"1.5","firmware":"1.7","hardware":"1.1"}, or null when
// it printed none.
nlohmann::json bootloaderVersions(const std::string& toolErr);

// What a recovery's verification saw: the IDs heard before the tool ran
// (nullopt when that listing failed otherwise than by hearing nobody), the
// versions of the bootloader that answered (bootloaderVersions), and a
// listing after the tool ended.
struct RecoverySeen {
    std::optional<std::set<int>> before;
    nlohmann::json flashed;
    nlohmann::json after;
};

// The recovery's verdict: {"outcome", "outcome_words", "came_back"}. A device
// came back when it was not heard before and answers now with the versions
// its bootloader gave (came_back: [{"id","versions"}], ID order). Exactly one
// such device, and no other newcomer with its bootloader and hardware
// versions: verified. None, and no such other newcomer: not_back. Anything
// else is unknown, never verified: several such devices, a newcomer with the
// bootloader and hardware but another firmware (another device, or the same
// one whose new image says another version), newcomers when the bootloader's
// versions or the devices heard before are not known.
nlohmann::json recoveryVerdict(const std::string& device, const RecoverySeen& seen);

// A batch's verdict from its devices' verdicts ([{"id", "outcome",
// "outcome_words", ...}] in order): verified when all were, else that of the
// first that was not, with "devices".
nlohmann::json batchVerdict(const nlohmann::json& devices);

}  // namespace kelto::web

#endif
