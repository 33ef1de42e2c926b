// The backup document: every device's identity and motor settings as the
// listings of both kinds give them (GET /api/backup), and how a listed
// device's fields are read.
//
//   backupDocument(lumabarList, torvexcList, "2026-12-13T08:30:00Z")
//     -> {"devices": [{"kind": "lumabar", "id": 3, "name": "Front", "serial": "LB000003",
//                      "firmware": "1.0", "bootloader": "1.0", "hardware": "1.0",
//                      "settings": {}, "missing": [], "not_kept": []},
//                     {"kind": "torvexc", "id": 5, "name": null, ..., "settings": {"brake": 1,
//                      ...}, "missing": ["name"], "not_kept": []}],
//         "time": "2026-12-13T08:30:00Z"}
//   a device named "Arm\xff" (listed "Arm\uFFFD"): "name": null, "not_kept": ["name"]
//   listedValue({"id": 5, "settings": {"brake": 1}}, "brake") -> 1
//   textFault("Left\nBar", NAME_BYTES) -> "control characters are not allowed"
#ifndef KELTO_WEB_BACKUP_BACKUP_DOCUMENT_H
#define KELTO_WEB_BACKUP_BACKUP_DOCUMENT_H

#include <nlohmann/json.hpp>
#include <string>

#include "tools/tool_facts.h"

namespace kelto::web {

// A device's identity fields in a backup, the name first.
inline constexpr const char* IDENTITY_FIELDS[] = {"name", "serial", "firmware", "bootloader",
                                                  "hardware"};

// Serial, versions and time strings: at most this many bytes.
constexpr size_t MAX_TEXT_BYTES = 64;
// A setting's value in a backup: the listing reads 255 as "no answer".
constexpr int SAVED_VALUE_MAX = 254;

// The most bytes of an identity field's text: NAME_BYTES for "name",
// MAX_TEXT_BYTES for the others.
size_t textBytes(const std::string& field);

// Why a restore does not take `text` as a saved text of at most `bytes`
// bytes, in words that do not quote it; "" when it does.
std::string textFault(const std::string& text, size_t bytes);

// The backup's entry of one device of a listing ("list"'s array element):
// its identity and settings, null where it did not answer, and "missing":
// the names of those fields ("name", "settings.brake", ...). A lighting
// controller's "settings" is {}. An answer that the restore of this backup
// would not take as it is (a text textFault refuses, a setting outside 0 to
// SAVED_VALUE_MAX), and a name that holds U+FFFD, which the tools print for
// each of its bytes that is not UTF-8 (the bytes themselves are lost, and
// writing it back would change the name), is null too and named in
// "not_kept" instead.
nlohmann::json backupDevice(Kind kind, const nlohmann::json& listed);

// The entries of a listing's "list" array that are devices: objects with an
// "id" from 1 to 59 (a tool's listing holds nothing else).
nlohmann::json listedDevices(const nlohmann::json& list);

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
