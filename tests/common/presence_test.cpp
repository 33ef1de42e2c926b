// scan and idExists: one window, the calls around it, and which frames count.
#include <gtest/gtest.h>

#include "CANSessionMux.h"
#include "lumabar_tables.h"
#include "presence.h"
#include "scripted_bus.h"

namespace {

// The presence ID base; the device's ID is ORed in, as in PING | 5.
constexpr uint32_t PING = 0x08072400;

// Device 3 is present with a 70 ms period. A scan sleeps one 200 ms window and prints the IDs it
// heard in ascending order. Its 128 receive calls match two passes over IDs 0 to 63, in line with
// the count of 2 for a single ID in the profile test.
TEST(Scan, ListsDevicesHeardDuringTheWindowInAscendingOrder) {
    ScriptedBus bus(lumabar::PROFILE);
    bus.present(12);
    bus.present(3, 70);
    const Captured r = capture([] { return kelto::scan(); });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"scan\":[3,12]}\n");
    EXPECT_EQ(fakeCanReceiveCalls(), 128);
    EXPECT_EQ(virtualSleeps(), std::vector<int>{200});
    EXPECT_TRUE(fakeCanSent().empty()) << "a scan sends nothing";
}

// IDs 0, 60 and 63 are all listed.
TEST(Scan, ListsIdsOutsideTheCommandLineRange) {
    ScriptedBus bus(lumabar::PROFILE);
    bus.present(0);
    bus.present(63);
    bus.present(60);
    EXPECT_EQ(capture([] { return kelto::scan(); }).out, "{\"scan\":[0,60,63]}\n");
}

TEST(Scan, NothingHeardReportsNoDevices) {
    ScriptedBus bus(lumabar::PROFILE);
    // A frame from before the scan is taken away by the first pass.
    fakeCanArrive(kelto::nowUs() - 1000, PING | 4, {0});
    const Captured r = capture([] { return kelto::scan(); });
    // With nothing heard in the window, the scan returns status 12.
    EXPECT_EQ(r.status, 12);
    EXPECT_EQ(r.out, "{\"error\":\"No devices found\"}\n");
}

// The scan's message ID and its 1000 ms window come from the profile, not from the Lumabar tables.
// Device 7's presence ID is received twice, once before the window and once after it.
TEST(Scan, WindowAndEntryComeFromTheToolProfile) {
    const kelto::MessageIdTable table = {{"scan", 0x02072400}};
    const kelto::ToolProfile motor = {&table, &lumabar::ERROR_MESSAGE, "scan", 1000, 0x1a07, ""};
    ScriptedBus bus(motor);
    bus.present(7);
    EXPECT_EQ(capture([] { return kelto::scan(); }).out, "{\"scan\":[7]}\n");
    EXPECT_EQ(virtualSleeps(), std::vector<int>{1000});
    EXPECT_EQ(fakeCanReceiveCalls(0x02072407), 2);
}

// idExists prints nothing on standard output and writes the receive status on standard error. It
// polls the device's presence ID twice around one 200 ms window.
TEST(IdExists, HeardDeviceWritesStatusZero) {
    ScriptedBus bus(lumabar::PROFILE);
    bus.present(5);
    const Captured r = capture([] { return kelto::idExists("5") ? 1 : 0; });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "status: 0\n");
    EXPECT_EQ(fakeCanReceiveCalls(PING | 5), 2);
    EXPECT_EQ(virtualSleeps(), std::vector<int>{200});
}

// The stale frame is drained by the first pass, so the check after the window finds nothing and
// reports the fake's MessageNotFound status.
TEST(IdExists, FrameFromBeforeTheWindowDoesNotCount) {
    ScriptedBus bus(lumabar::PROFILE);
    fakeCanArrive(kelto::nowUs() - 1000, PING | 5, {0});
    const Captured r = capture([] { return kelto::idExists("5") ? 1 : 0; });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "status: " + std::to_string(ERR_CANSessionMux_MessageNotFound) + "\n");
}

}  // namespace
