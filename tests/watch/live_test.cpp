// The live watch on virtual time with a scripted stream: the dropout's
// events and how soon the lost line comes, stamps that wrap, the library's
// counters as differences, --log, a stop signal, the exit statuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "candump_log.h"
#include "contract.h"
#include "events.h"
#include "fake_stream.h"
#include "live_stream.h"
#include "presence_kinds.h"
#include "virtual_clock.h"
#include "watch_run.h"

namespace watch {
namespace {

constexpr int64_t START_US = 1700000000000000;
constexpr int64_t MS = 1000;

// A stream of standard output in memory, and when (virtual time) each line appeared.
struct Capture {
    Capture() { out = open_memstream(&buffer, &size); }
    ~Capture() {
        std::fclose(out);
        std::free(buffer);
    }
    std::vector<Json> lines() {
        std::fflush(out);
        std::vector<Json> found;
        std::string text(buffer, size);
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            found.push_back(Json::parse(text.substr(at, end - at)));
        return found;
    }
    std::vector<Json> of(const std::string& event) {
        std::vector<Json> found;
        for (const Json& j : lines())
            if (j.contains("event") && j["event"] == event) found.push_back(j);
        return found;
    }
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* out;
};

// Lighting controller 3 every 50 ms from 10 ms on, silent from its frame at
// 1010 ms until 1610 ms, until `untilMs`.
void scheduleDropout(int untilMs) {
    for (int t = 10; t < untilMs; t += 50)
        if (t <= 1010 || t >= 1610) fakeStreamArrive(START_US + t * MS, 0x08072403, {0});
}

class LiveWatch : public ::testing::Test {
  protected:
    void SetUp() override {
        virtualClockReset(START_US);
        fakeStreamReset();
    }
    int run(double seconds, std::FILE* log = nullptr) {
        LiveOptions options;
        options.seconds = seconds;
        options.log = log;
        options.logInterface = "can0";
        err = tmpfile();
        const int status = runLive(options, capture.out, err, &stop);
        return status;
    }
    std::string errText() {
        std::rewind(err);
        std::string text;
        for (int c; (c = std::fgetc(err)) != EOF;) text += static_cast<char>(c);
        return text;
    }
    void TearDown() override {
        if (err != nullptr) std::fclose(err);
    }
    Capture capture;
    std::FILE* err = nullptr;
    volatile std::sig_atomic_t stop = 0;
};

TEST(StampUnwrap, GoesOnPastTheWrapAndStepsBackASmallWay) {
    struct Case {
        std::vector<uint32_t> stamps;
        std::vector<int64_t> unwrapped;
    } const cases[] = {
        {{100, 150, 200}, {100, 150, 200}},
        {{0xFFFFFFF0u, 0xFFFFFFFFu, 5, 60}, {0xFFFFFFF0, 0xFFFFFFFF, 0x100000005, 0x10000003C}},
        {{10, 5, 0xFFFFFFFBu}, {10, 5, -5}},  // a stamp before the last: taken as earlier
        {{0, 0x7FFFFFFFu, 0xFFFFFFFEu},
         {0, 0x7FFFFFFF, 0xFFFFFFFE}},  // steps below 2^31 go forward
    };
    for (const Case& c : cases) {
        StampUnwrap unwrap;
        std::vector<int64_t> got;
        for (uint32_t stamp : c.stamps) got.push_back(unwrap.unwrap(stamp));
        EXPECT_EQ(got, c.unwrapped) << ::testing::PrintToString(c.stamps);
    }
}

TEST(StreamTime, TiesTheStampsToTheStartAtTheFirstFrame) {
    StreamTime time(1000000);
    EXPECT_EQ(time.nowUs(1005000), 5000);            // before a frame: local time since the start
    EXPECT_EQ(time.frameUs(70000, 1020000), 20000);  // read 20 ms after the start
    EXPECT_EQ(time.frameUs(70050, 1080000), 70000);  // 50 ms later by its stamp, read 60 ms later
    EXPECT_EQ(time.nowUs(1090000), 80000);           // the newest stamp + 10 ms since it was read
}

TEST_F(LiveWatch, ReportsADropoutSoonAfterItsThreshold) {
    scheduleDropout(3000);
    // The virtual time at which the lost line was written.
    int64_t lostAtUs = 0;
    virtualClockOnSleep([this, &lostAtUs](int) {
        if (lostAtUs == 0 && !capture.of("lost").empty()) lostAtUs = kelto::nowUs();
    });
    EXPECT_EQ(run(3), kelto::WATCH_TROUBLE);
    EXPECT_EQ(fakeStreamCalls().openId, 0u);
    EXPECT_EQ(fakeStreamCalls().openMask, 0u);
    EXPECT_TRUE(fakeStreamCalls().closed);
    // Silence past 3 periods of 50 ms after the frame at 1010 ms: 1160 ms.
    const double thresholdS = 1.160;
    const auto lost = capture.of("lost");
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_NEAR(lost[0]["t"].get<double>(), thresholdS, 0.050);
    EXPECT_NEAR(lost[0]["last_t"].get<double>(), 1.010, 0.050);
    EXPECT_LE(lostAtUs - START_US, 1160 * MS + 100 * MS);
    const auto back = capture.of("back");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_NEAR(back[0]["t"].get<double>(), 1.610, 0.050);
    EXPECT_EQ(back[0]["gap_ms"], 600);
    const auto seen = capture.of("seen");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["period_ms"], 50);
    const Json summary = capture.lines().back();
    EXPECT_EQ(summary["event"], "summary");
    // The start is tied to the first frame read (at the first poll): up to one poll late.
    EXPECT_NEAR(summary["t"].get<double>(), 3.0, POLL_MS / 1000.0 + 0.005);
    EXPECT_EQ(summary["devices"][0]["dropouts"].size(), 1u);
    EXPECT_EQ(summary["devices"][0]["dropouts"][0]["ms"], 600);
    EXPECT_EQ(summary["devices"][0]["frames"], 49);
    EXPECT_EQ(capture.of("bus").size(), 3u);
}

TEST_F(LiveWatch, StampsThatWrapGiveTheSameEvents) {
    scheduleDropout(3000);
    ASSERT_EQ(run(3), kelto::WATCH_TROUBLE);
    const std::vector<Json> plain = capture.lines();
    // The library's clock wraps 1.5 s into the watch, during the silence's end.
    SetUp();
    Capture wrapped;
    scheduleDropout(3000);
    const uint32_t startMs = static_cast<uint32_t>(START_US / 1000);
    fakeStreamSetStampOffsetMs(0u - startMs - 1500u);
    LiveOptions options;
    options.seconds = 3;
    EXPECT_EQ(runLive(options, wrapped.out, err, &stop), kelto::WATCH_TROUBLE);
    EXPECT_EQ(wrapped.lines(), plain);
}

TEST_F(LiveWatch, BusLinesAreDifferencesOfTheLibrarysCounters) {
    scheduleDropout(1000);  // no dropout within the watch
    fakeStreamSetCanStatus({0.1f, 2, 0, 5, 1, 0});
    virtualClockOnSleep([](int) {
        if (kelto::nowUs() >= START_US + 1500 * MS) fakeStreamSetCanStatus({0.2f, 3, 0, 8, 1, 0});
    });
    EXPECT_EQ(run(2.5), kelto::WATCH_TROUBLE);
    const auto bus = capture.of("bus");
    ASSERT_EQ(bus.size(), 2u);
    EXPECT_EQ(bus[0]["rx_errors"], 0);
    EXPECT_EQ(bus[0]["utilization"], 10.0);
    EXPECT_EQ(bus[1]["rx_errors"], 3);
    EXPECT_EQ(bus[1]["bus_off"], 1);
    EXPECT_EQ(bus[1]["tx_errors"], 0);
    EXPECT_EQ(bus[1]["utilization"], 20.0);
    EXPECT_NEAR(bus[0]["t"].get<double>(), 1.0, POLL_MS / 1000.0 + 0.005);  // at a poll
    EXPECT_EQ(capture.lines().back()["bus"]["rx_errors"], 3);
}

TEST_F(LiveWatch, NoDropoutNoErrorExitsZero) {
    for (int t = 0; t < 2000; t += 20) fakeStreamArrive(START_US + t * MS, 0x0207241F, {1});
    EXPECT_EQ(run(2), 0);
    EXPECT_TRUE(capture.of("lost").empty());
    EXPECT_EQ(capture.lines().back()["devices"][0]["kind"], "torvexc");
    EXPECT_EQ(capture.lines().back()["devices"][0]["id"], 31);
}

TEST_F(LiveWatch, NobodyHeardEndsWithTheToolsError) {
    fakeStreamArrive(START_US + 100 * MS, 0x123, {});
    EXPECT_EQ(run(1), kelto::NO_DEVICES);
    const auto lines = capture.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2]["event"], "summary");
    EXPECT_EQ(lines.back(), Json::parse(R"({"error":"No devices found"})"));
}

TEST_F(LiveWatch, AStreamTheLibraryRefuses) {
    fakeStreamSetOpenStatus(ERR_CANSessionMux_NotInitialized);
    EXPECT_EQ(run(1), kelto::WATCH_NO_STREAM);
    EXPECT_EQ(errText(), "kelto_watch: the CAN library would not open a stream (status -44089)\n");
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(LiveWatch, StopsCleanlyWhenAsked) {
    scheduleDropout(3000);
    virtualClockOnSleep([this](int) {
        if (kelto::nowUs() >= START_US + 500 * MS) stop = 1;
    });
    EXPECT_EQ(run(0), 0);
    const Json summary = capture.lines().back();
    EXPECT_EQ(summary["event"], "summary");
    EXPECT_NEAR(summary["t"].get<double>(), 0.5, POLL_MS / 1000.0 + 0.005);  // the next poll
}

TEST_F(LiveWatch, LogsEveryFrameAsACandumpLog) {
    scheduleDropout(1200);
    fakeStreamArrive(START_US + 30 * MS, 0x00000123, {0xAB, 0xCD});
    std::FILE* log = tmpfile();
    EXPECT_EQ(run(1.2, log), kelto::WATCH_TROUBLE);
    std::rewind(log);
    char line[256];
    std::vector<int64_t> times;
    std::vector<uint32_t> ids;
    while (std::fgets(line, sizeof line, log) != nullptr) {
        WatchFrame f;
        int64_t t;
        std::string why;
        const std::string text(line);
        ASSERT_EQ(parseLogLine(text.data(), text.size() - 1, &t, &f, &why), LineKind::FRAME)
            << text;
        EXPECT_EQ(text.find(" can0 "), 19u) << text;
        times.push_back(t);
        ids.push_back(f.canId & CAN_EFF_MASK);
    }
    std::fclose(log);
    ASSERT_EQ(times.size(), 22u);  // 21 presence frames and the other one
    EXPECT_EQ(ids[1], 0x123u);
    EXPECT_EQ(times[2] - times[0], 50 * MS);
    // On the wall clock of the start: the first frame read at the first poll.
    EXPECT_EQ(times[0], START_US + POLL_MS * MS);
}

}  // namespace
}  // namespace watch
