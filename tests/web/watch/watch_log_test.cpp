// The watch's lines for its viewers: kept up to their bounds, each device's
// row lines kept beyond them, and what a viewer gets after a line it read.
#include "watch/watch_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelto::web {
namespace {

std::string seen(const char* kind, int id) {
    return std::string(R"({"event":"seen","t":0.1,"kind":")") + kind + R"(","id":)" +
           std::to_string(id) + R"(,"period_ms":50})";
}

std::string device(const char* event, const char* kind, int id) {
    return std::string(R"({"event":")") + event + R"(","t":1,"kind":")" + kind + R"(","id":)" +
           std::to_string(id) + "}";
}

std::string bus(int n) {
    return R"({"event":"bus","t":)" + std::to_string(n) + R"(,"utilization":18.3})";
}

std::vector<uint64_t> indices(const std::vector<WatchLine>& lines) {
    std::vector<uint64_t> out;
    for (const WatchLine& line : lines) out.push_back(line.index);
    return out;
}

TEST(WatchLog, NumbersItsLinesAndGivesThoseAfterOne) {
    WatchLog log(100, 1 << 20);
    EXPECT_EQ(log.last(), 0u);
    EXPECT_EQ(log.append(seen("lumabar", 5)), 1u);
    EXPECT_EQ(log.append(bus(1)), 2u);
    EXPECT_EQ(log.append(bus(2)), 3u);
    EXPECT_EQ(indices(log.after(0, 1 << 20)), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(indices(log.after(2, 1 << 20)), (std::vector<uint64_t>{3}));
    EXPECT_TRUE(log.after(3, 1 << 20).empty());
    EXPECT_EQ(log.after(1, 1 << 20)[0].text, bus(1));
    log.clear();
    EXPECT_EQ(log.last(), 0u);
    EXPECT_TRUE(log.after(0, 1 << 20).empty());
    EXPECT_EQ(log.append(bus(9)), 1u);
}

TEST(WatchLog, GivesAtMostAboutTheBytesAskedButAlwaysOneLine) {
    WatchLog log(100, 1 << 20);
    for (int i = 0; i < 10; ++i) log.append(bus(i));
    EXPECT_EQ(log.after(0, 1).size(), 1u);
    const size_t line = bus(0).size();
    EXPECT_EQ(log.after(0, 3 * line).size(), 3u);
}

// Beyond its bound of lines or bytes the oldest go, but a viewer who asks
// for them gets each device's seen line, its latest status line and its
// latest lost or back line, in their order, then the lines kept.
TEST(WatchLog, KeepsEachDevicesRowLinesBeyondItsBounds) {
    struct Case {
        const char* bound;
        size_t maxLines, maxBytes;
    };
    const Case cases[] = {{"lines", 4, 1 << 20}, {"bytes", 1000, 4 * bus(10).size()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bound);
        WatchLog log(c.maxLines, c.maxBytes);
        log.append(seen("lumabar", 5));                    // 1
        log.append(seen("torvexc", 7));                    // 2
        log.append(device("lost", "torvexc", 7));          // 3
        log.append(device("status", "lumabar", 5));        // 4
        log.append(device("back", "torvexc", 7));          // 5
        log.append(device("status", "lumabar", 5));        // 6
        log.append(device("seen", "torvexc", 7));          // 7: not its first
        for (int i = 10; i < 14; ++i) log.append(bus(i));  // 8 to 11, the kept ones
        EXPECT_EQ(indices(log.after(0, 1 << 20)),
                  (std::vector<uint64_t>{1, 2, 5, 6, 8, 9, 10, 11}));
        // A viewer who has read up to line 5 gets the rest, without repeats.
        EXPECT_EQ(indices(log.after(5, 1 << 20)), (std::vector<uint64_t>{6, 8, 9, 10, 11}));
        EXPECT_EQ(indices(log.after(9, 1 << 20)), (std::vector<uint64_t>{10, 11}));
    }
}

TEST(WatchLog, ALineThatIsNotADevicesIsKeptOnlyWithinTheBound) {
    WatchLog log(2, 1 << 20);
    log.append("not json");
    log.append(R"({"event":"seen","kind":5,"id":"x"})");
    log.append(bus(1));
    log.append(bus(2));
    EXPECT_EQ(indices(log.after(0, 1 << 20)), (std::vector<uint64_t>{3, 4}));
}

}  // namespace
}  // namespace kelto::web
