// Backup and restore without a bus: the backup's entry of a listed device,
// how a saved device compares with what is listed (present, replacement,
// missing; a serial that did not answer), and the restore's answers with
// stand-in listings and tool runs: what is written, in which runs, and what a
// refusal leaves unrun.
#include "backup/bus_backup.h"

#include <gtest/gtest.h>

#include <mutex>

#include "backup/backup_document.h"
#include "backup/restore_plan.h"

namespace kelto::web {
namespace {

using nlohmann::json;

json listedMotor(const json& name, const json& serial, int brake) {
    json settings = json::object();
    for (const std::string& s : torvexcSettings()) settings[s] = 0;
    settings["brake"] = brake;
    return {{"id", 5},
            {"name", name},
            {"serial", serial},
            {"firmware", "1.0"},
            {"hardware", "1.0"},
            {"bootloader", nullptr},
            {"health", {{"frames", 20}, {"per_second", 20}, {"status", 0}}},
            {"settings", settings}};
}

TEST(WebBackup, AnEntryKeepsWhatDidNotAnswerAsNullAndNamesIt) {
    json listed = listedMotor(nullptr, "TC000005", 1);
    listed["settings"]["fault_time"] = nullptr;
    json entry = backupDevice(Kind::Torvexc, listed);
    EXPECT_EQ(entry["missing"], json({"name", "bootloader", "settings.fault_time"}));
    EXPECT_EQ(entry["settings"]["brake"], 1);
    EXPECT_TRUE(entry["settings"]["fault_time"].is_null());
    EXPECT_FALSE(entry.contains("health"));
    json lighting = backupDevice(Kind::Lumabar, {{"id", 3}, {"name", "Front"}});
    EXPECT_EQ(lighting["settings"], json::object());
    EXPECT_EQ(lighting["kind"], "lumabar");
}

SavedDevice savedArm(const json& serial) {
    return {Kind::Torvexc, 5, serial, {{"name", "Arm"}, {"brake", 1}, {"fault_time", nullptr}}};
}

TEST(WebBackup, ADeviceIsAReplacementOnlyWhenBothSerialsAreKnownAndDiffer) {
    const json sameSerial = listedMotor("Arm", "TC000005", 0);
    const json otherSerial = listedMotor("Arm", "TC000099", 0);
    const json noSerial = listedMotor("Arm", nullptr, 0);
    struct Case {
        json saved;
        const json* listed;
        const char* status;
    } cases[] = {
        {"TC000005", &sameSerial, "present"}, {"TC000005", &otherSerial, "replacement"},
        {"TC000005", &noSerial, "present"},   {nullptr, &otherSerial, "present"},
        {"TC000005", nullptr, "missing"},
    };
    for (const Case& c : cases) {
        json report = compareDevice(savedArm(c.saved), c.listed);
        EXPECT_EQ(report["status"], c.status) << c.saved << " " << (c.listed != nullptr);
    }
}

TEST(WebBackup, FieldsDifferOnlyWhereSavedAndListed) {
    const json listed = listedMotor(nullptr, "TC000005", 0);
    json fields = compareDevice(savedArm("TC000005"), &listed)["fields"];
    EXPECT_EQ(fields, json::parse(R"([
        {"field": "name", "saved": "Arm", "current": null, "differs": true},
        {"field": "brake", "saved": 1, "current": 0, "differs": true},
        {"field": "fault_time", "saved": null, "current": 0, "differs": null}])"));
    const json missing = compareDevice(savedArm("TC000005"), nullptr);
    for (const json& f : missing["fields"]) EXPECT_TRUE(f["differs"].is_null()) << f;
}

// Listings from `lists`, tool runs recorded and answered with `answer`.
struct StandIn {
    json lists[2] = {json::array(), json::array()};
    std::mutex mutex;
    std::vector<std::vector<std::string>> runs;
    json answer = json::object();  // the write's read-back: {FIELD: VALUE}, or {} for none
    Claims claims;

    BusAccess access() {
        BusAccess bus;
        bus.list = [this](Kind kind) {
            json doc = {{"ok", true}, {"result", {{"list", lists[kind == Kind::Lumabar ? 0 : 1]}}}};
            return RunReport{RunEnd::Succeeded, doc};
        };
        bus.run = [this](const Operation& op) {
            std::lock_guard<std::mutex> lock(mutex);
            runs.push_back(op.args);
            json result = answer;  // args: ID FIELD VALUE
            if (result.empty()) result = {{op.args[1], json::parse(op.args[2])}};
            return RunReport{RunEnd::Succeeded, {{"ok", true}, {"result", result}}};
        };
        bus.claims = &claims;
        return bus;
    }
};

// The restore of `body` as POST /api/restore runs it: nothing when the body
// is refused.
std::optional<BusOutcome> restoreBody(const BusAccess& bus, const std::string& body) {
    std::string error;
    std::optional<RestorePlan> plan = parseRestore(json::parse(body), error);
    if (!plan) return std::nullopt;
    return restore(bus, *plan);
}

TEST(WebBackup, ARestoreRunsOneWritePerDifferingFieldAndChecksTheReadBack) {
    StandIn bus;
    bus.lists[1] = json::array({listedMotor("Arm", "TC000005", 0)});
    const std::string body =
        R"({"devices": [{"kind": "torvexc", "id": 5, "settings": {"brake": 1, "fault_time": 0}}]})";
    std::optional<BusOutcome> restored = restoreBody(bus.access(), body);
    ASSERT_TRUE(restored && restored->listed);
    EXPECT_EQ(bus.runs, (std::vector<std::vector<std::string>>{{"5", "brake", "1"}}));
    json doc = restored->doc;
    EXPECT_EQ(doc["counts"]["written"], 1);
    EXPECT_EQ(doc["counts"]["unchanged"], 1);

    bus.runs.clear();
    bus.answer = {{"brake", 0}};  // the device kept its old value
    doc = restoreBody(bus.access(), body)->doc;
    EXPECT_FALSE(doc["ok"]);
    EXPECT_EQ(doc["devices"][0]["fields"][0]["result"], "failed");
    EXPECT_EQ(doc["devices"][0]["fields"][0]["error"], "read back as 0");
}

TEST(WebBackup, ARefusedOrDryRestoreRunsNothingAndAHeldDeviceIsNotWritten) {
    StandIn bus;
    bus.lists[1] = json::array({listedMotor("Arm", "TC000005", 0)});
    const std::string dry =
        R"({"dry_run": true, "devices": [{"kind": "torvexc", "id": 5, "settings": {"brake": 1}}]})";
    EXPECT_TRUE(restoreBody(bus.access(), dry)->listed);
    EXPECT_FALSE(restoreBody(bus.access(), R"({"devices": [{"kind": "torvexc", "id": 5,
        "settings": {"brake": 1}}, {"kind": "torvexc", "id": 0}]})"));
    EXPECT_TRUE(bus.runs.empty());
    std::string busy;
    std::shared_ptr<Claim> held = bus.claims.claim(Kind::Torvexc, {5}, false, busy);
    json doc = restoreBody(bus.access(), R"({"devices": [{"kind": "torvexc", "id": 5,
            "settings": {"brake": 1}}]})")
                   ->doc;
    EXPECT_TRUE(bus.runs.empty());
    EXPECT_EQ(doc["devices"][0]["fields"][0]["result"], "failed");
    EXPECT_NE(doc["devices"][0]["fields"][0]["error"].get<std::string>().find("busy"),
              std::string::npos);
}

// A backup the server made is one its restore takes: what the restore would
// refuse, and a name the tools could not print as it is, is saved as null
// and named in "not_kept", and the rest of the device is restored.
TEST(WebBackup, WhatARestoreWouldNotTakeIsNotKeptAndTheBackupRestores) {
    const std::string replaced = "\xef\xbf\xbd";  // U+FFFD: a byte of the name that is not UTF-8
    const struct {
        json name, serial;
        json brake;
        json notKept;
    } cases[] = {
        {"Arm", "TC000005", 1, json::array()},
        {"Arm" + replaced + replaced, "TC000005", 1, {"name"}},  // "Arm\xff\xfe": 9 bytes
        {"A" + replaced, "TC000005", 1, {"name"}},               // would fit, but not as it was
        {"a\x01"
         "b",
         "TC" + replaced,
         1,
         {"name"}},  // a serial is only compared
        {"Arm", std::string(65, 'S'), 1, {"serial"}},
        {"Arm", "T\nC", "1", {"serial", "settings.brake"}},
        {7, "TC000005", 255, {"name", "settings.brake"}},
    };
    StandIn bus;
    for (const auto& c : cases) {
        json listed = listedMotor(c.name, c.serial, 0);
        listed["settings"]["brake"] = c.brake;
        const json saved = backupDevice(Kind::Torvexc, listed);
        EXPECT_EQ(saved["not_kept"], c.notKept) << listed;
        EXPECT_EQ(saved["missing"], json({"bootloader"})) << listed;  // null: not kept apart
        for (const json& field : c.notKept) {
            const std::string f = field;
            EXPECT_TRUE(f == "settings.brake" ? saved["settings"]["brake"].is_null()
                                              : saved[f].is_null())
                << f;
        }
        bus.lists[1] = json::array({listed});
        bus.runs.clear();
        json backup = backupDocument(json::array(), bus.lists[1], "2026-12-13T08:30:00Z");
        backup["devices"][0]["settings"]["fault_time"] = 9;  // differs from the bus: written
        std::optional<BusOutcome> restored = restoreBody(bus.access(), backup.dump());
        ASSERT_TRUE(restored && restored->listed) << backup;
        EXPECT_TRUE(restored->doc["ok"]) << restored->doc;
        EXPECT_EQ(bus.runs, (std::vector<std::vector<std::string>>{{"5", "fault_time", "9"}}))
            << backup;
    }
}

TEST(WebBackup, EntriesOfAListingThatAreNoDevicesAreLeftOut) {
    const json list = json::parse(R"([{"id": 3, "name": "Front"}, 7, "x", null, [],
        {"name": "no id"}, {"id": "3"}, {"id": 0}, {"id": 60}, {"id": 1.5}, {"id": 59}])");
    EXPECT_EQ(listedDevices(list), json::parse(R"([{"id": 3, "name": "Front"}, {"id": 59}])"));
    StandIn bus;
    bus.lists[0] = list;
    BusOutcome saved = saveBackup(bus.access(), "2026-12-13T08:30:00Z");
    ASSERT_TRUE(saved.listed);
    ASSERT_EQ(saved.doc["devices"].size(), 2u) << saved.doc;
    EXPECT_EQ(saved.doc["devices"][1]["id"], 59);
    std::string error;
    EXPECT_TRUE(parseRestore(saved.doc, error)) << error;
}

}  // namespace
}  // namespace kelto::web
