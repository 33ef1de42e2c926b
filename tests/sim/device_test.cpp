// Simulated devices as a tool sees them through the platform CAN calls:
// presence timing, replies, writes, ID change, lighting and settings.
#include <cstring>

#include "sim_fixture.h"

namespace kelto::sim::testing {
namespace {

// Frame identifiers used below. Each test ORs a device ID into the low bits, as in kLbPing | 5.
constexpr uint32_t kLbPing = 0x08072400;
constexpr uint32_t kLbName = 0x08073800;
constexpr uint32_t kLbSerial = 0x08074400;
constexpr uint32_t kLbVersions = 0x08073000;
constexpr uint32_t kLbBlink = 0x08074000;
constexpr uint32_t kLbId = 0x08073400;
constexpr uint32_t kTcScan = 0x02072400;
constexpr uint32_t kTcId = 0x02073400;
constexpr uint32_t kTcSerial = 0x02074400;
constexpr uint32_t kTcBrake = 0x02071CC0;
// Status of a receive call that found no frame for the identifier; every negative check below
// compares against it.
constexpr int32_t kNotFound = ERR_CANSessionMux_MessageNotFound;

using Bytes = std::vector<uint8_t>;

// --- Presence frames -------------------------------------------------------

TEST_F(SimBusTest, PresenceFrameBeforeFirstCallIsNeverHandedOver) {
    // The device is added at virtual +0 ms with status byte 7. The default presence period is 50
    // ms, as the +50 ms note below shows.
    add(kLumabar, 5, {"status=7"});
    advanceMs(10);  // the frame at +0 ms went on the bus before this process's first call
    // This first receive starts the process's use of the bus, and its result is not checked; the
    // +0 ms frame predates it.
    receive(kLbPing | 5);
    EXPECT_EQ(receive(kLbPing | 5).status, kNotFound);
    // Virtual time is now 49 ms, one short of the second presence frame.
    advanceMs(39);
    EXPECT_EQ(receive(kLbPing | 5).status, kNotFound) << "next frame is due at +50 ms";
}

TEST_F(SimBusTest, PresenceFramesArriveDuringASleepAndAreHandedOverOnce) {
    add(kLumabar, 5, {"status=7"});
    // First call at +0 ms, so every later presence frame counts as sent after it.
    receive(kLbPing | 5);
    kelto::sleepMs(200);  // frames at +50, +100, +150 and +200 ms
    Received r = receive(kLbPing | 5);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.id, kLbPing | 5);
    // The status pair lands in byte 0 and the frame is padded with zeros to eight bytes.
    EXPECT_EQ(r.data, (Bytes{7, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(receive(kLbPing | 5).status, kNotFound) << "older unread frames go with the newest";
    // Now at 249 ms. The phase counts from the add at 0, so the next frame is due at 5 × 50 = 250
    // ms, not 50 ms after the read.
    advanceMs(49);
    EXPECT_EQ(receive(kLbPing | 5).status, kNotFound);
    advanceMs(1);
    EXPECT_EQ(receive(kLbPing | 5).status, 0) << "phase fixed from when the device was added";
}

TEST_F(SimBusTest, PresenceFollowsPeriodAndTheTimeStampIsBusTime) {
    // period_ms=20 puts frames at 20, 40 and so on. After 25 ms exactly one frame, the one at +20
    // ms, is waiting.
    add(kTorvexc, 9, {"period_ms=20"});
    receive(kTcScan | 9);
    advanceMs(25);
    uint32_t id = kTcScan | 9, stamp = 0;
    uint8_t buf[8];
    // Starts at 1 so only a call that writes it can pass the check below.
    int32_t status = 1;
    // Called directly rather than through receive() to get the time stamp, with size passed as
    // null. The stamp is bus time in milliseconds of the frame's send time: (kStartUs + 20000) /
    // 1000, not the 25 ms of the read.
    FRC_NetworkCommunication_CANSessionMux_receiveMessage(&id, kAllBits, buf, nullptr, &stamp,
                                                          &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(stamp, static_cast<uint32_t>((kStartUs + 20000) / 1000));
}

TEST_F(SimBusTest, NoPresenceFrameForAnotherIdOrKind) {
    add(kLumabar, 5);
    // No device has ID 6, so this receive only starts the session.
    receive(kLbPing | 6);
    kelto::sleepMs(100);
    EXPECT_EQ(receive(kLbPing | 6).status, kNotFound);
    // The kLumabar device at ID 5 sends nothing on kTcScan | 5 either.
    EXPECT_EQ(receive(kTcScan | 5).status, kNotFound);
}

// --- Queries and replies -----------------------------------------------------

TEST_F(SimBusTest, QueriesAreAnsweredAfterTheLatencyOnTheSameIdentifier) {
    // latency_ms=5 delays every reply by 5 ms after its query.
    add(kLumabar, 5,
        {"name=Front", "firmware=2.3", "hardware=1.1", "bootloader=4.5", "latency_ms=5"});
    // Expected replies: the name padded with zeros to eight bytes, and the versions reply packing
    // firmware 2.3, hardware 1.1 and bootloader 4.5 as the byte pairs 2,3 then 1,1 then 4,5.
    struct Case {
        uint32_t id;
        Bytes reply;
    } cases[] = {
        {kLbName | 5, {'F', 'r', 'o', 'n', 't', 0, 0, 0}},
        {kLbSerial | 5, {'L', 'B', '0', '0', '0', '0', '0', '5'}},
        {kLbVersions | 5, {2, 3, 1, 1, 4, 5, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // An empty frame is a query; the reply comes back on the same identifier.
        ASSERT_EQ(send(c.id), 0);
        // At 4 ms nothing has arrived, and at exactly 5 ms the reply is there. Each case consumes
        // its reply before the next query goes out.
        advanceMs(4);
        EXPECT_EQ(receive(c.id).status, kNotFound) << "not before latency_ms";
        advanceMs(1);
        Received r = receive(c.id);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.data, c.reply);
        EXPECT_EQ(receive(c.id).status, kNotFound) << "handed over once";
    }
}

TEST_F(SimBusTest, OwnFramesAreNeverHandedBack) {
    add(kLumabar, 5);
    // Frames with a payload are writes. Ten ms later nothing is on either identifier for this
    // process: its own frames are not returned to it.
    send(kLbName | 5, {'a', 'b'});
    send(kLbBlink | 5, {3});
    advanceMs(10);
    EXPECT_EQ(receive(kLbName | 5).status, kNotFound);
    EXPECT_EQ(receive(kLbBlink | 5).status, kNotFound);
}

TEST_F(SimBusTest, MutedDeviceKeepsPresenceAndTakesWritesButAnswersNothing) {
    // mute=1 silences replies only. Presence frames go on and writes are still stored.
    add(kLumabar, 5, {"mute=1"});
    receive(kLbPing | 5);
    send(kLbName | 5, {'x', 'y', 'z'});
    send(kLbSerial | 5);
    send(kLbVersions | 5);
    kelto::sleepMs(60);
    // The presence frame at +50 ms still arrives while muted.
    EXPECT_EQ(receive(kLbPing | 5).status, 0);
    EXPECT_EQ(receive(kLbSerial | 5).status, kNotFound);
    EXPECT_EQ(receive(kLbVersions | 5).status, kNotFound);
    set(kLumabar, 5, {"mute=0"});
    // Once unmuted, a name query answers with the three bytes written while muted, padded to
    // eight. One ms covers the default latency.
    send(kLbName | 5);
    advanceMs(1);
    EXPECT_EQ(receive(kLbName | 5).data, (Bytes{'x', 'y', 'z', 0, 0, 0, 0, 0}));
}

TEST_F(SimBusTest, LostRepliesTakeTheNextAnswersOnlyAndWritesStillLand) {
    // lose_replies=2 drops the next two replies whatever their identifier. The write with data is
    // not a reply and is not counted.
    add(kTorvexc, 5, {"lose_replies=2"});
    const uint32_t brake = kTcBrake | 5;
    // Writes 7 to the brake setting, then queries it; this first reply is lost.
    send(brake, {7});
    send(brake);
    advanceMs(5);
    EXPECT_EQ(receive(brake).status, kNotFound);
    // A query on another identifier takes the second lost reply.
    send(kTcSerial | 5);
    advanceMs(5);
    EXPECT_EQ(receive(kTcSerial | 5).status, kNotFound);
    // The third query is answered, and it carries the 7 written before the losses.
    send(brake);
    advanceMs(5);
    EXPECT_EQ(receive(brake).data, Bytes{7}) << "the write landed; the third answer arrives";
}

TEST_F(SimBusTest, NameWriteStoresThePayloadPaddedWithZeros) {
    // Each case overwrites the name left by the previous one. A shorter payload must clear the
    // tail, because zero padding replaces the rest of the old name.
    add(kTorvexc, 5, {"name=Previous"});
    struct Case {
        Bytes payload;
        const char* stored;
    } cases[] = {{{'a', 'b', ' ', 'c', 'd', 0, 0, 0}, "ab cd"},
                 {{'E', 'i', 'g', 'h', 't', 'C', 'h', 'r'}, "EightChr"},
                 {{'z'}, "z"},
                 {{0, 0, 0, 0, 0, 0, 0, 0}, ""}};
    for (const Case& c : cases) {
        // The kTorvexc device takes name writes on 0x02073800 | 5 here.
        send(0x02073800 | 5, c.payload);
        Device d = device(kTorvexc, 5);
        // d.name has no terminator when all eight bytes are used, as in EightChr. It is copied
        // into a zeroed nine-byte buffer before being compared as a string.
        char name[9] = {};
        std::memcpy(name, d.name, 8);
        EXPECT_STREQ(name, c.stored);
    }
}

TEST_F(SimBusTest, BlinkRemembersTheSecondsOfAOneByteFrame) {
    add(kLumabar, 5);
    // A one-byte frame stores its byte as the blink seconds.
    send(kLbBlink | 5, {42});
    EXPECT_EQ(device(kLumabar, 5).blink, 42);
    // A two-byte frame is ignored, so 42 stays.
    send(kLbBlink | 5, {1, 2});
    EXPECT_EQ(device(kLumabar, 5).blink, 42) << "wrong length ignored";
}

// --- ID change ---------------------------------------------------------------

TEST_F(SimBusTest, IdChangeActsOnlyOnAValidFrame) {
    struct Case {
        const char* what;
        Bytes frame;
        // ID the device should have after the frame: 12 only in the valid case, otherwise it stays
        // at 5.
        int idAfter;
    } cases[] = {
        {"valid", sumFrame({5, 12}), 12},
        {"byte 0 is not the current ID", sumFrame({6, 12}), 5},
        {"sum is not 0x46",
         [] {
             // sumFrame({5, 12}) gives 5, 12, five 0x11 bytes and 0xE0, since 5 + 12 + 85 = 0x66
             // and 0x66 + 0xE0 = 0x146, which is 0x46 modulo 256. Adding one to the last byte
             // breaks the sum.
             Bytes b = sumFrame({5, 12});
             ++b[7];
             return b;
         }(),
         5},
        {"new ID above 63", sumFrame({5, 64}), 5},
        {"new ID taken", sumFrame({5, 7}), 5},
        {"seven bytes", Bytes{5, 12, 0, 0, 0, 0, 0x29}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string err;
        // The bus is cleared for every case, so each starts from kLumabar devices 5 and 7. Device
        // 7 is what makes the taken-ID case fail.
        ASSERT_TRUE(busClear(*admin_, &err)) << err;
        add(kLumabar, 5);
        add(kLumabar, 7);
        // The frame goes to the current ID. Byte 0 must repeat that ID and byte 1 is the new ID.
        // All eight bytes must sum to 0x46, and the new ID must be at most 63 and free among
        // devices of the same kind.
        send(kLbId | 5, c.frame);
        EXPECT_TRUE(present(kLumabar, c.idAfter));
        // ID 5 remains only when the change was refused, so a valid change moves the device rather
        // than adding one.
        EXPECT_EQ(present(kLumabar, 5), c.idAfter == 5);
    }
}

TEST_F(SimBusTest, AfterAnIdChangeTheDeviceAnswersAtTheNewId) {
    add(kTorvexc, 5, {"name=Motor"});
    add(kLumabar, 12);  // another kind does not block the ID
    // First call at +0 ms, so the presence frame at +50 ms on ID 12 counts.
    receive(kTcScan | 12);
    // A valid change of the kTorvexc device from 5 to 12. The name queries that follow go to both
    // the old and the new ID.
    send(kTcId | 5, sumFrame({5, 12}));
    send(0x02073800 | 5);
    send(0x02073800 | 12);
    kelto::sleepMs(60);
    // After 60 ms only the new ID has answered, with the name Motor. The presence frame at 50 ms
    // also came on 12 and not on 5.
    EXPECT_EQ(receive(0x02073800 | 5).status, kNotFound);
    EXPECT_EQ(receive(0x02073800 | 12).data, (Bytes{'M', 'o', 't', 'o', 'r', 0, 0, 0}));
    EXPECT_EQ(receive(kTcScan | 12).status, 0);
    EXPECT_EQ(receive(kTcScan | 5).status, kNotFound);
}

// --- Lighting frames -----------------------------------------------------------

TEST_F(SimBusTest, LightingFramesSetTheLedState) {
    add(kLumabar, 5);
    // A four-byte frame switches to RGB mode, and bytes 1 to 3 become the colour.
    send(0x08070000 | 5, {0, 10, 20, 30});
    LedState led = device(kLumabar, 5).led;
    EXPECT_EQ(led.mode, kLedRgb);
    EXPECT_EQ(Bytes(led.rgb, led.rgb + 3), (Bytes{10, 20, 30}));

    // A five-byte frame writes four bytes to the register named in byte 0. Register 16 lies past
    // registers 0 to 15, so that write changes none of them, as the loop below checks.
    send(0x08070180 | 5, {3, 1, 2, 3, 4});
    send(0x08070180 | 5, {16, 9, 9, 9, 9});  // register 16 does not exist
    // A one-byte frame selects register 3 for display and sets register mode.
    send(0x08070040 | 5, {3});
    led = device(kLumabar, 5).led;
    EXPECT_EQ(led.mode, kLedRegister);
    EXPECT_EQ(led.reg, 3);
    EXPECT_EQ(Bytes(led.registers[3], led.registers[3] + 4), (Bytes{1, 2, 3, 4}));
    // Only register 3 holds data; the write to 16 spilled into no other register.
    for (int r = 0; r < 16; ++r) {
        EXPECT_EQ(led.registers[r][0], r == 3 ? 1 : 0) << r;
    }

    // Two-byte frames on these identifiers set cycle and then fade mode. The last one sent decides
    // the mode, while both parameter pairs are kept.
    send(0x08070140 | 5, {7, 8});
    EXPECT_EQ(device(kLumabar, 5).led.mode, kLedCycle);
    send(0x080700C0 | 5, {9, 10});
    led = device(kLumabar, 5).led;
    EXPECT_EQ(led.mode, kLedFade);
    EXPECT_EQ(Bytes(led.cycle, led.cycle + 2), (Bytes{7, 8}));
    EXPECT_EQ(Bytes(led.fade, led.fade + 2), (Bytes{9, 10}));

    // An empty frame on this identifier resets the lighting state to a value-initialised LedState.
    send(0x00000040 | 5);
    led = device(kLumabar, 5).led;
    LedState fresh{};
    EXPECT_EQ(std::memcmp(&led, &fresh, sizeof led), 0) << "reset restores every LED default";
}

TEST_F(SimBusTest, LightingFramesOfWrongLengthOrOtherDeviceAreIgnored) {
    add(kLumabar, 5);
    add(kLumabar, 6);
    // Three and five bytes are both refused; RGB takes exactly four.
    send(0x08070000 | 5, {0, 1, 2});
    send(0x08070000 | 5, {0, 1, 2, 3, 4});
    // Cycle takes two bytes and register display takes one, so a one-byte frame and an empty frame
    // change nothing.
    send(0x08070140 | 5, {1});
    send(0x08070040 | 5);
    // A frame for ID 6 changes device 6 only, and device 5 stays off.
    send(0x08070000 | 6, {0, 1, 1, 1});
    send(0x08070080 | 5, {1, 2});  // "flash": not a lighting frame of the device
    EXPECT_EQ(device(kLumabar, 5).led.mode, kLedOff);
    EXPECT_EQ(device(kLumabar, 6).led.mode, kLedRgb);
    send(0x00000040 | 5, {1});  // reset takes only an empty frame
    EXPECT_EQ(device(kLumabar, 6).led.mode, kLedRgb);
}

TEST_F(SimBusTest, ShowingARegisterTheDeviceLacksIsIgnoredAndTheBusStaysReadable) {
    add(kLumabar, 5);
    // Register 15 is the highest that exists, and it is accepted.
    send(0x08070040 | 5, {15});
    EXPECT_EQ(device(kLumabar, 5).led.reg, 15);
    // Switching to RGB first shows that the refused frames below change neither the mode nor the
    // selected register.
    send(0x08070000 | 5, {0, 1, 2, 3});
    for (uint8_t reg : {16, 17, 128, 255}) {
        send(0x08070040 | 5, {reg});  // a tool sends any byte: 511 goes out as 255
        const LedState led = device(kLumabar, 5).led;
        EXPECT_EQ(led.mode, kLedRgb) << int(reg);
        EXPECT_EQ(led.reg, 15) << int(reg);
    }
}

// --- Motor-controller settings -------------------------------------------------

TEST_F(SimBusTest, EverySettingTakesAOneByteWriteAndAnswersAnEmptyFrame) {
    add(kTorvexc, 5);
    add(kLumabar, 5);  // a lighting controller with the same ID ignores them
    // Loops over every SETTINGS entry, each with its own message identifier ORed with the device
    // ID.
    for (int s = 0; s < kSettingCount; ++s) {
        SCOPED_TRACE(SETTINGS[s].word);
        uint32_t id = SETTINGS[s].messageId | 5;
        // Values differ per setting, so a write landing in another setting's slot would show.
        // Brake takes 255 to cover the top of the byte range.
        uint8_t value = static_cast<uint8_t>(s == kBrake ? 255 : 10 + s);
        send(id, {value});
        EXPECT_EQ(device(kTorvexc, 5).settings[s], value);
        // An empty frame queries the setting. The reply is the single stored byte, not padded to
        // eight.
        send(id);
        advanceMs(1);
        Received r = receive(id);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.data, (Bytes{value}));
        send(id, {1, 2});  // wrong length ignored
        EXPECT_EQ(device(kTorvexc, 5).settings[s], value);
    }
}

TEST_F(SimBusTest, EmptyFrameOnThePresenceIdentifierIsAnsweredByTheNextPresenceFrame) {
    // status=33 goes into byte 0 of the presence frames.
    add(kTorvexc, 5, {"status=33"});
    advanceMs(10);
    // At 10 ms an empty frame on the presence identifier gets no reply of its own; the scheduled
    // frame at 50 ms is what arrives.
    send(kTcScan | 5);
    advanceMs(1);
    EXPECT_EQ(receive(kTcScan | 5).status, kNotFound);
    advanceMs(39);
    EXPECT_EQ(receive(kTcScan | 5).data, (Bytes{33, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace kelto::sim::testing
