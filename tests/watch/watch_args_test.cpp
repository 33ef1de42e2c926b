// kelto_watch's command line: every accepted form and every refusal.
#include "watch_args.h"

#include <gtest/gtest.h>

#include "contract.h"

namespace watch {
namespace {

// Each row is one argument list and the mode, SECONDS, log path and replay path it must parse to.
// An empty list is live with SECONDS 0 and no paths, a bare number may be fractional ("0.5" gives
// 0.5), and --log may come before the number.
TEST(WatchArgs, AcceptedForms) {
    struct Case {
        std::vector<std::string> args;
        WatchArgs::Mode mode;
        double seconds;
        std::string log, replay;
    } const cases[] = {
        {{}, WatchArgs::LIVE, 0, "", ""},
        {{"150"}, WatchArgs::LIVE, 150, "", ""},
        {{"0.5"}, WatchArgs::LIVE, 0.5, "", ""},
        {{"--log", "m.log"}, WatchArgs::LIVE, 0, "m.log", ""},
        {{"--log", "m.log", "30"}, WatchArgs::LIVE, 30, "m.log", ""},
        {{"--replay", "-"}, WatchArgs::REPLAY, 0, "", "-"},
        {{"--replay", "match.log"}, WatchArgs::REPLAY, 0, "", "match.log"},
        {{"--help"}, WatchArgs::HELP, 0, "", ""},
        {{"-h"}, WatchArgs::HELP, 0, "", ""},
    };
    for (const auto& c : cases) {
        // All rows share the checks below, so the trace prints the row's arguments to tell a
        // failing row apart.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const WatchArgs a = parseArgs(c.args);
        // When a row meant to be accepted is refused, the parser's refusal text is printed beside
        // the wrong mode.
        EXPECT_EQ(a.mode, c.mode) << a.problem;
        EXPECT_EQ(a.seconds, c.seconds);
        EXPECT_EQ(a.logPath, c.log);
        EXPECT_EQ(a.replayPath, c.replay);
    }
}

// Each row's text need only appear somewhere in the refusal, so several rows check just the
// "SECONDS must be" start. "-5" is refused as an unknown option rather than as a bad number,
// because it starts with a dash.
TEST(WatchArgs, RefusalsSayWhatIsWrong) {
    struct Case {
        std::vector<std::string> args;
        const char* problem;
    } const cases[] = {
        {{"0"}, "SECONDS must be a positive number"},
        {{"-5"}, "unknown option -5"},
        {{"1e3"}, "SECONDS must be"},
        {{"5s"}, "SECONDS must be"},
        {{"."}, "SECONDS must be"},
        {{"99999999999"}, "up to a year"},
        {{"5", "6"}, "more than one SECONDS"},
        {{"--log"}, "--log needs a FILE"},
        {{"--log", ""}, "--log needs a FILE"},
        {{"--log", "a", "--log", "b"}, "--log given twice"},
        {{"--replay"}, "--replay needs a FILE"},
        {{"--replay", "a", "5"}, "--replay takes no SECONDS or --log"},
        {{"--replay", "a", "--log", "b"}, "--replay takes no SECONDS or --log"},
        {{"--verbose"}, "unknown option --verbose"},
        {{"5", "--help"}, "--help takes no other arguments"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const WatchArgs a = parseArgs(c.args);
        EXPECT_EQ(a.mode, WatchArgs::BAD);
        // find rather than equality lets the refusal add detail after the checked words.
        EXPECT_NE(a.problem.find(c.problem), std::string::npos) << a.problem;
    }
}

// Each exit status must appear in the usage text followed by a space, so a status does not match
// only the leading digits of a longer number.
TEST(WatchArgs, UsageNamesTheExitStatuses) {
    const std::string text = usage();
    // int{} turns NO_DEVICES into an int, so every element of the braced list has the same type
    // for the loop to deduce.
    for (int status : {kelto::WATCH_TROUBLE, kelto::WATCH_USAGE, kelto::WATCH_BAD_LOG,
                       kelto::WATCH_NO_STREAM, int{kelto::NO_DEVICES}})
        EXPECT_NE(text.find(std::to_string(status) + " "), std::string::npos) << status;
}

}  // namespace
}  // namespace watch
