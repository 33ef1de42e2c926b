// The plan of a restore: a backup document checked whole before anything
// runs (POST /api/restore's body), and each saved device compared with what
// the listings hear.
//
//   parseRestore({"devices": [{"kind": "torvexc", "id": 70}]}, error)
//     -> nullopt; error "devices[0].id: an integer from 1 to 59 is needed, got a number outside
//        that range"
//   compareDevice(saved Arm 5 brake 1, listed Arm 5 brake 0)
//     -> {"kind": "torvexc", "id": 5, "status": "present", ..., "fields": [
//          {"field": "name", "saved": "Arm", "current": "Arm", "differs": false},
//          {"field": "brake", "saved": 1, "current": 0, "differs": true}]}
#ifndef KELTO_WEB_BACKUP_RESTORE_PLAN_H
#define KELTO_WEB_BACKUP_RESTORE_PLAN_H

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "backup/backup_document.h"
#include "tools/tool_facts.h"

namespace kelto::web {

// A restore document: at most every ID of both kinds.
constexpr int MAX_RESTORE_DEVICES = 2 * 59;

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

}  // namespace kelto::web

#endif
