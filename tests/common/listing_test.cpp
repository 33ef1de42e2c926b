// The listing: one window, every question of every device heard under way
// at once (at most LIST_IN_FLIGHT), answers or nulls per field, health.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <numeric>
#include <string>
#include <vector>

#include "contract.h"
#include "listing.h"
#include "lumabar_tables.h"
#include "scripted_bus.h"
#include "torvexc_contract.h"
#include "torvexc_tables.h"

namespace {

using nlohmann::json;

// These are query and field bases; a device's ID is ORed into the low bits, as in TC_NAME | id.
constexpr uint32_t LB_NAME = 0x08073800, LB_SERIAL = 0x08074400, LB_VERSIONS = 0x08073000;
constexpr uint32_t TC_NAME = 0x02073800, TC_SERIAL = 0x02074400, TC_VERSIONS = 0x02073000;
constexpr uint32_t TC_PRESENCE = 0x02072400, BRAKE = 0x02071CC0;
// Each motor device is asked the identity queries plus one question for each of its 8 settings.
constexpr int TC_QUESTIONS = kelto::IDENTITY_QUERIES + 8;

// The total virtual sleep in ms, used to check the listing's time bound.
int sleptMs() {
    return std::accumulate(virtualSleeps().begin(), virtualSleeps().end(), 0);
}

// Runs the listing for every device (0) or for one ID, checks the status and an empty standard
// error, and parses standard output as JSON.
json listed(int onlyId, int expectStatus = 0) {
    const Captured r = capture([onlyId] { return kelto::listDevices(onlyId); });
    EXPECT_EQ(r.status, expectStatus);
    EXPECT_EQ(r.err, "") << "a listing writes nothing on standard error";
    return json::parse(r.out);
}

// Device `id` of the motor tool answering every question; brake = `brake`.
void motorAnswers(ScriptedBus& bus, uint8_t id, uint8_t brake) {
    bus.answer(TC_NAME | id, {'A', 'r', 'm', 0, 0, 0, 0, 0});
    bus.answer(TC_SERIAL | id, {'T', 'C', '1', 0, 0, 0, 0, 0});
    bus.answer(TC_VERSIONS | id, {2, 3, 1, 1, 1, 10, 0, 0});
    // Every setting answers 0. The brake field is scripted after the loop, and the listings show
    // its value as `brake`.
    for (const kelto::CommandWord& s : torvexc::SETTINGS) bus.field(s.messageId | id, 0);
    bus.field(BRAKE | id, brake);
}

// Devices are listed by ascending ID even though 12 was made present first. The sleeps are 20
// polls of 10 ms across the 200 ms window, one 100 ms name pause shared by both devices, then a
// single 10 ms poll that gathers all six answers.
TEST(List, ReadsEveryDeviceHeardWithOneWindowAndOneNamePause) {
    ScriptedBus bus(lumabar::PROFILE);
    bus.present(12);
    bus.present(3);
    for (uint8_t id : {3, 12}) {
        bus.answer(LB_NAME | id, {'F', 'r', 'o', 'n', 't', 0, 0, 0});
        // The four bytes are read with zeros after them, so the serial prints "LB03".
        bus.answer(LB_SERIAL | id, {'L', 'B', '0', '3'});  // short: the rest reads as zeros
        bus.answer(LB_VERSIONS | id, {2, 3, 1, 1, 1, 0, 0, 0});
    }
    const json device = {
        {"bootloader", "1.0"}, {"firmware", "2.3"},
        {"hardware", "1.1"},   {"health", {{"frames", 4}, {"per_second", 20}, {"status", 0}}},
        {"name", "Front"},     {"serial", "LB03"}};
    json three = device, twelve = device;
    three["id"] = 3;
    twelve["id"] = 12;
    EXPECT_EQ(listed(0), (json{{"list", {three, twelve}}}));
    // 20 polls of the 200 ms window, the name pause once, one poll for the answers.
    std::vector<int> expected(20, 10);
    expected.insert(expected.end(), {100, 10});
    EXPECT_EQ(virtualSleeps(), expected);
    EXPECT_EQ(bus.sentOn().size(), 6u) << "three questions to each of the two devices";
    // Device 3's presence ID is received once in the first pass and once in each of the 20 polls.
    EXPECT_EQ(fakeCanReceiveCalls(0x08072400 | 3), 21) << "the first pass and 20 polls";
}

// Each motor device gets a "settings" object with 8 keys. A field that gets no answer prints as
// null, and a brake of 255 prints as null too, while name and health still appear.
TEST(List, MotorSettingsAndAnswersMissingPerField) {
    ScriptedBus bus(torvexc::PROFILE);
    bus.present(5);
    bus.present(6);
    motorAnswers(bus, 5, 1);
    // Device 6 answers its name, and its brake with 255, the no-answer marker
    // (as for `ID brake`); nothing else.
    bus.answer(TC_NAME | 6, {'W', 0, 0, 0, 0, 0, 0, 0});
    bus.field(BRAKE | 6, 255);
    const json out = listed(0);
    ASSERT_EQ(out["list"].size(), 2u);
    const json& five = out["list"][0];
    EXPECT_EQ(five["name"], "Arm");
    EXPECT_EQ(five["serial"], "TC1");
    EXPECT_EQ(five["firmware"], "2.3");
    EXPECT_EQ(five["bootloader"], "1.10");
    EXPECT_EQ(five["settings"].size(), 8u);
    EXPECT_EQ(five["settings"]["brake"], 1);
    EXPECT_EQ(five["settings"]["inverted"], 0);
    const json& six = out["list"][1];
    EXPECT_EQ(six["id"], 6);
    EXPECT_EQ(six["name"], "W");
    for (const char* key : {"serial", "firmware", "hardware", "bootloader"})
        EXPECT_TRUE(six[key].is_null()) << key;
    EXPECT_TRUE(six["settings"]["brake"].is_null());
    EXPECT_TRUE(six["settings"]["potentiometer"].is_null());
    EXPECT_EQ(six["health"], (json{{"frames", 20}, {"per_second", 20}, {"status", 0}}));
}

// Devices are present but answer nothing. The time bound is the 1000 ms window, plus the 100 ms
// name pause, plus one 1000 ms timeout per batch of questions. One and five devices fit in one
// batch; 59 devices need 11.
TEST(List, MuteDevicesCostOneTimeoutPerBatchAsTheContractBounds) {
    struct Case {
        int devices;
        int batches;
    };
    for (const Case c : {Case{1, 1}, Case{5, 1}, Case{59, 11}}) {
        ScriptedBus bus(torvexc::PROFILE);
        for (int id = 1; id <= c.devices; ++id) bus.present(static_cast<uint8_t>(id), 100);
        const json out = listed(0);
        ASSERT_EQ(out["list"].size(), static_cast<size_t>(c.devices));
        EXPECT_TRUE(out["list"][0]["name"].is_null());
        const int bound = kelto::listWaitsMs(1000, c.devices, TC_QUESTIONS);
        EXPECT_EQ(bound, 1000 + 100 + c.batches * 1000);
        EXPECT_EQ(sleptMs(), bound) << c.devices << " mute devices";
        // No more than LIST_IN_FLIGHT questions go out before the first answer could.
        const int64_t firstSend = bus.sentOn().front().timeUs;
        int atOnce = 0;
        for (const FakeFrame& f : bus.sentOn()) atOnce += f.timeUs == firstSend;
        // Either every question goes out at once or exactly LIST_IN_FLIGHT do, whichever is fewer.
        EXPECT_EQ(atOnce, std::min(c.devices * TC_QUESTIONS, kelto::LIST_IN_FLIGHT));
        EXPECT_EQ(bus.sentOn().size(), static_cast<size_t>(c.devices * TC_QUESTIONS));
    }
}

// Device 7 sends five presence frames 200 ms apart inside the 1000 ms window, the last with status
// 9. Its health shows 5 frames, 5 per second, and the newest status. Device 8 is heard once, with
// status 4.
TEST(List, HealthCountsFramesAndKeepsTheNewestStatus) {
    ScriptedBus bus(torvexc::PROFILE);
    const int64_t t0 = kelto::nowUs();
    // Device 7: every 200 ms, status 0 then 9; device 8: heard once, status 4.
    for (int k = 0; k < 5; ++k)
        fakeCanArrive(t0 + 5000 + k * 200000, TC_PRESENCE | 7, {uint8_t(k < 4 ? 0 : 9)});
    fakeCanArrive(t0 + 500000, TC_PRESENCE | 8, {4});
    // Device 9's only frame comes before the window, so it is not listed and the list holds two
    // devices.
    fakeCanArrive(t0 - 1000, TC_PRESENCE | 9, {0});  // from before the window: not heard
    const json out = listed(0);
    ASSERT_EQ(out["list"].size(), 2u);
    EXPECT_EQ(out["list"][0]["health"], (json{{"frames", 5}, {"per_second", 5}, {"status", 9}}));
    EXPECT_EQ(out["list"][1]["health"], (json{{"frames", 1}, {"per_second", 1}, {"status", 4}}));
}

// With nobody heard, the listing returns status 12, sends nothing, and sleeps only the 200 ms
// window. When the one asked-for ID is absent it returns status 10, and device 4's presence ID is
// never received, because only ID 7 is listened to.
TEST(List, NobodyHeardAndOneDeviceNotHeard) {
    {
        ScriptedBus bus(lumabar::PROFILE);
        EXPECT_EQ(listed(0, 12), (json{{"error", "No devices found"}}));
        EXPECT_TRUE(bus.sentOn().empty());
        EXPECT_EQ(sleptMs(), 200);
    }
    ScriptedBus bus(lumabar::PROFILE);
    bus.present(4);
    EXPECT_EQ(listed(7, 10), (json{{"error", "ID not found on network"}}));
    EXPECT_EQ(fakeCanReceiveCalls(0x08072404), 0) << "listing one ID listens to it alone";
    EXPECT_TRUE(bus.sentOn().empty());
}

// Listing ID 6 alone sends device 5 no name question, even though device 5 is present and
// scripted.
TEST(List, OneDeviceIsListedAlone) {
    ScriptedBus bus(torvexc::PROFILE);
    bus.present(5);
    bus.present(6);
    motorAnswers(bus, 5, 1);
    motorAnswers(bus, 6, 0);
    const json out = listed(6);
    ASSERT_EQ(out["list"].size(), 1u);
    EXPECT_EQ(out["list"][0]["id"], 6);
    EXPECT_EQ(out["list"][0]["name"], "Arm");
    EXPECT_TRUE(bus.sentOn(TC_NAME | 5).empty());
}

}  // namespace
