#include "backup/backup_document.h"

#include <algorithm>
#include <iterator>

#include "base/text.h"
#include "contract.h"

namespace kelto::web {

using nlohmann::json;

namespace {

// U+FFFD as UTF-8: what the tools print for each byte of a text that is not UTF-8.
constexpr char REPLACEMENT_CHARACTER[] = "\xEF\xBF\xBD";

// Whether the backup keeps `value`, the listed answer of `field` ("name",
// "serial", ..., or a setting), as it is: whether its restore takes it.
bool keeps(const std::string& field, const json& value) {
    const bool identity = std::find(std::begin(IDENTITY_FIELDS), std::end(IDENTITY_FIELDS),
                                    field) != std::end(IDENTITY_FIELDS);
    if (!identity) return value.is_number_integer() && value >= 0 && value <= SAVED_VALUE_MAX;
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    if (!textFault(text, textBytes(field)).empty()) return false;
    return field != "name" || text.find(REPLACEMENT_CHARACTER) == std::string::npos;
}

// Saves the listed answer `value` of `field` in `slot`: null when there was
// none (named in `missing`, as `shown`) or when it is not kept (named in
// `notKept`).
void save(const std::string& field, const json& value, const std::string& shown, json& slot,
          json& missing, json& notKept) {
    slot = value.is_null() || keeps(field, value) ? value : json();
    if (value.is_null()) missing.push_back(shown);
    if (!value.is_null() && slot.is_null()) notKept.push_back(shown);
}

}  // namespace

size_t textBytes(const std::string& field) {
    return field == "name" ? NAME_BYTES : MAX_TEXT_BYTES;
}

std::string textFault(const std::string& text, size_t bytes) {
    if (text.size() > bytes)
        return "at most " + std::to_string(bytes) + " bytes (UTF-8), got " +
               std::to_string(text.size());
    return hasControlCharacter(text) ? "control characters are not allowed" : "";
}

json backupDevice(Kind kind, const json& listed) {
    json device = {{"kind", toolInfo(kind).kind}, {"id", listed.value("id", 0)}};
    json missing = json::array();
    json notKept = json::array();
    for (const char* field : IDENTITY_FIELDS)
        save(field, listed.value(field, json()), field, device[field], missing, notKept);
    device["settings"] = json::object();
    if (kind == Kind::Torvexc) {
        for (const std::string& name : torvexcSettings())
            save(name, listedValue(listed, name), "settings." + name, device["settings"][name],
                 missing, notKept);
    }
    device["missing"] = missing;
    device["not_kept"] = notKept;
    return device;
}

json listedDevices(const json& list) {
    json devices = json::array();
    for (const json& d : list)
        if (d.is_object() && d.value("id", json()).is_number_integer() &&
            d["id"] >= MIN_DEVICE_ID && d["id"] <= MAX_DEVICE_ID)
            devices.push_back(d);
    return devices;
}

json backupDocument(const json& lumabarList, const json& torvexcList, const std::string& time) {
    json devices = json::array();
    for (const json& d : lumabarList) devices.push_back(backupDevice(Kind::Lumabar, d));
    for (const json& d : torvexcList) devices.push_back(backupDevice(Kind::Torvexc, d));
    return {{"devices", devices}, {"time", time}};
}

const json* listedDevice(const json& list, int id) {
    for (const json& d : list)
        if (d.value("id", 0) == id) return &d;
    return nullptr;
}

json listedValue(const json& listed, const std::string& field) {
    if (field == "name") return listed.value("name", json());
    const json settings = listed.value("settings", json::object());
    return settings.is_object() ? settings.value(field, json()) : json();
}

}  // namespace kelto::web
