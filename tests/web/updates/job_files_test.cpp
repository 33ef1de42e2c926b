// The job directory's files: the progress read from the tool's output, the
// outcome's run, job IDs, and documents whose text is not all UTF-8.
#include "updates/job_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/utc_time.h"
#include "scratch_dir.h"

namespace kelto::web {
namespace {

using nlohmann::json;

// Each line goes to progressLine alone. A "Total pages: N" line sets pages, and a bare number sets
// page: the eight-digit 12345678 is taken but the nine-digit 123456789 is not. "7 of 12", an empty
// line, other words and a label without its number set neither.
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
        // Fresh counters for each case, so a value seen here came from this line alone.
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
    // An exit, a kill on timeout and a start failure each go through outcomeDocument, a dump and
    // parse, then runFromOutcome, as a later server would read them from disk.
    for (const RunResult& run : {exited, killed, unstarted}) {
        json outcome = outcomeDocument(run, "2026-01-31T12:00:00.000Z", utcNow());
        RunResult back = runFromOutcome(json::parse(outcome.dump()));
        EXPECT_EQ(back.started, run.started) << outcome;
        EXPECT_EQ(back.exited, run.exited) << outcome;
        // A run that did not exit comes back with exitStatus -1, whatever the struct held.
        EXPECT_EQ(back.exitStatus, run.exited ? run.exitStatus : -1) << outcome;
        EXPECT_EQ(back.signal, run.signal) << outcome;
        EXPECT_EQ(back.timedOut, run.timedOut) << outcome;
        EXPECT_EQ(back.startError, run.startError) << outcome;
        // Seconds need only match within 0.001, so 1.2345 may come back as 1.234 or 1.235.
        EXPECT_NEAR(back.seconds, run.seconds, 0.001) << outcome;
    }
    // exit_status holds the number only for a run that exited; for the killed run it is JSON null.
    EXPECT_EQ(outcomeDocument(exited, "a", "b")["exit_status"], 26);
    EXPECT_TRUE(outcomeDocument(killed, "a", "b")["exit_status"].is_null());
}

// A hundred fresh IDs must each pass isJobId and all differ.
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
    // Thirty-two 'a's pass, while 33 or 31 characters, uppercase letters, a 'g' or a "/." tail
    // each fail.
    for (const std::string& bad :
         {std::string("1"), good + "0", good.substr(1), std::string(32, 'A'),
          std::string(31, 'a') + "g", std::string(30, 'a') + "/."})
        EXPECT_FALSE(isJobId(bad)) << bad;
}

// A file name as uploaded and a tool's words may hold any bytes: the job's
// files are written all the same, with U+FFFD for what is not UTF-8. The
// command's paths are run as they are: a path that is not UTF-8 writes no
// command.json at all, and says so.
TEST(WebJobFiles, TextThatIsNotUtf8IsReplacedButNotInTheCommand) {
    ScratchDir dir("kelto-job-files-test");
    // Reads a file's raw bytes, so the checks see exactly what was written, trailing newline
    // included.
    auto read = [&dir](const char* name) {
        std::stringstream text;
        text << std::ifstream(dir.path() + "/" + name).rdbuf();
        return text.str();
    };
    std::string error;
    const json info = {{"file", "a\xff.hex"}, {"kind", "lumabar"}};
    // job.json is written compact with one trailing newline, and the lone \xff byte becomes the
    // three UTF-8 bytes of U+FFFD. Reading it back gives the replaced name, not the bytes given.
    ASSERT_TRUE(writeJsonFile(dir.path(), JOB_INFO, info, error)) << error;
    EXPECT_EQ(read(JOB_INFO), "{\"file\":\"a\xef\xbf\xbd.hex\",\"kind\":\"lumabar\"}\n");
    EXPECT_EQ(readJsonFile(dir.path(), JOB_INFO)->at("file"), "a\xef\xbf\xbd.hex");
    // The same replacement holds for the tool's words in the outcome file.
    ASSERT_TRUE(writeJsonFile(dir.path(), JOB_OUTCOME, {{"outcome_words", "Arm\xfe"}}, error));
    EXPECT_EQ(readJsonFile(dir.path(), JOB_OUTCOME)->at("outcome_words"), "Arm\xef\xbf\xbd");

    // \xe9 alone is not UTF-8, and for command.json the write fails with this exact error instead
    // of replacing it.
    const json command = {{"argv", {"/opt/k\xe9lto/bin/kelto_lumabar", "3", "firmware"}}};
    EXPECT_FALSE(writeJsonFile(dir.path(), JOB_COMMAND, command, error));
    EXPECT_EQ(error, "cannot write command.json: a path in it is not UTF-8 text");
    // Neither the file nor its .tmp sibling may remain after the refused write.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/" + JOB_COMMAND));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/" + JOB_COMMAND + ".tmp"));
    // The same argv in plain ASCII is written, and the file holds exactly the json dump plus a
    // newline.
    const json plain = {{"argv", {"/opt/kelto/bin/kelto_lumabar", "3", "firmware"}}};
    ASSERT_TRUE(writeJsonFile(dir.path(), JOB_COMMAND, plain, error)) << error;
    EXPECT_EQ(read(JOB_COMMAND), plain.dump() + "\n");
}

}  // namespace
}  // namespace kelto::web
