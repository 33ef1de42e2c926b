// The warnings about images that are not flashed as they read: what the
// loader counts for them, and the lines that loadWarnings makes of it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hex_loader.h"
#include "hex_text.h"
#include "load_warnings.h"
#include "warning_text.h"

namespace {

using Lines = std::vector<std::string>;

// One row of the table: the image text that is written to a file, what the loader should count and
// how many pages it should fill, and the exact warning lines expected for that result.
struct WarningCase {
    const char* name;
    std::string file;
    // The expected droppedRecords, linesAfterEnd and extendedAddressRecords of LoadStats, in that
    // order, each compared on its own below.
    int dropped, afterEnd, extendedAddress;  // the loader's counts
    // Expected pages.size() after loading; in "clean image" the 16-byte records at 0x00 and 0x10
    // fall in one page, so 1.
    size_t pages;
    // Compared whole with loadWarnings(stats, pages.size()), which is called without a kind mask;
    // an empty list means the image draws no warning.
    Lines lines;  // loadWarnings with every kind
};

// The empty file and the end record alone both load successfully and give NO_DATA_RECORD. In
// "counted from the first end-of-file record on" the count of 3 is the data line, the second end
// record and the last end record, so later end records count too. The last case lists its kinds in
// a different order from the file, so the order of the lines is fixed by kind and not by where
// things appear.
std::vector<WarningCase> warningCases() {
    return {
        {"clean image", line(rec(0, 1)) + line(rec(0x10, 2)) + EOF_LINE, 0, 0, 0, 1, {}},
        {"no data record at all", EOF_LINE, 0, 0, 0, 0, {NO_DATA_RECORD}},
        {"empty file", "", 0, 0, 0, 0, {NO_DATA_RECORD}},
        {"32-byte records only",
         wide(0) + wide(0x20) + wide(0x40) + EOF_LINE,
         3,
         0,
         0,
         0,
         {nothingFlashed("3 data records"), dropped("3 data records")}},
        {"one 32-byte record only",
         wide(0),
         1,
         0,
         0,
         0,
         {nothingFlashed("1 data record"), dropped("1 data record")}},
        {"a short and an empty record beside good ones",
         line(rec(0, 1)) + shortRecord(0x10) + line(hexLine(0, 0x20, 0, {})) + EOF_LINE,
         2,
         0,
         0,
         1,
         {dropped("2 data records")}},
        {"one data line after the end-of-file record",
         line(rec(0, 1)) + line(EOF_LINE) + line(rec(0x40, 2)),
         0,
         1,
         0,
         2,
         {afterEnd("1 line")}},
        {"counted from the first end-of-file record on",
         line(EOF_LINE) + line(rec(0, 1)) + line(EOF_LINE) + EOF_LINE,
         0,
         3,
         0,
         1,
         {afterEnd("3 lines")}},
        {"linear and segment address records",
         linear(0) + line(rec(0, 1)) + linear(1) + line(rec(0, 2)) + segment(0x1000) + EOF_LINE,
         0,
         0,
         3,
         1,
         {extended("3 extended-address records")}},
        {"one linear address record of upper half 0",
         linear(0) + line(rec(0, 1)) + EOF_LINE,
         0,
         0,
         1,
         1,
         {extended("1 extended-address record")}},
        {"a 16-byte type 04 record is counted, and placed as any 16-byte line",
         line(hexLine(16, 0x40, 4, seeded(9))),
         0,
         0,
         1,
         1,
         {extended("1 extended-address record")}},
        {"start-address records (03, 05) are no extended-address records",
         line(hexLine(4, 0, 3, {0, 0, 0x12, 0x34})) + line(hexLine(4, 0, 5, {0, 0, 1, 0})) +
             line(rec(0, 1)) + EOF_LINE,
         0,
         0,
         0,
         1,
         {}},
        {"every kind at once, in a fixed order",
         linear(1) + wide(0) + line(EOF_LINE) + shortRecord(0) + segment(0x2000),
         2,
         2,
         2,
         0,
         {nothingFlashed("2 data records"), dropped("2 data records"), afterEnd("2 lines"),
          extended("2 extended-address records")}},
    };
}

TEST(LoadWarnings, CountsAndLinesOfEveryCase) {
    const auto cases = warningCases();
    // The index only gives each case a file name of its own.
    for (size_t i = 0; i < cases.size(); ++i) {
        const WarningCase& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string path =
            writeImage("kelto_load_warnings_" + std::to_string(i) + ".hex", c.file);
        kelto::PageMap pages;
        kelto::LoadStats stats;
        // Every case, the empty file included, must load; a failure here ends the whole test, and
        // the remaining cases are not run.
        ASSERT_TRUE(kelto::loadHexFile(path, pages, nullptr, stderr, &stats));
        EXPECT_EQ(c.dropped, stats.droppedRecords);
        EXPECT_EQ(c.afterEnd, stats.linesAfterEnd);
        EXPECT_EQ(c.extendedAddress, stats.extendedAddressRecords);
        EXPECT_EQ(c.pages, pages.size());
        // The lines depend only on the counts and the page count, so the page count the loader
        // produced is passed in.
        EXPECT_EQ(c.lines, kelto::loadWarnings(stats, pages.size()));
        // Reached only when the ASSERT above held; otherwise the file stays on disk.
        std::remove(path.c_str());
    }
}

// `which` picks kinds; the order stays. kelto_hexcheck asks for these two,
// whose text it has always printed.
TEST(LoadWarnings, WhichSelectsKinds) {
    // Counts set by hand, with no image. A page count of 0 turns on "nothing flashed", which
    // reuses droppedRecords and so reads "4 data records".
    kelto::LoadStats stats;
    stats.droppedRecords = 4;
    stats.linesAfterEnd = 1;
    stats.extendedAddressRecords = 2;
    EXPECT_EQ(
        Lines({dropped("4 data records"), afterEnd("1 line")}),
        kelto::loadWarnings(stats, 0, kelto::WARN_LINES_AFTER_END | kelto::WARN_DROPPED_RECORDS));
    EXPECT_EQ(
        Lines({nothingFlashed("4 data records"), extended("2 extended-address records")}),
        kelto::loadWarnings(stats, 0, kelto::WARN_EXTENDED_ADDRESS | kelto::WARN_NOTHING_FLASHED));
    // An empty mask gives no lines even when every count is nonzero.
    EXPECT_EQ(Lines(), kelto::loadWarnings(stats, 0, 0));
    // pages to flash: no "nothing is flashed", the other three remain
    EXPECT_EQ(3u, kelto::loadWarnings(stats, 1).size());
}

TEST(LoadWarnings, WriteGivesEachLineItsPrefixAndLineEnd) {
    FILE* to = std::tmpfile();
    // Each line gets the prefix in front and a newline after it.
    kelto::writeLoadWarnings(to, "warning: ", {"a", "b c"});
    // An empty list writes nothing, so the file holds only the two lines above.
    kelto::writeLoadWarnings(to, "warning: ", {});
    // The writes left the position at the end, so it is moved back to the start before reading.
    std::rewind(to);
    // Zeroed, with one byte kept free; fread takes at most 63 bytes.
    char text[64] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, to);
    EXPECT_EQ("warning: a\nwarning: b c\n", std::string(text, n));
    std::fclose(to);
}

}  // namespace
