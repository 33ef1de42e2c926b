// One UTC format for every time kelto_web writes.
#include "base/utc_time.h"

#include <gtest/gtest.h>

#include <regex>

namespace kelto::web {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// Seconds drops the fraction without rounding: 999 ms past a whole second still prints :00.
TEST(WebUtcTime, SecondsOrMillisecondsOfTheSameFormat) {
    const struct {
        system_clock::time_point t;
        UtcDigits digits;
        const char* text;
    } cases[] = {
        {system_clock::from_time_t(0), UtcDigits::Seconds, "1970-01-01T00:00:00Z"},
        {system_clock::from_time_t(1797150600), UtcDigits::Seconds, "2026-12-13T08:30:00Z"},
        {system_clock::from_time_t(1797150600) + milliseconds(999), UtcDigits::Seconds,
         "2026-12-13T08:30:00Z"},
        {system_clock::from_time_t(1797150600) + milliseconds(123), UtcDigits::Milliseconds,
         "2026-12-13T08:30:00.123Z"},
        {system_clock::from_time_t(0), UtcDigits::Milliseconds, "1970-01-01T00:00:00.000Z"},
        {system_clock::from_time_t(0) - milliseconds(1), UtcDigits::Milliseconds,
         "1969-12-31T23:59:59.999Z"},
    };
    // One millisecond before the epoch prints 23:59:59.999 of the day before, so a negative offset
    // goes to the earlier second rather than toward zero.
    for (const auto& c : cases) EXPECT_EQ(utcText(c.t, c.digits), c.text);
}

// The clock here is real, so only the shape with three fraction digits is checked.
TEST(WebUtcTime, NowHasMilliseconds) {
    const std::string now = utcNow();
    EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << now;
}

}  // namespace
}  // namespace kelto::web
