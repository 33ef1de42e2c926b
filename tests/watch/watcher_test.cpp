// The analysis on frames with known gaps: the exact events, their order, the
// summary's numbers, and the shared-ID detector.
#include "watcher.h"

#include <gtest/gtest.h>
#include <linux/can/error.h>

#include "contract.h"
#include "watch_fixture.h"

namespace watch {
namespace {

// Frame times are in microseconds, so 50 * MS is 50 ms.
constexpr int64_t MS = 1000;

// Lighting controller 3 every 50 ms, silent after its frame at 1.0 s until
// 1.5 s; motor controller 5 every 20 ms throughout; 3 s.
std::vector<WatchFrame> oneDropout() {
    // every stops before toUs, so bounds of 1001 and 3001 ms keep the frames at 1.0 s and 3.0 s.
    // That gives lumabar 3 frames 0..1000 ms (21) and 1500..3000 ms (31), and torvexc 5 frames
    // 0..3000 ms (151).
    return merged({every(LUMABAR, 3, 50 * MS, 0, 1001 * MS),
                   every(LUMABAR, 3, 50 * MS, 1500 * MS, 3001 * MS),
                   every(TORVEXC, 5, 20 * MS, 0, 3001 * MS)});
}

TEST(Watcher, ReportsADropoutWithItsThresholdAndGap) {
    Recorder r;
    r.feed(oneDropout());
    // finish at 3.0 s closes the watch and emits the summary that the checks below read as the
    // last event.
    r.watcher.finish(3000 * MS);
    const auto seen = r.of("seen");
    ASSERT_EQ(seen.size(), 2u);
    // Both devices are reported at their fifth frame: torvexc at 0, 20, 40, 60, 80 ms, and lumabar
    // at 0, 50, 100, 150, 200 ms.
    EXPECT_EQ(seen[0],
              Json::parse(R"({"event":"seen","t":0.08,"kind":"torvexc","id":5,"period_ms":20})"));
    EXPECT_EQ(seen[1],
              Json::parse(R"({"event":"seen","t":0.2,"kind":"lumabar","id":3,"period_ms":50})"));
    // Lost when more than WATCH_LOST_PERIODS periods passed since 1.0 s.
    static_assert(kelto::WATCH_LOST_PERIODS == 3, "the times below are 3 periods of 50 ms");
    // 1.15 s is the last frame at 1.0 s plus 3 × 50 ms.
    EXPECT_EQ(r.of("lost"),
              std::vector<Json>{Json::parse(
                  R"({"event":"lost","t":1.15,"kind":"lumabar","id":3,"last_t":1.0})")});
    // gap_ms is 1500 − 1000 ms, measured from the last frame before the silence.
    EXPECT_EQ(r.of("back"),
              std::vector<Json>{
                  Json::parse(R"({"event":"back","t":1.5,"kind":"lumabar","id":3,"gap_ms":500})")});
    EXPECT_TRUE(r.watcher.trouble());
    const Json summary = r.events.back();
    EXPECT_EQ(summary["event"], "summary");
    EXPECT_EQ(summary["t"], 3.0);
    // expected 61 is 3000 / 50 + 1 frames at 50 ms over 0..3000 ms, and frames is 21 + 31 = 52, so
    // the nine frames from 1050 to 1450 ms are missing. torvexc's 151 equals its expected count,
    // and its longest gap is its own period.
    EXPECT_EQ(summary["devices"], Json::parse(R"([
        {"kind":"lumabar","id":3,"frames":52,"expected":61,"longest_gap_ms":500,
         "dropouts":[{"t":1.0,"ms":500}]},
        {"kind":"torvexc","id":5,"frames":151,"expected":151,"longest_gap_ms":20,"dropouts":[]}])"));
}

// Besides the non-decreasing times, the order places three bus lines among lost at 1.15 s and back
// at 1.5 s, with the summary last.
TEST(Watcher, EventsComeInTimeOrder) {
    Recorder r;
    r.feed(oneDropout());
    r.watcher.finish(3000 * MS);
    // Times start at 0, so the first event only needs a non-negative t.
    double last = 0;
    std::vector<std::string> kinds;
    for (const Json& e : r.events) {
        EXPECT_GE(e["t"].get<double>(), last) << e;
        last = e["t"];
        kinds.push_back(e["event"]);
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"seen", "seen", "bus", "lost", "back", "bus", "bus",
                                               "summary"}));
}

// The silence runs from 1000 to 1150 ms: 150 ms, or exactly three 50 ms periods. So no lost event
// is emitted, no trouble is raised, and 150 is still the longest gap.
TEST(Watcher, NoDropoutWithoutSilencePastTheThreshold) {
    // A silence of exactly WATCH_LOST_PERIODS periods is not more than it.
    Recorder r;
    r.feed(merged({every(LUMABAR, 9, 50 * MS, 0, 1001 * MS),
                   every(LUMABAR, 9, 50 * MS, 1150 * MS, 2001 * MS)}));
    r.watcher.finish(2000 * MS);
    EXPECT_TRUE(r.of("lost").empty());
    EXPECT_FALSE(r.watcher.trouble());
    EXPECT_EQ(r.events.back()["devices"][0]["longest_gap_ms"], 150);
}

// Frames stop at 1.0 s and finish comes at 2.0 s, so the open silence counts as a 1000 ms dropout
// marked ongoing and is also the longest gap.
TEST(Watcher, ADeviceStillSilentAtTheEndIsAnOngoingDropout) {
    Recorder r;
    r.feed(every(TORVEXC, 1, 50 * MS, 0, 1001 * MS));
    r.watcher.finish(2000 * MS);
    EXPECT_EQ(r.of("lost").size(), 1u);
    EXPECT_EQ(r.events.back()["devices"][0]["dropouts"],
              Json::parse(R"([{"t":1.0,"ms":1000,"ongoing":true}])"));
    EXPECT_EQ(r.events.back()["devices"][0]["longest_gap_ms"], 1000);
    EXPECT_TRUE(r.watcher.trouble());
}

TEST(Watcher, ReportsStatusChanges) {
    Recorder r;
    std::vector<WatchFrame> frames = every(LUMABAR, 4, 50 * MS, 0, 601 * MS);
    // The status byte goes from 0 to 3 at the frame at 300 ms, and stays 3 after, so exactly one
    // change is reported.
    for (WatchFrame& f : frames) f.data[kelto::PRESENCE_STATUS_BYTE] = f.timeUs >= 300 * MS ? 3 : 0;
    r.feed(frames);
    r.watcher.finish(600 * MS);
    EXPECT_EQ(r.of("status"),
              std::vector<Json>{Json::parse(
                  R"({"event":"status","t":0.3,"kind":"lumabar","id":4,"old":0,"new":3})")});
    EXPECT_FALSE(r.watcher.trouble());
}

// 0x123 has neither the extended flag nor a presence entry, so it names no device: heardAny stays
// false and the summary's device list is empty.
TEST(Watcher, NobodyHeard) {
    Recorder r;
    WatchFrame other;
    other.canId = 0x123;
    other.timeUs = 100 * MS;
    r.watcher.frame(other);
    r.watcher.finish(500 * MS);
    EXPECT_FALSE(r.watcher.heardAny());
    EXPECT_EQ(r.events.back()["devices"], Json::array());
}

struct SharedCase {
    const char* what;
    std::vector<std::vector<WatchFrame>> frames;
    bool shared;
};

// jittered alternates intervals of 54 and 46 ms around one 50 ms device, which must not be taken
// for two devices at one ID.
TEST(Watcher, FindsTwoDevicesAtOneIdButNotOneFastDevice) {
    std::vector<WatchFrame> jittered = every(TORVEXC, 8, 50 * MS, 0, 3000 * MS);
    for (size_t i = 0; i < jittered.size(); ++i) jittered[i].timeUs += (i % 2 == 0 ? 0 : 4 * MS);
    // Merged, two 60 ms streams 20 ms apart give intervals alternating 20 and 40 ms, and two 50 ms
    // streams 33 ms apart give 33 and 17 ms. Uneven pairs like these mark a shared ID, while two
    // 60 ms streams 30 ms apart give an even 30 ms.
    const SharedCase cases[] = {
        {"two at 60 ms, a third apart",
         {every(LUMABAR, 7, 60 * MS, 0, 3000 * MS), every(LUMABAR, 7, 60 * MS, 20 * MS, 3000 * MS)},
         true},
        {"two at 50 ms, two thirds apart",
         {every(TORVEXC, 7, 50 * MS, 0, 3000 * MS), every(TORVEXC, 7, 50 * MS, 33 * MS, 3000 * MS)},
         true},
        {"one at 30 ms", {every(LUMABAR, 7, 30 * MS, 0, 3000 * MS)}, false},
        {"one at 50 ms, every other frame 4 ms late", {jittered}, false},
        // Exactly half a period apart: indistinguishable from one device at 30 ms.
        {"two at 60 ms, half apart",
         {every(LUMABAR, 7, 60 * MS, 0, 3000 * MS), every(LUMABAR, 7, 60 * MS, 30 * MS, 3000 * MS)},
         false},
    };
    for (const SharedCase& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder r;
        r.feed(merged(c.frames));
        r.watcher.finish(3000 * MS);
        EXPECT_EQ(r.of("shared_id").size(), c.shared ? 1u : 0u);
        // Every case must also stay free of lost events, since the merged streams never fall
        // silent.
        EXPECT_TRUE(r.of("lost").empty());
    }
}

TEST(Watcher, SharedIdNamesTheDevicesPeriod) {
    Recorder r;
    r.feed(merged({every(LUMABAR, 7, 60 * MS, 0, 1000 * MS),
                   every(LUMABAR, 7, 60 * MS, 20 * MS, 1000 * MS)}));
    const auto shared = r.of("shared_id");
    ASSERT_EQ(shared.size(), 1u);
    // period_ms is each device's own 60 ms period, not the 20 or 40 ms intervals of the merged
    // stream.
    EXPECT_EQ(shared[0]["period_ms"], 60);
    EXPECT_EQ(shared[0]["kind"], "lumabar");
    EXPECT_EQ(shared[0]["id"], 7);
    // Four pairs of intervals after the first frame: the ninth interval's frame.
    EXPECT_EQ(shared[0]["t"], 0.24);
}

// This builds a SocketCAN error frame as linux/can/error.h lays it out: the error classes are
// or'ed into the ID beside CAN_ERR_FLAG, controller detail goes in data[1] and protocol detail in
// data[2].
WatchFrame errorFrame(int64_t tUs, uint32_t classes, uint8_t controller = 0, uint8_t protocol = 0) {
    WatchFrame f;
    f.timeUs = tUs;
    f.canId = CAN_ERR_FLAG | classes;
    f.len = CAN_ERR_DLC;
    f.data[1] = controller;
    f.data[2] = protocol;
    return f;
}

TEST(Watcher, BusLinesFromTheLogsFramesAndErrorFrames) {
    Recorder r;
    std::vector<WatchFrame> frames;
    // These data frames fill only the first second, and its bus line must show 10.0 percent
    // utilization.
    for (int i = 0; i < 900; ++i) {  // 900 standard frames of 8 bytes in the first second
        WatchFrame f;
        f.timeUs = i * MS;
        f.canId = 0x123;
        f.len = 8;
        frames.push_back(f);
    }
    // The first four error frames fall between 1 and 2 s. They are expected to count as one each
    // of bus_off, tx_full, rx_errors (the bit error) and tx_errors (CAN_ERR_PROT_TX).
    frames.push_back(errorFrame(1100 * MS, CAN_ERR_BUSOFF));
    frames.push_back(errorFrame(1200 * MS, CAN_ERR_CRTL, CAN_ERR_CRTL_TX_OVERFLOW));
    frames.push_back(errorFrame(1300 * MS, CAN_ERR_PROT, 0, CAN_ERR_PROT_BIT));
    frames.push_back(errorFrame(1400 * MS, CAN_ERR_PROT | CAN_ERR_BUSERROR, 0, CAN_ERR_PROT_TX));
    // At 2.5 s the ACK error falls after the last whole-second line, so only the summary counts
    // it, as its second tx error.
    frames.push_back(errorFrame(2500 * MS, CAN_ERR_ACK));
    r.feed(frames);
    r.watcher.finish(2600 * MS);
    const auto bus = r.of("bus");
    ASSERT_EQ(bus.size(), 2u);
    // One bus line per whole second: 0..1 s carries the 900 frames, and 1..2 s has no data frames,
    // so its utilization is 0.0.
    EXPECT_EQ(bus[0], Json::parse(R"({"event":"bus","t":1.0,"utilization":10.0,"bus_off":0,
                                      "tx_full":0,"rx_errors":0,"tx_errors":0})"));
    EXPECT_EQ(bus[1], Json::parse(R"({"event":"bus","t":2.0,"utilization":0.0,"bus_off":1,
                                      "tx_full":1,"rx_errors":1,"tx_errors":1})"));
    // The open window's ACK error counts in the summary's totals.
    EXPECT_EQ(r.events.back()["bus"],
              Json::parse(R"({"utilization":{"min":0.0,"mean":5.0,"max":10.0},
        "bus_off":1,"tx_full":1,"rx_errors":1,"tx_errors":2})"));
    EXPECT_TRUE(r.watcher.trouble());
}

// The frames run from 0 to 390 ms and the watch ends at 500 ms, before any one-second line. The
// summary instead takes the load over the 0.5 s span, giving 0.6 for min, mean and max alike.
TEST(Watcher, AWatchShorterThanABusLineHasTheLoadOfItsSpan) {
    Recorder r;
    r.feed(every(LUMABAR, 2, 10 * MS, 0, 400 * MS));  // 40 frames of 75 bits in 0.5 s
    r.watcher.finish(500 * MS);
    EXPECT_TRUE(r.of("bus").empty());
    EXPECT_EQ(r.events.back()["bus"]["utilization"],
              Json::parse(R"({"min":0.6,"mean":0.6,"max":0.6})"));
}

TEST(Watcher, LiveBusLinesCarryTheLibrarysFigures) {
    // With BusFrom::STATUS, the figures come from busStatus rather than from counting frames. A
    // load of 0.1234 appears as 12.3 percent, and finish's second argument appears as
    // dropped_frames.
    Recorder r(BusFrom::STATUS);
    r.feed(every(LUMABAR, 2, 50 * MS, 0, 2001 * MS));
    r.watcher.busStatus(1000 * MS, 0.1234f, BusCounts{0, 0, 2, 0});
    r.watcher.busStatus(2000 * MS, 0.25f, BusCounts{});
    r.watcher.finish(2000 * MS, 17);
    const auto bus = r.of("bus");
    ASSERT_EQ(bus.size(), 2u);
    EXPECT_EQ(bus[0]["utilization"], 12.3);
    EXPECT_EQ(bus[0]["rx_errors"], 2);
    EXPECT_EQ(r.events.back()["dropped_frames"], 17);
    EXPECT_EQ(r.events.back()["bus"]["rx_errors"], 2);
    // The device never falls silent, so trouble here comes from the reported rx errors or the
    // dropped frames.
    EXPECT_TRUE(r.watcher.trouble());
}

}  // namespace
}  // namespace watch
