// The candump log parser on a table of good and malformed lines, the line
// writer, and the replay source's line numbers.
#include "candump_log.h"

#include <gtest/gtest.h>
#include <linux/can/error.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "replay_source.h"

namespace watch {
namespace {

struct GoodLine {
    const char* line;
    int64_t timeUs;
    uint32_t canId;
    std::vector<uint8_t> data;
    bool fd;
};

// Times are seconds with six fraction digits, turned into microseconds: 1700000000.050000 gives
// 1700000000050000. An eight-digit identifier gets CAN_EFF_FLAG, unless the error bit is set, in
// which case it becomes an error frame with no extended flag. Hex may be lowercase or dotted. The
// "_C" suffix is accepted after 8 bytes. "##" starts an FD frame with one flags digit. A trailing
// " R", " T" or "\r" is accepted.
const GoodLine GOOD[] = {
    {"(1700000000.050000) can0 08072403#01",
     1700000000050000,
     0x08072403 | CAN_EFF_FLAG,
     {0x01},
     false},
    {"(0000000001.000001) vcan0 123#DEADBEEF", 1000001, 0x123, {0xDE, 0xAD, 0xBE, 0xEF}, false},
    {"(1.000000) can0 123#deadbeef", 1000000, 0x123, {0xDE, 0xAD, 0xBE, 0xEF}, false},
    {"(1.000000) can0 7FF#", 1000000, 0x7FF, {}, false},
    {"(1.000000) can0 123#11.22.33", 1000000, 0x123, {0x11, 0x22, 0x33}, false},
    {"(1.000000) can0 1FFFFFFF#0102030405060708",
     1000000,
     0x1FFFFFFF | CAN_EFF_FLAG,
     {1, 2, 3, 4, 5, 6, 7, 8},
     false},
    {"(1.000000) can0 123#0102030405060708_C", 1000000, 0x123, {1, 2, 3, 4, 5, 6, 7, 8}, false},
    {"(1.000000) can0 123#R", 1000000, 0x123 | CAN_RTR_FLAG, {}, false},
    {"(1.000000) can0 02072405#R", 1000000, 0x02072405 | CAN_EFF_FLAG | CAN_RTR_FLAG, {}, false},
    {"(1.000000) can0 20000040#0000000000000000",
     1000000,
     CAN_ERR_FLAG | CAN_ERR_BUSOFF,
     {0, 0, 0, 0, 0, 0, 0, 0},
     false},
    {"(1.000000) can0 123##1112233", 1000000, 0x123, {0x11, 0x22, 0x33}, true},
    {"(1.000000) can0 123##0", 1000000, 0x123, {}, true},
    {"(1.000000) can0 08072403#01 R", 1000000, 0x08072403 | CAN_EFF_FLAG, {0x01}, false},
    {"(1.000000) can0 08072403#01 T", 1000000, 0x08072403 | CAN_EFF_FLAG, {0x01}, false},
    {"(1.000000) can0 08072403#01\r", 1000000, 0x08072403 | CAN_EFF_FLAG, {0x01}, false},
};

TEST(CandumpLog, ReadsEveryFormOfFrameLine) {
    for (const GoodLine& g : GOOD) {
        SCOPED_TRACE(g.line);
        WatchFrame frame;
        int64_t timeUs = -1;
        std::string why;
        // The parser reads the explicit length, so the line needs no terminating null.
        ASSERT_EQ(parseLogLine(g.line, std::strlen(g.line), &timeUs, &frame, &why), LineKind::FRAME)
            << why;
        EXPECT_EQ(timeUs, g.timeUs);
        EXPECT_EQ(frame.canId, g.canId);
        EXPECT_EQ(frame.fd, g.fd);
        EXPECT_EQ(std::vector<uint8_t>(frame.data, frame.data + frame.len), g.data);
    }
}

TEST(CandumpLog, RemoteFrameKeepsItsRequestedLength) {
    // "R4" asks for four bytes: len is 4 while the frame carries no data; "R9" is refused in BAD.
    const char line[] = "(1.000000) can0 123#R4";
    WatchFrame frame;
    int64_t t;
    std::string why;
    // sizeof counts the terminating null, so one is taken off.
    ASSERT_EQ(parseLogLine(line, sizeof line - 1, &t, &frame, &why), LineKind::FRAME);
    EXPECT_EQ(frame.len, 4);
    EXPECT_EQ(frame.canId, 0x123u | CAN_RTR_FLAG);
}

TEST(CandumpLog, SkipsBlankAndCanXlLines) {
    // Blank and CAN XL lines come back SKIPPED rather than BAD, so they do not stop a replay.
    for (const char* line : {"", "\r", "(1.000000) can0 123#80:00:00000000#1122"}) {
        SCOPED_TRACE(line);
        WatchFrame frame;
        int64_t t;
        std::string why;
        EXPECT_EQ(parseLogLine(line, std::strlen(line), &t, &frame, &why), LineKind::SKIPPED);
    }
}

// The reason only has to contain why, not equal it.
struct BadLine {
    const char* line;
    const char* why;  // a part of the reason
};

// The fraction needs exactly six digits, and a 26-digit one is refused without overflowing.
// Identifiers must be three digits up to 7FF or eight digits within range. Data must be whole hex
// pairs and at most 8 bytes, and "_C" is refused after two bytes. An FD payload of 9 bytes is not
// a valid FD length.
const BadLine BAD[] = {
    {"can0 123#11", "no time stamp"},
    {"(1.0) can0 123#11", "six digits"},
    {"(1.0000001) can0 123#11", "six digits"},
    {"(1.00000000000000000000000001) can0 123#11", "six digits"},  // no overflow
    {"(.000000) can0 123#11", "bad time stamp"},
    {"(1.000000)can0 123#11", "space after the time stamp"},
    {"(1.000000) can0", "interface name and a frame"},
    {"(1.000000) can0 12#11", "bad identifier"},
    {"(1.000000) can0 800#11", "bad identifier"},
    {"(1.000000) can0 1234#11", "bad identifier"},
    {"(1.000000) can0 40000000#11", "bad identifier"},
    {"(1.000000) can0 123456789#11", "bad identifier"},
    {"(1.000000) can0 12G#11", "bad identifier"},
    {"(1.000000) can0 123", "no '#'"},
    {"(1.000000) can0 123#1", "pairs of hex"},
    {"(1.000000) can0 123#1G", "pairs of hex"},
    {"(1.000000) can0 123#010203040506070809", "too many data bytes"},
    {"(1.000000) can0 123#0102_C", "length code"},
    {"(1.000000) can0 123#R9", "remote frame"},
    {"(1.000000) can0 123##", "flags digit"},
    {"(1.000000) can0 123##1112233445566778899", "CAN FD frame's length"},
    {"(1.000000) can0 123#11 X", "after the frame"},
    {"(1.000000) can0 123#11 RR", "after the frame"},
};

TEST(CandumpLog, RefusesMalformedLinesSayingWhy) {
    for (const BadLine& b : BAD) {
        SCOPED_TRACE(b.line);
        WatchFrame frame;
        int64_t t;
        std::string why;
        EXPECT_EQ(parseLogLine(b.line, std::strlen(b.line), &t, &frame, &why), LineKind::BAD);
        EXPECT_NE(why.find(b.why), std::string::npos) << why;
    }
}

TEST(CandumpLog, WritesCandumpLinesThatReadBack) {
    char out[LOG_LINE_MAX];
    const uint8_t data[8] = {0x0a, 0xb0, 1, 2, 3, 4, 5, 0xff};
    // formatLogLine returns the line's length. Seconds are padded to ten digits, the identifier
    // always takes eight hex digits (0x1F becomes 0000001F), hex is uppercase and the line ends in
    // a newline.
    std::string line(out, formatLogLine(out, 1700000000050000, "can0", 0x08072403, data, 2));
    EXPECT_EQ(line, "(1700000000.050000) can0 08072403#0AB0\n");
    line.assign(out, formatLogLine(out, 5000007, "vcan12", 0x1F, data, 0));
    EXPECT_EQ(line, "(0000000005.000007) vcan12 0000001F#\n");
    line.assign(out, formatLogLine(out, 1, "can0", 0x1FFFFFFF, data, 8));
    EXPECT_EQ(line, "(0000000000.000001) can0 1FFFFFFF#0AB00102030405FF\n");
    WatchFrame frame;
    int64_t t;
    std::string why;
    // The trailing newline is left out; read back, the eight-digit identifier gains CAN_EFF_FLAG.
    ASSERT_EQ(parseLogLine(line.data(), line.size() - 1, &t, &frame, &why), LineKind::FRAME);
    EXPECT_EQ(t, 1);
    EXPECT_EQ(frame.canId, 0x1FFFFFFFu | CAN_EFF_FLAG);
    EXPECT_EQ(std::vector<uint8_t>(frame.data, frame.data + frame.len),
              std::vector<uint8_t>(data, data + 8));
}

// A log in memory, read through a ReplaySource.
struct MemoryLog {
    explicit MemoryLog(const std::string& text) : text_(text) {
        // The stream reads the member copy, which lives as long as the stream because both go with
        // this object.
        file = fmemopen(text_.data(), text_.size(), "r");
    }
    // Assumes fmemopen succeeded, since file is closed without a check.
    ~MemoryLog() { std::fclose(file); }
    std::string text_;
    std::FILE* file;
};

TEST(ReplaySource, TimesFromTheFirstFrameAndNeverBackward) {
    MemoryLog log(
        "\n(100.500000) can0 123#\n(100.600000) can0 123#\n(100.550000) can0 123#\n"
        "(101.000000) can0 123#\n");
    ReplaySource source(log.file);
    WatchFrame f;
    std::vector<int64_t> times;
    while (source.next(&f) == ReplaySource::FRAME) times.push_back(f.timeUs);
    // Times count from the first frame: 100.5 gives 0 and 100.6 gives 100000. 100.55 is earlier
    // than the frame before it, so it is held at 100000. 101.0 gives 500000.
    EXPECT_EQ(times, (std::vector<int64_t>{0, 100000, 100000, 500000}));
    // The one skipped line is the blank first line.
    EXPECT_EQ(source.skipped(), 1u);
    EXPECT_EQ(source.lastUs(), 500000);
}

TEST(ReplaySource, NamesTheNumberOfAMalformedLine) {
    MemoryLog log(
        "(1.000000) can0 123#\n\n(1.100000) can0 123#\n(1.2) can0 123#\n(1.3) can0 123#\n");
    ReplaySource source(log.file);
    WatchFrame f;
    EXPECT_EQ(source.next(&f), ReplaySource::FRAME);
    EXPECT_EQ(source.next(&f), ReplaySource::FRAME);
    EXPECT_EQ(source.next(&f), ReplaySource::BAD);
    EXPECT_EQ(source.lineNumber(), 4u);
    EXPECT_NE(source.why().find("time stamp"), std::string::npos);
    // After a BAD line the next call gives END, even though a fifth line follows.
    EXPECT_EQ(source.next(&f), ReplaySource::END);
}

TEST(ReplaySource, ReadsALastLineWithoutLineEnd) {
    MemoryLog log("(1.000000) can0 123#01\n(2.000000) can0 124#02");
    ReplaySource source(log.file);
    WatchFrame f;
    EXPECT_EQ(source.next(&f), ReplaySource::FRAME);
    ASSERT_EQ(source.next(&f), ReplaySource::FRAME);
    EXPECT_EQ(f.canId, 0x124u);
    // The time counts from the first frame, so 2.0 - 1.0 gives 1000000.
    EXPECT_EQ(f.timeUs, 1000000);
    EXPECT_EQ(source.next(&f), ReplaySource::END);
}

}  // namespace
}  // namespace watch
