#include "backup/backup_document.h"

namespace kelto::web {

using nlohmann::json;

json backupDevice(Kind kind, const json& listed) {
    json device = {{"kind", toolInfo(kind).kind}, {"id", listed.value("id", 0)}};
    json missing = json::array();
    for (const char* field : IDENTITY_FIELDS) {
        device[field] = listed.value(field, json());
        if (device[field].is_null()) missing.push_back(field);
    }
    device["settings"] = json::object();
    if (kind == Kind::Torvexc) {
        for (const std::string& name : torvexcSettings()) {
            device["settings"][name] = listedValue(listed, name);
            if (device["settings"][name].is_null()) missing.push_back("settings." + name);
        }
    }
    device["missing"] = missing;
    return device;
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
