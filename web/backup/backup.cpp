/*
 * Turns the listings of both device kinds into a backup document, and checks a restore body field
 * by field into a RestorePlan before comparing it with fresh listings and writing back what
 * differs. saveBackup and restore each list both kinds at once with listBoth and stop with its
 * failure before anything is compared or written. restore builds one report per planned device, in
 * plan order, with compareDevice. Unless it is a dry run, restoreAll then fills each field's
 * "result" through restoreDevice and writeField, and counts totals them. The reports array and
 * plan.devices share their indices, and restoreAll relies on that.
 */
#include "backup/backup.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/json_values.h"
#include "base/text.h"
#include "contract.h"

namespace kelto::web {

using nlohmann::json;

namespace {

// The name comes first. parseMissing takes this array's length, plus the motor settings, as the
// most names "missing" may hold.
const char* const IDENTITY_FIELDS[] = {"name", "serial", "firmware", "bootloader", "hardware"};
// The fields a restore document's device may hold; "firmware", "bootloader",
// "hardware" and "missing" are only read as a backup's record.
const std::set<std::string> DEVICE_KEYS = {
    "kind", "id", "name", "serial", "firmware", "bootloader", "hardware", "settings", "missing"};
// The only top-level fields a restore body may have; onlyKeys refuses any other.
const std::set<std::string> BODY_KEYS = {"devices", "time", "dry_run"};
// Devices whose writes run at once, each device's writes one after another.
constexpr size_t DEVICES_AT_ONCE = 8;
// Compared with a listing's "exit_status", so that a kind with no device on the bus lists none
// instead of failing.
constexpr int NO_DEVICES_STATUS = 12;  // the listing heard nobody

// Index 0 is always the lighting controller and 1 the motor controller; listBoth fills its arrays
// in this order, and restore picks lists[0] or lists[1] by the same rule.
const Kind KINDS[] = {Kind::Lumabar, Kind::Torvexc};

// Sets `error` to "where: what" (overwriting any earlier text) and returns false, so a check can
// end with `return refuse(...)`.
bool refuse(std::string& error, const std::string& where, const std::string& what) {
    error = where + ": " + what;
    return false;
}

// An integer from lo to hi (json_body.h's check, without keeping the value).
bool integerIn(const json& v, const std::string& where, int lo, int hi, std::string& error) {
    // The parsed value is thrown away; callers that need it read the JSON again.
    int value = 0;
    return web::integerIn(v, where, lo, hi, value, error);
}

// A string of at most `bytes` bytes without control characters, or null.
bool textOrNull(const json& v, const std::string& where, size_t bytes, std::string& error) {
    if (v.is_null()) return true;
    if (!v.is_string())
        return refuse(error, where, "a string or null is needed, got " + valueWords(v));
    const std::string& s = v.get_ref<const std::string&>();
    if (s.size() > bytes)
        return refuse(
            error, where,
            "at most " + std::to_string(bytes) + " bytes (UTF-8), got " + std::to_string(s.size()));
    // Short-circuits: refuse runs only when a control character is found.
    return !hasControlCharacter(s) || refuse(error, where, "control characters are not allowed");
}

// Stops at the first key not in `keys`. The message lists the accepted keys, in the set's sorted
// order, and does not name the key that was refused.
bool onlyKeys(const json& obj, const std::set<std::string>& keys, const std::string& where,
              std::string& error) {
    for (const auto& item : obj.items()) {
        if (keys.count(item.key())) continue;
        std::string list;
        for (const std::string& k : keys) list += (list.empty() ? "" : ", ") + k;
        return refuse(error, where, "holds a field it does not take (it takes " + list + ")");
    }
    return true;
}

// Walks torvexcSettings() rather than the object, so `fields` follows that list's order; a null
// setting is kept and later never written. A key the walk did not meet shows up as known < size:
// {"brake": 1, "x": 2} gives known 1 against size 2 and is refused. A lighting controller passes
// only with no "settings" or with {}.
bool parseSettings(const json& device, SavedDevice& out, const std::string& where,
                   std::string& error) {
    auto it = device.find("settings");
    if (it == device.end()) return true;
    if (!it->is_object())
        return refuse(error, where + ".settings", "an object is needed, got " + valueWords(*it));
    if (out.kind == Kind::Lumabar && !it->empty())
        return refuse(error, where + ".settings", "a lighting controller has no settings");
    size_t known = 0;
    for (const std::string& name : torvexcSettings()) {
        auto v = it->find(name);
        if (v == it->end()) continue;
        const std::string at = where + ".settings." + name;
        if (!v->is_null() &&
            !integerIn(*v, at + " (255 reads as no answer)", 0, SAVED_VALUE_MAX, error))
            return false;
        out.fields.push_back({name, *v});
        ++known;
    }
    if (known != it->size())
        return refuse(error, where + ".settings",
                      "holds a setting the motor controller does not have");
    return true;
}

// "missing" is only checked, never kept. Each entry must be a non-null string within
// MAX_TEXT_BYTES without control characters; any bad entry replaces textOrNull's message with the
// general one.
bool parseMissing(const json& device, const std::string& where, std::string& error) {
    auto it = device.find("missing");
    if (it == device.end()) return true;
    const size_t most = std::size(IDENTITY_FIELDS) + torvexcSettings().size();
    if (!it->is_array() || it->size() > most)
        return refuse(error, where + ".missing",
                      "a list of at most " + std::to_string(most) + " field names is needed");
    for (const json& v : *it)
        if (v.is_null() || !textOrNull(v, where + ".missing", MAX_TEXT_BYTES, error))
            return refuse(error, where + ".missing", "a list of field names is needed");
    return true;
}

// Every identity field is checked, but only "name" becomes a field to write, and only "serial" is
// kept, for compareDevice. A null name is kept too, so it is reported but never written.
bool parseIdentity(const json& device, SavedDevice& out, const std::string& where,
                   std::string& error) {
    for (const char* field : IDENTITY_FIELDS) {
        auto it = device.find(field);
        if (it == device.end()) continue;
        size_t bytes = std::string(field) == "name" ? NAME_BYTES : MAX_TEXT_BYTES;
        if (!textOrNull(*it, where + "." + field, bytes, error)) return false;
    }
    if (device.contains("name")) out.fields.push_back({"name", device["name"]});
    out.serial = device.value("serial", json());
    return true;
}

// Checks run in this order: object, known keys, kind, id, then identity, settings and missing. The
// first failure ends parsing with its own message.
bool parseDevice(const json& device, const std::string& where, SavedDevice& out,
                 std::string& error) {
    if (!device.is_object())
        return refuse(error, where, "an object is needed, got " + valueWords(device));
    if (!onlyKeys(device, DEVICE_KEYS, where, error)) return false;
    const json kind = device.value("kind", json());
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
           parseMissing(device, where, error);
}

// dry_run defaults to false. "time" is checked but not kept. Only the size of "devices" is checked
// here; parseRestore checks each entry.
bool parseTop(const json& body, RestorePlan& plan, std::string& error) {
    if (!body.is_object()) return refuse(error, "the request body", "a JSON object is needed");
    if (!onlyKeys(body, BODY_KEYS, "the request body", error)) return false;
    const json dry = body.value("dry_run", json(false));
    if (!dry.is_boolean()) return refuse(error, "dry_run", "true or false is needed");
    plan.dryRun = dry.get<bool>();
    if (body.contains("time") && !textOrNull(body["time"], "time", MAX_TEXT_BYTES, error))
        return false;
    auto devices = body.find("devices");
    if (devices == body.end() || !devices->is_array())
        return refuse(error, "devices", "a list of the saved devices is needed");
    if (devices->size() > static_cast<size_t>(MAX_RESTORE_DEVICES))
        return refuse(error, "devices",
                      "at most " + std::to_string(MAX_RESTORE_DEVICES) + " devices, got " +
                          std::to_string(devices->size()));
    return true;
}

// The listed entry of `id` in a "list" array, or null.
const json* findListed(const json& list, int id) {
    // Scans in list order, and the first entry with a matching "id" wins; an entry without "id"
    // reads as id 0.
    for (const json& d : list)
        if (d.value("id", 0) == id) return &d;
    return nullptr;
}

// The current value of `field` in a listed entry (null: no answer).
json currentValue(const json& listed, const std::string& field) {
    // The name sits at the entry's top level, a setting under "settings"; a missing or non-object
    // "settings" gives null, the same as no answer.
    if (field == "name") return listed.value("name", json());
    const json settings = listed.value("settings", json::object());
    return settings.is_object() ? settings.value(field, json()) : json();
}

// Runs every task on a thread of its own, all at once, and returns when all
// have ended; an exception of a task (the first in `tasks` order) is thrown
// again here. Plain threads, not std::async: the controller's libstdc++
// (armel) lacks the futex waits that futures need in an armv7-a build.
void sideBySide(const std::vector<std::function<void()>>& tasks) {
    // Each task writes only its own slot, so the threads never share an exception_ptr.
    std::vector<std::exception_ptr> errors(tasks.size());
    std::vector<std::thread> threads;
    std::exception_ptr notStarted;
    try {
        for (size_t i = 0; i < tasks.size(); ++i)
            threads.emplace_back([&tasks, &errors, i] {
                try {
                    tasks[i]();
                } catch (...) {
                    errors[i] = std::current_exception();
                }
            });
    } catch (...) {  // no thread for the rest: those started still end first
        // Thread creation failed part-way. The tasks already running still capture `tasks` and
        // `errors` by reference, so they must be joined before this function leaves.
        notStarted = std::current_exception();
    }
    for (std::thread& t : threads) t.join();
    // A task's exception is thrown before a failure to start a thread, and the lowest index wins.
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
    if (notStarted) std::rethrow_exception(notStarted);
}

// Both kinds' "list" arrays from one listing per kind, run side by side; the
// failure (BusOutcome) when one failed other than by hearing nobody.
std::optional<json> listBoth(const BusAccess& bus, json lists[2]) {
    // Each lambda writes only its own RunReport, so the two listings need no lock.
    RunReport runs[2]{};
    sideBySide({[&] { runs[0] = bus.list(KINDS[0]); }, [&] { runs[1] = bus.list(KINDS[1]); }});
    std::optional<json> refused;
    for (int i = 0; i < 2; ++i) {
        const json& doc = runs[i].doc;
        // A usable listing is "ok" with an array under result.list; anything else is either the
        // no-devices exit status or a failure.
        if (doc.value("ok", false) && doc["result"].is_object() &&
            doc["result"].value("list", json()).is_array()) {
            lists[i] = doc["result"]["list"];
        } else if (doc.value("exit_status", json()) == NO_DEVICES_STATUS) {
            lists[i] = json::array();
        } else if (!refused) {
            std::string why = doc.value("error", std::string("the listing failed"));
            refused =
                json{{"error", std::string(toolInfo(KINDS[i]).kind) + " listing failed: " + why},
                     {"listing", doc}};
        }
    }
    return refused;
}

// Writes one field that differs and checks what the tool read back.
void writeField(const BusAccess& bus, Kind kind, int id, json& field) {
    // If buildOperation refuses the saved value, the field fails with its words and no tool runs.
    const std::string name = field["field"].get<std::string>();
    std::string error;
    std::optional<Operation> op =
        buildOperation({kind, id, name, true, {{"value", field["saved"]}}}, error);
    if (!op) {
        field["result"] = "failed";
        field["error"] = error;
        return;
    }
    RunReport r = bus.run(*op);
    const json result = r.doc.value("result", json());
    const json back = result.is_object() ? result.value(name, json()) : json();
    field["read_back"] = back;
    // "written" needs both the tool's "ok" and a read-back equal to the saved value. If "ok" held
    // but the value came back different, the error quotes what was read back.
    if (r.doc.value("ok", false) && back == field["saved"]) {
        field["result"] = "written";
        return;
    }
    field["result"] = "failed";
    field["error"] = r.doc.value("ok", false)
                         ? "read back as " + back.dump()
                         : r.doc.value("error", std::string("the write failed"));
}

// The writes of one device's report, under the claim of the device.
void restoreDevice(const BusAccess& bus, const SavedDevice& saved, json& report) {
    // A missing device gets no claim. If the claim is refused, `busy` holds why, and every field
    // that differs fails with that text.
    std::string busy;
    std::shared_ptr<Claim> held;
    if (report["status"] != "missing")
        held = bus.claims->claim(saved.kind, {saved.id}, false, busy);
    for (json& field : report["fields"]) {
        // Branches run in order: skipped (device missing, or saved value null), unchanged, failed
        // for want of the claim, written. A field that does not differ is never failed for a
        // refused claim.
        if (report["status"] == "missing" || field["differs"].is_null()) {
            field["result"] = "skipped";
        } else if (!field["differs"].get<bool>()) {
            field["result"] = "unchanged";
        } else if (!held) {
            field["result"] = "failed";
            field["error"] = busy;
        } else {
            writeField(bus, saved.kind, saved.id, field);
        }
    }
}

void restoreAll(const BusAccess& bus, const RestorePlan& plan, json& reports) {
    // Batches of DEVICES_AT_ONCE, each waiting for all its devices before the next begins: 20
    // devices run as 0–7, 8–15, then 16–19. The threads share `bus`, but each writes only
    // reports[i].
    for (size_t first = 0; first < plan.devices.size(); first += DEVICES_AT_ONCE) {
        std::vector<std::function<void()>> batch;
        size_t end = std::min(plan.devices.size(), first + DEVICES_AT_ONCE);
        for (size_t i = first; i < end; ++i)
            batch.push_back(
                [&bus, &plan, &reports, i] { restoreDevice(bus, plan.devices[i], reports[i]); });
        sideBySide(batch);
    }
}

// Every status and result name starts at 0, so each increment finds an integer. "differ" counts
// only fields whose "differs" is true, so nulls are left out.
json counts(const json& reports) {
    json c = {{"present", 0}, {"replacement", 0}, {"missing", 0}, {"differ", 0},
              {"written", 0}, {"unchanged", 0},   {"failed", 0},  {"skipped", 0}};
    for (const json& d : reports) {
        c[d["status"].get<std::string>()] = c[d["status"].get<std::string>()].get<int>() + 1;
        for (const json& f : d["fields"]) {
            if (f["differs"] == true) c["differ"] = c["differ"].get<int>() + 1;
            if (f.contains("result"))
                c[f["result"].get<std::string>()] =
                    c[f["result"].get<std::string>()].get<int>() + 1;
        }
    }
    return c;
}

}  // namespace

// A field that is null or absent in the listing is saved as null and named in "missing". A motor
// setting is named with a "settings." prefix, as in "settings.brake".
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
            device["settings"][name] = currentValue(listed, name);
            if (device["settings"][name].is_null()) missing.push_back("settings." + name);
        }
    }
    device["missing"] = missing;
    return device;
}

// Lighting controllers come first, then motor controllers, each in its listing's order.
json backupDocument(const json& lumabarList, const json& torvexcList, const std::string& time) {
    json devices = json::array();
    for (const json& d : lumabarList) devices.push_back(backupDevice(Kind::Lumabar, d));
    for (const json& d : torvexcList) devices.push_back(backupDevice(Kind::Torvexc, d));
    return {{"devices", devices}, {"time", time}};
}

// One kind and id may appear once; the same id under both kinds is two devices. Parsing stops at
// the first bad entry, and its index is named in the error.
std::optional<RestorePlan> parseRestore(const json& body, std::string& error) {
    RestorePlan plan;
    if (!parseTop(body, plan, error)) return std::nullopt;
    std::set<std::pair<Kind, int>> seen;
    const json& devices = body["devices"];
    for (size_t i = 0; i < devices.size(); ++i) {
        const std::string where = "devices[" + std::to_string(i) + "]";
        SavedDevice device;
        if (!parseDevice(devices[i], where, device, error)) return std::nullopt;
        if (!seen.insert({device.kind, device.id}).second) {
            refuse(error, where, "the same device is listed twice");
            return std::nullopt;
        }
        plan.devices.push_back(std::move(device));
    }
    return plan;
}

// "replacement" needs both serials to be strings that differ; a serial that is null on either side
// leaves the device "present". "differs" is null for a device that is not listed, or for a field
// saved as null.
json compareDevice(const SavedDevice& saved, const json* listed) {
    const json current = listed ? listed->value("serial", json()) : json();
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
        json now = listed ? currentValue(*listed, f.field) : json();
        json differs = listed && !f.value.is_null() ? json(now != f.value) : json();
        fields.push_back(
            {{"field", f.field}, {"saved", f.value}, {"current", now}, {"differs", differs}});
    }
    report["fields"] = fields;
    return report;
}

BusOutcome saveBackup(const BusAccess& bus, const std::string& time) {
    json lists[2];
    if (std::optional<json> failed = listBoth(bus, lists)) return {false, *failed};
    return {true, backupDocument(lists[0], lists[1], time)};
}

// The comparison is made before any write, so "current" values are as listed. A dry run has no
// "result" fields, so its "failed" count is 0 and "ok" is true.
BusOutcome restore(const BusAccess& bus, const RestorePlan& plan) {
    json lists[2];
    if (std::optional<json> failed = listBoth(bus, lists)) return {false, *failed};
    json reports = json::array();
    for (const SavedDevice& d : plan.devices)
        reports.push_back(
            compareDevice(d, findListed(lists[d.kind == Kind::Lumabar ? 0 : 1], d.id)));
    if (!plan.dryRun) restoreAll(bus, plan, reports);
    json c = counts(reports);
    return {
        true,
        {{"dry_run", plan.dryRun}, {"devices", reports}, {"counts", c}, {"ok", c["failed"] == 0}}};
}

}  // namespace kelto::web
