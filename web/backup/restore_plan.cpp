/*
 * Turns a POST /api/restore body into a RestorePlan, checking the whole document before a plan is
 * returned, and compares one saved device with its listing entry. parseTop checks the body's own
 * keys, "dry_run", "time" and the size of "devices". parseRestore then passes each entry to
 * parseDevice, which checks keys, kind and id, then identity, settings and the two field lists in
 * that order, stopping at the first refusal. Every check writes "where: what" into the one error
 * string through refuse and returns false, so the checks chain with && and an early return.
 */
#include "backup/restore_plan.h"

#include <algorithm>
#include <set>
#include <utility>

#include "backup/backup_document.h"
#include "base/json_values.h"
#include "contract.h"

namespace kelto::web {

using nlohmann::json;

namespace {

// The fields a restore document's device may hold; "firmware", "bootloader",
// "hardware", "missing" and "not_kept" are only read as a backup's record.
const std::set<std::string> DEVICE_KEYS = {"kind",     "id",         "name",     "serial",
                                           "firmware", "bootloader", "hardware", "settings",
                                           "missing",  "not_kept"};
// The keys a body may hold; any other key is refused by onlyKeys before any member is read.
const std::set<std::string> BODY_KEYS = {"devices", "time", "dry_run"};

// Always returns false, so a caller can write `return refuse(...)` or `ok || refuse(...)`; any
// earlier error text is overwritten.
bool refuse(std::string& error, const std::string& where, const std::string& what) {
    error = where + ": " + what;
    return false;
}

// An integer from lo to hi (json_body.h's check, without keeping the value).
bool integerIn(const json& v, const std::string& where, int lo, int hi, std::string& error) {
    // The qualified call reaches the six-argument integerIn, whose value is thrown away here: only
    // the check and its error text count.
    int value = 0;
    return web::integerIn(v, where, lo, hi, value, error);
}

// A string of at most `bytes` bytes without control characters, or null.
bool textOrNull(const json& v, const std::string& where, size_t bytes, std::string& error) {
    // Null passes before the type check, so textFault only ever sees a string.
    if (v.is_null()) return true;
    if (!v.is_string())
        return refuse(error, where, "a string or null is needed, got " + valueWords(v));
    const std::string fault = textFault(v.get_ref<const std::string&>(), bytes);
    // An empty fault means the text passed; a non-empty one becomes the error after "where: ".
    return fault.empty() || refuse(error, where, fault);
}

bool onlyKeys(const json& obj, const std::set<std::string>& keys, const std::string& where,
              std::string& error) {
    // The first key outside `keys` refuses the object without naming that key; the message lists
    // every allowed key in the set's sorted order, e.g. "it takes devices, dry_run, time" for a
    // body.
    for (const auto& item : obj.items()) {
        if (keys.count(item.key())) continue;
        std::string list;
        for (const std::string& k : keys) list += (list.empty() ? "" : ", ") + k;
        return refuse(error, where, "holds a field it does not take (it takes " + list + ")");
    }
    return true;
}

bool parseSettings(const json& device, SavedDevice& out, const std::string& where,
                   std::string& error) {
    // A missing "settings" is accepted and adds no field.
    auto it = device.find("settings");
    if (it == device.end()) return true;
    if (!it->is_object())
        return refuse(error, where + ".settings", "an object is needed, got " + valueWords(*it));
    // An empty object is still accepted for a lighting controller: the loop below then finds
    // nothing and `known` 0 equals size 0.
    if (out.kind == Kind::Lumabar && !it->empty())
        return refuse(error, where + ".settings", "a lighting controller has no settings");
    size_t known = 0;
    // Fields are kept in torvexcSettings() order, not the document's order, and each after "name".
    for (const std::string& name : torvexcSettings()) {
        auto v = it->find(name);
        if (v == it->end()) continue;
        const std::string at = where + ".settings." + name;
        // A null value is kept, as a setting that was not answered, without a range check; any
        // other value must be an integer from 0 to SAVED_VALUE_MAX.
        if (!v->is_null() &&
            !integerIn(*v, at + " (255 reads as no answer)", 0, SAVED_VALUE_MAX, error))
            return false;
        out.fields.push_back({name, *v});
        ++known;
    }
    // Each known name was counted once, so any surplus is an unknown name: {"brake": 1, "foo": 2}
    // counts 1 against size 2 and is refused.
    if (known != it->size())
        return refuse(error, where + ".settings",
                      "holds a setting the motor controller does not have");
    return true;
}

// A list of field names, "missing" or "not_kept", when there is one.
bool parseFieldList(const json& device, const char* key, const std::string& where,
                    std::string& error) {
    // "missing" and "not_kept" are only checked; nothing of them reaches `out`.
    auto it = device.find(key);
    if (it == device.end()) return true;
    const std::string at = where + "." + key;
    // No list may be longer than every identity field plus every motor setting.
    const size_t most = std::size(IDENTITY_FIELDS) + torvexcSettings().size();
    if (!it->is_array() || it->size() > most)
        return refuse(error, at,
                      "a list of at most " + std::to_string(most) + " field names is needed");
    // Each entry must be a non-null string without control characters within MAX_TEXT_BYTES;
    // textOrNull's own error text is replaced by the generic one.
    for (const json& v : *it)
        if (v.is_null() || !textOrNull(v, at, MAX_TEXT_BYTES, error))
            return refuse(error, at, "a list of field names is needed");
    return true;
}

bool parseIdentity(const json& device, SavedDevice& out, const std::string& where,
                   std::string& error) {
    // Each identity field present must be a string or null; "name" is held to NAME_BYTES, the rest
    // to MAX_TEXT_BYTES.
    for (const char* field : IDENTITY_FIELDS) {
        auto it = device.find(field);
        if (it == device.end()) continue;
        size_t bytes = std::string(field) == "name" ? NAME_BYTES : MAX_TEXT_BYTES;
        if (!textOrNull(*it, where + "." + field, bytes, error)) return false;
    }
    // Only "name" becomes a writable field, and it is pushed before the settings; the other
    // identity fields are only checked.
    if (device.contains("name")) out.fields.push_back({"name", device["name"]});
    // An absent serial reads as null, which compareDevice never counts as a replacement.
    out.serial = device.value("serial", json());
    return true;
}

// The order matters: out.kind is set before parseSettings, which reads it to refuse settings for a
// lighting controller.
bool parseDevice(const json& device, const std::string& where, SavedDevice& out,
                 std::string& error) {
    if (!device.is_object())
        return refuse(error, where, "an object is needed, got " + valueWords(device));
    if (!onlyKeys(device, DEVICE_KEYS, where, error)) return false;
    const json kind = device.value("kind", json());
    // A kind that is not a string, or that parseKind does not know, gives the same refusal naming
    // both kinds.
    std::optional<Kind> k = kind.is_string() ? parseKind(kind.get<std::string>()) : std::nullopt;
    if (!k)
        return refuse(error, where + ".kind",
                      std::string("one of ") + toolInfo(Kind::Lumabar).kind + ", " +
                          toolInfo(Kind::Torvexc).kind + " is needed");
    const json id = device.value("id", json());
    if (!integerIn(id, where + ".id", MIN_DEVICE_ID, MAX_DEVICE_ID, error)) return false;
    out.kind = *k;
    out.id = id.get<int>();
    return parseIdentity(device, out, where, error) && parseSettings(device, out, where, error) &&
           parseFieldList(device, "missing", where, error) &&
           parseFieldList(device, "not_kept", where, error);
}

// Only the top level is checked here; the device entries are left to parseRestore.
bool parseTop(const json& body, RestorePlan& plan, std::string& error) {
    if (!body.is_object()) return refuse(error, "the request body", "a JSON object is needed");
    if (!onlyKeys(body, BODY_KEYS, "the request body", error)) return false;
    // An absent "dry_run" means a real restore; a present non-boolean such as 1 is refused, not
    // read as true.
    const json dry = body.value("dry_run", json(false));
    if (!dry.is_boolean()) return refuse(error, "dry_run", "true or false is needed");
    plan.dryRun = dry.get<bool>();
    // "time" is checked but not kept in the plan.
    if (body.contains("time") && !textOrNull(body["time"], "time", MAX_TEXT_BYTES, error))
        return false;
    auto devices = body.find("devices");
    if (devices == body.end() || !devices->is_array())
        return refuse(error, "devices", "a list of the saved devices is needed");
    // 2 * 59 = 118 entries at most; 119 is refused with both numbers in the message.
    if (devices->size() > static_cast<size_t>(MAX_RESTORE_DEVICES))
        return refuse(error, "devices",
                      "at most " + std::to_string(MAX_RESTORE_DEVICES) + " devices, got " +
                          std::to_string(devices->size()));
    return true;
}

}  // namespace

std::optional<RestorePlan> parseRestore(const json& body, std::string& error) {
    RestorePlan plan;
    if (!parseTop(body, plan, error)) return std::nullopt;
    // A pair of kind and id may appear once; the same id under the other kind is a different
    // device.
    std::set<std::pair<Kind, int>> seen;
    // parseTop has already checked that "devices" is present and an array, so this const lookup
    // finds it.
    const json& devices = body["devices"];
    for (size_t i = 0; i < devices.size(); ++i) {
        const std::string where = "devices[" + std::to_string(i) + "]";
        SavedDevice device;
        if (!parseDevice(devices[i], where, device, error)) return std::nullopt;
        // The second entry of a repeated device is the one refused, e.g. "devices[3]" when entries
        // 1 and 3 are both torvexc 5.
        if (!seen.insert({device.kind, device.id}).second) {
            refuse(error, where, "the same device is listed twice");
            return std::nullopt;
        }
        plan.devices.push_back(std::move(device));
    }
    return plan;
}

json compareDevice(const SavedDevice& saved, const json* listed) {
    // The current serial is null when the device is not listed or its entry has no serial.
    const json current = listed ? listed->value("serial", json()) : json();
    // Only two differing strings mean a replacement: saved "A1" and listed "B2" do, while a null
    // on either side counts as present.
    const bool replaced =
        listed && saved.serial.is_string() && current.is_string() && saved.serial != current;
    json report = {{"kind", toolInfo(saved.kind).kind},
                   {"id", saved.id},
                   {"status", !listed    ? "missing"
                              : replaced ? "replacement"
                                         : "present"},
                   {"serial", {{"saved", saved.serial}, {"current", current}}}};
    json fields = json::array();
    for (const SavedField& f : saved.fields) {
        json now = listed ? listedValue(*listed, f.field) : json();
        // "differs" stays null for an unlisted device or a value saved as null, so restoreDevice
        // skips such a field rather than writing it.
        json differs = listed && !f.value.is_null() ? json(now != f.value) : json();
        fields.push_back(
            {{"field", f.field}, {"saved", f.value}, {"current", now}, {"differs", differs}});
    }
    report["fields"] = fields;
    return report;
}

}  // namespace kelto::web
