// Streams and the bus's state on the simulated bus, on virtual time, through
// the stand-in's C calls: frames merged in time order with their exact
// stamps, nothing taken from receive, drops at maxMessages, handles, and the
// faults of kelto_sim fault (silence, lost presence frames, a shared ID,
// bus counts) as a stream and getCANStatus see them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "faults.h"
#include "frame_bits.h"
#include "kelto_stream_extras.h"
#include "sim_backend.h"
#include "sim_fixture.h"
#include "sim_stream.h"

namespace kelto::sim::testing {
namespace {

using StreamTest = SimBusTest;

// Identifiers with device ID 5 in the low bits: presence, name and versions of a kLumabar device.
constexpr uint32_t PRESENCE_5 = 0x08072405;
constexpr uint32_t NAME_5 = 0x08073805;
constexpr uint32_t VERSIONS_5 = 0x08073005;
constexpr uint32_t ANY = 0;  // mask: every identifier

// A stream frame reduced to identifier, stamp and payload, compared as a whole.
struct Seen {
    uint32_t id;
    uint32_t ms;  // time stamp
    std::vector<uint8_t> data;
    bool operator==(const Seen& o) const { return id == o.id && ms == o.ms && data == o.data; }
};

// Used by gtest in failure messages: the identifier in hex, then @ and the stamp, then / and the
// payload length.
std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << std::hex << s.id << std::dec << "@" << s.ms << "/" << s.data.size();
}

// With status null, any failure fails the test; with a pointer, the caller checks the status
// instead.
uint32_t openStream(uint32_t id, uint32_t mask, uint32_t max, int32_t* status = nullptr) {
    uint32_t handle = 0;
    int32_t st = 1;
    FRC_NetworkCommunication_CANSessionMux_openStreamSession(&handle, id, mask, max, &st);
    if (status) *status = st;
    EXPECT_TRUE(status != nullptr || st == 0) << st;
    return handle;
}

// got starts at 12345 and st at 1. Frames are copied only when st is 0, so a failed call's count
// is never used. n is both the buffer size and the most frames taken at once.
std::vector<Seen> readStream(uint32_t handle, uint32_t n = 1000, int32_t* status = nullptr) {
    std::vector<tCANStreamMessage> m(n);
    uint32_t got = 12345;
    int32_t st = 1;
    FRC_NetworkCommunication_CANSessionMux_readStreamSession(handle, m.data(), n, &got, &st);
    if (status) *status = st;
    EXPECT_TRUE(status != nullptr || st == 0) << st;
    std::vector<Seen> out;
    for (uint32_t i = 0; i < got && st == 0; ++i)
        out.push_back({m[i].messageID, m[i].timeStamp,
                       std::vector<uint8_t>(m[i].data, m[i].data + m[i].dataSize)});
    return out;
}

// Bus time in the stamps' unit, `ms` after the start.
uint32_t at(int64_t ms) {
    // Masked to 32 bits to match the width of the uint32_t stamps.
    return static_cast<uint32_t>((kStartUs / 1000 + ms) & 0xFFFFFFFF);
}

// Expected presence payload: the status byte followed by seven zeros.
std::vector<uint8_t> presence(uint8_t status = 0) {
    std::vector<uint8_t> d(8, 0);
    d[0] = status;
    return d;
}

// Copies at most eight characters and pads with zeros; no terminator is added.
std::vector<uint8_t> text8(const char* s) {
    std::vector<uint8_t> d(8, 0);
    for (int i = 0; i < 8 && s[i]; ++i) d[i] = static_cast<uint8_t>(s[i]);
    return d;
}

// Another process on the bus: a backend of its own.
std::unique_ptr<kelto::bus::CanBackend> otherProcess(const std::string& dir) {
    std::string err;
    // A separate backend on the same directory, opened at the current virtual time, acts as
    // another process.
    auto bus = openSimBackend(dir, kelto::nowUs(), &err);
    EXPECT_TRUE(bus) << err;
    return bus;
}

void otherSends(kelto::bus::CanBackend& bus, uint32_t id) {
    std::string err;
    // Sends an empty frame stamped with the current virtual time.
    EXPECT_TRUE(bus.send({kelto::nowUs(), id, 0, {}}, &err)) << err;
}

TEST_F(StreamTest, FramesOfOthersAndDevicesInTimeOrderWithTheirBusTimes) {
    add(kLumabar, 5, {"name=Front"});
    auto other = otherProcess(dir_);
    // Identifier 0 with mask ANY streams every frame on the bus.
    const uint32_t h = openStream(0, ANY, 100);
    advanceMs(10);
    otherSends(*other, NAME_5);  // answered 1 ms later
    advanceMs(10);
    EXPECT_EQ(0, send(VERSIONS_5));  // ours: not streamed; its answer is
    advanceMs(100);
    // Expected frames in stamp order: the other process's query at 10 ms, its reply at 11, the
    // reply to our own query at 21 carrying the default versions, and presence at 50 and 100 ms.
    // No presence frame at 0 appears.
    const std::vector<Seen> want = {
        {NAME_5, at(10), {}},
        {NAME_5, at(11), text8("Front")},
        {VERSIONS_5, at(21), {1, 0, 1, 0, 1, 0, 0, 0}},
        {PRESENCE_5, at(50), presence()},
        {PRESENCE_5, at(100), presence()},
    };
    EXPECT_EQ(readStream(h), want);
    EXPECT_TRUE(readStream(h).empty()) << "each frame once";
    // At 150 ms only the one new presence frame is waiting.
    advanceMs(30);
    EXPECT_EQ(readStream(h), (std::vector<Seen>{{PRESENCE_5, at(150), presence()}}));
}

TEST_F(StreamTest, StreamTakesNothingFromReceiveOrAnotherStream) {
    add(kLumabar, 5, {"name=Front"});
    auto other = otherProcess(dir_);
    // Stream a matches NAME_5 exactly. Stream b's mask clears the low six bits, so it takes name
    // frames of any device ID.
    const uint32_t a = openStream(NAME_5, 0xFFFFFFFF, 10);
    const uint32_t b = openStream(0x08073800, 0xFFFFFFC0, 10);
    EXPECT_EQ(0, send(NAME_5));
    advanceMs(5);
    // Both streams see only the reply at 1 ms, since our own query is not streamed.
    const std::vector<Seen> reply = {{NAME_5, at(1), text8("Front")}};
    EXPECT_EQ(readStream(a), reply);
    EXPECT_EQ(readStream(b), reply);
    // Reading the streams did not consume the reply: receive still gets it, and so does the other
    // process's receive.
    const Received r = receive(NAME_5);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(text8("Front"), r.data) << "the stream left the reply to receive";
    kelto::bus::BusFrame f{};
    std::string err;
    EXPECT_EQ(kelto::bus::Received::kFrame, other->receive(NAME_5, ~0u, kelto::nowUs(), &f, &err))
        << "and to another process's receive";
}

TEST_F(StreamTest, OldestAreDroppedAtMaxMessagesAndCounted) {
    add(kLumabar, 5);
    // Keeps at most three frames.
    const uint32_t h = openStream(PRESENCE_5, 0xFFFFFFFF, 3);
    advanceMs(500);  // 10 presence frames: 50 ms to 500 ms
    // Of the ten frames, the newest three (400, 450 and 500 ms) are kept and seven are dropped. A
    // read of two returns the older two first.
    EXPECT_EQ(readStream(h, 2), (std::vector<Seen>{{PRESENCE_5, at(400), presence()},
                                                   {PRESENCE_5, at(450), presence()}}));
    EXPECT_EQ(7u, KELTO_CANSessionMux_streamDropped(h));
    EXPECT_EQ(readStream(h), (std::vector<Seen>{{PRESENCE_5, at(500), presence()}}));
    EXPECT_EQ(0u, KELTO_CANSessionMux_streamDropped(h + 1)) << "no such stream";
}

TEST_F(StreamTest, HandlesPointersAndLimits) {
    struct Case {
        const char* what;
        int32_t want;
    };
    int32_t st = 0;
    std::vector<uint32_t> handles;
    // Each call overwrites st, so the check below sees only the 64th open's status.
    for (uint32_t i = 0; i < 64; ++i) handles.push_back(openStream(0, ANY, 4, &st));
    EXPECT_EQ(0, st) << "64 streams open";
    openStream(0, ANY, 4, &st);
    EXPECT_EQ(ERR_CANSessionMux_NotAllowed, st) << "one more";
    // Closing one handle makes room, but its number is not handed out again.
    FRC_NetworkCommunication_CANSessionMux_closeStreamSession(handles[3]);
    const uint32_t again = openStream(0, ANY, 4, &st);
    EXPECT_EQ(0, st) << "a closed one makes room";
    EXPECT_NE(again, handles[3]) << "handles are not given twice";
    // Reading a closed handle or handle 0 gives NotAllowed. The null pointers and maxMessages 0
    // below give InvalidBuffer instead.
    readStream(handles[3], 4, &st);
    EXPECT_EQ(ERR_CANSessionMux_NotAllowed, st) << "a closed handle";
    readStream(0, 4, &st);
    EXPECT_EQ(ERR_CANSessionMux_NotAllowed, st) << "handle 0";
    uint32_t got = 7;
    FRC_NetworkCommunication_CANSessionMux_readStreamSession(handles[0], nullptr, 4, &got, &st);
    EXPECT_EQ(ERR_CANSessionMux_InvalidBuffer, st) << "no messages buffer";
    tCANStreamMessage m[1];
    FRC_NetworkCommunication_CANSessionMux_readStreamSession(handles[0], m, 1, nullptr, &st);
    EXPECT_EQ(ERR_CANSessionMux_InvalidBuffer, st) << "no count";
    FRC_NetworkCommunication_CANSessionMux_openStreamSession(nullptr, 0, 0, 4, &st);
    EXPECT_EQ(ERR_CANSessionMux_InvalidBuffer, st) << "no handle";
    openStream(0, ANY, 0, &st);
    EXPECT_EQ(ERR_CANSessionMux_InvalidBuffer, st) << "maxMessages 0";
    float share = 0;
    uint32_t n = 0;
    // Only the fourth counter pointer is null; the other counters share n.
    FRC_NetworkCommunication_CANSessionMux_getCANStatus(&share, &n, &n, nullptr, &n, &st);
    EXPECT_EQ(ERR_CANSessionMux_InvalidBuffer, st) << "a null counter";
    // An open stream with nothing waiting reads as success with zero frames.
    EXPECT_TRUE(readStream(handles[1], 4, &st).empty());
    EXPECT_EQ(0, st) << "nothing waits: 0 frames at once";
}

// Presence frames of lumabar 5 a stream sees from now over `ms`, as offsets
// (ms) from now.
std::vector<int64_t> presenceOffsets(int64_t ms) {
    // Start time in ms. The offsets subtract its low 32 bits, matching the stamps' width.
    const int64_t start = kelto::nowUs() / 1000;
    // The buffer is large enough that no frame is dropped during the interval.
    const uint32_t h = openStream(PRESENCE_5, 0xFFFFFFFF, 100000);
    virtualClockAdvanceUs(ms * 1000);
    std::vector<int64_t> out;
    for (const Seen& s : readStream(h, 100000))
        out.push_back(static_cast<int64_t>(s.ms) - static_cast<int64_t>(start & 0xFFFFFFFF));
    // Closed again so that repeated calls do not use up the 64 streams.
    FRC_NetworkCommunication_CANSessionMux_closeStreamSession(h);
    return out;
}

void applyFault(Bus& admin, Kind kind, int id, std::vector<std::string> pairs) {
    DeviceFault f;
    std::string err;
    ASSERT_TRUE(parseDeviceFault(pairs, &f, &err)) << err;
    ASSERT_TRUE(busEdit(
        admin,
        [&](BusImage& image, std::string*) {
            // Fault times count from the current virtual time, so at=100 means 100 ms after this
            // call.
            applyDeviceFault(image.slots[findDevice(image, kind, id)], f, kelto::nowUs());
            return true;
        },
        &err))
        << err;
}

TEST_F(StreamTest, SilenceCoversExactlyItsIntervalAndTheDeviceComesBackUnchanged) {
    add(kLumabar, 5, {"name=Front"});
    applyFault(*admin_, kLumabar, 5, {"silent_ms=200", "at=100"});  // silent in [100, 300) ms
    // Frames due from 100 through 250 ms are missing. 100 ms is inside the interval and 300 ms is
    // outside it.
    EXPECT_EQ(presenceOffsets(500), (std::vector<int64_t>{50, 300, 350, 400, 450, 500}));
    // latestPresenceUs at 250 ms, inside the silence, gives the frame at 50 ms.
    EXPECT_EQ(kStartUs + 50000, latestPresenceUs(device(kLumabar, 5), kStartUs + 250000))
        << "receive's newest presence frame in the silence is the one before it";
    EXPECT_EQ(0, send(NAME_5));
    advanceMs(5);
    EXPECT_EQ(text8("Front"), receive(NAME_5).data) << "back with its name after the silence";
}

TEST_F(StreamTest, SilentDeviceAnswersNothingAndTakesNoFrame) {
    add(kLumabar, 5, {"name=Front"});
    // Without at=, the silence starts now and lasts 100 ms.
    applyFault(*admin_, kLumabar, 5, {"silent_ms=100"});
    EXPECT_EQ(0, send(NAME_5, {'Z'}));  // would rename it
    EXPECT_EQ(0, send(NAME_5));
    advanceMs(20);
    EXPECT_EQ(ERR_CANSessionMux_MessageNotFound, receive(NAME_5).status);
    // The write was not taken: the name still begins with F.
    EXPECT_EQ('F', device(kLumabar, 5).name[0]);
}

TEST_F(StreamTest, LostPresenceShareIsWithinBoundsAndEveryReaderAgrees) {
    // period_ms=10 gives 100 frames a second, so 20000 ms schedule 2000 frames.
    add(kLumabar, 5, {"period_ms=10"});
    struct Case {
        const char* share;
        double low, high;
    };
    for (const Case& c : {Case{"0.3", 0.26, 0.34}, Case{"0", 0.0, 0.0}, Case{"1", 1.0, 1.0}}) {
        SCOPED_TRACE(c.share);
        // Each case sets the fault anew on the same device. Time keeps running across cases, and
        // the earlier cases' streams stay open.
        applyFault(*admin_, kLumabar, 5, {std::string("lose_presence=") + c.share});
        const uint32_t a = openStream(PRESENCE_5, 0xFFFFFFFF, 5000);
        const uint32_t b = openStream(0x08072400, 0xFFFFFFC0, 5000);
        advanceMs(20000);  // 2000 scheduled frames
        const std::vector<Seen> seenA = readStream(a, 5000), seenB = readStream(b, 5000);
        // The exact stream and the masked one must see the same frames, so a loss applies to the
        // frame on the bus, not to each reader.
        EXPECT_EQ(seenA, seenB);
        // For example, 1400 of 2000 seen gives 1 - 0.7 = 0.3 lost. Shares 0 and 1 must come out
        // exact.
        const double lost = 1.0 - seenA.size() / 2000.0;
        EXPECT_GE(lost, c.low);
        EXPECT_LE(lost, c.high);
    }
}

TEST_F(StreamTest, SharedIdSendsTwoPhasesAndBothAnswer) {
    add(kLumabar, 5, {"name=One"});
    std::string err;
    ASSERT_TRUE(busEdit(
        *admin_,
        [&](BusImage& image, std::string*) {
            // On this fresh bus the first device is found by kind and ID. A second kLumabar at ID
            // 5, named T, goes into slot 1.
            const int first = findDevice(image, kLumabar, 5);
            image.slots[1] = newDevice(kLumabar, 5, kelto::nowUs());
            image.slots[1].name[0] = 'T';
            // As the expected offsets show, the two devices' presence frames then interleave 25 ms
            // apart: 25, 50, 75, 100.
            shareIdWith(image.slots[1], image.slots[first]);
            // slotCount is set to 2 so that slot 1 is seen.
            image.header.slotCount = 2;
            return true;
        },
        &err))
        << err;
    EXPECT_EQ(presenceOffsets(100), (std::vector<int64_t>{25, 50, 75, 100}));
    const uint32_t h = openStream(NAME_5, 0xFFFFFFFF, 10);
    EXPECT_EQ(0, send(NAME_5));
    advanceMs(5);
    // Both devices answer the single query, and One's reply comes before T's.
    const std::vector<Seen> replies = readStream(h);
    ASSERT_EQ(2u, replies.size());
    EXPECT_EQ(std::vector<uint8_t>({'O', 'n', 'e', 0, 0, 0, 0, 0}), replies[0].data);
    EXPECT_EQ(std::vector<uint8_t>({'T', 0, 0, 0, 0, 0, 0, 0}), replies[1].data);
}

TEST_F(StreamTest, RemovedThenAddedReadsAsSilenceThenPresence) {
    add(kLumabar, 5);
    const uint32_t h = openStream(PRESENCE_5, 0xFFFFFFFF, 100);
    advanceMs(100);
    // Frames at 50 and 100 ms.
    EXPECT_EQ(2u, readStream(h).size());
    std::string err;
    ASSERT_TRUE(busEdit(
        *admin_,
        [&](BusImage& image, std::string*) {
            // Clearing the slot to a value-initialised Device removes the device.
            image.slots[findDevice(image, kLumabar, 5)] = Device{};
            return true;
        },
        &err));
    advanceMs(300);
    EXPECT_TRUE(readStream(h).empty()) << "removed: silence";
    add(kLumabar, 5);  // its phase starts now, at 400 ms
    advanceMs(100);
    // The new phase gives frames at 450 and 500 ms.
    EXPECT_EQ(readStream(h), (std::vector<Seen>{{PRESENCE_5, at(450), presence()},
                                                {PRESENCE_5, at(500), presence()}}));
}

// share starts at -1 and st at 1, so values the call wrote can be told apart.
struct Status {
    int32_t st = 1;
    float share = -1;
    uint32_t busOff = 0, txFull = 0, rx = 0, tx = 0;
};

Status status() {
    Status s;
    FRC_NetworkCommunication_CANSessionMux_getCANStatus(&s.share, &s.busOff, &s.txFull, &s.rx,
                                                        &s.tx, &s.st);
    return s;
}

TEST_F(StreamTest, StatusShareFollowsTheFrameRate) {
    add(kLumabar, 5, {"period_ms=1"});  // 1000 presence frames a second
    add(kTorvexc, 9, {"period_ms=2"});  // 500
    advanceMs(1500);
    // Expected share: the bits of 1500 eight-byte frames over one second, computed in 64 bits.
    const double presenceShare = busShare(1500 * int64_t{canFrameBits(8)}, 1000000);
    Status s = status();  // the second before
    EXPECT_EQ(0, s.st);
    EXPECT_NEAR(presenceShare, s.share, 0.002);
    auto other = otherProcess(dir_);
    for (int i = 0; i < 200; ++i) {  // 200 empty frames in 0.5 s, of another process
        advanceMs(2);
        otherSends(*other, 0x02070000);
    }
    EXPECT_EQ(0, send(0x02070001));  // ours counts too: it took the bus's time
    s = status();
    // The 600 presence frames are 1500 a second over the 400 ms the loop advanced. The 201 empty
    // frames are the other process's 200 plus ours, all over 400 000 µs.
    EXPECT_NEAR(busShare(600 * int64_t{canFrameBits(8)} + 201 * int64_t{canFrameBits(0)}, 400000),
                s.share, 0.002);
    // No bus faults are set, so all four counters are zero.
    EXPECT_EQ(0u, s.busOff + s.txFull + s.rx + s.tx);
}

TEST_F(StreamTest, BusCountsAddUpFromTheirTime) {
    std::string err;
    BusFaultEvent now{}, later{};
    // bus_off=2 and rx_errors=5 take effect now. The second event adds tx_full=1 and tx_errors=3
    // at 100 ms.
    ASSERT_TRUE(parseBusFault({"bus_off=2", "rx_errors=5"}, kelto::nowUs(), &now, &err)) << err;
    ASSERT_TRUE(parseBusFault({"tx_full=1", "tx_errors=3", "at=100"}, kelto::nowUs(), &later, &err))
        << err;
    ASSERT_TRUE(busEdit(
        *admin_,
        [&](BusImage& image, std::string* e) {
            return addBusFault(image.faults, now, kelto::nowUs(), e) &&
                   addBusFault(image.faults, later, kelto::nowUs(), e);
        },
        &err))
        << err;
    Status s = status();
    // Counters in the order busOff, txFull, rx, tx; only the first event counts so far.
    EXPECT_EQ(std::vector<uint32_t>({2, 0, 5, 0}),
              std::vector<uint32_t>({s.busOff, s.txFull, s.rx, s.tx}));
    advanceMs(100);
    s = status();
    // At exactly 100 ms the later event counts too.
    EXPECT_EQ(std::vector<uint32_t>({2, 1, 5, 3}),
              std::vector<uint32_t>({s.busOff, s.txFull, s.rx, s.tx}));
}

TEST(FaultWords, BadFaultsAreRefusedNamingThePair) {
    struct Case {
        std::vector<std::string> pairs;
        const char* says;
    };
    // Each refused fault's message must contain the given text, which names the faulty pair or
    // what is missing.
    const Case cases[] = {
        {{"silent_ms=-1"}, "silent_ms"},
        {{"silent_ms=x"}, "silent_ms"},
        {{"at=5"}, "at= goes with silent_ms="},
        {{"lose_presence=1.5"}, "lose_presence"},
        {{"loud=1"}, "unknown fault"},
        {{"silent_ms"}, "KEY=VALUE"},
        {{}, "no fault"},
    };
    for (const Case& c : cases) {
        DeviceFault f;
        std::string err;
        EXPECT_FALSE(parseDeviceFault(c.pairs, &f, &err));
        EXPECT_NE(std::string::npos, err.find(c.says)) << err;
    }
    BusFaultEvent e{};
    std::string err;
    // A bus fault with only at= is refused. 4294967296 is 2^32, one past the uint32_t range, and
    // errors is not a key.
    EXPECT_FALSE(parseBusFault({"at=5"}, 0, &e, &err));
    EXPECT_FALSE(parseBusFault({"bus_off=4294967296"}, 0, &e, &err));
    EXPECT_FALSE(parseBusFault({"errors=1"}, 0, &e, &err));
}

TEST(FaultWords, AFullTableFoldsThePastEvents) {
    BusFaults faults{};
    std::string err;
    BusFaultEvent one{};
    one.add[kBusOff] = 1;
    // Fills every slot with a one-count bus-off event at 1000 + i µs.
    for (int i = 0; i < kBusFaultEvents; ++i) {
        one.atUs = 1000 + i;
        ASSERT_TRUE(addBusFault(faults, one, 0, &err)) << err;
    }
    BusFaultEvent future = one;
    future.atUs = 5000;
    // At time 0 every event lies ahead, so none can be folded and the full table refuses.
    EXPECT_FALSE(addBusFault(faults, future, 0, &err)) << "all still to come";
    // At 2000 µs the events before that time can be folded to make room, and their counts are
    // kept, as the totals below show.
    ASSERT_TRUE(addBusFault(faults, future, 2000, &err)) << err;
    uint32_t counts[kBusCounterCount];
    // At 4999 µs the future event has not started, so the count is one per filled slot; at 5000 it
    // adds one more.
    busCounters(faults, 4999, counts);
    EXPECT_EQ(static_cast<uint32_t>(kBusFaultEvents), counts[kBusOff]);
    busCounters(faults, 5000, counts);
    EXPECT_EQ(static_cast<uint32_t>(kBusFaultEvents + 1), counts[kBusOff]);
}

}  // namespace
}  // namespace kelto::sim::testing
