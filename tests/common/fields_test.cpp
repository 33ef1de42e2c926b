// get, set, blink and setID: frames, the 255 marker, and the closing scan.
#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "fields.h"
#include "lumabar_tables.h"
#include "scripted_bus.h"

namespace {

constexpr uint32_t BRAKE = 0x02071CC5;

// Each case scripts the reply to the empty query, and only byte 0 is printed, so {254, 9} prints
// 254. A reply of 255 is handled like no reply at all: status 13 and the same error text as when
// nothing answers.
TEST(Get, PrintsByteZeroUnderTheWordAsTyped) {
    struct Case {
        std::vector<uint8_t> reply;  // empty: no reply
        int status;
        std::string out;
    };
    const Case cases[] = {
        {{0}, 0, "{\"Brake\":0}\n"},
        {{254, 9}, 0, "{\"Brake\":254}\n"},
        {{255}, 13, "{\"error\":\"No response from Lumabar\"}\n"},
        {{}, 13, "{\"error\":\"No response from Lumabar\"}\n"},
    };
    for (const Case& c : cases) {
        ScriptedBus bus(lumabar::PROFILE);
        // An empty script leaves the ID unanswered, so get hears nothing at all.
        if (!c.reply.empty()) bus.answer(BRAKE, c.reply);
        // get takes a writable char*, so the word sits in an array; the printed key repeats it as
        // typed.
        char field[] = "Brake";
        const Captured r = capture([&] { return kelto::get(BRAKE, field); });
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        // The query goes out even when nothing answers, so every case has a first sent frame, and
        // that frame carries no data.
        ASSERT_FALSE(bus.sentOn().empty());
        EXPECT_EQ(frameText(bus.sentOn()[0]), "02071CC5#");
    }
}

// Only the low byte of the value is sent, e.g. 300 is 0x12C and sends 2C, 256 sends 00, and
// INT_MAX sends FF. Text that does not convert to a signed 32-bit value sends nothing: one past
// INT_MAX, empty text, or too many digits.
TEST(Set, SendsTheLowByteOfTheValue) {
    struct Case {
        const char* arg;
        std::string frame;  // empty: nothing sent
    };
    const Case cases[] = {
        {"1", "02071CC5#01"},          {"300", "02071CC5#2C"}, {"256", "02071CC5#00"},
        {"2147483647", "02071CC5#FF"}, {"2147483648", ""},     {"", ""},
        {"99999999999999999999", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        ScriptedBus bus(lumabar::PROFILE);
        // set takes a writable char*, so the text is copied into a string it may point into.
        std::string arg = c.arg;
        const Captured r = capture([&] {
            kelto::set(BRAKE, arg.data());
            return 0;
        });
        // set prints nothing, both when it sends and when it refuses the value.
        EXPECT_EQ(r.out, "");
        if (c.frame.empty()) {
            EXPECT_TRUE(bus.sentOn().empty());
        } else {
            ASSERT_EQ(bus.sentOn().size(), 1u);
            EXPECT_EQ(frameText(bus.sentOn()[0]), c.frame);
        }
    }
}

// blink prints the number of seconds it was given and sends that number as the frame's single
// byte; it returns whatever the send reported.
TEST(Blink, PrintsSecondsAndReturnsTheSendStatus) {
    ScriptedBus bus(lumabar::PROFILE);
    Captured r = capture([] { return kelto::blink(0x08074005, 0); });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"blink\":0}\n");
    EXPECT_EQ(frameText(bus.sentOn()[0]), "08074005#00");
    // Every later send now reports -44086. blink returns that status unchanged, yet still prints
    // its document.
    fakeCanSetSendStatus(-44086);
    r = capture([] { return kelto::blink(0x08074005, 255); });
    EXPECT_EQ(r.status, -44086);
    EXPECT_EQ(r.out, "{\"blink\":255}\n") << "printed whatever the send status";
}

// Device 12 is made present so that the closing scan hears it under its new ID. The change frame
// has 8 bytes: the old ID, the new ID, five filler bytes, and a last byte that makes the sum of
// all eight come to 0x46 mod 256.
TEST(SetID, SendsTheChangeFrameThenScans) {
    ScriptedBus bus(lumabar::PROFILE);
    bus.present(12);
    const Captured r = capture([] { return kelto::setID(0x08073405, 5, 12); });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"scan\":[12]}\n");
    const std::vector<FakeFrame> sent = bus.sentOn();
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<uint8_t>& d = sent[0].data;
    ASSERT_EQ(d.size(), 8u);
    EXPECT_EQ(sent[0].id, 0x08073405u);
    EXPECT_EQ(d[0], 5);
    EXPECT_EQ(d[1], 12);
    // Filler bytes stay below 255. The last byte is bounded only through the checksum.
    for (int i = 2; i < 7; ++i) EXPECT_LT(d[i], 255);
    // Example: with 5 and 12 and filler summing to s, the sum 17 + s + d[7] must leave 0x46 after
    // % 256.
    EXPECT_EQ(std::accumulate(d.begin(), d.end(), 0) % 256, 0x46);
    // A 200 ms pause after the change frame, then the scan's own 200 ms window.
    EXPECT_EQ(virtualSleeps(), (std::vector<int>{200, 200}));
}

// When the old and new IDs are equal, no change frame is sent; only the scan runs, with its single
// 200 ms window.
TEST(SetID, EqualIdsOnlyScan) {
    ScriptedBus bus(lumabar::PROFILE);
    bus.present(5);
    const Captured r = capture([] { return kelto::setID(0x08073405, 5, 5); });
    EXPECT_EQ(r.out, "{\"scan\":[5]}\n");
    EXPECT_TRUE(bus.sentOn().empty());
    EXPECT_EQ(virtualSleeps(), std::vector<int>{200});
}

// The generator is seeded with the time in whole seconds: two runs in one
// second draw the same filler, a run in the next second another.
TEST(SetID, FillerFollowsTheSecondOfTheRun) {
    ScriptedBus bus(lumabar::PROFILE);
    // This moves the virtual clock to the next whole second. For example, at 300000 µs into a
    // second it advances 700000 µs.
    virtualClockAdvanceUs(1000000 - kelto::nowUs() % 1000000);  // the start of a second
    capture([] { return kelto::setID(0x08073405, 5, 12); });    // 200 ms and a scan later
    capture([] { return kelto::setID(0x08073405, 5, 12); });    // still in that second
    virtualClockAdvanceUs(1000000);
    capture([] { return kelto::setID(0x08073405, 5, 12); });
    const auto sent = bus.sentOn(0x08073405);
    ASSERT_EQ(sent.size(), 3u);
    // Both runs fall in the same second, so the generator gets the same seed and the same filler.
    EXPECT_EQ(sent[0].timeUs / 1000000, sent[1].timeUs / 1000000);
    EXPECT_EQ(sent[0].data, sent[1].data);
    EXPECT_NE(sent[0].data, sent[2].data);
}

}  // namespace
