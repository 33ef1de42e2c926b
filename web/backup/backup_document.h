// The backup document: every device's identity and motor settings as the
// listings of both kinds give them (GET /api/backup), and how a listed
// device's fields are read.
//
//   backupDocument(lumabarList, torvexcList, "2026-12-13T08:30:00Z")
//     -> {"devices": [{"kind": "lumabar", "id": 3, "name": "Front", "serial": "LB000003",
//                      "firmware": "1.0", "bootloader": "1.0", "hardware": "1.0",
//                      "settings": {}, "missing": []},
//                     {"kind": "torvexc", "id": 5, "name": null, ..., "settings": {"brake": 1,
//                      ...}, "missing": ["name"]}],
//         "time": "2026-12-13T08:30:00Z"}
//   listedValue({"id": 5, "settings": {"brake": 1}}, "brake") -> 1
#ifndef KELTO_WEB_BACKUP_BACKUP_DOCUMENT_H
#define KELTO_WEB_BACKUP_BACKUP_DOCUMENT_H

#include <nlohmann/json.hpp>
#include <string>

#include "tools/tool_facts.h"

namespace kelto::web {

// A device's identity fields in a backup, the name first.
inline constexpr const char* IDENTITY_FIELDS[] = {"name", "serial", "firmware", "bootloader",
                                                  "hardware"};

// The backup's entry of one device of a listing ("list"'s array element):
// its identity and settings, null where it did not answer, and "missing":
// the names of those fields ("name", "settings.brake", ...). A lighting
// controller's "settings" is {}.
nlohmann::json backupDevice(Kind kind, const nlohmann::json& listed);

// GET /api/backup's document from the "list" arrays of both kinds.
nlohmann::json backupDocument(const nlohmann::json& lumabarList, const nlohmann::json& torvexcList,
                              const std::string& time);

// The entry of device `id` in a "list" array, or null.
const nlohmann::json* listedDevice(const nlohmann::json& list, int id);

// The current value of `field` ("name" or a setting) in a listed entry
// (null: no answer).
nlohmann::json listedValue(const nlohmann::json& listed, const std::string& field);

}  // namespace kelto::web

#endif
