#include "backup/bus_backup.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "backup/backup_document.h"
#include "base/json_text.h"

namespace kelto::web {

using nlohmann::json;

namespace {

// Devices whose writes run at once, each device's writes one after another.
constexpr size_t DEVICES_AT_ONCE = 8;
constexpr int NO_DEVICES_STATUS = 12;  // the listing heard nobody

const Kind KINDS[] = {Kind::Lumabar, Kind::Torvexc};

// Runs every task on a thread of its own, all at once, and returns when all
// have ended; an exception of a task (the first in `tasks` order) is thrown
// again here. Plain threads, not std::async: the controller's libstdc++
// (armel) lacks the futex waits that futures need in an armv7-a build.
void sideBySide(const std::vector<std::function<void()>>& tasks) {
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
        notStarted = std::current_exception();
    }
    for (std::thread& t : threads) t.join();
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
    if (notStarted) std::rethrow_exception(notStarted);
}

// Both kinds' "list" arrays from one listing per kind, run side by side; the
// failure (BusOutcome) when one failed other than by hearing nobody.
std::optional<json> listBoth(const BusAccess& bus, json lists[2]) {
    RunReport runs[2]{};
    sideBySide({[&] { runs[0] = bus.list(KINDS[0]); }, [&] { runs[1] = bus.list(KINDS[1]); }});
    std::optional<json> refused;
    for (int i = 0; i < 2; ++i) {
        const json& doc = runs[i].doc;
        if (doc.value("ok", false) && doc["result"].is_object() &&
            doc["result"].value("list", json()).is_array()) {
            lists[i] = listedDevices(doc["result"]["list"]);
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
    if (r.doc.value("ok", false) && back == field["saved"]) {
        field["result"] = "written";
        return;
    }
    field["result"] = "failed";
    field["error"] = r.doc.value("ok", false)
                         ? "read back as " + jsonText(back)
                         : r.doc.value("error", std::string("the write failed"));
}

// The writes of one device's report, under the claim of the device.
void restoreDevice(const BusAccess& bus, const SavedDevice& saved, json& report) {
    std::string busy;
    std::shared_ptr<Claim> held;
    if (report["status"] != "missing")
        held = bus.claims->claim(saved.kind, {saved.id}, false, busy);
    for (json& field : report["fields"]) {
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
    for (size_t first = 0; first < plan.devices.size(); first += DEVICES_AT_ONCE) {
        std::vector<std::function<void()>> batch;
        size_t end = std::min(plan.devices.size(), first + DEVICES_AT_ONCE);
        for (size_t i = first; i < end; ++i)
            batch.push_back(
                [&bus, &plan, &reports, i] { restoreDevice(bus, plan.devices[i], reports[i]); });
        sideBySide(batch);
    }
}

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

BusOutcome saveBackup(const BusAccess& bus, const std::string& time) {
    json lists[2];
    if (std::optional<json> failed = listBoth(bus, lists)) return {false, *failed};
    return {true, backupDocument(lists[0], lists[1], time)};
}

BusOutcome restore(const BusAccess& bus, const RestorePlan& plan) {
    json lists[2];
    if (std::optional<json> failed = listBoth(bus, lists)) return {false, *failed};
    json reports = json::array();
    for (const SavedDevice& d : plan.devices)
        reports.push_back(
            compareDevice(d, listedDevice(lists[d.kind == Kind::Lumabar ? 0 : 1], d.id)));
    if (!plan.dryRun) restoreAll(bus, plan, reports);
    json c = counts(reports);
    return {
        true,
        {{"dry_run", plan.dryRun}, {"devices", reports}, {"counts", c}, {"ok", c["failed"] == 0}}};
}

}  // namespace kelto::web
