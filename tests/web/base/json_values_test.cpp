// Untrusted JSON values: integers in a range, refusals in words that never
// quote the value, and members of the wrong type read as the default.
#include "base/json_values.h"

#include <gtest/gtest.h>

namespace kelto::web {
namespace {

using nlohmann::json;

// Each case calls integerIn with the bounds 0 and 255. A refusal names the member, the range and a
// word for the JSON type, and never the value itself; it also leaves out as it was.
TEST(WebJsonValues, IntegersInRangeOthersRefusedInWords) {
    const struct {
        json value;
        bool ok;
        const char* words;  // what the refusal calls it
    } cases[] = {
        {0, true, ""},
        {255, true, ""},
        {256, false, "a number outside that range"},
        {-1, false, "a number outside that range"},
        {json(18446744073709551615ull), false, "a number outside that range"},
        {1.5, false, "a fraction"},
        {"1", false, "a string"},
        {true, false, "true or false"},
        {json::array({1}), false, "a list"},
        {json::object(), false, "an object"},
        {nullptr, false, "null"},
    };
    for (const auto& c : cases) {
        // -7 lies outside 0..255, so a refused call that still wrote to out would show up as a
        // changed value.
        int out = -7;
        std::string error;
        EXPECT_EQ(integerIn(c.value, "brake", 0, 255, out, error), c.ok) << c.value;
        if (c.ok) {
            // This branch is reached only for the accepted values 0 and 255, where get<int>() is
            // exact.
            EXPECT_EQ(out, c.value.get<int>());
        } else {
            EXPECT_EQ(error,
                      std::string("brake: an integer from 0 to 255 is needed, got ") + c.words);
            EXPECT_EQ(out, -7) << c.value;
        }
    }
}

TEST(WebJsonValues, MembersOfAnotherTypeReadAsTheDefault) {
    // "big" is a float far above any int, "huge" is an integer above 2147483647, and "one" is the
    // number 1 rather than true. Each of these is expected to read as the default.
    const json doc = {{"n", 5},      {"big", 1e99}, {"huge", 9000000000LL}, {"text", "a.hex"},
                      {"yes", true}, {"one", 1},    {"list", {1}}};
    EXPECT_EQ(intMember(doc, "n", 0), 5);
    EXPECT_EQ(intMember(doc, "big", -1), -1);
    EXPECT_EQ(intMember(doc, "huge", -1), -1);
    EXPECT_EQ(intMember(doc, "text", -1), -1);
    EXPECT_EQ(intMember(doc, "absent", 3), 3);
    EXPECT_EQ(textMember(doc, "text", "FILE"), "a.hex");
    EXPECT_EQ(textMember(doc, "n", "FILE"), "FILE");
    EXPECT_TRUE(boolMember(doc, "yes"));
    // boolMember gives false for the number 1, just as it does for an absent member.
    EXPECT_FALSE(boolMember(doc, "one"));
    EXPECT_FALSE(boolMember(doc, "absent"));
}

}  // namespace
}  // namespace kelto::web
