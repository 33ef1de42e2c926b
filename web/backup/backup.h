// Backup and restore of the configuration of every device on the bus: what
// the listings of both kinds say (GET /api/backup), and the names and motor
// settings of such a document written back (POST /api/restore), each write
// one tool run with its read-back, as POST /api/KIND/ID/SETTING does.
//
//   backupDocument(lumabarList, torvexcList, "2026-12-13T08:30:00Z")
//     -> {"devices": [{"kind": "lumabar", "id": 3, "name": "Front", "serial": "LB000003",
//                      "firmware": "1.0", "bootloader": "1.0", "hardware": "1.0",
//                      "settings": {}, "missing": []},
//                     {"kind": "torvexc", "id": 5, "name": null, ..., "settings": {"brake": 1,
//                      ...}, "missing": ["name"]}],
//         "time": "2026-12-13T08:30:00Z"}
//   parseRestore({"devices": [{"kind": "torvexc", "id": 70}]}, error)
//     -> nullopt; error "devices[0].id: an integer from 1 to 59 is needed, got a number outside
//        that range"
//   compareDevice(saved Arm 5 brake 1, listed Arm 5 brake 0, false)
//     -> {"kind": "torvexc", "id": 5, "status": "present", ..., "fields": [
//          {"field": "name", "saved": "Arm", "current": "Arm", "differs": false},
//          {"field": "brake", "saved": 1, "current": 0, "differs": true}]}
#ifndef KELTO_WEB_BACKUP_BACKUP_H
#define KELTO_WEB_BACKUP_BACKUP_H

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/claims.h"
#include "tools/operations.h"
#include "tools/run_report.h"
#include "tools/tool_facts.h"

namespace kelto::web {

// A restore document: at most every ID of both kinds.
constexpr int MAX_RESTORE_DEVICES = 2 * 59;
// A setting's value in a backup: the listing reads 255 as "no answer".
constexpr int SAVED_VALUE_MAX = 254;
// Serial, versions and time strings: at most this many bytes.
constexpr size_t MAX_TEXT_BYTES = 64;

// The backup's entry of one device of a listing ("list"'s array element):
// its identity and settings, null where it did not answer, and "missing":
// the names of those fields ("name", "settings.brake", ...). A lighting
// controller's "settings" is {}.
nlohmann::json backupDevice(Kind kind, const nlohmann::json& listed);

// GET /api/backup's document from the "list" arrays of both kinds.
nlohmann::json backupDocument(const nlohmann::json& lumabarList, const nlohmann::json& torvexcList,
                              const std::string& time);

// A field a restore may write: "name" or a setting; a null value is one the
// device did not answer when the backup was made, and is not written.
struct SavedField {
    std::string field;
    nlohmann::json value;
};

struct SavedDevice {
    Kind kind;
    int id;
    nlohmann::json serial;  // string, or null: not known
    std::vector<SavedField> fields;
};

struct RestorePlan {
    bool dryRun = false;
    std::vector<SavedDevice> devices;
};

// The plan of a POST /api/restore body, or nullopt with `error` naming the
// first field that is wrong (never quoting what it holds).
std::optional<RestorePlan> parseRestore(const nlohmann::json& body, std::string& error);

// One device's report: "status" "present", "replacement" (the serial
// differs; it is restored all the same) or "missing" (not listed; nothing is
// written), "serial" {"saved", "current"}, and per field {"field", "saved",
// "current", "differs"} ("differs" null for a missing device or a field
// not saved). `listed`: its entry of the listing, or null.
nlohmann::json compareDevice(const SavedDevice& saved, const nlohmann::json* listed);

// What the server lends the backup and the restore: its listing of a kind
// (shared with other requests), one tool run, and its claims.
struct BusAccess {
    std::function<RunReport(Kind)> list;
    std::function<RunReport(const Operation&)> run;
    Claims* claims;
};

// What a backup or a restore made of the bus: its document when both kinds
// were listed (a kind of which nobody is heard lists no device), else the
// failure of the first listing that failed otherwise: {"error": "KIND
// listing failed: WHY", "listing": that run's document}, and nothing run.
struct BusOutcome {
    bool listed;
    nlohmann::json doc;
};

// The backup document of the bus (backupDocument), made at `time`.
BusOutcome saveBackup(const BusAccess& bus, const std::string& time);

// Compares each device of `plan` with the listings and, unless it is a dry
// run, writes every field that differs: {"dry_run", "devices":
// compareDevice()'s reports, each field of a real restore with "result"
// "written", "unchanged", "failed" (with "error": the tool's words or what
// was read back) or "skipped" (not saved, or the device is missing),
// "counts", "ok" (nothing failed)}.
BusOutcome restore(const BusAccess& bus, const RestorePlan& plan);

}  // namespace kelto::web

#endif
