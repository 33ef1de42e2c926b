// The motor tool's command line: case-free single words, the argument
// count before the digit test, fields with read-back, and its own texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "scripted_bus.h"
#include "torvexc_tables.h"

namespace {

// Identifier of device 5's brake field, used both to script its value and to match the frames a
// run sends.
constexpr uint32_t BRAKE5 = 0x02071CC5;

// Runs kelto_torvexc with `args` where devices 5 and 7 answer; device 5's
// brake field holds `brake` and takes writes.
ToolRun runTorvexc(std::vector<std::string> args, uint8_t brake = 1) {
    ScriptedBus bus(torvexc::PROFILE);
    bus.present(5);
    bus.present(7);
    // Replies for the serial and name requests, seen as "TC000005" and "My Motor" in
    // SharedCommandsBehaveAsInTheLightingTool.
    bus.answer(0x02074405, {'T', 'C', '0', '0', '0', '0', '0', '5'});
    bus.answer(0x02073805, {'M', 'y', ' ', 'M', 'o', 't', 'o', 'r'});
    // The held value is what a read-back returns; a held 255 reads as no response, giving status
    // 13.
    bus.field(BRAKE5, brake);
    args.insert(args.begin(), "kelto_torvexc");
    return runTool(torvexc::torvexcMain, args);
}

// The quotes are written as \" so that the expected document holds them escaped.
const std::string DIGITS = errorDocument(
    "Third argument must be blank for \\\"get\\\" or a positive numeral for \\\"set\\\"");
const std::string FIRST = errorDocument(
    "First argument must be \\\"scan\\\" or an ID followed by a field and possibly a new value");

// Each refusal is checked for its exit status, its whole output and the absence of frames. The
// table fixes which check wins: "5 showrgb 1 2 3" gives 30 and not 24, so the command word is
// checked before the argument count. "261" parses as a number, so it gets the range error 23 and
// not 22. "2147483648" is refused as not a positive numeral (25). "5 id 5" names an id already on
// the bus (14), and "My Motor X" is ten characters (31).
TEST(TorvexcDispatch, RefusalsComeInTheirOrderWithTheirCodes) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    const std::string range =
        errorDocument("IDs must be greater than zero and less than sixty (0 < id < 60).");
    const std::string requires = errorDocument("This field requires a value.");
    const Case cases[] = {
        {{}, 20, errorDocument("This executable requires arguments")},
        {{"firmware"}, 21, FIRST},
        {{"reset"}, 21, FIRST},
        {{"5"}, 21, FIRST},
        {{"5", "BRAKE"}, 30, errorDocument("Unrecognized command")},
        {{"5", "Name"}, 30, errorDocument("Unrecognized command")},
        {{"5", "showrgb", "1", "2", "3"}, 30, errorDocument("Unrecognized command")},
        {{"x5", "brake"}, 22, errorDocument("First argument must be a valid ID")},
        {{"0", "brake"}, 23, range},
        {{"261", "brake"}, 23, range},
        {{"9", "brake"}, 10, errorDocument("ID not found on network")},
        {{"list", "x5"}, 22, errorDocument("First argument must be a valid ID")},
        {{"LIST", "60"}, 23, range},
        {{"List", "9"}, 10, errorDocument("ID not found on network")},
        {{"list", "5", "7"}, 24, errorDocument("Too many arguments")},
        {{"5", "brake", "1", "2"}, 24, errorDocument("Too many arguments")},
        {{"5", "blink", "3", "4"}, 24, errorDocument("Too many arguments")},
        {{"5", "id", "7", "8"}, 24, errorDocument("Too many arguments")},
        {{"5", "brake", "x"}, 25, DIGITS},
        {{"5", "brake", "-1"}, 25, DIGITS},
        {{"5", "brake", ""}, 25, DIGITS},
        {{"5", "brake", "2147483648"}, 25, DIGITS},
        {{"5", "serial", "x"}, 25, DIGITS},
        {{"5", "serial", "3"}, 27, errorDocument("This field does not allow a set value.")},
        {{"5", "versions", "3"}, 27, errorDocument("This field does not allow a set value.")},
        {{"5", "blink"}, 28, requires},
        {{"5", "id"}, 28, requires},
        {{"5", "firmware"}, 28, requires},
        {{"FIRMWARE"}, 21, FIRST},
        {{"5", "firmware", "a", "b"}, 29, errorDocument("Firmware path must not contain spaces.")},
        {{"Firmware", "a", "b"}, 29, errorDocument("Firmware path must not contain spaces.")},
        {{"5", "id", "0"}, 23, range},
        {{"5", "id", "60"}, 23, range},
        {{"5", "id", "5"}, 14, errorDocument("New ID already found on network")},
        {{"5", "name", "My", "Motor", "X"},
         31,
         errorDocument("New name longer than eight characters")},
    };
    // The trace reads like "[5][brake][x]", so a failing case names its arguments.
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += "[" + a + "]";
        SCOPED_TRACE(line);
        const ToolRun run = runTorvexc(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_TRUE(run.frames.empty()) << "a refused command sends nothing";
    }
}

// For "VERSION" only the status is checked; "list 7" succeeds because device 7 is present.
TEST(TorvexcDispatch, SingleWordsIgnoreLetterCase) {
    for (const char* word : {"scan", "SCAN", "Scan"}) {
        const ToolRun run = runTorvexc({word});
        EXPECT_EQ(run.status, 0) << word;
        EXPECT_EQ(run.out, "{\"scan\":[5,7]}\n") << word;
    }
    EXPECT_EQ(runTorvexc({"VERSION"}).status, 0);
    for (const char* word : {"list", "LIST", "List"}) {
        const ToolRun run = runTorvexc({word});
        EXPECT_EQ(run.status, 0) << word;
        EXPECT_EQ(nlohmann::json::parse(run.out)["list"].size(), 2u) << word;
        EXPECT_EQ(runTorvexc({word, "7"}).status, 0) << word;
    }
}

TEST(TorvexcDispatch, FieldsAreReadAndWrittenWithReadBack) {
    struct Case {
        std::vector<std::string> args;
        uint8_t held;
        int status;
        std::string out;
        std::vector<std::string> frames;
    };
    // A write sends the value's low byte and then an empty read. 300 is 0x12C, so it sends 0x2C
    // and reads back 44. Writing 255 leaves 255 held, which reads as no response (13). "inverted"
    // sends its own identifier, which nothing answers, so it also gives 13.
    const Case cases[] = {
        {{"5", "brake"}, 1, 0, "{\"brake\":1}\n", {"02071CC5#"}},
        {{"5", "brake", "0"}, 1, 0, "{\"brake\":0}\n", {"02071CC5#00", "02071CC5#"}},
        {{"5", "brake", "300"}, 1, 0, "{\"brake\":44}\n", {"02071CC5#2C", "02071CC5#"}},
        {{"5", "brake", "255"},
         1,
         13,
         errorDocument("No response from TorvexC"),
         {"02071CC5#FF", "02071CC5#"}},
        {{"5", "brake"}, 255, 13, errorDocument("No response from TorvexC"), {"02071CC5#"}},
        {{"5", "inverted"}, 1, 13, errorDocument("No response from TorvexC"), {"02071C05#"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const ToolRun run = runTorvexc(c.args, c.held);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.frames, c.frames);
        // Standard error holds "status: 0" even for runs that end with status 13.
        EXPECT_EQ(run.err, "status: 0\n");
    }
}

// After an id, "scan" sends a single empty presence frame and reports 0 instead of the list of
// ids.
TEST(TorvexcDispatch, ScanAfterAnIdReadsThePresenceFrame) {
    const ToolRun run = runTorvexc({"5", "scan"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "{\"scan\":0}\n");
    EXPECT_EQ(run.frames, std::vector<std::string>{"02072405#"});
}

TEST(TorvexcDispatch, SharedCommandsBehaveAsInTheLightingTool) {
    EXPECT_EQ(runTorvexc({"5", "serial"}).out, "{\"serial\":\"TC000005\"}\n");
    const ToolRun rename = runTorvexc({"5", "name", "My", "Motor"});
    EXPECT_EQ(rename.out, "{\"name\":\"My Motor\"}\n");
    // The two words are joined by one space into eight bytes, and they go out in the first frame.
    EXPECT_EQ(rename.frames.front(), "02073805#4D79204D6F746F72");
    EXPECT_EQ(runTorvexc({"5", "blink", "3"}).frames, std::vector<std::string>{"02074005#03"});
}

}  // namespace

namespace {

// The tables hold 19 error codes and 15 command words. Every word's identifier has 0x0207 in its
// upper 16 bits, except "firmware", which has 0x1a07.
TEST(TorvexcTables, NineteenCodesAndFifteenWords) {
    EXPECT_EQ(torvexc::ERROR_MESSAGE.size(), 19u);
    EXPECT_EQ(torvexc::ERROR_MESSAGE.at(32),
              "Another TorvexC firmware update is running on this bus");
    EXPECT_EQ(torvexc::ERROR_MESSAGE.at(13), "No response from TorvexC");
    EXPECT_EQ(torvexc::ERROR_MESSAGE.at(10), "ID not found on network");
    EXPECT_EQ(torvexc::MESSAGE_ID.size(), 15u);
    for (const auto& [word, id] : torvexc::MESSAGE_ID) {
        const uint32_t expected = word == "firmware" ? 0x1a07u : 0x0207u;
        EXPECT_EQ(id >> 16, expected) << word;
    }
}

}  // namespace
