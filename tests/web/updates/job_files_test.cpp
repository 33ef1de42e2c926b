// The job directory's files: the progress read from the tool's output, the
// outcome's run, job IDs.
#include "updates/job_files.h"

#include <gtest/gtest.h>

#include <set>

#include "base/utc_time.h"

namespace kelto::web {
namespace {

using nlohmann::json;

TEST(WebJobFiles, ProgressLinesSetPagesAndPage) {
    struct Case {
        const char* line;
        int pages, page;
    };
    const Case cases[] = {
        {"Total pages: 12", 12, 0},  {"7", 0, 7},
        {"12345678", 0, 12345678},   {"123456789", 0, 0},
        {"7 of 12", 0, 0},           {"", 0, 0},
        {"Entered boot mode", 0, 0}, {"Total pages:", 0, 0},
    };
    for (const Case& c : cases) {
        std::atomic<int> pages{0}, page{0};
        progressLine(c.line, pages, page);
        EXPECT_EQ(pages.load(), c.pages) << c.line;
        EXPECT_EQ(page.load(), c.page) << c.line;
    }
}

TEST(WebJobFiles, OutcomeKeepsWhatTheReportNeeds) {
    RunResult exited;
    exited.started = exited.exited = true;
    exited.exitStatus = 26;
    exited.seconds = 1.2345;
    RunResult killed;
    killed.started = killed.timedOut = true;
    killed.signal = 9;
    RunResult unstarted;
    unstarted.startError = "cannot start kelto_lumabar: No such file or directory";
    for (const RunResult& run : {exited, killed, unstarted}) {
        json outcome = outcomeDocument(run, "2026-01-31T12:00:00.000Z", utcNow());
        RunResult back = runFromOutcome(json::parse(outcome.dump()));
        EXPECT_EQ(back.started, run.started) << outcome;
        EXPECT_EQ(back.exited, run.exited) << outcome;
        EXPECT_EQ(back.exitStatus, run.exited ? run.exitStatus : -1) << outcome;
        EXPECT_EQ(back.signal, run.signal) << outcome;
        EXPECT_EQ(back.timedOut, run.timedOut) << outcome;
        EXPECT_EQ(back.startError, run.startError) << outcome;
        EXPECT_NEAR(back.seconds, run.seconds, 0.001) << outcome;
    }
    EXPECT_EQ(outcomeDocument(exited, "a", "b")["exit_status"], 26);
    EXPECT_TRUE(outcomeDocument(killed, "a", "b")["exit_status"].is_null());
}

TEST(WebJobFiles, IdsAreRandomHex) {
    std::string error;
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string id = newJobId(error);
        EXPECT_TRUE(isJobId(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
    const std::string good(32, 'a');
    for (const std::string& bad :
         {std::string("1"), good + "0", good.substr(1), std::string(32, 'A'),
          std::string(31, 'a') + "g", std::string(30, 'a') + "/."})
        EXPECT_FALSE(isJobId(bad)) << bad;
}

}  // namespace
}  // namespace kelto::web
