// Error documents.
#include <gtest/gtest.h>

#include <string>

#include "lumabar_tables.h"
#include "report.h"
#include "scripted_bus.h"

namespace {

// reportError prints the text for the code and returns the code itself. An unknown code such as 77
// prints an empty text. The text for 13 names Lumabar because the bus uses that tool's profile.
TEST(ReportError, PrintsTheTextOfTheCodeAndReturnsIt) {
    struct Case {
        int code;
        std::string out;
    };
    const Case cases[] = {
        {10, "{\"error\":\"ID not found on network\"}\n"},
        {21,
         "{\"error\":\"First argument must be \\\"scan\\\", \\\"reset\\\", or an ID followed by a "
         "field and possibly a new value\"}\n"},
        {28, "{\"error\":\"This field requires a value.\"}\n"},
        {13, "{\"error\":\"No response from Lumabar\"}\n"},
        {77, "{\"error\":\"\"}\n"},
    };
    ScriptedBus bus(lumabar::PROFILE);
    for (const Case& c : cases) {
        const Captured r = capture([&] { return kelto::reportError(c.code); });
        EXPECT_EQ(r.status, c.code);
        EXPECT_EQ(r.out, c.out);
    }
}

// Keys come out sorted regardless of the order they were set, on one line with the quote escaped,
// ending in a newline.
TEST(PrintDocument, SortsKeysAndStaysOnOneLine) {
    kelto::jsonLib json = kelto::jsonLib::object();
    json["serial"] = "x";
    json["bootloader"] = "1.0";
    json["name"] = "a\"b";
    const Captured r = capture([&] {
        kelto::printDocument(json);
        return 0;
    });
    EXPECT_EQ(r.out, "{\"bootloader\":\"1.0\",\"name\":\"a\\\"b\",\"serial\":\"x\"}\n");
}

}  // namespace
